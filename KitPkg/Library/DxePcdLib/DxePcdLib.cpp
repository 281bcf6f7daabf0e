/*
 * Reads and writes 64-bit PCD values through the PCD protocol, with both calls sharing one cached
 * protocol pointer.
 */
#include <Uefi.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>
#include <Protocol/Pcd.h>

EFI_PCD_PROTOCOL *mPiPcd = nullptr;

namespace {

// Located on first use and kept: the PCD database does not move.
EFI_PCD_PROTOCOL *
GetPiPcdProtocol ()
{
  if (mPiPcd == NULL && gBS != NULL) {
    EFI_STATUS Status = gBS->LocateProtocol (&gEfiPcdProtocolGuid, NULL, (VOID **) &mPiPcd);
    ASSERT_EFI_ERROR (Status);
    if (EFI_ERROR (Status)) {
      // Keeps the cache empty after a failed lookup, so the next call tries again.
      mPiPcd = nullptr;
    }
  }
  return mPiPcd;
}

}  // namespace

UINT64
EFIAPI
LibPcdGetEx64 (
  IN CONST GUID *Guid,
  IN UINTN      TokenNumber
  )
{
  EFI_PCD_PROTOCOL *Pcd = GetPiPcdProtocol ();
  // A missing protocol also reads as 0, which callers cannot tell from a stored 0.
  return Pcd != NULL ? Pcd->Get64 (Guid, TokenNumber) : 0;
}

EFI_STATUS
EFIAPI
LibPcdSetEx64S (
  IN CONST GUID *Guid,
  IN UINTN      TokenNumber,
  IN UINT64     Value
  )
{
  EFI_PCD_PROTOCOL *Pcd = GetPiPcdProtocol ();
  return Pcd != NULL ? Pcd->Set64 (Guid, TokenNumber, Value) : EFI_NOT_FOUND;
}
