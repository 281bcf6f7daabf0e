// The loader watching the image build: whatever flags, linker or compiler
// the image is built with, it must stay loadable as a boot-service driver
// with no imports, no section both writable and executable, and only DIR64
// fix-ups (ABSOLUTE pads a block). A change that breaks one of these fails
// here with the image's sections, relocations and imports printed.
#include "Loader/LoadedImage.h"
#include "Loader/PeImage.h"

#include "TinyImage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kelvane::host {
namespace {

using test::TinyImage;
using test::TinySection;

// What the net refuses in a listing, one text per fault.
std::vector<std::string> Faults (const PeListing &L)
{
  std::vector<std::string> Out;
  for (const std::string &I : L.Imports) {
    Out.push_back ("imports: " + I);
  }
  for (const PeSection &S : L.Layout.Sections) {
    if (S.Writable () && S.Executable ()) {
      Out.push_back ("section " + S.Name + " is writable and executable");
    }
  }
  for (const auto &[Type, Count] : L.Relocations) {
    if (Type != 0 && Type != 10) {
      Out.push_back (std::to_string (Count) + " relocations of type " + RelocationTypeName (Type));
    }
  }
  return Out;
}

std::vector<uint8_t> ReadFile (const std::filesystem::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return std::vector<uint8_t> (std::istreambuf_iterator<char> (In), {});
}

TEST (ImageBuildNet, TheBuiltImageHasNoImportNoWritableCodeAndOnlyDir64Fixups)
{
  const std::filesystem::path Path = KELVANE_EFI_IMAGE_PATH;
  const std::vector<uint8_t>  File = ReadFile (Path);
  ASSERT_FALSE (File.empty ()) << Path << " is not built";
  const PeListing L = ListPeImage (File, Path.filename ().string ());
  const std::string Listing = Path.filename ().string () + ": " + L.Text ();
  RecordProperty ("Listing", Listing);

  EXPECT_THAT (Faults (L), testing::IsEmpty ()) << Listing;
  EXPECT_GT (L.Relocations.count (10) ? L.Relocations.at (10) : 0, 0u)
      << "the pointer tables need DIR64 fix-ups when the image is moved\n" << Listing;
  EXPECT_TRUE (std::any_of (L.Layout.Sections.begin (), L.Layout.Sections.end (),
                            [] (const PeSection &S) { return S.Executable (); })) << Listing;
  EXPECT_EQ (L.Layout.SectionAlignment, 0x1000u) << "section protections are set per page\n" << Listing;

  // And the loader takes it: mapped, relocated, protected, not started.
  Platform P;
  EXPECT_NO_THROW (LoadedImage::Load (P, Path)) << Listing;
}

TinyImage Plain ()
{
  TinyImage I;
  I.Sections.push_back (TinySection{".text", test::SectionCode, {0xC3}});
  I.Sections.push_back (TinySection{".data", test::SectionData, std::vector<uint8_t> (0x20, 0)});
  I.Relocations = {{0x2000, 10}, {0x2008, 10}};
  return I;
}

// An import descriptor in .data (RVA 0x2000) naming "KERNEL32.dll" at 0x2040,
// and the import directory pointing at it.
std::vector<uint8_t> WithImport ()
{
  TinyImage I = Plain ();
  std::vector<uint8_t> &D = I.Sections[1].Bytes;
  D.assign (0x60, 0);
  test::Put32 (D, 12, 0x2040);
  const std::string Name = "KERNEL32.dll";
  std::copy (Name.begin (), Name.end (), D.begin () + 0x40);
  std::vector<uint8_t> B = I.Build ();
  test::Put32 (B, test::TinyOptional + 112 + 8 * 1, 0x2000);
  test::Put32 (B, test::TinyOptional + 112 + 8 * 1 + 4, 40);
  return B;
}

TEST (ImageBuildNet, CatchesWhatWouldBreakTheImage)
{
  struct Case {
    const char          *What;
    std::vector<uint8_t> File;
    const char          *Fault;  // null: nothing to refuse
  };
  TinyImage Wx = Plain ();
  Wx.Sections[0].Characteristics |= 0x80000000;  // .text also writable
  TinyImage HighLow = Plain ();
  HighLow.Relocations.push_back ({0x2010, 3});
  TinyImage Padded = Plain ();
  Padded.Relocations.push_back ({0x2010, 10});  // an odd count: the block is padded with ABSOLUTE
  const Case Cases[] = {
      {"a plain image", Plain ().Build (), nullptr},
      {"ABSOLUTE padding", Padded.Build (), nullptr},
      {"an import", WithImport (), "imports: import KERNEL32.dll"},
      {"writable code", Wx.Build (), "section .text is writable and executable"},
      {"a HIGHLOW fix-up", HighLow.Build (), "1 relocations of type HIGHLOW"},
  };
  for (const Case &C : Cases) {
    const PeListing L = ListPeImage (C.File, C.What);
    if (C.Fault == nullptr) {
      EXPECT_THAT (Faults (L), testing::IsEmpty ()) << C.What << "\n" << L.Text ();
    } else {
      EXPECT_THAT (Faults (L), testing::ElementsAre (C.Fault)) << C.What << "\n" << L.Text ();
    }
  }
  // The listing names what it found, so a failure shows the image's make-up.
  const PeListing L = ListPeImage (WithImport (), "tiny");
  EXPECT_THAT (L.Text (), testing::HasSubstr ("section .text    RVA 0x01000 size 0x00001 raw 0x00200 r-x"));
  EXPECT_THAT (L.Text (), testing::HasSubstr ("relocations: 2, DIR64 2"));
  EXPECT_THAT (L.Text (), testing::HasSubstr ("imports: import KERNEL32.dll"));
  EXPECT_EQ (ListPeImage (Padded.Build ()).Relocations.at (0), 1u);
  // The loader itself still refuses the import.
  EXPECT_THROW (ParsePeImage (WithImport ()), ImageError);
}

}  // namespace
}  // namespace kelvane::host
