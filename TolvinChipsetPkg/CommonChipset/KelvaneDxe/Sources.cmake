kelvane_firmware_sources(COMMON
  AutoGen.cpp
  DriverEntryPoint.cpp
  KelvaneEntry.cpp
  PciWalk.cpp
  SubsystemId.cpp
  SubsystemIdHookTable.cpp
  WriteSubsystemId.cpp)
