// Host code that records into the shared S3 boot script table as a DXE module
// carrying its own copy of the boot script library does before the lock: it
// finds the private data record through PcdBootScriptPrivateDataPtr and
// appends one entry behind the last one, in the order of the calls, so its
// entries interleave with the driver's exactly as the appends happen.
//
// The record's fields move as the library moves them: the first append on a
// record without a table creates it (8 pages of reserved memory below 4 GB,
// header with TableLength 0), an append that does not fit the usable pages
// (all but the 2 held back for after the lock) with a terminator behind it
// grows the table by 2 pages (the bytes in use copied, the old pages freed),
// and then ScriptLength grows by the entry's length. No terminator is written
// and TableLength stays as it is: the table is still open. Pages come from
// the boot services table, as the library's do, so they are logged, can be
// failed, and are refused after exit boot services.
#ifndef KELVANE_HOST_SMM_BOOT_SCRIPT_APPEND_H_
#define KELVANE_HOST_SMM_BOOT_SCRIPT_APPEND_H_

#include <cstdint>
#include <span>
#include <string>

namespace kelvane::host {

class Platform;

enum class BootScriptAppendStatus {
  Appended,
  NoRecord,  // PcdBootScriptPrivateDataPtr is 0: no module has created the record
  Locked,    // closed and locked at ready to lock: a DXE append is refused
  NoRoom,    // a table allocation failed, or the table cannot grow any more
  Damaged,   // the record or its table is not memory the platform gave out, or its fields disagree
};

struct BootScriptAppendResult {
  BootScriptAppendStatus Status = BootScriptAppendStatus::NoRecord;
  uint32_t    Offset = 0;  // Appended: the entry's offset from the table's start
  std::string Why;         // otherwise: what stopped it, for a note or a finding

  bool Appended () const { return Status == BootScriptAppendStatus::Appended; }
};

// Appends Entry (a whole encoded entry, 3..255 bytes) to the table the DXE
// record describes. Anything but Appended leaves the record and the table as
// they were.
BootScriptAppendResult AppendBootScriptEntry (Platform &P, std::span<const uint8_t> Entry);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_SMM_BOOT_SCRIPT_APPEND_H_
