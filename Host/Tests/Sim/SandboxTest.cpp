// A module runs fenced in: a system call the platform does not need ends
// the run with exit 1 and one line naming the image, the call and its
// offset, and does nothing (no file appears); a run whose simulation ends
// without handing its outcome over (it exits 0, it is killed) is a failed
// run, never a clean one. In a single run and in every row of a fleet.
#include "Loader/TinyImage.h"
#include "SimTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

namespace kelvane::host::test {
namespace {

// The sanitizer build runs its child without the filter (its runtime needs
// calls the filter refuses): docs/kelvane-sim.md, "The sandbox".

// The file the open case tries to create, beside its image.
constexpr const char *Victim = "created-by-the-module";

struct Escape {
  const char *Name;
  bool        NeedsFilter;    // only the filter stops it
  const char *Watchdog;       // --watchdog: "0" where the module's own end must be the last thread's
  const char *Line;           // a regular expression, after "kelvane-sim: "
};

// .text at RVA 0x1000, the entry at its start; .data at 0x2000 holds the
// path of Victim (for the open case).
std::vector<uint8_t> TextOf (const std::string &Name)
{
  Code C;
  if (Name == "ExitGroupZero") {
    C ({0xB8, 0xE7, 0x00, 0x00, 0x00})  // mov eax, 231 (exit_group)
      ({0x31, 0xFF})                    // xor edi, edi
      ({0x0F, 0x05});                   // syscall, at 0x1007
  } else if (Name == "OpensAFile") {
    C ({0xBF, 0x9C, 0xFF, 0xFF, 0xFF})          // mov edi, AT_FDCWD
      .RipRelative ({0x48, 0x8D, 0x35}, 0x2000)  // lea rsi, [path]
      ({0xBA, 0x41, 0x00, 0x00, 0x00})           // mov edx, O_CREAT | O_WRONLY
      ({0x41, 0xBA, 0xA4, 0x01, 0x00, 0x00})     // mov r10d, 0644
      ({0xB8, 0x01, 0x01, 0x00, 0x00})           // mov eax, 257 (openat)
      ({0x0F, 0x05})                             // syscall, at 0x101C
      ({0x31, 0xC0, 0xC3});                      // xor eax, eax; ret
  } else if (Name == "EndsItsThreadWithZero") {
    C ({0xB8, 0x3C, 0x00, 0x00, 0x00})  // mov eax, 60 (exit: this thread, the last one)
      ({0x31, 0xFF})                    // xor edi, edi
      ({0x0F, 0x05});                   // syscall
  } else if (Name == "KillsItself") {
    C ({0xB8, 0x27, 0x00, 0x00, 0x00})({0x0F, 0x05})({0x89, 0xC7})  // edi = getpid ()
      ({0xB8, 0xBA, 0x00, 0x00, 0x00})({0x0F, 0x05})({0x89, 0xC6})  // esi = gettid ()
      ({0xBA, 0x09, 0x00, 0x00, 0x00})                              // edx = SIGKILL
      ({0xB8, 0xEA, 0x00, 0x00, 0x00})({0x0F, 0x05})                // tgkill
      ({0x31, 0xC0, 0xC3});
  }
  return C.Bytes;
}

const Escape Escapes[] = {
  {"ExitGroupZero", true, "30", "image ExitGroupZero\\.efi: made system call 231 \\(exit_group\\), at offset 0x1007"},
  {"OpensAFile", true, "30", "image OpensAFile\\.efi: made system call 257 \\(openat\\), at offset 0x101C"},
  {"EndsItsThreadWithZero", false, "0", "the simulation ended without an outcome: exit status 0"},
  {"KillsItself", false, "30", "the simulation ended without an outcome: killed by signal 9"},
};

void PrintTo (const Escape &E, std::ostream *Os) { *Os << E.Name; }

class Sandbox : public ::testing::TestWithParam<std::tuple<ToolBuild, Escape>> {};

TEST_P (Sandbox, EndsTheRunAndEachFleetRowFailedNamingWhatTheModuleDid)
{
  const auto &[Build, Case] = GetParam ();
  KELVANE_REQUIRE_BUILT (Build);
  TempDir Dir;
  const std::filesystem::path Target = Dir.Path () / Victim;
  const std::string           TargetPath = Target.string ();
  std::vector<uint8_t>        Data (TargetPath.begin (), TargetPath.end ());
  Data.resize (0x200, 0);
  TinyImage Image;
  Image.Sections.push_back (TinySection{".text", SectionCode, TextOf (Case.Name)});
  Image.Sections.push_back (TinySection{".data", SectionData, Data});
  const std::vector<uint8_t> File = Image.Build ();
  const std::string          Path =
      Dir.Write (std::string (Case.Name) + ".efi", std::string_view (reinterpret_cast<const char *>(File.data ()), File.size ()))
          .string ();

  const ProcessResult Single = ExpectRunAndFleetEndWith (Build, Path, Case.Line, {"--watchdog", Case.Watchdog});
  EXPECT_EQ (Single.Out, "");
  EXPECT_FALSE (std::filesystem::exists (Target)) << "the module created " << Target;
}

// Every case on every build, but those only the filter stops on the builds
// that have it.
std::vector<std::tuple<ToolBuild, Escape>> Runs ()
{
  std::vector<std::tuple<ToolBuild, Escape>> R;
  for (const ToolBuild &B : kToolBuilds)
    for (const Escape &E : Escapes)
      if (!E.NeedsFilter || B.Filtered) R.emplace_back (B, E);
  return R;
}

INSTANTIATE_TEST_SUITE_P (Cases, Sandbox, ::testing::ValuesIn (Runs ()),
                          [] (const auto &Info) {
                            return std::string (std::get<0> (Info.param).Name) + "_" + std::get<1> (Info.param).Name;
                          });

}  // namespace
}  // namespace kelvane::host::test
