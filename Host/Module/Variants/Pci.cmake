# Test builds of the module for the PCI walk and subsystem ID tests.
# A hook table with recording hooks in place of this build's empty one.
kelvane_native_module(KelvaneDxeHookTable
  REPLACE TolvinChipsetPkg/CommonChipset/KelvaneDxe/SubsystemIdHookTable.cpp Host/Module/Variants/PciTestHookTable.cpp)
# One value for every function, itself a value with a fixed replacement.
kelvane_native_module(KelvaneDxeDefaultSsid DEFINES _PCD_VALUE_PcdDefaultSsidSvid=0x1DB410DEu)
