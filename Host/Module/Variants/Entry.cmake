# Test builds of the module for the entry and start-up order tests.
# Accepts only system tables of revision 2.70 or later.
kelvane_native_module(KelvaneDxeRevision270 DEFINES KELVANE_UEFI_DRIVER_REVISION=0x00020046u)
# Installs its unload handler on the loaded image.
kelvane_native_module(KelvaneDxeUnloadable DEFINES KELVANE_DRIVER_UNLOAD_IMAGE_COUNT=1)
# A driver entry that fails, so the destructors run.
kelvane_native_module(KelvaneDxeFailingEntry
  REPLACE TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneEntry.cpp Host/Module/Variants/FailingKelvaneEntry.cpp)
