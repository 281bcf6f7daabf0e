// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/TscTimerLib.h>

EFI_STATUS EFIAPI DxeTscTimerLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
