// Builds small PE32+ images in memory, laid out as lld-link lays out the
// product image: headers in the first 0x200 bytes, one page per section
// from RVA 0x1000, raw data at 0x200-byte file alignment, base relocations
// in a trailing .reloc section. Tests corrupt fields at the offsets below.
#ifndef KELVANE_HOST_TESTS_LOADER_TINY_IMAGE_H_
#define KELVANE_HOST_TESTS_LOADER_TINY_IMAGE_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace kelvane::host::test {

inline constexpr uint32_t TinyPeOffset = 0x40;                 // "PE\0\0"
inline constexpr uint32_t TinyFileHeader = TinyPeOffset + 4;   // COFF file header
inline constexpr uint32_t TinyOptional = TinyFileHeader + 20;  // optional header
inline constexpr uint32_t TinySections = TinyOptional + 240;   // section table
inline constexpr uint32_t SectionCode = 0x60000020;            // code, execute, read
inline constexpr uint32_t SectionData = 0xC0000040;            // initialised data, read, write
inline constexpr uint32_t SectionRdata = 0x40000040;           // initialised data, read

struct TinySection {
  std::string          Name;
  uint32_t             Characteristics = SectionCode;
  std::vector<uint8_t> Bytes;
  uint32_t             VirtualSize = 0;  // 0: the size of Bytes
};

struct TinyRelocation {
  uint32_t Rva;
  uint16_t Type;  // 10 DIR64, 3 HIGHLOW, 0 ABSOLUTE, anything else to test refusal
};

inline void Put (std::vector<uint8_t> &B, size_t Offset, uint64_t Value, size_t Width)
{
  if (B.size () < Offset + Width) {
    B.resize (Offset + Width);
  }
  std::memcpy (B.data () + Offset, &Value, Width);
}
inline void Put16 (std::vector<uint8_t> &B, size_t Offset, uint16_t V) { Put (B, Offset, V, 2); }
inline void Put32 (std::vector<uint8_t> &B, size_t Offset, uint32_t V) { Put (B, Offset, V, 4); }
inline void Put64 (std::vector<uint8_t> &B, size_t Offset, uint64_t V) { Put (B, Offset, V, 8); }
inline uint64_t Get64 (const void *P) { uint64_t V; std::memcpy (&V, P, 8); return V; }
inline uint32_t Get32 (const void *P) { uint32_t V; std::memcpy (&V, P, 4); return V; }

// Machine code for a section at Rva, written as bytes with a few helpers.
struct Code {
  uint32_t             Rva = 0x1000;
  std::vector<uint8_t> Bytes;

  Code &operator() (std::initializer_list<uint8_t> B)
  {
    Bytes.insert (Bytes.end (), B);
    return *this;
  }
  // An instruction whose last field is a RIP-relative disp32 naming Target.
  Code &RipRelative (std::initializer_list<uint8_t> Opcode, uint32_t Target)
  {
    (*this) (Opcode);
    const uint32_t Next = Rva + static_cast<uint32_t>(Bytes.size ()) + 4;
    Put32 (Bytes, Bytes.size (), Target - Next);
    return *this;
  }
  // An instruction whose last field is a 64-bit immediate (movabs).
  Code &Imm64 (std::initializer_list<uint8_t> Opcode, uint64_t Value)
  {
    (*this) (Opcode);
    Put64 (Bytes, Bytes.size (), Value);
    return *this;
  }
};

struct TinyImage {
  uint64_t ImageBase = 0x180000000;
  uint32_t EntryRva = 0x1000;
  std::vector<TinySection>    Sections;
  std::vector<TinyRelocation> Relocations;

  static uint32_t SectionRva (size_t Index) { return 0x1000 * static_cast<uint32_t>(Index + 1); }
  static size_t   SectionHeader (size_t Index) { return TinySections + 40 * Index; }

