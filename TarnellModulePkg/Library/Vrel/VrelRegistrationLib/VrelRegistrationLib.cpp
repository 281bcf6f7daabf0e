// Runtime pointer registration client. Calls made before the service exists
// are refused, not queued: the service only learns of pointers handed to it
// while it is there.
#include <PiDxe.h>
#include <Library/DebugLib.h>
#include <Library/EventTearDown.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/VrelRegistrationLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/VrelRegistration.h>

VREL_REGISTRATION_PROTOCOL *mVrelRegistration   = nullptr;
BOOLEAN                     mVrelImageIsRuntime = FALSE;
EFI_EVENT                   mVrelRegEvent       = nullptr;

EFI_STATUS
EFIAPI
VrelRegisterPointer (
  IN VOID **Pointer
  )
{
  if (mVrelRegistration == NULL || !mVrelImageIsRuntime) {
    return EFI_ABORTED;
  }
  return mVrelRegistration->RegisterPointer (Pointer);
}

EFI_STATUS
EFIAPI
VrelUnregisterPointer (
  IN VOID **Pointer
  )
{
  if (mVrelRegistration == NULL || !mVrelImageIsRuntime) {
    return EFI_ABORTED;
  }
  return mVrelRegistration->UnregisterPointer (Pointer);
}

// Runs once right after it is armed and after each installation of the
// service; the first run that finds the service registers the library's own
// pointer and closes the event, so later installations go unnoticed.
VOID
EFIAPI
VrelRegistrationProtocolNotify (
  IN EFI_EVENT Event,
  IN VOID      *Context
  )
{
  VREL_REGISTRATION_PROTOCOL *Registration = nullptr;

  if (EFI_ERROR (gBS->LocateProtocol (&gVrelRegistrationProtocolGuid, nullptr, (VOID **) &Registration)) ||
      Registration == NULL) {
    return;
  }
  mVrelRegistration = Registration;
  if (mVrelImageIsRuntime) {
    VrelRegisterPointer ((VOID **) &mVrelRegistration);
  }

  // The event given, not mVrelRegEvent: the first run happens inside the
  // arming call, before mVrelRegEvent holds the event.
  gBS->CloseEvent (Event);
  mVrelRegEvent = nullptr;
}

// Start-up step 9. In SMM nothing is located, registered or armed. In DXE the
// service is located, or waited for with a protocol notification; a runtime
// image registers the address of its own protocol pointer with it.
//
// Returns EFI_SUCCESS always; a notification that cannot be created is
// reported as an assertion.
EFI_STATUS
EFIAPI
VrelRegistrationLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_SMM_BASE2_PROTOCOL    *SmmBase2 = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  BOOLEAN                   InSmm = FALSE;
  VOID                      *Registration = nullptr;

  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **) &SmmBase2)) && SmmBase2 != NULL) {
    SmmBase2->InSmm (SmmBase2, &InSmm);
    if (InSmm) {
      return EFI_SUCCESS;
    }
  }

  if (!EFI_ERROR (gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **) &LoadedImage)) &&
      LoadedImage != NULL) {
    mVrelImageIsRuntime = (BOOLEAN) (LoadedImage->ImageCodeType == EfiRuntimeServicesCode);
  }

  if (EFI_ERROR (gBS->LocateProtocol (&gVrelRegistrationProtocolGuid, nullptr, (VOID **) &mVrelRegistration))) {
    mVrelRegistration = nullptr;
  }

  if (mVrelRegistration == NULL) {
    EFI_EVENT Event = EfiCreateProtocolNotifyEvent (&gVrelRegistrationProtocolGuid, TPL_CALLBACK,
                                                    VrelRegistrationProtocolNotify, nullptr, &Registration);
    // The notification's first run happens inside the call above; should it
    // have found the service after all, it has closed the event already.
    if (mVrelRegistration == NULL) {
      mVrelRegEvent = Event;
      ASSERT (mVrelRegEvent != NULL);
    }
  } else if (mVrelImageIsRuntime) {
    VrelRegisterPointer ((VOID **) &mVrelRegistration);
  }
  return EFI_SUCCESS;
}

// Tear-down step 3: closes the notification that is still waiting, or else
// takes the library's own registration back.
EFI_STATUS
EFIAPI
VrelRegistrationLibDestructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  ASSERT (gBS != NULL);
  if (gBS == NULL) {
    return EFI_SUCCESS;
  }

  if (mVrelRegEvent != NULL) {
    CLOSE_ARMED_EVENT (mVrelRegEvent);
  } else if (mVrelRegistration != NULL && mVrelImageIsRuntime) {
    VrelUnregisterPointer ((VOID **) &mVrelRegistration);
  }
  return EFI_SUCCESS;
}
