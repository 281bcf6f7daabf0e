// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/S3BootScriptLib.h>

RETURN_STATUS EFIAPI S3BootScriptSavePciCfgWrite (IN UINT32 Width, IN UINT64 Address, IN UINTN Count, IN VOID *Buffer) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI S3BootScriptLibInitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI S3BootScriptLibDeinitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
