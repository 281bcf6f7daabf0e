// Decodes the bytes of an S3 boot script table into its entries, checking
// the structure the resume path relies on: a table header first, entries
// whose lengths stay inside the table and match their contents, and a
// terminator. Used by the S3 resume executor and by kelvane-sim's report.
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

// "TABLE_HEADER", "PCI_CONFIG_WRITE", "TERMINATE" or "0x%04X".
std::string BootScriptOpCodeName (uint16_t OpCode);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_SMM_BOOT_SCRIPT_DECODER_H_