  std::vector<uint8_t> Build () const
  {
    std::vector<TinySection> All = Sections;
    uint32_t RelocRva = 0;
    uint32_t RelocSize = 0;
    if (!Relocations.empty ()) {
      // One block per 4 KiB page, padded to a multiple of four bytes.
      std::map<uint32_t, std::vector<uint16_t>> Pages;
      for (const TinyRelocation &R : Relocations) {
        Pages[R.Rva & ~0xFFFu].push_back (static_cast<uint16_t>(R.Type << 12 | (R.Rva & 0xFFF)));
      }
      TinySection Reloc{".reloc", 0x42000040, {}, 0};
      for (auto &[Page, Entries] : Pages) {
        if (Entries.size () % 2 != 0) {
          Entries.push_back (0);
        }
        const size_t At = Reloc.Bytes.size ();
        Put32 (Reloc.Bytes, At, Page);
        Put32 (Reloc.Bytes, At + 4, static_cast<uint32_t>(8 + 2 * Entries.size ()));
        for (uint16_t E : Entries) {
          Put16 (Reloc.Bytes, Reloc.Bytes.size (), E);
        }
      }
      RelocRva = SectionRva (All.size ());
      RelocSize = static_cast<uint32_t>(Reloc.Bytes.size ());
      All.push_back (Reloc);
    }

    std::vector<uint8_t> B (0x200, 0);
    Put16 (B, 0, 0x5A4D);  // "MZ"
    Put32 (B, 0x3C, TinyPeOffset);
    Put32 (B, TinyPeOffset, 0x00004550);  // "PE\0\0"
    Put16 (B, TinyFileHeader + 0, 0x8664);
    Put16 (B, TinyFileHeader + 2, static_cast<uint16_t>(All.size ()));
    Put16 (B, TinyFileHeader + 16, 240);
    Put16 (B, TinyFileHeader + 18, 0x2022);  // executable, large address aware, DLL
    const size_t O = TinyOptional;
    Put16 (B, O + 0, 0x20B);
    Put32 (B, O + 16, EntryRva);
    Put32 (B, O + 20, 0x1000);                // BaseOfCode
    Put64 (B, O + 24, ImageBase);
    Put32 (B, O + 32, 0x1000);                // SectionAlignment
    Put32 (B, O + 36, 0x200);                 // FileAlignment
    Put32 (B, O + 56, SectionRva (All.size ()));  // SizeOfImage
    Put32 (B, O + 60, 0x200);                 // SizeOfHeaders
    Put16 (B, O + 68, 11);                    // EFI boot service driver
    Put32 (B, O + 108, 16);                   // NumberOfRvaAndSizes
    Put32 (B, O + 112 + 8 * 5, RelocRva);
    Put32 (B, O + 112 + 8 * 5 + 4, RelocSize);

    for (size_t I = 0; I < All.size (); ++I) {
      const TinySection &S = All[I];
      const uint32_t Raw = static_cast<uint32_t>(B.size ());
      const uint32_t RawSize = static_cast<uint32_t>((S.Bytes.size () + 0x1FF) & ~size_t{0x1FF});
      const size_t   H = SectionHeader (I);
      std::memcpy (B.data () + H, S.Name.data (), std::min<size_t> (S.Name.size (), 8));
      Put32 (B, H + 8, S.VirtualSize != 0 ? S.VirtualSize : static_cast<uint32_t>(S.Bytes.size ()));
      Put32 (B, H + 12, SectionRva (I));
      Put32 (B, H + 16, RawSize);
      Put32 (B, H + 20, RawSize != 0 ? Raw : 0);
      Put32 (B, H + 36, S.Characteristics);
      B.insert (B.end (), S.Bytes.begin (), S.Bytes.end ());
      B.resize (Raw + RawSize, 0);
    }
    return B;
  }
};

}  // namespace kelvane::host::test

#endif  // KELVANE_HOST_TESTS_LOADER_TINY_IMAGE_H_
