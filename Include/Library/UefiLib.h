#ifndef KELVANE_LIBRARY_UEFI_LIB_H_
#define KELVANE_LIBRARY_UEFI_LIB_H_

#include <Uefi.h>

KELVANE_EXTERN_C_BEGIN

// The empty start-up step of the module: does nothing and returns EFI_SUCCESS.
EFI_STATUS EFIAPI UefiLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Searches gST's configuration table. EFI_SUCCESS with *Table set, or
// EFI_NOT_FOUND with *Table untouched. EFI_INVALID_PARAMETER for null arguments.
EFI_STATUS EFIAPI EfiGetSystemConfigurationTable (IN EFI_GUID *TableGuid, OUT VOID **Table);

// Creates a signal event at NotifyTpl, registers it for installations of
// ProtocolGuid and signals it once, so NotifyFunction runs once soon after and
// again after each installation. Returns the event, or null on failure.
EFI_EVENT EFIAPI EfiCreateProtocolNotifyEvent (IN EFI_GUID *ProtocolGuid, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction, IN VOID *NotifyContext OPTIONAL, OUT VOID **Registration);

KELVANE_EXTERN_C_END

#endif
