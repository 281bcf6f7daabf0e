// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/PcdLib.h>

BOOLEAN EFIAPI ReportProgressCodeEnabled (VOID) { return (FixedPcdGet8 (PcdReportStatusCodePropertyMask) & 1) != 0; }
BOOLEAN EFIAPI ReportErrorCodeEnabled (VOID) { return (FixedPcdGet8 (PcdReportStatusCodePropertyMask) & 2) != 0; }
BOOLEAN EFIAPI ReportDebugCodeEnabled (VOID) { return (FixedPcdGet8 (PcdReportStatusCodePropertyMask) & 4) != 0; }
EFI_STATUS EFIAPI ReportStatusCodeEx (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID *CallerId, IN CONST EFI_GUID *ExtendedDataGuid, IN CONST VOID *ExtendedData, IN UINTN ExtendedDataSize) { return EFI_UNSUPPORTED; }
