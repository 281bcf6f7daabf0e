/*
 * Records the image handle and the system table at start-up, so that other libraries reach the
 * firmware through globals.
 */
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>

EFI_HANDLE         gImageHandle = NULL;
EFI_SYSTEM_TABLE  *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;

// Start-up step 1: every later step relies on these three pointers.
EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != NULL);

  gST = SystemTable;
  ASSERT (gST != NULL);

  // The null test still matters where ASSERT does not stop execution.
  gBS = SystemTable != NULL ? SystemTable->BootServices : nullptr;
  ASSERT (gBS != NULL);

  return EFI_SUCCESS;
}
