kelvane_firmware_sources(COMMON IoLib.cpp)
