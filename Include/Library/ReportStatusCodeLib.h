#ifndef KELVANE_LIBRARY_REPORT_STATUS_CODE_LIB_H_
#define KELVANE_LIBRARY_REPORT_STATUS_CODE_LIB_H_

#include <Uefi.h>
#include <Protocol/StatusCode.h>

KELVANE_EXTERN_C_BEGIN

BOOLEAN    EFIAPI ReportProgressCodeEnabled (VOID);
BOOLEAN    EFIAPI ReportErrorCodeEnabled (VOID);
BOOLEAN    EFIAPI ReportDebugCodeEnabled (VOID);

EFI_STATUS EFIAPI ReportStatusCodeEx (
  IN EFI_STATUS_CODE_TYPE  Type,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN CONST EFI_GUID       *CallerId OPTIONAL,
  IN CONST EFI_GUID       *ExtendedDataGuid OPTIONAL,
  IN CONST VOID           *ExtendedData OPTIONAL,
  IN UINTN                 ExtendedDataSize
  );

KELVANE_EXTERN_C_END

#endif
