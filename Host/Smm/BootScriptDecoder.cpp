/*
 * Turns the raw bytes of a boot script table into a list of entries, and lays out a PCI
 * configuration write entry as bytes. The decoder walks the table twice: a first pass counts
 * entries so the list is sized once, and a second pass checks each entry and stores it. Bad table
 * bytes are reported through the result's Error, whereas the encoder throws when given too much
 * data. No state is kept between calls, and decoded entries own copies of their data, so they
 * don't depend on the table's memory afterwards.
 */
#include "Smm/BootScriptDecoder.h"

#include <Library/S3BootScriptLib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

// Copies through memcpy because a table offset need not be aligned for T. There is no bounds
// check: the caller must first make sure that sizeof (T) bytes remain at Offset.
template <typename T>
T Load (std::span<const uint8_t> Bytes, size_t Offset) {
  T Value;
  std::memcpy (&Value, Bytes.data () + Offset, sizeof (T));
  return Value;
}

}  // namespace

uint64_t BootScriptEntry::Value () const {
  uint64_t V = 0;
  // A header, a terminator or a write of count 0 carries no data (and an
  // empty vector may have no storage to copy from).
  if (Data.empty ()) {
    return 0;
  }
  // Takes the smallest of the data held, one element and 8 bytes; the bytes not copied stay zero
  // from the initialisation. With Width 1 and data 34 12 78 56, two bytes are copied and the
  // result is 0x1234.
  std::memcpy (&V, Data.data (), std::min<size_t> (Data.size (), std::min<size_t> (ElementSize (), sizeof (V))));
  return V;
}

std::vector<BootScriptEntry> DecodedBootScript::PciConfigWrites () const {
  std::vector<BootScriptEntry> Out;
  for (const auto &E : Entries) {
    if (E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
      Out.push_back (E);
    }
  }
  return Out;
}

std::vector<uint8_t> EncodePciConfigWrite (uint32_t Width, uint64_t Address, std::span<const uint8_t> Data) {
  // 255 less the 19-byte header leaves 236. This must come before Length is narrowed to one byte:
  // 237 data bytes would make 256, which is stored as 0.
  if (Data.size () > BOOT_SCRIPT_MAX_ENTRY_LENGTH - sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE)) {
    throw std::length_error (fmt::format ("a boot script entry carries at most 236 data bytes, not {}", Data.size ()));
  }
  BOOT_SCRIPT_PCI_CONFIG_WRITE Header;
  Header.OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
  Header.Length = uint8_t (sizeof (Header) + Data.size ());
  Header.Width = Width;
  // The shift divides by the element size, so 8 bytes at Width 2 give Count 2. A remainder is
  // dropped from Count but not from Length: 7 bytes at Width 2 give Count 1 and Length 26, which
  // DecodeBootScript refuses as a mismatch.
  Header.Count = uint32_t (Data.size () >> (Width & 3));
  Header.Address = Address;
  std::vector<uint8_t> Out (sizeof (Header) + Data.size ());
  std::memcpy (Out.data (), &Header, sizeof (Header));
  std::copy (Data.begin (), Data.end (), Out.begin () + sizeof (Header));
  return Out;
}

std::string BootScriptOpCodeName (uint16_t OpCode) {
  switch (OpCode) {
    case BOOT_SCRIPT_TABLE_OPCODE:                return "TABLE_HEADER";
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: return "PCI_CONFIG_WRITE";
    case BOOT_SCRIPT_TERMINATE_OPCODE:            return "TERMINATE";
    default:                                      return fmt::format ("0x{:04X}", OpCode);
  }
}

