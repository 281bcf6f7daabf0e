kelvane_firmware_sources(COMMON UefiLib.cpp)
