// The S3 boot script table: finding room for entries, appending PCI
// configuration writes, closing the table, and keeping the SMM lock box copy
// in step once the table is locked.
//
// The table lies in reserved pages below 4 GB so the resume code can read it.
// Before the lock an append only checks the bounds and moves ScriptLength; the
// terminator and the header's TableLength are written once, at the close.
// After the lock the table never grows: SMM appends use the pages held back
// before the lock, and each one rewrites the terminator and updates the
// script lock box.
#include "BootScriptInternal.h"
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/Guids.h>

// Every table allocation lies below this, so 32-bit resume code reaches it.
#define BOOT_SCRIPT_TABLE_MAX_ADDRESS  0xFFFFFFFFull

// Pages added to an open table each time its usable pages are full. One
// entry is at most 255 bytes, so one growth always makes room.
#define BOOT_SCRIPT_GROWTH_PAGES  2

RETURN_STATUS
EFIAPI
S3BootScriptSavePciCfgWrite (
  IN UINT32 Width,
  IN UINT64 Address,
  IN UINTN  Count,
  IN VOID   *Buffer
  )
{
  BOOT_SCRIPT_PCI_CONFIG_WRITE Entry;
  UINT8                        *Script;
  UINTN                        ElementSize;
  UINTN                        DataSize;

  if (Width == S3BootScriptWidthUint64 || Width == S3BootScriptWidthFifoUint64 || Width == S3BootScriptWidthFillUint64) {
    return EFI_INVALID_PARAMETER;
  }

  // Any other code is stored as given, with the element size its low two
  // bits select. The entry must fit its one-byte Length, so this is refused
  // before anything is reserved; the quotient form cannot overflow.
  ElementSize = (UINTN) 1 << (Width & 3);
  if (Count > (BOOT_SCRIPT_MAX_ENTRY_LENGTH - sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE)) / ElementSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Count != 0 && Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DataSize = ElementSize * Count;

  Script = GetEntrySpace ((UINT8) (sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE) + DataSize));
  if (Script == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Entries are packed at any byte offset: build the header aside and copy.
  Entry.OpCode  = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
  Entry.Length  = (UINT8) (sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE) + DataSize);
  Entry.Width   = Width;
  Entry.Count   = (UINT32) Count;
  Entry.Address = Address;
  CopyMem (Script, &Entry, sizeof (Entry));
  CopyMem (Script + sizeof (Entry), Buffer, DataSize);

  SyncEntryToLockBox (Script);
  return EFI_SUCCESS;
}

// Returns null without a record, for a DXE caller after the lock (only the
// SMM copy may append then), and when the chosen mode finds no room.
UINT8 *
EFIAPI
GetEntrySpace (
  IN UINT8 EntryLength
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;

  if (Private == NULL) {
    return nullptr;
  }
  if (!Private->Locked) {
    return GetBootTimeEntrySpace (EntryLength);
  }
  if (!Private->SmmCopy) {
    return nullptr;
  }
  if (Private->ResumedFromS3) {
    RestoreBootTimeCopy ();
    Private->ResumedFromS3 = FALSE;
  }
  return GetLockedEntrySpace (EntryLength);
}

// Open table. The last PcdBootScriptRuntimeReservePages pages of every
// allocation are held back for appends after the lock; there is room when the
// rest holds the entry and a terminator behind it. A failed allocation leaves
// the record and the old table as they were.
UINT8 *
EFIAPI
GetBootTimeEntrySpace (
  IN UINT8 EntryLength
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  BOOT_SCRIPT_TABLE_HEADER *Header;
  EFI_PHYSICAL_ADDRESS     NewBase;
  EFI_STATUS               Status;
  UINT16                   ReservePages;
  UINT16                   UsablePages;
  UINT16                   NewPageCount;
  UINT8                    *Script;

  ReservePages = FixedPcdGet16 (PcdBootScriptRuntimeReservePages);

  if (Private->ScriptBase == 0) {
    NewPageCount = (UINT16) (FixedPcdGet16 (PcdBootScriptExtraInitialPages) + ReservePages + BOOT_SCRIPT_GROWTH_PAGES);
    NewBase      = BOOT_SCRIPT_TABLE_MAX_ADDRESS;
    Status       = gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, NewPageCount, &NewBase);
    if (EFI_ERROR (Status)) {
      ASSERT_EFI_ERROR (Status);
      return nullptr;
    }

    // The reserved bytes of the header keep what the pages held.
    Header              = (BOOT_SCRIPT_TABLE_HEADER *) (UINTN) NewBase;
    Header->OpCode      = BOOT_SCRIPT_TABLE_OPCODE;
    Header->Length      = (UINT8) sizeof (BOOT_SCRIPT_TABLE_HEADER);
    Header->Version     = BOOT_SCRIPT_TABLE_VERSION;
    Header->TableLength = 0;

    Private->ScriptLength = (UINT32) sizeof (BOOT_SCRIPT_TABLE_HEADER);
    Private->ScriptBase   = NewBase;
    Private->PageCount    = NewPageCount;
  }

  UsablePages = (UINT16) (Private->PageCount - ReservePages);
  if ((UINT64) UsablePages * EFI_PAGE_SIZE < (UINT64) Private->ScriptLength + EntryLength + sizeof (BOOT_SCRIPT_TERMINATE)) {
    // The page count is 16 bits wide; a table that cannot grow any more is
    // full rather than wrapped round to a smaller allocation.
    if (Private->PageCount > MAX_UINT16 - BOOT_SCRIPT_GROWTH_PAGES) {
      return nullptr;
    }
    NewPageCount = (UINT16) (UsablePages + ReservePages + BOOT_SCRIPT_GROWTH_PAGES);
    NewBase      = BOOT_SCRIPT_TABLE_MAX_ADDRESS;
    Status       = gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, NewPageCount, &NewBase);
    if (EFI_ERROR (Status)) {
      ASSERT_EFI_ERROR (Status);
      return nullptr;
    }

    // Only the bytes in use move; the old pages' status is not looked at.
    CopyMem ((VOID *) (UINTN) NewBase, (VOID *) (UINTN) Private->ScriptBase, Private->ScriptLength);
    gBS->FreePages (Private->ScriptBase, Private->PageCount);
    Private->ScriptBase = NewBase;
    Private->PageCount  = NewPageCount;
  }

  Script                 = (UINT8 *) (UINTN) Private->ScriptBase + Private->ScriptLength;
  Private->ScriptLength += EntryLength;
  return Script;
}

