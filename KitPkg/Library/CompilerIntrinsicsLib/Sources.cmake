# The compiler may emit memcpy/memset calls in the freestanding image.
kelvane_firmware_sources(IMAGE CompilerIntrinsics.cpp)
