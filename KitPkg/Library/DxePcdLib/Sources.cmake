kelvane_firmware_sources(COMMON DxePcdLib.cpp)
