// A driver entry that refuses to start: nothing is armed, and the error is
// the image's result, so the library destructors run before it returns.
#include "../../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

EFI_STATUS
EFIAPI
KelvaneEntryPoint (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  return EFI_DEVICE_ERROR;
}
