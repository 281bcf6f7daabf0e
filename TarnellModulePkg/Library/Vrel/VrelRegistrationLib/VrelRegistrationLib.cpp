// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/VrelRegistrationLib.h>

EFI_STATUS EFIAPI VrelRegistrationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI VrelRegistrationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
