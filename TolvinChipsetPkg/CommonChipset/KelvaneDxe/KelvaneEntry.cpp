// The driver's own entry: it only arms the notification on PCI enumeration
// complete. Neither the event nor the registration key is kept; the event is
// never closed, so every later installation of the protocol walks again.
#include "KelvaneDxe.h"
#include <Library/DebugLib.h>
#include <Library/UefiLib.h>
#include <Protocol/EventProtocols.h>

EFI_STATUS
EFIAPI
KelvaneEntryPoint (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  VOID      *Registration = NULL;
  EFI_EVENT KelvaneEvent  = EfiCreateProtocolNotifyEvent (
                              &gEfiPciEnumerationCompleteProtocolGuid,
                              TPL_NOTIFY,
                              PciEnumerationCompleteNotify,
                              NULL,
                              &Registration
                              );
  ASSERT (KelvaneEvent != NULL);
  return EFI_SUCCESS;
}
