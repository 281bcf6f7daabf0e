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

namespace {

// Whether the walk may look at Hob and step past it. HOBs start on 8-byte
// boundaries and their lengths are multiples of 8, at least a header long; a
// HOB that breaks this marks where an earlier phase damaged the list. Its
// length cannot be trusted to lead to the next header (0 never advances, an
// odd one leads to a misaligned address), so the walk ends there instead of
// guessing, and the HOB itself is not handed to a caller.
BOOLEAN
HobIsWalkable (
  IN CONST UINT8 *Hob
  )
{
  if (((UINTN) Hob & (sizeof (UINT64) - 1)) != 0) {
    return FALSE;
  }
  if (END_OF_HOB_LIST (Hob)) {
    return TRUE;
  }
  UINT16 Length = GET_HOB_LENGTH (Hob);
  return (BOOLEAN) (Length >= sizeof (EFI_HOB_GENERIC_HEADER) && (Length & (sizeof (UINT64) - 1)) == 0);
}

}  // namespace

// The first HOB of Type at or after HobStart. Null at the end of the list,
// and at the first HOB whose placement or length breaks the list's layout
// (see HobIsWalkable): nothing at or behind it is read.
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
  while (HobIsWalkable (Hob) && !END_OF_HOB_LIST (Hob)) {
    if (GET_HOB_TYPE (Hob) == Type) {
      return const_cast<UINT8 *>(Hob);
    }
    Hob = static_cast<const UINT8 *>(GET_NEXT_HOB (Hob));
  }
  return NULL;
}

// The first GUID extension HOB named Guid at or after HobStart, or null. A
// GUID HOB too short to hold its name is passed over: it names nothing, and
// its length still leads to the next HOB.
VOID *
EFIAPI
GetNextGuidHob (
  IN CONST EFI_GUID *Guid,
  IN CONST VOID     *HobStart
  )
{
  const UINT8 *Hob = static_cast<const UINT8 *>(HobStart);
  while ((Hob = static_cast<const UINT8 *>(GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, Hob))) != NULL) {
    if (GET_HOB_LENGTH (Hob) >= sizeof (EFI_HOB_GUID_TYPE) &&
        CompareGuid (Guid, &reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob)->Name)) {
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
