#ifndef KELVANE_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define KELVANE_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Uefi.h>

KELVANE_EXTERN_C_BEGIN

// The current print level that DebugPrint tests every message against.
UINT32     EFIAPI GetDebugPrintErrorLevel (VOID);

EFI_STATUS EFIAPI DxeDebugPrintErrorLevelLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeDebugPrintErrorLevelLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

KELVANE_EXTERN_C_END

#endif
