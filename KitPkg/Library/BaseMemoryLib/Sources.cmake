kelvane_firmware_sources(COMMON MemLib.cpp)
