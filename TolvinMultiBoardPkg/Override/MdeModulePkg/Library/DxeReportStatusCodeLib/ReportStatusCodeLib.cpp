// The module's only way out for a status code: the caller's extended data,
// behind a 20-byte EFI_STATUS_CODE_DATA header, goes to the firmware's
// status code runtime protocol when the property mask lets its class through.
//
// Works at any TPL. At TPL_NOTIFY and below the data travels in pool memory
// (any size); above it, or when the pool has nothing, in a buffer of this
// frame that holds at most 492 bytes of extended data. The service is looked
// up on first use and kept for the module's lifetime; each report has its own
// buffer, so a notification that reports while a report is in progress is safe.
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/ModuleInfo.h>

KELVANE_EXTERN_C_BEGIN

// Null until a lookup succeeds; then set for good.
EFI_STATUS_CODE_PROTOCOL *mReportStatusCodeLibStatusCodeProtocol = nullptr;

KELVANE_EXTERN_C_END

namespace {

constexpr UINTN MaxFrameExtendedDataSize = 492;
constexpr UINTN FrameBufferSize = sizeof (EFI_STATUS_CODE_DATA) + MaxFrameExtendedDataSize;
static_assert (FrameBufferSize == 512, "the frame buffer is 512 bytes");

constexpr UINT8 ReportProgressCodeProperty = 0x01;
constexpr UINT8 ReportErrorCodeProperty    = 0x02;
constexpr UINT8 ReportDebugCodeProperty    = 0x04;

}  // namespace

// The status code service: the one found before, else a lookup through the
// boot services when they have LocateProtocol; null when there is none yet.
EFI_STATUS_CODE_PROTOCOL *
EFIAPI
FindStatusCodeService (
  VOID
  )
{
  if (mReportStatusCodeLibStatusCodeProtocol != nullptr) {
    return mReportStatusCodeLibStatusCodeProtocol;
  }
  if (gBS == nullptr || gBS->LocateProtocol == nullptr) {
    return nullptr;
  }
  VOID *Interface = nullptr;
  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface))) {
    mReportStatusCodeLibStatusCodeProtocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  }
  return mReportStatusCodeLibStatusCodeProtocol;
}

// The class is the code type's low byte; severity bits do not matter.
BOOLEAN
EFIAPI
IsCodeTypeEnabled (
  IN EFI_STATUS_CODE_TYPE Type
  )
{
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE: return ReportProgressCodeEnabled ();
    case EFI_ERROR_CODE:    return ReportErrorCodeEnabled ();
    case EFI_DEBUG_CODE:    return ReportDebugCodeEnabled ();
    default:                return FALSE;
  }
}

