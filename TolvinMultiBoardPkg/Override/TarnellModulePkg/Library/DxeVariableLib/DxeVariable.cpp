// Variable access set-up. The constructor decides the phase once: in DXE it
// keeps gRT, registers its pointers for runtime relocation and watches for
// the end of boot services; in SMM it finds the SMM variable service or
// waits for its installation.
#include <PiDxe.h>
#include <Guid/Guids.h>
#include <IndustryStandard/FirmwareVolume.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/EventTearDown.h>
#include <Library/FlashMapLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/VrelRegistrationLib.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>

UINT64                     mVariableRegionAddress         = 0;
UINT64                     mVariableRegionSize            = 0;
VOID                      *mVariableStore                 = nullptr;
EFI_RUNTIME_SERVICES      *mVariableRuntimeServices       = nullptr;
BOOLEAN                    mVariableAtRuntime             = FALSE;
EFI_EVENT                  mVariableExitBootServicesEvent = nullptr;
EFI_SMM_SYSTEM_TABLE2     *mVariableSmst                  = nullptr;
EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable                   = nullptr;

namespace {

// The first byte of the SKU's variable store: behind the firmware volume
// header that starts the SKU region. Null when there is no such region, or
// when it is too small to hold the header's HeaderLength field; nothing is
// read then.
VOID *
VariableStoreOfSkuRegion ()
{
  UINT64 Address = 0;
  UINT64 Size = 0;

  if (EFI_ERROR (FlashMapGetSkuRegionAddressSize (DXE_VARIABLE_STORE_SELECTOR, DXE_VARIABLE_STORE_INSTANCE, &Address, &Size)) ||
      Address == 0) {
    return nullptr;
  }
  if (Size < OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) + sizeof (UINT16)) {
    return nullptr;
  }
  UINT8  *Volume = (UINT8 *) (UINTN) Address;
  UINT16 HeaderLength = ReadUnaligned16 ((CONST UINT16 *) (Volume + OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength)));
  return Volume + HeaderLength;
}

}  // namespace

// Marks boot services as ended and closes its own event, so the destructor
// finds nothing left to close.
VOID
EFIAPI
VariableExitBootServicesNotify (
  IN EFI_EVENT Event,
  IN VOID      *Context
  )
{
  mVariableAtRuntime = TRUE;
  gBS->CloseEvent (Event);
  if (Event == mVariableExitBootServicesEvent) {
    mVariableExitBootServicesEvent = nullptr;
  }
}

// Runs inside SMM at each installation of the SMM variable protocol; the
// registration is never cancelled. Returns the status of the lookup.
EFI_STATUS
EFIAPI
SmmVariableProtocolNotify (
  IN CONST EFI_GUID *Protocol,
  IN VOID           *Interface,
  IN EFI_HANDLE     Handle
  )
{
  if (mVariableSmst == NULL) {
    return EFI_NOT_READY;
  }
  EFI_STATUS Status = mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, (VOID **) &mSmmVariable);
  if (EFI_ERROR (Status)) {
    mSmmVariable = nullptr;
  }
  return Status;
}

// Start-up step 10. The flash map lookups come first, in both phases; a
// failed one leaves its value 0.
//
// Returns, in DXE, the status of CreateEventEx (the pointer registrations are
// not examined: a boot-service image has them all refused). In SMM, the error
// of locating EFI_SMM_BASE2_PROTOCOL again or of GetSmstLocation, EFI_SUCCESS
// when the SMM variable protocol is there, else the status of
// SmmRegisterProtocolNotify.
EFI_STATUS
EFIAPI
DxeVariableLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  BOOLEAN                InSmm = FALSE;
  EFI_STATUS             Status;

  mVariableRegionAddress = FlashMapGetRegionAddress (&gVariableRegionTypeGuid, 1);
  mVariableRegionSize    = FlashMapGetRegionSize (&gVariableRegionTypeGuid, 1);
  mVariableStore         = VariableStoreOfSkuRegion ();

  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **) &SmmBase2)) && SmmBase2 != NULL) {
    SmmBase2->InSmm (SmmBase2, &InSmm);
  }

  if (!InSmm) {
    mVariableRuntimeServices = gRT;
    VrelRegisterPointer ((VOID **) &mVariableRuntimeServices);
    VrelRegisterPointer ((VOID **) &mVariableRegionAddress);
    VrelRegisterPointer ((VOID **) &mVariableStore);
    return gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VariableExitBootServicesNotify, nullptr,
                               &gEfiEventExitBootServicesGuid, &mVariableExitBootServicesEvent);
  }

  SmmBase2 = nullptr;
  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **) &SmmBase2);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = SmmBase2->GetSmstLocation (SmmBase2, &mVariableSmst);
  if (EFI_ERROR (Status)) {
    mVariableSmst = nullptr;
    return Status;
  }

  Status = mVariableSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, (VOID **) &mSmmVariable);
  if (!EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }
  mSmmVariable = nullptr;

  VOID *Registration = nullptr;
  return mVariableSmst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, SmmVariableProtocolNotify, &Registration);
}

// Tear-down step 2: undoes the DXE branch's event and registrations.
// Returns EFI_SUCCESS always; a failing CloseEvent is reported as an assertion.
EFI_STATUS
EFIAPI
DxeVariableLibDestructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  ASSERT (gBS != NULL);
  if (gBS == NULL) {
    return EFI_SUCCESS;
  }

  if (mVariableExitBootServicesEvent != NULL) {
    CLOSE_ARMED_EVENT (mVariableExitBootServicesEvent);
  }

  if (mVariableRuntimeServices != NULL) {
    VrelUnregisterPointer ((VOID **) &mVariableRuntimeServices);
    VrelUnregisterPointer ((VOID **) &mVariableRegionAddress);
    VrelUnregisterPointer ((VOID **) &mVariableStore);
  }
  return EFI_SUCCESS;
}
