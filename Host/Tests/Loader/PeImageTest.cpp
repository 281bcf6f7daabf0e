// Validation, mapping and relocation of PE32+ files, without a platform.
#include "Loader/PeImage.h"

#include "TinyImage.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

namespace kelvane::host {
namespace {

using test::Get32;
using test::Get64;
using test::Put16;
using test::Put32;
using test::Put64;
using test::TinyImage;
using test::TinySection;
using testing::HasSubstr;

// A code page, a data page holding two absolute pointers, and their fixups.
TinyImage TwoSectionImage ()
{
  // Loading gives each part its own 0x1000 page: headers at 0, .text at 0x1000, .data at 0x2000
  // and the generated .reloc at 0x3000. The tests below rely on these addresses.
  TinyImage I;
  I.Sections.push_back (TinySection{".text", test::SectionCode, {0x31, 0xC0, 0xC3}});  // xor eax, eax; ret
  std::vector<uint8_t> Data (0x20, 0);
  Put64 (Data, 0x00, I.ImageBase + 0x2010);                           // DIR64 to .data + 0x10
  // The 32-bit slot can hold only the low half of the address: 0x180001000 is stored as
  // 0x80001000.
  Put32 (Data, 0x08, static_cast<uint32_t>(I.ImageBase + 0x1000));    // HIGHLOW to .text
  Put32 (Data, 0x10, 0xC0FFEE);
  I.Sections.push_back (TinySection{".data", test::SectionData, Data, 0x1000});  // tail is zero-filled
  // Each pair is the address to fix and the fixup type: 10 is DIR64, 3 is HIGHLOW, and 0 is
  // ABSOLUTE, which changes nothing. The two real fixups name the slots filled in above, so moving
  // a slot in Data means changing its address here too.
  I.Relocations = {{0x2000, 10}, {0x2008, 3}, {0x2000, 0}};
  return I;
}

TEST (PeImage, ParsesWhatTheLinkerWrote)
{
  const std::vector<uint8_t> File = TwoSectionImage ().Build ();
  const PeLayout L = ParsePeImage (File, "tiny.efi");
  EXPECT_EQ (L.ImageBase, 0x180000000u);
  EXPECT_EQ (L.SizeOfImage, 0x4000u);
  EXPECT_EQ (L.EntryPoint, 0x1000u);
  // Two sections were given to the builder; the third is the .reloc section it makes from
  // Relocations.
  ASSERT_EQ (L.Sections.size (), 3u);
  EXPECT_EQ (L.Sections[1].Name, ".data");
  EXPECT_EQ (L.Sections[1].VirtualSize, 0x1000u);
  EXPECT_TRUE (L.Sections[0].Executable ());
  EXPECT_FALSE (L.Sections[0].Writable ());
  EXPECT_TRUE (L.Sections[1].Writable ());
  EXPECT_EQ (L.RelocationRva, 0x3000u);
  EXPECT_EQ (L.RelocationSize, 16u);  // one block: header + DIR64, HIGHLOW, ABSOLUTE, padding
}

TEST (PeImage, MapsZeroFillsAndRelocates)
{
  const std::vector<uint8_t> File = TwoSectionImage ().Build ();
  const PeLayout L = ParsePeImage (File);
  // The buffer starts as 0xAA rather than zero, so the zero checks below pass only if MapPeImage
  // itself wrote those bytes.
  std::vector<uint8_t> Memory (L.SizeOfImage, 0xAA);
  MapPeImage (L, File, Memory);
  EXPECT_EQ (Memory[0], 'M');
  EXPECT_EQ (Memory[0x1000], 0x31);
  EXPECT_EQ (Memory[0x1003], 0);  // past .text's raw data
  EXPECT_EQ (Memory[0x2FFF], 0);  // .data's zero-filled tail
  EXPECT_EQ (Get32 (&Memory[0x2010]), 0xC0FFEEu);

  const uint64_t NewBase = 0x10000000;
  // The count covers fixups that were applied, so the ABSOLUTE entry is left out.
  EXPECT_EQ (RelocatePeImage (L, Memory, NewBase), 2u);
  // The new base is below the preferred one, so the delta is negative and works through unsigned
  // wraparound: 0x180002010 + (0x10000000 - 0x180000000) gives 0x10002010.
  EXPECT_EQ (Get64 (&Memory[0x2000]), NewBase + 0x2010);
  // Only the low 32 bits of the delta, 0x90000000, take part: 0x80001000 + 0x90000000 wraps to
  // 0x10001000.
  EXPECT_EQ (Get32 (&Memory[0x2008]), NewBase + 0x1000);
  EXPECT_EQ (Get32 (&Memory[0x2010]), 0xC0FFEEu);  // data that no fixup names stays
}

TEST (PeImage, HighLowAddsOnlyTheLowHalfOfTheDelta)
{
  // A 32-bit fixup in an image moved by more than 4 GB wraps modulo 2^32.
  TinyImage I = TwoSectionImage ();
  const std::vector<uint8_t> File = I.Build ();
  const PeLayout L = ParsePeImage (File);
  std::vector<uint8_t> Memory (L.SizeOfImage);
  MapPeImage (L, File, Memory);
  // The low half of the delta is 0x80001000. Added to the stored 0x80001000 it carries out of 32
  // bits, leaving 0x2000, while the 64-bit slot keeps the full address 0x100003010.
  RelocatePeImage (L, Memory, 0x100001000);
  EXPECT_EQ (Get32 (&Memory[0x2008]), static_cast<uint32_t>(0x100001000 + 0x1000));
  EXPECT_EQ (Get64 (&Memory[0x2000]), 0x100001000u + 0x2010);
}

// One way to damage a valid file. What also becomes the test's name suffix, so it must be unique
// and use only characters that GoogleTest accepts in names.
struct Malformed {
  const char *What;
  // Edits the file in place and may also shrink it, as the truncation cases do.
  std::function<void (std::vector<uint8_t> &)> Corrupt;
  const char *Message;  // part of the error text
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Malformed; otherwise failures would show the parameter as raw bytes.
void PrintTo (const Malformed &M, std::ostream *Os) { *Os << M.What; }

class MalformedImage : public testing::TestWithParam<Malformed> {};

// Any of the three stages may be the one that refuses, so all of them run inside the try block.
// Reaching FAIL means none did, and an exception of another type is not caught here, so GoogleTest
// reports it as a failure.
TEST_P (MalformedImage, IsRefusedWithAClearError)
{
  std::vector<uint8_t> File = TwoSectionImage ().Build ();
  GetParam ().Corrupt (File);
  try {
    const PeLayout L = ParsePeImage (File, "bad.efi");
    std::vector<uint8_t> Memory (L.SizeOfImage);
    MapPeImage (L, File, Memory);
    RelocatePeImage (L, Memory, 0x10000000, "bad.efi");
    FAIL () << "accepted";
  } catch (const ImageError &E) {
    EXPECT_THAT (E.what (), HasSubstr ("bad.efi: "));
    EXPECT_THAT (E.what (), HasSubstr (GetParam ().Message));
  }
}

constexpr size_t Opt = test::TinyOptional;
// Header of section index 1, .data. Within it the cases patch VirtualSize at +8, VirtualAddress at
// +12 and PointerToRawData at +20.
const size_t     Sec1 = TinyImage::SectionHeader (1);

// Data directories start at Opt + 112, eight bytes each (address, then size): +8 is the import
// entry, and +44 is the size field of entry 5, base relocations. A relocation entry keeps its type
// in the top four bits and a page offset in the low twelve. So 0xAFFC is a DIR64 at offset 0xFFC,
// and with the block's page set to 0x3FF0 it targets 0x4FEC, past the 0x4000 image. The expected
// texts contain such computed numbers, so changing TwoSectionImage means updating them.
INSTANTIATE_TEST_SUITE_P (
    Cases, MalformedImage,
    testing::Values (
        Malformed{"Empty", [] (auto &F) { F.clear (); }, "DOS header at file offset 0x0 (64 bytes) lies beyond the end of the file (0x0 bytes)"},
        Malformed{"TruncatedInHeaders", [] (auto &F) { F.resize (0x100); }, "beyond the end of the file (0x100 bytes)"},
        Malformed{"TruncatedInSections", [] (auto &F) { F.resize (0x500); }, "section 1 (.data): raw data at file offset 0x400 (0x200 bytes) lies beyond the end of the file (0x500 bytes)"},
        Malformed{"BadDosSignature", [] (auto &F) { F[0] = 'X'; }, "bad DOS signature 0x5a58"},
        Malformed{"LfanewBeyondFile", [] (auto &F) { Put32 (F, 0x3C, 0x7FFFFFF0); }, "PE signature (e_lfanew) at file offset 0x7ffffff0"},
        Malformed{"BadPeSignature", [] (auto &F) { F[test::TinyPeOffset + 1] = 'X'; }, "bad PE signature 0x00005850 at file offset 0x40"},
        Malformed{"WrongMachine", [] (auto &F) { Put16 (F, test::TinyFileHeader, 0x014C); }, "machine 0x014c is not x86-64"},
        Malformed{"Pe32NotPe32Plus", [] (auto &F) { Put16 (F, Opt, 0x10B); }, "magic 0x010b is not PE32+"},
        Malformed{"OptionalHeaderTooSmall", [] (auto &F) { Put16 (F, test::TinyFileHeader + 16, 100); }, "SizeOfOptionalHeader 0x64"},
        Malformed{"TooManyDirectories", [] (auto &F) { Put32 (F, Opt + 108, 17); }, "NumberOfRvaAndSizes 17"},
        Malformed{"NotAnEfiSubsystem", [] (auto &F) { Put16 (F, Opt + 68, 2); }, "subsystem 2 is not an EFI"},
        Malformed{"SectionAlignmentNotPowerOfTwo", [] (auto &F) { Put32 (F, Opt + 32, 0x1800); }, "SectionAlignment 0x1800"},
        Malformed{"FileAlignmentAboveSection", [] (auto &F) { Put32 (F, Opt + 36, 0x2000); }, "FileAlignment 0x2000"},
        Malformed{"SizeOfImageHuge", [] (auto &F) { Put32 (F, Opt + 56, 0xFFFFF000); }, "SizeOfImage 0xfffff000"},
        Malformed{"SizeOfHeadersShort", [] (auto &F) { Put32 (F, Opt + 60, 0x100); }, "SizeOfHeaders 0x100 must cover the section table (ends at 0x1c0)"},
        Malformed{"SectionTableBeyondFile", [] (auto &F) { Put16 (F, test::TinyFileHeader + 2, 0x400); }, "section table at file offset 0x148 (1024 sections)"},
        Malformed{"NoSections", [] (auto &F) { Put16 (F, test::TinyFileHeader + 2, 0); }, "no sections"},
        Malformed{"SectionRawDataBeyondFile", [] (auto &F) { Put32 (F, Sec1 + 20, 0x10000); }, "section 1 (.data): raw data at file offset 0x10000"},
        Malformed{"SectionBeyondImage", [] (auto &F) { Put32 (F, Sec1 + 8, 0x3000); }, "section 1 (.data): [0x2000, 0x5000) lies outside the image (SizeOfImage 0x4000)"},
        Malformed{"SectionsOverlap", [] (auto &F) { Put32 (F, Sec1 + 12, 0x1000); }, "section 1 (.data): address 0x1000 overlaps"},
        Malformed{"SectionMisaligned", [] (auto &F) { Put32 (F, Sec1 + 12, 0x2100); }, "address 0x2100 is not a multiple of SectionAlignment 0x1000"},
        Malformed{"EntryInData", [] (auto &F) { Put32 (F, Opt + 16, 0x2000); }, "entry point 0x2000 does not lie in an executable section"},
        Malformed{"ImportTable", [] (auto &F) { Put32 (F, Opt + 112 + 8, 0x2000); Put32 (F, Opt + 112 + 12, 0x14); }, "import table"},
        Malformed{"RelocationDirectoryBeyondImage", [] (auto &F) { Put32 (F, Opt + 112 + 44, 0x1001); }, "base relocation directory [0x3000, +0x1001) lies outside the image"},
        // .reloc's raw data is at 0x600: header (8 bytes), then the entries.
        Malformed{"RelocationTypeUnsupported", [] (auto &F) { Put16 (F, 0x600 + 10, 0x5008); }, "relocation block at RVA 0x3000, entry 1: unsupported relocation type 5"},
        Malformed{"RelocationBlockTooBig", [] (auto &F) { Put32 (F, 0x600 + 4, 0x40); }, "SizeOfBlock 0x40 does not fit the directory"},
        Malformed{"RelocationBlockEmptyHeader", [] (auto &F) { Put32 (F, 0x600 + 4, 0); }, "SizeOfBlock 0x0"},
        Malformed{"RelocationTargetBeyondImage", [] (auto &F) { Put32 (F, 0x600, 0x3FF0); Put16 (F, 0x600 + 8, 0xAFFC); }, "fixup at RVA 0x4fec lies outside the image"}),
    [] (const testing::TestParamInfo<Malformed> &Info) { return std::string (Info.param.What); });

TEST (PeImage, NoTruncationOrHeaderByteCrashesTheParser)
{
  // Every prefix of a valid file, and the valid file with any one header byte
  // set to 0xFF, either parses (and then maps and relocates within its
  // buffers) or is refused with an ImageError; ASan checks every access.
  const std::vector<uint8_t> Valid = TwoSectionImage ().Build ();
  // True means all three stages finished. Only ImageError counts as a refusal; any other exception
  // escapes and fails the test.
  auto Try = [] (const std::vector<uint8_t> &File) {
    try {
      const PeLayout L = ParsePeImage (File);
      std::vector<uint8_t> Memory (L.SizeOfImage);
      MapPeImage (L, File, Memory);
      RelocatePeImage (L, Memory, 0x10000000);
      return true;
    } catch (const ImageError &) {
      return false;
    }
  };
  size_t Accepted = 0;
  // The loop stops one byte short of the full file, so even losing the last byte must be refused.
  for (size_t Size = 0; Size < Valid.size (); ++Size) {
    Accepted += Try (std::vector<uint8_t> (Valid.begin (), Valid.begin () + Size));
  }
  EXPECT_EQ (Accepted, 0u) << "a truncated file was accepted";
  // This range covers the headers, whose section table ends at 0x1C0. The result is ignored
  // because some changed bytes still leave an acceptable file.
  for (size_t I = 0; I < 0x200; ++I) {
    std::vector<uint8_t> File = Valid;
    File[I] = 0xFF;
    Try (File);
  }
  // Control for the zero count above: without it, a parser that refused everything would pass.
  EXPECT_TRUE (Try (Valid));
}

}  // namespace
}  // namespace kelvane::host