DecodedBootScript DecodeBootScript (std::span<const uint8_t> Table) {
  DecodedBootScript Out;
  const size_t Size = Table.size ();

  if (Size < sizeof (BOOT_SCRIPT_TABLE_HEADER)) {
    Out.Error = fmt::format ("offset 0x0: {} bytes cannot hold the 13-byte table header", Size);
    return Out;
  }
  // Packed fields are copied out before use: they may sit at any address.
  const auto Header = Load<BOOT_SCRIPT_TABLE_HEADER> (Table, 0);
  const uint16_t HeaderOpCode = Header.OpCode;
  const unsigned HeaderLength = Header.Length;
  if (HeaderOpCode != BOOT_SCRIPT_TABLE_OPCODE || HeaderLength != sizeof (BOOT_SCRIPT_TABLE_HEADER)) {
    Out.Error = fmt::format ("offset 0x0: expected the table header (opcode 0x00AA, length 13), found opcode 0x{:04X} length {}",
                             HeaderOpCode, HeaderLength);
    return Out;
  }
  Out.Version = Header.Version;
  // Kept for the caller and not compared with Size; both walks below are bounded by the span
  // alone.
  Out.TableLength = Header.TableLength;
  // The entries are counted first, so the list is sized once: a whole
  // segment's script holds 65,538, and a list grown by doubling would hold
  // room for twice that.
  size_t Count = 1;
  // Count starts at 1 for the table header. Size - At cannot wrap, because At starts within the
  // table and moves only by lengths that fit in what is left.
  for (size_t At = sizeof (BOOT_SCRIPT_TABLE_HEADER); Size - At >= sizeof (BOOT_SCRIPT_COMMON_HEADER);) {
    const auto     Common = Load<BOOT_SCRIPT_COMMON_HEADER> (Table, At);
    const unsigned Length = Common.Length;
    // A bad length just ends the count; the second pass meets the same entry and reports it.
    // Opcodes are not checked here, so Count may exceed the entries finally kept, which only
    // reserves some spare room.
    if (Length < sizeof (BOOT_SCRIPT_COMMON_HEADER) || Length > Size - At) break;
    ++Count;
    if (Common.OpCode == BOOT_SCRIPT_TERMINATE_OPCODE) break;
    At += Length;
  }
  Out.Entries.reserve (Count);
  BootScriptEntry First;
  First.OpCode = HeaderOpCode;
  First.Length = uint8_t (HeaderLength);
  Out.Entries.push_back (std::move (First));

  size_t Offset = sizeof (BOOT_SCRIPT_TABLE_HEADER);
  while (Offset < Size) {
    if (Size - Offset < sizeof (BOOT_SCRIPT_COMMON_HEADER)) {
      Out.Error = fmt::format ("offset 0x{:X}: entry header runs past the end of the table ({} bytes)", Offset, Size);
      return Out;
    }
    const auto Common = Load<BOOT_SCRIPT_COMMON_HEADER> (Table, Offset);
    const uint16_t OpCode = Common.OpCode;
    const unsigned Length = Common.Length;
    // Besides being malformed, a length of 0 would leave Offset where it is and the loop would
    // never end.
    if (Length < sizeof (BOOT_SCRIPT_COMMON_HEADER)) {
      Out.Error = fmt::format ("offset 0x{:X}: entry length {} is shorter than the 3-byte entry header", Offset, Length);
      return Out;
    }
    if (Length > Size - Offset) {
      Out.Error = fmt::format ("offset 0x{:X}: entry of length {} runs past the end of the table ({} bytes)", Offset,
                               Length, Size);
      return Out;
    }

    BootScriptEntry Entry;
    Entry.Offset = uint32_t (Offset);
    Entry.OpCode = OpCode;
    Entry.Length = uint8_t (Length);
    switch (OpCode) {
      case BOOT_SCRIPT_TERMINATE_OPCODE:
        if (Length != sizeof (BOOT_SCRIPT_TERMINATE)) {
          Out.Error = fmt::format ("offset 0x{:X}: terminator has length {}, not 3", Offset, Length);
          return Out;
        }
        Out.Entries.push_back (std::move (Entry));
        Out.Terminated = true;
        // With a 13-byte header and one write of 4 data bytes (length 23), the terminator sits at
        // 36 and EndOffset is 39. Bytes behind it are not examined.
        Out.EndOffset = uint32_t (Offset + Length);
        return Out;

      case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE: {
        // Has to precede the load below, which reads all 19 bytes whatever Length says.
        if (Length < sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE)) {
          Out.Error = fmt::format ("offset 0x{:X}: PCI configuration write of length {} is shorter than its 19-byte header",
                                   Offset, Length);
          return Out;
        }
        const auto Pci = Load<BOOT_SCRIPT_PCI_CONFIG_WRITE> (Table, Offset);
        Entry.Width = Pci.Width;
        Entry.Count = Pci.Count;
        Entry.Address = Pci.Address;
        // Multiplied in 64 bits because Count is whatever the table holds. At Width 3, Count
        // 0x20000001 gives 0x100000008; in 32 bits that would wrap to 8 and wrongly match an entry
        // of Length 27.
        const uint64_t DataSize = uint64_t (Entry.ElementSize ()) * Entry.Count;
        if (DataSize != uint64_t (Length) - sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE)) {
          Out.Error = fmt::format ("offset 0x{:X}: PCI configuration write of length {} does not match width code {} and count {} "
                                   "({} data bytes)", Offset, Length, Entry.Width, Entry.Count, DataSize);
          return Out;
        }
        const auto *First = Table.data () + Offset + sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE);
        Entry.Data.assign (First, First + DataSize);
        break;
      }

      default:
        Out.Error = fmt::format ("offset 0x{:X}: unknown opcode 0x{:04X} (length {})", Offset, OpCode, Length);
        return Out;
    }
    Out.Entries.push_back (std::move (Entry));
    Offset += Length;
  }

  // Reached when the entries end exactly at the table's last byte, as with a table that is only
  // its 13-byte header.
  Out.Error = fmt::format ("offset 0x{:X}: no terminator within the table's {} bytes", Offset, Size);
  return Out;
}

}  // namespace kelvane::host
