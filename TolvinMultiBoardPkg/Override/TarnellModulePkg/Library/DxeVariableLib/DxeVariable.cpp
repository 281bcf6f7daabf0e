// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/DxeVariableLib.h>

EFI_STATUS EFIAPI DxeVariableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI DxeVariableLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
