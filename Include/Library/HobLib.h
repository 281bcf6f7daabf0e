#ifndef KELVANE_LIBRARY_HOB_LIB_H_
#define KELVANE_LIBRARY_HOB_LIB_H_

#include <PiDxe.h>

KELVANE_EXTERN_C_BEGIN

// The HOB list the constructor found in the configuration table; null until
// then, or when the table has none.
extern VOID *mHobList;

// Finds the HOB list in the configuration table and keeps it; returns the lookup's status.
EFI_STATUS EFIAPI HobLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID * EFIAPI GetHobList (VOID);
// The first HOB of Type at or after HobStart, or null at the end of the list.
VOID * EFIAPI GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);
VOID * EFIAPI GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);
VOID * EFIAPI GetFirstGuidHob (IN CONST EFI_GUID *Guid);

KELVANE_EXTERN_C_END

#endif
