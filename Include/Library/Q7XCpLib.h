// The phase's shared checkpoint list: one head, published as the interface of
// gCpListProtocolGuid, so every module that links this library works on it.
#ifndef KELVANE_LIBRARY_Q7X_CP_LIB_H_
#define KELVANE_LIBRARY_Q7X_CP_LIB_H_

#include <Uefi.h>
#include <Library/BaseLib.h>

KELVANE_EXTERN_C_BEGIN

// The list head in use, found or created; never freed.
extern LIST_ENTRY *mCpList;

EFI_STATUS EFIAPI DxeQ7XCpLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

KELVANE_EXTERN_C_END

#endif
