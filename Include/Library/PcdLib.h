// Build settings. Fixed settings are compile-time constants (a test build may
// override one with -D_PCD_VALUE_<Name>=...); dynamic settings go through the
// PCD protocol by token space GUID and token number.
#ifndef KELVANE_LIBRARY_PCD_LIB_H_
#define KELVANE_LIBRARY_PCD_LIB_H_

#include <Uefi.h>
#include <Protocol/Pcd.h>

#ifndef _PCD_VALUE_PcdDefaultSsidSvid
#define _PCD_VALUE_PcdDefaultSsidSvid               0x00000000u
#endif
#ifndef _PCD_VALUE_PcdDebugPropertyMask
#define _PCD_VALUE_PcdDebugPropertyMask             0x07
#endif
#ifndef _PCD_VALUE_PcdReportStatusCodePropertyMask
#define _PCD_VALUE_PcdReportStatusCodePropertyMask  0x07
#endif
#ifndef _PCD_VALUE_PcdFixedDebugPrintErrorLevel
#define _PCD_VALUE_PcdFixedDebugPrintErrorLevel     0xFFFFFFFFu
#endif
#ifndef _PCD_VALUE_PcdDebugPrintErrorLevel
#define _PCD_VALUE_PcdDebugPrintErrorLevel          0x08000000u
#endif
#ifndef _PCD_VALUE_PcdMaximumAsciiStringLength
#define _PCD_VALUE_PcdMaximumAsciiStringLength      1000000u
#endif
#ifndef _PCD_VALUE_PcdAcpiIoPortBaseAddress
#define _PCD_VALUE_PcdAcpiIoPortBaseAddress         0x0500
#endif
#ifndef _PCD_VALUE_PcdBootScriptRuntimeReservePages
#define _PCD_VALUE_PcdBootScriptRuntimeReservePages 2
#endif
#ifndef _PCD_VALUE_PcdBootScriptExtraInitialPages
#define _PCD_VALUE_PcdBootScriptExtraInitialPages   4
#endif

#define FixedPcdGet8(TokenName)   ((UINT8)  _PCD_VALUE_##TokenName)
#define FixedPcdGet16(TokenName)  ((UINT16) _PCD_VALUE_##TokenName)
#define FixedPcdGet32(TokenName)  ((UINT32) _PCD_VALUE_##TokenName)

// Dynamic settings: token numbers in their token spaces (Guid/Guids.h).
#define PcdTokenBootScriptPrivateDataPtr     0x30000u
#define PcdTokenBootScriptSmmPrivateDataPtr  0x30001u
#define PcdTokenFlashDeviceMapAddress        0x30000017u

KELVANE_EXTERN_C_BEGIN

// The PCD protocol once the first dynamic get or set has located it; null
// before that, or while the firmware has none.
extern EFI_PCD_PROTOCOL *mPiPcd;

// Through the PCD protocol, located on first use. Without the protocol a get
// answers 0 and a set returns EFI_NOT_FOUND.
UINT64     EFIAPI LibPcdGetEx64 (IN CONST GUID *Guid, IN UINTN TokenNumber);
EFI_STATUS EFIAPI LibPcdSetEx64S (IN CONST GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);

KELVANE_EXTERN_C_END

#endif
