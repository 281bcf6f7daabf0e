// Checkpoint list set-up: adopts the list head another module published, or
// creates an empty one and publishes it. Two modules started one after the
// other share one head because the second finds the first one's protocol.
#include <PiDxe.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/Q7XCpLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/CpList.h>
#include <Protocol/SmmBase2.h>

LIST_ENTRY *mCpList = nullptr;

namespace {

// A new empty head (both links at itself) from boot-services pool, in either
// phase. Null, reported by the assertion, when the pool is exhausted.
LIST_ENTRY *
CreateCpListHead ()
{
  mCpList = (LIST_ENTRY *) AllocatePool (sizeof (LIST_ENTRY));
  ASSERT (mCpList != NULL);
  if (mCpList != NULL) {
    InitializeListHead (mCpList);
  }
  return mCpList;
}

}  // namespace

// Start-up step 11.
//
// Returns EFI_SUCCESS when a published head was found; EFI_OUT_OF_RESOURCES
// when a new head cannot be allocated (nothing is installed then); the error
// of GetSmstLocation in SMM; otherwise the status of the installation, with
// mCpList pointing to the new head even if that failed.
EFI_STATUS
EFIAPI
DxeQ7XCpLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  BOOLEAN                InSmm = FALSE;
  EFI_HANDLE             Handle = nullptr;
  EFI_STATUS             Status;

  if (!EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **) &SmmBase2)) && SmmBase2 != NULL) {
    SmmBase2->InSmm (SmmBase2, &InSmm);
  }

  if (!InSmm) {
    Status = gBS->LocateProtocol (&gCpListProtocolGuid, nullptr, (VOID **) &mCpList);
    if (!EFI_ERROR (Status)) {
      return EFI_SUCCESS;
    }
    if (CreateCpListHead () == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    return gBS->InstallProtocolInterface (&Handle, &gCpListProtocolGuid, EFI_NATIVE_INTERFACE, mCpList);
  }

  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Smst->SmmLocateProtocol (&gCpListProtocolGuid, nullptr, (VOID **) &mCpList);
  if (!EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }
  if (CreateCpListHead () == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  return Smst->SmmInstallProtocolInterface (&Handle, &gCpListProtocolGuid, EFI_NATIVE_INTERFACE, mCpList);
}