// Locked table, SMM copy: the whole allocation, reserve included, and never
// more. Each entry gets a terminator behind it at once, because the resume
// code may run at any time from now on.
UINT8 *
EFIAPI
GetLockedEntrySpace (
  IN UINT8 EntryLength
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  UINT8                    *Script;

  if ((UINT64) Private->ScriptLength + EntryLength + sizeof (BOOT_SCRIPT_TERMINATE) > (UINT64) Private->PageCount * EFI_PAGE_SIZE) {
    return nullptr;
  }

  Script                 = (UINT8 *) (UINTN) Private->ScriptBase + Private->ScriptLength;
  Private->ScriptLength += EntryLength;
  CloseBootScriptTable ();
  return Script;
}

// ScriptLength does not count the terminator, so the next entry overwrites it
// and gets a new one behind it. A record whose length runs past its pages is
// not written to.
UINT8 *
EFIAPI
CloseBootScriptTable (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  BOOT_SCRIPT_TABLE_HEADER *Header;
  BOOT_SCRIPT_TERMINATE    *Terminate;

  if (Private == NULL || Private->ScriptBase == 0) {
    return nullptr;
  }
  if ((UINT64) Private->ScriptLength + sizeof (BOOT_SCRIPT_TERMINATE) > (UINT64) Private->PageCount * EFI_PAGE_SIZE) {
    return nullptr;
  }

  Terminate         = (BOOT_SCRIPT_TERMINATE *) ((UINT8 *) (UINTN) Private->ScriptBase + Private->ScriptLength);
  Terminate->OpCode = BOOT_SCRIPT_TERMINATE_OPCODE;
  Terminate->Length = (UINT8) sizeof (BOOT_SCRIPT_TERMINATE);

  Header              = (BOOT_SCRIPT_TABLE_HEADER *) (UINTN) Private->ScriptBase;
  Header->TableLength = Private->ScriptLength + (UINT32) sizeof (BOOT_SCRIPT_TERMINATE);
  return (UINT8 *) (UINTN) Private->ScriptBase;
}

// The lock box holds the whole allocation, so every offset an SMM append can
// reach is inside it. The header's TableLength in the lock box is left as the
// last save or restore put it. A failed update is reported; the entry stays
// in the table.
VOID
EFIAPI
SyncEntryToLockBox (
  IN UINT8 *Script
  )
{
  BOOT_SCRIPT_PRIVATE_DATA  *Private = mS3BootScriptTablePtr;
  BOOT_SCRIPT_COMMON_HEADER EntryHeader;
  EFI_STATUS                Status;
  UINT32                    Offset;

  if (Private == NULL || !Private->Locked || !Private->SmmCopy) {
    return;
  }

  CopyMem (&EntryHeader, Script, sizeof (EntryHeader));
  Offset = (UINT32) ((UINTN) Script - (UINTN) Private->ScriptBase);
  Status = UpdateLockBox (&gBootScriptDataLockBoxGuid, Offset, Script, (UINTN) EntryHeader.Length + sizeof (BOOT_SCRIPT_TERMINATE));
  ASSERT_EFI_ERROR (Status);
}

// The platform's resume path has written the SMM record back with
// ResumedFromS3 set: the table and its lock box go back to their state at the
// end of boot time, and the next entry follows the last boot-time entry.
VOID
EFIAPI
RestoreBootTimeCopy (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  EFI_STATUS               Status;
  UINTN                    Length;

  Length = Private->BootTimeLength;
  Status = RestoreLockBox (&gBootScriptBootTimeLockBoxGuid, (VOID *) (UINTN) Private->ScriptBase, &Length);
  ASSERT_EFI_ERROR (Status);

  Status = UpdateLockBox (&gBootScriptDataLockBoxGuid, 0, (VOID *) (UINTN) Private->ScriptBase, Length);
  ASSERT_EFI_ERROR (Status);

  Private->ScriptLength = Private->BootTimeLength - (UINT32) sizeof (BOOT_SCRIPT_TERMINATE);
}
