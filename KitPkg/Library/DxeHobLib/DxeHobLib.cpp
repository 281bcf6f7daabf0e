#include <PiDxe.h>
#include <Library/HobLib.h>
#include <Library/UefiLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Guid/Guids.h>

VOID *mHobList = nullptr;

// Start-up step 5. A missing list is reported once, by the constructor list
// that asserts this status.
EFI_STATUS
EFIAPI
HobLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  return EfiGetSystemConfigurationTable (&gEfiHobListGuid, &mHobList);
}

VOID *
EFIAPI
GetHobList (
  VOID
  )
{
  ASSERT (mHobList != NULL);
  return mHobList;
}

// A HOB of length 0 would never advance the walk; it is treated as the end.
VOID *
EFIAPI
GetNextHob (
  IN UINT16     Type,
  IN CONST VOID *HobStart
  )
{
  const UINT8 *Hob = static_cast<const UINT8 *>(HobStart);
  if (Hob == NULL) {
    return NULL;
  }
  while (!END_OF_HOB_LIST (Hob)) {
    if (GET_HOB_TYPE (Hob) == Type) {
      return const_cast<UINT8 *>(Hob);
    }
    if (GET_HOB_LENGTH (Hob) == 0) {
      return NULL;
    }
    Hob = static_cast<const UINT8 *>(GET_NEXT_HOB (Hob));
  }
  return NULL;
}

VOID *
EFIAPI
GetNextGuidHob (
  IN CONST EFI_GUID *Guid,
  IN CONST VOID     *HobStart
  )
{
  const UINT8 *Hob = static_cast<const UINT8 *>(HobStart);
  while ((Hob = static_cast<const UINT8 *>(GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, Hob))) != NULL) {
    if (CompareGuid (Guid, &reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name)) {
      return const_cast<UINT8 *>(Hob);
    }
    Hob = static_cast<const UINT8 *>(GET_NEXT_HOB (Hob));
  }
  return NULL;
}

VOID *
EFIAPI
GetFirstGuidHob (
  IN CONST EFI_GUID *Guid
  )
{
  return GetNextGuidHob (Guid, mHobList);
}
