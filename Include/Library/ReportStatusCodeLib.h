/*
 * Declares the reporting of progress, error and debug status codes. One call takes the code with
 * its optional extended data, and the smaller functions it is built from check that the code type
 * is enabled, find the protocol and send the code.
 */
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

// The steps of ReportStatusCodeEx.
EFI_STATUS_CODE_PROTOCOL * EFIAPI FindStatusCodeService (VOID);
BOOLEAN    EFIAPI IsCodeTypeEnabled (IN EFI_STATUS_CODE_TYPE Type);
// Takes the extended data as one EFI_STATUS_CODE_DATA block, where ReportStatusCodeEx takes the
// GUID, pointer and size separately.
EFI_STATUS EFIAPI SendStatusCode (
  IN EFI_STATUS_CODE_TYPE  Type,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN CONST EFI_GUID        *CallerId,
  IN EFI_STATUS_CODE_DATA  *Data
  );

KELVANE_EXTERN_C_END

#endif
