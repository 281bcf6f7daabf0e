kelvane_firmware_sources(COMMON String.cpp LinkedList.cpp Unaligned.cpp Math64.cpp Interrupts.cpp)
