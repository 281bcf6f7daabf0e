// An image that damages what it was handed: it writes into the system
// table, overruns a pool buffer and frees it twice. Each is one platform
// finding, and they fail the run (exit 1) in the release build people run as
// in the sanitizer build: no write through a handed-out pointer reaches the
// tool's own state.
#include "Loader/TinyImage.h"
#include "SimTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;


// The entry point (ImageHandle in rcx, SystemTable in rdx):
//   SystemTable->FirmwareRevision = 0xBAD;
//   BootServices->AllocatePool (EfiBootServicesData, 24, &Buffer);
//   Buffer[24] = 0;  BootServices->FreePool (Buffer);  BootServices->FreePool (Buffer);
//   return EFI_SUCCESS;
std::vector<uint8_t> DamagingEntry ()
{
  Code C;
  C ({0x53})                                      // push rbx
    ({0x56})                                      // push rsi
    ({0x48, 0x83, 0xEC, 0x38})                    // sub rsp, 0x38 (shadow space, Buffer at rsp+0x28)
    ({0x48, 0x8B, 0x5A, 0x60})                    // mov rbx, [rdx+0x60]: BootServices
    ({0xC7, 0x42, 0x20, 0xAD, 0x0B, 0x00, 0x00})  // mov dword [rdx+0x20], 0xBAD: FirmwareRevision
    ({0xB9, 0x04, 0x00, 0x00, 0x00})              // mov ecx, EfiBootServicesData
    ({0xBA, 0x18, 0x00, 0x00, 0x00})              // mov edx, 24
    ({0x4C, 0x8D, 0x44, 0x24, 0x28})              // lea r8, [rsp+0x28]
    ({0xFF, 0x53, 0x40})                          // call [rbx+0x40]: AllocatePool
    ({0x48, 0x8B, 0x74, 0x24, 0x28})              // mov rsi, [rsp+0x28]
    ({0xC6, 0x46, 0x18, 0x00})                    // mov byte [rsi+24], 0: one past the end
    ({0x48, 0x89, 0xF1})                          // mov rcx, rsi
    ({0xFF, 0x53, 0x48})                          // call [rbx+0x48]: FreePool
    ({0x48, 0x89, 0xF1})                          // mov rcx, rsi
    ({0xFF, 0x53, 0x48})                          // call [rbx+0x48]: FreePool again
    ({0x31, 0xC0})                                // xor eax, eax
    ({0x48, 0x83, 0xC4, 0x38})                    // add rsp, 0x38
    ({0x5E})                                      // pop rsi
    ({0x5B})                                      // pop rbx
    ({0xC3});                                     // ret
  return C.Bytes;
}

class ModuleDamage : public ::testing::TestWithParam<ToolBuild> {};

TEST_P (ModuleDamage, IsThreeFindingsAndFailsTheRun)
{
  const ToolBuild &Build = GetParam ();
  KELVANE_REQUIRE_BUILT (Build);
  TinyImage Image;
  Image.Sections.push_back (TinySection{".text", SectionCode, DamagingEntry ()});
  Image.Sections.push_back (TinySection{".data", SectionData, std::vector<uint8_t> (0x40, 0)});
  const std::vector<uint8_t> File = Image.Build ();
  TempDir Dir;
  const std::string Path =
      Dir.Write ("Damaging.efi", std::string_view (reinterpret_cast<const char *>(File.data ()), File.size ())).string ();

  const ProcessResult Run = RunProcess (Build.Path, {"run", "--image", Path, "--format", "json"});
  EXPECT_EQ (Run.ExitCode, 1) << Run.Err;
  const nlohmann::json Report = nlohmann::json::parse (Run.Out, nullptr, false);
  ASSERT_TRUE (Report.contains ("findings")) << Run.Out << Run.Err;
  std::vector<std::string> Seen;
  for (const nlohmann::json &F : Report["findings"]) {
    Seen.push_back (F["service"].get<std::string> () + ": " + F["what"].get<std::string> ());
  }
  ASSERT_EQ (Seen.size (), 3u) << ::testing::PrintToString (Seen);
  EXPECT_THAT (Seen[0], HasSubstr ("Tables: the system table at"));
  EXPECT_THAT (Seen[0], HasSubstr ("offset 0x20 held 0x10000, now 0xBAD"));
  EXPECT_THAT (Seen[1], HasSubstr ("FreePool: the 24-byte pool buffer at"));
  EXPECT_THAT (Seen[1], HasSubstr ("written outside its bounds"));
  EXPECT_THAT (Seen[2], HasSubstr ("was freed already"));
  EXPECT_THAT (Run.Err, HasSubstr ("3 platform findings"));
}

INSTANTIATE_TEST_SUITE_P (Tools, ModuleDamage, ::testing::ValuesIn (kToolBuilds),
                          [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace kelvane::host::test
