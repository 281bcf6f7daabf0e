// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/FlashMapLib.h>

EFI_STATUS EFIAPI FlashMapLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FlashMapLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
