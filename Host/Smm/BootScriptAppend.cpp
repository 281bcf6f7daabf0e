#include "Smm/BootScriptAppend.h"

#include <Protocol/LoadedImage.h>  // Platform.h names it
#include "Platform/Platform.h"

#include <Guid/Guids.h>
#include <Library/PcdLib.h>
#include <Library/S3BootScriptLib.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

// The library's build settings and growth step: the table is created with
// E + R + 2 pages, the last R of every allocation are held back for appends
// after the lock, and a full table grows by 2 pages.
constexpr uint16_t ReservePages = _PCD_VALUE_PcdBootScriptRuntimeReservePages;
constexpr uint16_t ExtraInitialPages = _PCD_VALUE_PcdBootScriptExtraInitialPages;
constexpr uint16_t GrowthPages = 2;
// Every table allocation lies below 4 GB, so 32-bit resume code reaches it.
constexpr EFI_PHYSICAL_ADDRESS TableMaxAddress = 0xFFFFFFFF;

uint8_t *At (uint64_t Address) { return reinterpret_cast<uint8_t *> (uintptr_t (Address)); }

BootScriptAppendResult Refused (BootScriptAppendStatus Status, std::string Why) { return {Status, 0, std::move (Why)}; }

// New table pages through the boot services table, as the library asks for
// them: reserved memory, below 4 GB.
EFI_STATUS AllocateTablePages (Platform &P, uint16_t Pages, EFI_PHYSICAL_ADDRESS &Base) {
  Base = TableMaxAddress;
  return P.BootServices ()->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, Pages, &Base);
}

}  // namespace

BootScriptAppendResult AppendBootScriptEntry (Platform &P, std::span<const uint8_t> Entry) {
  if (Entry.size () < sizeof (BOOT_SCRIPT_COMMON_HEADER) || Entry.size () > BOOT_SCRIPT_MAX_ENTRY_LENGTH)
    throw std::invalid_argument (fmt::format ("a boot script entry of {} bytes", Entry.size ()));
  const uint64_t RecordAddress = P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr);
  if (RecordAddress == 0) return Refused (BootScriptAppendStatus::NoRecord, "no boot script record exists yet");
  if (!P.GaveOut (RecordAddress, sizeof (BOOT_SCRIPT_PRIVATE_DATA)))
    return Refused (BootScriptAppendStatus::Damaged,
                    fmt::format ("PcdBootScriptPrivateDataPtr holds {:#x}, which is no memory the platform gave out",
                                 RecordAddress));
  auto *Record = reinterpret_cast<BOOT_SCRIPT_PRIVATE_DATA *> (At (RecordAddress));

  // After the lock only the SMM copy of the record appends; this is the DXE one.
  if (Record->Locked) return Refused (BootScriptAppendStatus::Locked, "the boot script table is closed and locked");

  const uint64_t Length = Entry.size ();
  if (Record->ScriptBase != 0) {
    // The library trusts its record; host code checks it before writing
    // through it, so a record someone damaged is reported, not followed.
    const uint64_t Bytes = uint64_t (Record->PageCount) * EFI_PAGE_SIZE;
    if (Record->PageCount < ReservePages || !P.GaveOut (Record->ScriptBase, Bytes) ||
        Record->ScriptLength < sizeof (BOOT_SCRIPT_TABLE_HEADER) || Record->ScriptLength > Bytes)
      return Refused (BootScriptAppendStatus::Damaged,
                      fmt::format ("the boot script record at {:#x} describes no table the platform gave out (base {:#x}, "
                                   "{} pages, {} bytes in use)",
                                   RecordAddress, uint64_t (Record->ScriptBase), Record->PageCount, Record->ScriptLength));
  } else {
    const uint16_t Pages = ExtraInitialPages + ReservePages + GrowthPages;
    EFI_PHYSICAL_ADDRESS Base;
    if (EFI_STATUS Status = AllocateTablePages (P, Pages, Base); EFI_ERROR (Status))
      return Refused (BootScriptAppendStatus::NoRoom,
                      fmt::format ("the boot script table could not be created: AllocatePages returned {}", StatusName (Status)));
    // OpCode, Length, Version and TableLength; the reserved bytes keep what the pages held.
    BOOT_SCRIPT_TABLE_HEADER Header;
    Header.OpCode = BOOT_SCRIPT_TABLE_OPCODE;
    Header.Length = sizeof (BOOT_SCRIPT_TABLE_HEADER);
    Header.Version = BOOT_SCRIPT_TABLE_VERSION;
    Header.TableLength = 0;
    std::memcpy (At (Base), &Header, offsetof (BOOT_SCRIPT_TABLE_HEADER, Reserved));
    Record->ScriptLength = sizeof (BOOT_SCRIPT_TABLE_HEADER);
    Record->ScriptBase = Base;
    Record->PageCount = Pages;
  }

  const uint16_t Usable = uint16_t (Record->PageCount - ReservePages);
  if (uint64_t (Usable) * EFI_PAGE_SIZE < Record->ScriptLength + Length + sizeof (BOOT_SCRIPT_TERMINATE)) {
    if (Record->PageCount > UINT16_MAX - GrowthPages)
      return Refused (BootScriptAppendStatus::NoRoom,
                      fmt::format ("the boot script table is full at {} pages and cannot grow", Record->PageCount));
    const uint16_t Pages = uint16_t (Usable + ReservePages + GrowthPages);
    EFI_PHYSICAL_ADDRESS Base;
    if (EFI_STATUS Status = AllocateTablePages (P, Pages, Base); EFI_ERROR (Status))
      return Refused (BootScriptAppendStatus::NoRoom,
                      fmt::format ("the boot script table could not grow to {} pages: AllocatePages returned {}", Pages,
                                   StatusName (Status)));
    // Only the bytes in use move; the old pages' status is not looked at.
    std::memcpy (At (Base), At (Record->ScriptBase), Record->ScriptLength);
    P.BootServices ()->FreePages (Record->ScriptBase, Record->PageCount);
    Record->ScriptBase = Base;
    Record->PageCount = Pages;
  }

  const uint32_t Offset = Record->ScriptLength;
  std::memcpy (At (Record->ScriptBase + Offset), Entry.data (), Entry.size ());
  Record->ScriptLength = uint32_t (Offset + Length);
  return {BootScriptAppendStatus::Appended, Offset, ""};
}

}  // namespace kelvane::host
