// The status code runtime protocol and the status code data header.
#ifndef KELVANE_PROTOCOL_STATUS_CODE_H_
#define KELVANE_PROTOCOL_STATUS_CODE_H_

#include <Uefi.h>

inline EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline EFI_GUID gEfiStatusCodeSpecificDataGuid    = {0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
inline EFI_GUID gEfiStatusCodeDataTypeDebugGuid   = {0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// The low byte of a type word holds the kind of code and the top byte its severity: EFI_ERROR_CODE
// | EFI_ERROR_UNRECOVERED is 0x90000002, and masking that with 0xFF gives 2 again.
#define EFI_STATUS_CODE_TYPE_MASK      0x000000FFu
#define EFI_STATUS_CODE_SEVERITY_MASK  0xFF000000u
#define EFI_PROGRESS_CODE              0x00000001u
#define EFI_ERROR_CODE                 0x00000002u
#define EFI_DEBUG_CODE                 0x00000003u
#define EFI_ERROR_MINOR                0x40000000u
#define EFI_ERROR_MAJOR                0x80000000u
// This value contains the EFI_ERROR_MAJOR bit, so compare the whole masked severity field instead
// of testing a single bit.
#define EFI_ERROR_UNRECOVERED          0x90000000u

#define EFI_SOFTWARE_DXE_BS_DRIVER        0x03050000u
#define EFI_DC_UNSPECIFIED                0x00000000u
#define EFI_SW_EC_ILLEGAL_SOFTWARE_STATE  0x00000007u

// Header in front of every status code's extended data.
typedef struct {
  UINT16   HeaderSize;
  // Counts only the bytes behind the header, so a record takes HeaderSize + Size bytes in total.
  UINT16   Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;
// 2 + 2 + 16 bytes, without padding. Data placed directly behind a header on an 8-byte boundary
// therefore starts 4 bytes off such a boundary.
static_assert (sizeof (EFI_STATUS_CODE_DATA) == 20, "status code data header is 20 bytes");
static_assert (OFFSET_OF (EFI_STATUS_CODE_DATA, Type) == 4, "");

typedef EFI_STATUS (EFIAPI *EFI_REPORT_STATUS_CODE)(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL, IN EFI_STATUS_CODE_DATA *Data OPTIONAL);

typedef struct {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;

#endif
