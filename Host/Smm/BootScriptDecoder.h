// Decodes the bytes of an S3 boot script table into its entries, checking
// the structure the resume path relies on: a table header first, entries
// whose lengths stay inside the table and match their contents, and a
// terminator. Used by the S3 resume executor and by kelvane-sim's report.
// Also lays out the one entry the host writes (a PCI configuration write), so
// host code that records and tests that build tables share one encoder.
#ifndef KELVANE_HOST_SMM_BOOT_SCRIPT_DECODER_H_
#define KELVANE_HOST_SMM_BOOT_SCRIPT_DECODER_H_

#include <Uefi.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

struct BootScriptEntry {
  uint32_t Offset = 0;   // from the table's start
  uint16_t OpCode = 0;
  uint8_t  Length = 0;
  // PCI configuration write entries only (0 otherwise):
  uint32_t Width = 0;    // the width code as stored
  uint32_t Count = 0;
  uint64_t Address = 0;  // EFI PCI address
  std::vector<uint8_t> Data;

  // For a PCI configuration write: 1 << (Width & 3).
  unsigned ElementSize () const { return 1u << (Width & 3); }
  // Bus, device, function and register of the EFI PCI address (the register
  // from bits 63..32 when those are set).
  unsigned Bus () const { return (Address >> 24) & 0xFF; }
  unsigned Device () const { return (Address >> 16) & 0xFF; }
  unsigned Function () const { return (Address >> 8) & 0xFF; }
  unsigned Register () const { return (Address >> 32) != 0 ? unsigned (Address >> 32) : unsigned (Address & 0xFF); }
  // The first element as a little-endian value (up to 8 bytes).
  uint64_t Value () const;
};

struct DecodedBootScript {
  std::vector<BootScriptEntry> Entries;  // header, recorded entries, terminator
  uint16_t Version = 0;
  uint32_t TableLength = 0;              // the header's field, as stored
  uint32_t EndOffset = 0;                // just past the terminator
  bool     Terminated = false;
  std::string Error;                     // empty when the table is well formed

  bool Ok () const { return Error.empty (); }
  // The PCI configuration write entries, in table order.
  std::vector<BootScriptEntry> PciConfigWrites () const;
};

// Decodes Table from its first byte. Stops at the terminator, or at the first
// fault, which Error names with its offset: a missing or malformed table
// header, an unknown opcode, an entry shorter than its header, a length that
// runs past the table or does not match its width and count, or the end of
// the bytes without a terminator. Entries before the fault are kept.
DecodedBootScript DecodeBootScript (std::span<const uint8_t> Table);

// One PCI configuration write entry as the boot script library lays it out:
// opcode 0x0004, Length 19 + the data's size, Width as given, Count the
// number of whole elements of 1 << (Width & 3) bytes in Data, Address, then
// Data unchanged. Throws std::length_error for more than the 236 data bytes
// an entry's one-byte Length can carry.
std::vector<uint8_t> EncodePciConfigWrite (uint32_t Width, uint64_t Address, std::span<const uint8_t> Data);

// "TABLE_HEADER", "PCI_CONFIG_WRITE", "TERMINATE" or "0x%04X".
std::string BootScriptOpCodeName (uint16_t OpCode);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_SMM_BOOT_SCRIPT_DECODER_H_
