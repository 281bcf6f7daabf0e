kelvane_firmware_sources(COMMON DeadLoop.cpp)
