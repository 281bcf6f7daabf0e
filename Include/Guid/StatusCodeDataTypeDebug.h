// The two diagnostic records that leave the module as status code extended
// data: the debug message record (a format string with its raw arguments,
// formatted by whoever listens) and the assertion record. The module packs
// them (PeiDxeDebugLibReportStatusCode); the host listener decodes them with
// the same constants. Offsets are from the start of the record, that is from
// behind the 20-byte EFI_STATUS_CODE_DATA header; all values little-endian.
#ifndef KELVANE_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_
#define KELVANE_GUID_STATUS_CODE_DATA_TYPE_DEBUG_H_

#include <Uefi.h>
#include <Protocol/StatusCode.h>

// Debug message record:
//   0    UINT32   error level of the message (EFI_DEBUG_INFO)
//   4    12 x 8   argument slots, one per argument in the order the format's
//                 conversions take them; a 4-byte argument fills the low half
//   100  n        the format string with its NUL, n <= 104
typedef struct {
  UINT32 ErrorLevel;
} EFI_DEBUG_INFO;
static_assert (sizeof (EFI_DEBUG_INFO) == 4, "the error level is the record's first 4 bytes");

#define DEBUG_INFO_ARGUMENTS_OFFSET   4u
#define DEBUG_INFO_ARGUMENT_SLOTS     12u
#define DEBUG_INFO_SLOT_SIZE          8u
#define DEBUG_INFO_FORMAT_OFFSET      (DEBUG_INFO_ARGUMENTS_OFFSET + DEBUG_INFO_ARGUMENT_SLOTS * DEBUG_INFO_SLOT_SIZE)
#define DEBUG_INFO_MAX_FORMAT_SIZE    104u  // 103 characters and the NUL
#define DEBUG_INFO_MAX_SIZE           (DEBUG_INFO_FORMAT_OFFSET + DEBUG_INFO_MAX_FORMAT_SIZE)
static_assert (DEBUG_INFO_FORMAT_OFFSET == 100, "the format string follows the twelfth slot");
static_assert (DEBUG_INFO_MAX_SIZE == 204, "");

// Assertion record:
//   0    20       reserved (room for a status code data header)
//   20   UINT32   source line
//   24   16       reserved
//   40   F        source file path, NUL-terminated
//   40+F D        failed expression, NUL-terminated
// 40 + F + D never exceeds 200.
#define DEBUG_ASSERT_LINE_NUMBER_OFFSET  20u
#define DEBUG_ASSERT_FILE_NAME_OFFSET    40u
#define DEBUG_ASSERT_MAX_SIZE            200u

// How the two records go out.
#define DEBUG_INFO_CODE_TYPE      EFI_DEBUG_CODE
#define DEBUG_INFO_CODE_VALUE     (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_DC_UNSPECIFIED)
#define DEBUG_ASSERT_CODE_TYPE    (EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED)
#define DEBUG_ASSERT_CODE_VALUE   (EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE)

#endif
