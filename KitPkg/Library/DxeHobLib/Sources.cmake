kelvane_firmware_sources(COMMON DxeHobLib.cpp)
