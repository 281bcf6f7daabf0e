# Toolchain for the freestanding PE32+ image: clang for an x86-64 Windows
# target (the UEFI ABI), objects linked by lld-link in cmake/efi.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
find_program(KELVANE_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(KELVANE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_CXX_COMPILER "${KELVANE_CLANGXX}")
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-windows)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "")
