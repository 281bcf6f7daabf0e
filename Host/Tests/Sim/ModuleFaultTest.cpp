// An image that faults outside itself or breaks the calling convention ends
// kelvane-sim's run with exit 1 and one line naming the image, what it did
// and the offset: in a single run and in every row of a fleet, from the
// sanitizer build of the tool and from the release build people run.
#include "Loader/TinyImage.h"
#include "SimTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

namespace kelvane::host::test {
namespace {



struct FaultyImage {
  const char          *Name;
  std::vector<uint8_t> Text;  // .text at RVA 0x1000, the entry at its start
  bool                 TextOnly;
  const char          *Line;  // a regular expression, after "kelvane-sim: image NAME.efi: "
};

const FaultyImage Images[] = {
  {"CallThroughNull", {0x31, 0xC0, 0xFF, 0xD0, 0xC3}, false,  // xor eax, eax; call rax
   "call to unmapped memory at 0x0, at offset 0x1002 \\(bytes FF D0\\)"},
  {"RunsOffItsEnd", std::vector<uint8_t> (0x1000, 0x90), true,  // a page of nop, nothing after it
   "execution ran off the image's last byte, at offset 0x2000"},
  {"ReturnsWithTheDirectionFlagSet", {0xFD, 0x31, 0xC0, 0xC3}, false,  // std; xor eax, eax; ret
   "broke the calling convention: returned with the direction flag set, at offset 0x1000 \\(the entry point of "
   "KelvaneDxe\\)"},
  {"ReturnsWithRbxClobbered", {0x31, 0xDB, 0x31, 0xC0, 0xC3}, false,  // xor ebx, ebx; xor eax, eax; ret
   "broke the calling convention: returned with rbx changed from 0x[0-9A-F]+ to 0x0, at offset 0x1000 \\(the "
   "entry point of KelvaneDxe\\)"},
};

void PrintTo (const FaultyImage &I, std::ostream *Os) { *Os << I.Name; }

class ModuleFault : public ::testing::TestWithParam<std::tuple<ToolBuild, FaultyImage>> {};

TEST_P (ModuleFault, EndsTheRunAndEachFleetRowNamingTheImage)
{
  const auto &[Build, Faulty] = GetParam ();
  KELVANE_REQUIRE_BUILT (Build);
  TinyImage Image;
  Image.Sections.push_back (TinySection{".text", SectionCode, Faulty.Text});
  if (!Faulty.TextOnly) {
    Image.Sections.push_back (TinySection{".data", SectionData, std::vector<uint8_t> (0x40, 0)});
  }
  const std::vector<uint8_t> File = Image.Build ();
  TempDir Dir;
  const std::string Name = std::string (Faulty.Name) + ".efi";
  const std::string Path =
      Dir.Write (Name, std::string_view (reinterpret_cast<const char *>(File.data ()), File.size ())).string ();
  const std::string Line = "image " + Name + ": " + Faulty.Line;  // a fleet row drops the tool's name

  ExpectRunAndFleetEndWith (Build, Path, Line);
}

INSTANTIATE_TEST_SUITE_P (Cases, ModuleFault, ::testing::Combine (::testing::ValuesIn (kToolBuilds), ::testing::ValuesIn (Images)),
                          [] (const auto &Info) {
                            return std::string (std::get<0> (Info.param).Name) + "_" + std::get<1> (Info.param).Name;
                          });

}  // namespace
}  // namespace kelvane::host::test