// EFI_UNSUPPORTED when the class is filtered out or there is no service;
// else what the service returns.
EFI_STATUS
EFIAPI
SendStatusCode (
  IN EFI_STATUS_CODE_TYPE  Type,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN CONST EFI_GUID        *CallerId,
  IN EFI_STATUS_CODE_DATA  *Data
  )
{
  if (!IsCodeTypeEnabled (Type)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS_CODE_PROTOCOL *Service = FindStatusCodeService ();
  if (Service == nullptr || Service->ReportStatusCode == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return Service->ReportStatusCode (Type, Value, Instance, CallerId, Data);
}

BOOLEAN
EFIAPI
ReportProgressCodeEnabled (
  VOID
  )
{
  return (FixedPcdGet8 (PcdReportStatusCodePropertyMask) & ReportProgressCodeProperty) != 0;
}

BOOLEAN
EFIAPI
ReportErrorCodeEnabled (
  VOID
  )
{
  return (FixedPcdGet8 (PcdReportStatusCodePropertyMask) & ReportErrorCodeProperty) != 0;
}

BOOLEAN
EFIAPI
ReportDebugCodeEnabled (
  VOID
  )
{
  return (FixedPcdGet8 (PcdReportStatusCodePropertyMask) & ReportDebugCodeProperty) != 0;
}

// Sends one status code with extended data. The header's Size is the data
// size cut to 16 bits; a null data type becomes EFI_STATUS_CODE_SPECIFIC_DATA_GUID
// and a null caller ID the module's file GUID.
//
// Returns:
//   the service's status       the code was handed to the service;
//   EFI_UNSUPPORTED            boot services not known yet (or without their
//                              pool entries), the code's class disabled, or no
//                              status code service installed;
//   EFI_OUT_OF_RESOURCES       no pool buffer (above TPL_NOTIFY, or the pool
//                              failed) and more than 492 bytes of data; the
//                              "too large" message is printed.
EFI_STATUS
EFIAPI
ReportStatusCodeEx (
  IN EFI_STATUS_CODE_TYPE  Type,
  IN EFI_STATUS_CODE_VALUE Value,
  IN UINT32                Instance,
  IN CONST EFI_GUID        *CallerId OPTIONAL,
  IN CONST EFI_GUID        *ExtendedDataGuid OPTIONAL,
  IN CONST VOID            *ExtendedData OPTIONAL,
  IN UINTN                 ExtendedDataSize
  )
{
  UINT64               FrameBuffer[FrameBufferSize / sizeof (UINT64)];
  EFI_STATUS_CODE_DATA *StatusCodeData;
  VOID                 *PoolBuffer;
  EFI_TPL              CurrentTpl;
  EFI_STATUS           Status;

  ASSERT (!((ExtendedData == NULL) && (ExtendedDataSize != 0)));
  ASSERT (!((ExtendedData != NULL) && (ExtendedDataSize == 0)));

  if (gBS == nullptr || gBS->AllocatePool == nullptr || gBS->FreePool == nullptr) {
    return EFI_UNSUPPORTED;
  }

  CurrentTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (CurrentTpl);

  // Only whether a buffer came back counts. A size whose header would not
  // fit in a UINTN gets no pool buffer and fails the frame's limit below.
  PoolBuffer = nullptr;
  if (CurrentTpl <= TPL_NOTIFY && ExtendedDataSize <= MAX_UINT64 - sizeof (EFI_STATUS_CODE_DATA)) {
    gBS->AllocatePool (EfiBootServicesData, sizeof (EFI_STATUS_CODE_DATA) + ExtendedDataSize, &PoolBuffer);
  }

  if (PoolBuffer != nullptr) {
    StatusCodeData = static_cast<EFI_STATUS_CODE_DATA *>(PoolBuffer);
  } else {
    if (ExtendedDataSize > MaxFrameExtendedDataSize) {
      DEBUG ((DEBUG_ERROR, "Status code extended data is too large to be reported!\n"));
      return EFI_OUT_OF_RESOURCES;
    }
    StatusCodeData = reinterpret_cast<EFI_STATUS_CODE_DATA *>(FrameBuffer);
  }

  StatusCodeData->HeaderSize = sizeof (EFI_STATUS_CODE_DATA);
  StatusCodeData->Size       = static_cast<UINT16>(ExtendedDataSize);
  CopyGuid (&StatusCodeData->Type, ExtendedDataGuid != nullptr ? ExtendedDataGuid : &gEfiStatusCodeSpecificDataGuid);
  if (ExtendedData != nullptr) {
    CopyMem (StatusCodeData + 1, ExtendedData, ExtendedDataSize);
  } else {
    // A size without data (asserted above): the listener reads zeros, not
    // whatever the buffer held.
    ZeroMem (StatusCodeData + 1, ExtendedDataSize);
  }

  Status = SendStatusCode (
             Type,
             Value,
             Instance,
             CallerId != nullptr ? CallerId : &gEfiCallerIdGuid,
             StatusCodeData
             );

  if (PoolBuffer != nullptr) {
    gBS->FreePool (PoolBuffer);
  }
  return Status;
}
