#ifndef KELVANE_LIBRARY_MEMORY_ALLOCATION_LIB_H_
#define KELVANE_LIBRARY_MEMORY_ALLOCATION_LIB_H_

#include <Uefi.h>

KELVANE_EXTERN_C_BEGIN

// EfiBootServicesData pool from gBS; null when the allocation fails.
VOID * EFIAPI AllocatePool (IN UINTN AllocationSize);
VOID * EFIAPI AllocateZeroPool (IN UINTN AllocationSize);
VOID   EFIAPI FreePool (IN VOID *Buffer);

KELVANE_EXTERN_C_END

#endif
