/*
 * Turns a function's described fields into the raw bytes of its configuration space. BuildConfig
 * starts from the given bytes, or from zeros, and lays the fields over them in a fixed order that
 * ends with the raw patches. The order matters: later steps read the header type back from the
 * bytes, and a later write replaces an earlier one. A field left unset keeps the starting byte,
 * and a bad one throws before any bytes are returned.
 */
#include "Board/ConfigBuilder.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kelvane::host {

namespace {

void Put8 (std::vector<uint8_t> &C, size_t Off, uint8_t V) { C[Off] = V; }
// Low byte first, as PCI registers are laid out: 0x8086 at offset 0 is stored as 86 80. Neither
// helper checks bounds.
void Put16 (std::vector<uint8_t> &C, size_t Off, uint16_t V) {
  C[Off] = static_cast<uint8_t> (V);
  C[Off + 1] = static_cast<uint8_t> (V >> 8);
}

}  // namespace

std::vector<uint8_t> BuildConfig (const FunctionFields &F) {
  std::vector<uint8_t> C;
  if (F.Config) {
    C = *F.Config;
  } else {
    if (F.Size != 256 && F.Size != 4096)
      throw std::invalid_argument (fmt::format ("size: expected 256 or 4096, got {}", F.Size));
    C.assign (F.Size, 0);
  }
  // Size plays no part when Config is given, so the length is checked here too; it keeps every
  // fixed header offset below in range.
  if (C.size () != 256 && C.size () != 4096)
    throw std::invalid_argument (fmt::format ("config: expected 256 or 4096 bytes, got {}", C.size ()));

  if (F.VendorId) Put16 (C, 0x00, *F.VendorId);
  if (F.DeviceId) Put16 (C, 0x02, *F.DeviceId);
  if (F.Command) Put16 (C, 0x04, *F.Command);
  if (F.Status) Put16 (C, 0x06, *F.Status);
  if (F.Revision) Put8 (C, 0x08, *F.Revision);
  if (F.ClassCode) {
    if (*F.ClassCode > 0xFFFFFF) throw std::invalid_argument ("class: expected a 24-bit class code");
    Put8 (C, 0x09, static_cast<uint8_t> (*F.ClassCode));
    Put8 (C, 0x0A, static_cast<uint8_t> (*F.ClassCode >> 8));
    Put8 (C, 0x0B, static_cast<uint8_t> (*F.ClassCode >> 16));
  }
  if (F.HeaderType) Put8 (C, 0x0E, *F.HeaderType);
  // Taken from the bytes, so a header type that came with Config counts too. The mask drops the
  // multi-function bit: 0x81 gives layout 1.
  const uint8_t Layout = C[0x0E] & 0x7F;

  if (F.PrimaryBus || F.SecondaryBus || F.SubordinateBus) {
    if (Layout != 1 && Layout != 2)
      throw std::invalid_argument ("bridge: bus numbers need a PCI-to-PCI (1) or CardBus (2) header type");
    if (F.PrimaryBus) Put8 (C, 0x18, *F.PrimaryBus);
    if (F.SecondaryBus) Put8 (C, 0x19, *F.SecondaryBus);
    if (F.SubordinateBus) Put8 (C, 0x1A, *F.SubordinateBus);
  }

  if (F.SubsystemVendorId || F.SubsystemId) {
    size_t Off;
    if (Layout == 0) Off = 0x2C;
    else if (Layout == 2) Off = 0x40;
    else throw std::invalid_argument ("subsystem: a PCI-to-PCI bridge keeps its subsystem IDs in capability 0x0D");
    if (F.SubsystemVendorId) Put16 (C, Off, *F.SubsystemVendorId);
    if (F.SubsystemId) Put16 (C, Off + 2, *F.SubsystemId);
  }

  // Capabilities: each occupies [Offset, Offset + 2 + Data); no two overlap
  // and none reaches into the header (below 0x40).
  std::vector<std::pair<size_t, size_t>> Used;
  for (size_t I = 0; I < F.Capabilities.size (); ++I) {
    const CapabilityEntry &Cap = F.Capabilities[I];
    const std::string Where = fmt::format ("capabilities[{}]", I);
    if (Cap.Offset < 0x40 || Cap.Offset > 0xFC || (Cap.Offset & 3) != 0)
      throw std::invalid_argument (
          fmt::format ("{}.offset: expected a multiple of 4 in 0x40..0xFC, got 0x{:x}", Where, Cap.Offset));
    // One past the last byte: 6 data bytes at 0xFC end at 0x104, which fits 4096 bytes but not
    // 256.
    const size_t End = size_t (Cap.Offset) + 2 + Cap.Data.size ();
    if (End > C.size ())
      throw std::invalid_argument (fmt::format ("{}: {} bytes at 0x{:x} run past the {}-byte config space", Where,
                                                2 + Cap.Data.size (), Cap.Offset, C.size ()));
    for (const auto &[Lo, Hi] : Used)
      if (Cap.Offset < Hi && End > Lo)
        throw std::invalid_argument (fmt::format ("{}: overlaps another capability at 0x{:x}", Where, Lo));
    Used.emplace_back (Cap.Offset, End);
    // Links follow list order, not offset order. The next entry's offset is still unchecked here,
    // but its own turn in the loop throws if it is bad.
    uint8_t Next = I + 1 < F.Capabilities.size () ? static_cast<uint8_t> (F.Capabilities[I + 1].Offset) : 0;
    if (Cap.Next) Next = *Cap.Next;
    C[Cap.Offset] = Cap.Id;
    C[Cap.Offset + 1] = Next;
    for (size_t K = 0; K < Cap.Data.size (); ++K) C[Cap.Offset + 2 + K] = Cap.Data[K];
  }
  const size_t PointerReg = Layout == 2 ? 0x14 : 0x34;
  if (!F.Capabilities.empty ()) {
    C[PointerReg] = static_cast<uint8_t> (F.Capabilities.front ().Offset);
    // OR keeps the other Status bits set above.
    C[0x06] |= 0x10;
  }
  if (F.CapabilityPointer) C[PointerReg] = *F.CapabilityPointer;

  // Patches may overwrite anything, and where two overlap the later one wins.
  for (const auto &[Off, Bytes] : F.Patches) {
    if (size_t (Off) + Bytes.size () > C.size ())
      throw std::invalid_argument (fmt::format ("bytes: {} bytes at 0x{:x} run past the {}-byte config space",
                                                Bytes.size (), Off, C.size ()));
    for (size_t K = 0; K < Bytes.size (); ++K) C[Off + K] = Bytes[K];
  }
  return C;
}

}  // namespace kelvane::host
