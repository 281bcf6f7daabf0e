/*
 * Allocates boot services data from the UEFI pool and frees it, turning a failed allocation into
 * NULL rather than a status.
 */
#include <Uefi.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>

VOID *
EFIAPI
AllocatePool (
  IN UINTN AllocationSize
  )
{
  VOID *Buffer = NULL;
  if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, AllocationSize, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

VOID *
EFIAPI
AllocateZeroPool (
  IN UINTN AllocationSize
  )
{
  VOID *Buffer = AllocatePool (AllocationSize);
  if (Buffer != NULL) {
    ZeroMem (Buffer, AllocationSize);
  }
  return Buffer;
}

// Also takes buffers that boot services allocated, such as the handle list
// PciEnumerationCompleteNotify releases.
VOID
EFIAPI
FreePool (
  IN VOID *Buffer
  )
{
  EFI_STATUS Status = gBS->FreePool (Buffer);
  ASSERT_EFI_ERROR (Status);
}
