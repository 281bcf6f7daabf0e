# The firmware tree's source lists, written once and used by both builds:
# the freestanding PE32+ image (cmake/efi) and the host module (Host/Module).
#
# Each library folder holds a Sources.cmake that calls
#   kelvane_firmware_sources(COMMON a.cpp b.cpp IMAGE x.cpp)
# COMMON sources go into both builds; IMAGE sources only into the image (the
# instruction forms of the CPU primitives and the compiler's memcpy/memset).
# The host supplies its own forms of those primitives (Host/Module/Shim).

set(KELVANE_FIRMWARE_DIRS
  KitPkg/Library/BaseLib
  KitPkg/Library/BaseMemoryLib
  KitPkg/Library/BaseCpuLib
  KitPkg/Library/CompilerIntrinsicsLib
  KitPkg/Library/BaseIoLibIntrinsic
  KitPkg/Library/BasePciCf8Lib
  KitPkg/Library/UefiBootServicesTableLib
  KitPkg/Library/UefiRuntimeServicesTableLib
  KitPkg/Library/UefiHiiServicesLib
  KitPkg/Library/UefiLib
  KitPkg/Library/DxeHobLib
  KitPkg/Library/DxeServicesTableLib
  KitPkg/Library/DxePcdLib
  KitPkg/Library/UefiMemoryAllocationLib
  TolvinChipsetPkg/Library/PeiDxeDebugLibReportStatusCode
  TolvinChipsetPkg/Library/DxeDebugPrintErrorLevelLib
  TolvinChipsetPkg/Library/DeadLoopLib
  TolvinChipsetPkg/Library/FlashMapLib
  TolvinMultiBoardPkg/Override/MdeModulePkg/Library/DxeReportStatusCodeLib
  TolvinMultiBoardPkg/Override/MdeModulePkg/Library/PiDxeS3BootScriptLib
  MdeModulePkg/Library/SmmLockBoxLib
  TolvinChipsetPkg/Override/PerformancePkg/Library/TscTimerLib
  TarnellModulePkg/Library/Vrel/VrelRegistrationLib
  TolvinMultiBoardPkg/Override/TarnellModulePkg/Library/DxeVariableLib
  TolvinMultiBoardPkg/Override/TarnellModulePkg/Library/DxeQ7XCpLib
  TolvinChipsetPkg/CommonChipset/KelvaneDxe
)

# The module entry and its constructor list: test builds may swap these for
# variants (a hook table, a revision) without touching the library sources.
set(KELVANE_FIRMWARE_INCLUDE_DIR "${KELVANE_SOURCE_ROOT}/Include")

# Assertion records name a source from the tree's root ("TolvinChipsetPkg/...")
# however the compiler was handed it: by its absolute path, or relative to the
# build directory, where a compiler cache with a base directory rewrites it.
file(RELATIVE_PATH KELVANE_SOURCE_ROOT_FROM_BUILD "${CMAKE_BINARY_DIR}" "${KELVANE_SOURCE_ROOT}")
string(REGEX REPLACE "/$" "" KELVANE_SOURCE_ROOT_FROM_BUILD "${KELVANE_SOURCE_ROOT_FROM_BUILD}")

# Flags every firmware source gets in both builds: the freestanding subset,
# enforced by the compiler and by the forced poison header.
set(KELVANE_FIRMWARE_FLAGS
  -std=c++20
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -Wall -Wextra -Werror -Wshadow -Wvla -Wmissing-declarations
  -Wno-unused-parameter
  "-fmacro-prefix-map=${KELVANE_SOURCE_ROOT}/="
  -include "${KELVANE_SOURCE_ROOT}/Include/FirmwareRules.h"
)
if(KELVANE_SOURCE_ROOT_FROM_BUILD)  # empty for a build in the source tree
  list(APPEND KELVANE_FIRMWARE_FLAGS "-fmacro-prefix-map=${KELVANE_SOURCE_ROOT_FROM_BUILD}/=")
endif()

function(kelvane_firmware_sources)
  cmake_parse_arguments(ARG "" "" "COMMON;IMAGE" ${ARGN})
  foreach(src IN LISTS ARG_COMMON)
    set_property(GLOBAL APPEND PROPERTY KELVANE_COMMON_SOURCES "${CMAKE_CURRENT_LIST_DIR}/${src}")
  endforeach()
  foreach(src IN LISTS ARG_IMAGE)
    set_property(GLOBAL APPEND PROPERTY KELVANE_IMAGE_SOURCES "${CMAKE_CURRENT_LIST_DIR}/${src}")
  endforeach()
endfunction()

# A test build of the module swaps sources: REPLACE takes pairs of paths
# below the source root, old then new, and this applies them to the list
# named by `var` (in the caller's scope).
function(kelvane_replace_sources var)
  set(sources ${${var}})
  list(LENGTH ARGN n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET ARGN ${i} old)
      list(GET ARGN ${j} new)
      list(REMOVE_ITEM sources "${KELVANE_SOURCE_ROOT}/${old}")
      list(APPEND sources "${KELVANE_SOURCE_ROOT}/${new}")
    endforeach()
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

foreach(dir IN LISTS KELVANE_FIRMWARE_DIRS)
  include("${KELVANE_SOURCE_ROOT}/${dir}/Sources.cmake")
endforeach()

get_property(KELVANE_COMMON_SOURCES GLOBAL PROPERTY KELVANE_COMMON_SOURCES)
get_property(KELVANE_IMAGE_SOURCES GLOBAL PROPERTY KELVANE_IMAGE_SOURCES)
