kelvane_firmware_sources(COMMON DebugLib.cpp)
