/*
 * Finds the debug record in a PE file's bytes and copies it out, so the result holds no pointer
 * into them. The directory's RVA becomes a file offset through the section table; each entry then
 * gives its record's file offset directly.
 */
#include "Loader/CodeView.h"

#include <fmt/format.h>

#include <cstring>

namespace kelvane::host {

namespace {

constexpr uint32_t kDebugEntrySize = 28;  // IMAGE_DEBUG_DIRECTORY
constexpr uint32_t kCodeViewType = 2;
constexpr uint32_t kRsds = 0x53445352;    // "RSDS"

// Does no bounds check: the caller must have shown that At + 4 bytes exist. memcpy allows an
// unaligned At.
uint32_t Le32 (std::span<const uint8_t> B, size_t At) {
  uint32_t V;
  std::memcpy (&V, B.data () + At, 4);
  return V;
}

// The file offset of an RVA inside a section's raw data.
std::optional<uint64_t> FileOffset (const PeLayout &L, uint32_t Rva, uint32_t Size) {
  // The whole range must fit one section's raw data; 64-bit sums keep a large Rva from wrapping.
  for (const PeSection &S : L.Sections)
    if (Rva >= S.VirtualAddress && uint64_t (Rva) + Size <= uint64_t (S.VirtualAddress) + S.RawSize)
      return uint64_t (S.RawOffset) + (Rva - S.VirtualAddress);
  return std::nullopt;
}

}  // namespace

std::string CodeViewInfo::Signature () const {
  const auto &G = Guid;
  // The first three fields print byte-reversed: stored 78 56 34 12 reads 12345678.
  return fmt::format ("RSDS {{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}} age {}",
                      G[3], G[2], G[1], G[0], G[5], G[4], G[7], G[6], G[8], G[9], G[10], G[11], G[12], G[13], G[14], G[15], Age);
}

std::optional<CodeViewInfo> ReadCodeView (std::span<const uint8_t> File, const PeLayout &Layout) {
  const auto Dir = FileOffset (Layout, Layout.DebugRva, Layout.DebugSize);
  if (!Dir || Layout.DebugSize == 0 || *Dir + Layout.DebugSize > File.size ()) return std::nullopt;
  // A partial last entry is ignored: 60 bytes hold two.
  for (uint64_t E = *Dir; E + kDebugEntrySize <= *Dir + Layout.DebugSize; E += kDebugEntrySize) {
    if (Le32 (File, E + 12) != kCodeViewType) continue;
    const uint64_t Size = Le32 (File, E + 16), At = Le32 (File, E + 24);  // SizeOfData, PointerToRawData
    // 24 is signature, GUID and age (4 + 16 + 4); the bounds tests must precede the read at At.
    if (Size < 24 || At + Size > File.size () || Le32 (File, At) != kRsds) continue;
    CodeViewInfo Out;
    std::memcpy (Out.Guid.data (), File.data () + At + 4, 16);
    Out.Age = Le32 (File, At + 20);
    const char *Name = reinterpret_cast<const char *> (File.data () + At + 24);
    // The name may lack a terminator, so the record's size bounds it.
    Out.PdbName.assign (Name, strnlen (Name, Size - 24));
    return Out;
  }
  return std::nullopt;
}

}  // namespace kelvane::host
