// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/Q7XCpLib.h>

EFI_STATUS EFIAPI DxeQ7XCpLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
