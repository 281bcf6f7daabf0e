#include <PiDxe.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Guid/Guids.h>

EFI_DXE_SERVICES *gDS = nullptr;

// Start-up step 7. A missing table is reported once, by the constructor list
// that asserts this status.
EFI_STATUS
EFIAPI
DxeServicesTableLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  return EfiGetSystemConfigurationTable (&gEfiDxeServicesTableGuid, (VOID **) &gDS);
}
