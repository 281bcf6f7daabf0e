// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PcdLib.h>

UINT32 EFIAPI GetDebugPrintErrorLevel (VOID) { return FixedPcdGet32 (PcdDebugPrintErrorLevel); }
EFI_STATUS EFIAPI DxeDebugPrintErrorLevelLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI DxeDebugPrintErrorLevelLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
