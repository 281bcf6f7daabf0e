kelvane_firmware_sources(COMMON PciCf8Lib.cpp)
