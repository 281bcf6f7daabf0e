/*
 * Sets gRT from the system table during library construction.
 */
#include <Uefi.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/DebugLib.h>

EFI_RUNTIME_SERVICES *gRT = nullptr;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  gRT = SystemTable != NULL ? SystemTable->RuntimeServices : nullptr;
  // Only this assertion reports a null table; success is returned regardless.
  ASSERT (gRT != NULL);
  return EFI_SUCCESS;
}
