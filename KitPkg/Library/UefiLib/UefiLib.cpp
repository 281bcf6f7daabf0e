#include <Uefi.h>
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

EFI_STATUS
EFIAPI
UefiLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (
  IN  EFI_GUID *TableGuid,
  OUT VOID     **Table
  )
{
  ASSERT (TableGuid != NULL);
  ASSERT (Table != NULL);
  if (TableGuid == NULL || Table == NULL || gST == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Creates a signal event for NotifyFunction, registers it for installations
// of ProtocolGuid and signals it once, so the function runs soon after for
// what is installed already and again after each later installation. Returns
// the event, or null when it cannot be created. A failed registration is
// asserted and the event is still signalled and returned (it then runs that
// once only).
EFI_EVENT
EFIAPI
EfiCreateProtocolNotifyEvent (
  IN  EFI_GUID         *ProtocolGuid,
  IN  EFI_TPL          NotifyTpl,
  IN  EFI_EVENT_NOTIFY NotifyFunction,
  IN  VOID             *NotifyContext OPTIONAL,
  OUT VOID             **Registration
  )
{
  EFI_EVENT  Event = NULL;
  EFI_STATUS Status;

  ASSERT (ProtocolGuid != NULL);
  ASSERT (NotifyFunction != NULL);
  ASSERT (Registration != NULL);

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return NULL;
  }

  // Without the registration the event still gets its one signal: a protocol
  // installed before this call is then seen all the same (closing the event
  // would lose that run for good); only later installations go unnoticed.
  // The key of a failed registration names nothing and is not handed out.
  Status = gBS->RegisterProtocolNotify (ProtocolGuid, Event, Registration);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) && Registration != NULL) {
    *Registration = NULL;
  }

  // One signal now, so the notification also sees protocols installed before
  // the registration.
  gBS->SignalEvent (Event);
  return Event;
}
