// The verdict on platform findings: which ones are known (and nothing else),
// the docs' copy of the known table, how the text report and expected.json
// show them, and how --expect compares them.
#include "SimTestSupport.h"

#include "Board/BoardError.h"
#include "Board/PciIds.h"
#include "Run/Expectation.h"
#include "Run/Findings.h"
#include "Run/Report.h"

#include <Protocol/PciRootBridgeIo.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a finding by hand so the tests need no simulated run. A zero Return stands for no known
// caller and leaves Where empty; otherwise Where becomes the module name plus the low 16 bits of
// the address, so 0x7F0012341F55 in KelvaneSmm gives "KelvaneSmm+0x1f55", the form the text report
// test looks for.
Finding MakeFinding (std::string Service, std::string Module, EFI_TPL Tpl, std::string What, UINT64 Return = 0) {
  Finding F;
  F.Service = std::move (Service);
  F.Module = std::move (Module);
  F.Tpl = Tpl;
  F.What = std::move (What);
  F.ReturnAddress = Return;
  // Reads F.Module and not the parameter, which has already been moved from and may be empty by
  // now.
  if (Return != 0) F.Where = fmt::format ("{}+{:#x}", F.Module, Return & 0xFFFF);
  return F;
}

// A finding has no separate fields for bus, function or register, so the cases that vary them do
// so only through this text. EFI_PCI_ADDRESS packs bus, device, function and register into one
// byte each from the top down: bus 0xFF, device 7, function 0, register 0x0A is printed as
// 0xff07000a.
std::string OutsideBuses (unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned First, unsigned Last) {
  return fmt::format ("address {:#x}: bus {:#x} is outside the root bridge's buses {:#x}..{:#x}; refused with EFI_INVALID_PARAMETER",
                      EFI_PCI_ADDRESS (Bus, Device, Function, Register), Bus, First, Last);
}

// The pool type and size lead the text, as in "EfiBootServicesData 161 bytes: ...". The cases
// around the size limit and the wrong pool type differ from a matching one only in those leading
// words.
std::string PoolAtExit (const char *Type, unsigned Bytes) {
  return fmt::format ("{} {} bytes: memory allocation services may not be used in an exit-boot-services notification; "
                      "the call is refused with EFI_UNSUPPORTED", Type, Bytes);
}

// A DXE service called from SMM code after its entry point.
std::string InSmm (const std::string &Detail, const char *Kind = "a boot service") {
  // Detail is followed by a colon only when there is one. "TPL_NOTIFY" gives "TPL_NOTIFY: a boot
  // service called in SMM ...", while an empty Detail with another Kind starts directly with "the
  // DXE status code protocol called in SMM ...".
  return fmt::format ("{}{}{} called in SMM after the module's entry point (an SMM notification, SMI handler or Communicate "
                      "dispatch), where SMM code has only the SMST; served", Detail, Detail.empty () ? "" : ": ", Kind);
}

// Shared by the match cases, the sample run and the expected differences, so all of them compare
// against the same wording. It has to be defined before the case table, because both are
// initialized at run time in the order they appear in this file.
const std::string kLockBoxRefused = "a save of lock box gBootScriptDataLockBoxGuid from outside SMM after SMM ready to lock; "
                                    "refused with EFI_ACCESS_DENIED";

// One finding and the verdict it must get. Title also becomes part of the gtest name, so it has to
// be unique in the table and hold only letters, digits and underscores.
struct KnownCase {
  const char *Title;
  Finding     F;
  const char *Tag;  // nullptr: it fails the run
};

// Each entry takes what it names and nothing beside it.
const KnownCase kKnownCases[] = {
    {"UncoreBusPastTheRootBridge", MakeFinding ("Pci.Read", "KelvaneDxe", TPL_NOTIFY, OutsideBuses (0xFF, 7, 0, 0x0A, 0xFE, 0xFE)),
     "walk-past-one-bus-root-bridge"},
    {"TheSmmCopysWalk", MakeFinding ("Pci.Read", "KelvaneSmm", TPL_NOTIFY, OutsideBuses (0x01, 31, 0, 0x0A, 0x00, 0x00)),
     "walk-past-one-bus-root-bridge"},
    {"TwoBusesPastTheRange", MakeFinding ("Pci.Read", "KelvaneDxe", TPL_NOTIFY, OutsideBuses (0x05, 0, 0, 0x0A, 0x03, 0x03)), nullptr},
    {"PastAWiderRange", MakeFinding ("Pci.Read", "KelvaneDxe", TPL_NOTIFY, OutsideBuses (0x04, 0, 0, 0x0A, 0x00, 0x03)), nullptr},
    {"AnotherRegister", MakeFinding ("Pci.Read", "KelvaneDxe", TPL_NOTIFY, OutsideBuses (0xFF, 0, 0, 0x0E, 0xFE, 0xFE)), nullptr},
    {"AnotherFunction", MakeFinding ("Pci.Read", "KelvaneDxe", TPL_NOTIFY, OutsideBuses (0xFF, 0, 1, 0x0A, 0xFE, 0xFE)), nullptr},
    {"AWrite", MakeFinding ("Pci.Write", "KelvaneDxe", TPL_NOTIFY, OutsideBuses (0xFF, 0, 0, 0x0A, 0xFE, 0xFE)), nullptr},
    {"AnotherModulesRead", MakeFinding ("Pci.Read", "OtherDxe", TPL_NOTIFY, OutsideBuses (0xFF, 0, 0, 0x0A, 0xFE, 0xFE)), nullptr},
    {"ReadAtAnotherTpl", MakeFinding ("Pci.Read", "KelvaneDxe", TPL_CALLBACK, OutsideBuses (0xFF, 0, 0, 0x0A, 0xFE, 0xFE)), nullptr},
    {"StatusCodePoolOfTheSmmCopy", MakeFinding ("AllocatePool", "KelvaneSmm", TPL_CALLBACK, PoolAtExit ("EfiBootServicesData", 161), 0x1F55),
     "smm-status-code-pool-at-boot-time-end"},
    {"TheLargestRecord", MakeFinding ("AllocatePool", "KelvaneSmm", TPL_NOTIFY, PoolAtExit ("EfiBootServicesData", 224)),
     "smm-status-code-pool-at-boot-time-end"},
    {"MoreThanARecord", MakeFinding ("AllocatePool", "KelvaneSmm", TPL_CALLBACK, PoolAtExit ("EfiBootServicesData", 225)), nullptr},
    {"AnotherPoolType", MakeFinding ("AllocatePool", "KelvaneSmm", TPL_CALLBACK, PoolAtExit ("EfiRuntimeServicesData", 161)), nullptr},
    {"TheDxeDriversPool", MakeFinding ("AllocatePool", "KelvaneDxe", TPL_CALLBACK, PoolAtExit ("EfiBootServicesData", 161)), nullptr},
    {"PoolAboveNotify", MakeFinding ("AllocatePool", "KelvaneSmm", TPL_HIGH_LEVEL, PoolAtExit ("EfiBootServicesData", 161)), nullptr},
    {"PoolAfterExit", MakeFinding ("AllocatePool", "KelvaneSmm", TPL_CALLBACK,
                                   "boot services have ended (ExitBootServices); the call is refused with EFI_UNSUPPORTED"), nullptr},
    {"PagesAtExit", MakeFinding ("AllocatePages", "KelvaneSmm", TPL_CALLBACK, PoolAtExit ("EfiBootServicesData", 161)), nullptr},
    {"ARefusedLockBoxSave", MakeFinding ("LockBoxSave", "KelvaneDxe", TPL_CALLBACK, kLockBoxRefused), nullptr},
    {"StatusCodePoolOfTheSmmLibrary", MakeFinding ("AllocatePool", "KelvaneSmmLib", TPL_CALLBACK, PoolAtExit ("EfiBootServicesData", 175)),
     "smm-status-code-pool-at-boot-time-end"},
    // The SMM library's status code report, from its SMM notifications.
    {"TheTplProbesRaise", MakeFinding ("RaiseTPL", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("TPL_HIGH_LEVEL")),
     "smm-library-status-code-report"},
    {"TheTplProbesRestore", MakeFinding ("RestoreTPL", "KelvaneSmmLib", TPL_HIGH_LEVEL, InSmm ("TPL_CALLBACK")),
     "smm-library-status-code-report"},
    {"ARecordsPool", MakeFinding ("AllocatePool", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("EfiBootServicesData 175 bytes")),
     "smm-library-status-code-report"},
    {"ItsRelease", MakeFinding ("FreePool", "KelvaneSmm", TPL_CALLBACK, InSmm ("0x611000001e48")), "smm-library-status-code-report"},
    {"TheStatusCodeLookup", MakeFinding ("LocateProtocol", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("gEfiStatusCodeRuntimeProtocolGuid")),
     "smm-library-status-code-report"},
    {"TheReport", MakeFinding ("ReportStatusCode", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("", "the DXE status code protocol")),
     "smm-library-status-code-report"},
    {"ARaiseToNotify", MakeFinding ("RaiseTPL", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("TPL_NOTIFY")), nullptr},
    {"PoolBeyondARecord", MakeFinding ("AllocatePool", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("EfiBootServicesData 4096 bytes")), nullptr},
    {"RuntimePoolInSmm", MakeFinding ("AllocatePool", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("EfiRuntimeServicesData 175 bytes")), nullptr},
    {"AnotherLookup", MakeFinding ("LocateProtocol", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("gEfiPcdProtocolGuid")), nullptr},
    {"AnotherBootService", MakeFinding ("CreateEvent", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("EVT_NOTIFY_SIGNAL")), nullptr},
    {"TheDriversReport", MakeFinding ("ReportStatusCode", "KelvaneDxe", TPL_CALLBACK, InSmm ("", "the DXE status code protocol")),
     nullptr},
    {"TheLockBoxClientsLookup", MakeFinding ("LocateProtocol", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("gEfiSmmCommunicationProtocolGuid")),
     "smm-library-lock-box-client-locate"},
    {"TheLockBoxClientsRequest", MakeFinding ("Communicate", "KelvaneSmmLib", TPL_CALLBACK, InSmm ("", "the DXE SMM communication protocol")),
     "smm-library-lock-box-client-communicate"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of KnownCase.
// Without it, a failing parameter would be printed as a dump of its bytes.
void PrintTo (const KnownCase &C, std::ostream *Out) { *Out << C.Title; }

class KnownFindingMatch : public testing::TestWithParam<KnownCase> {};

// The near misses mostly change one property of a matching case, which pins the edges of each
// entry. A pool request of 224 bytes is taken and one of 225 is not; a read of bus 0xFF is taken
// when the range is 0xfe..0xfe, but bus 0x04 past 0x0..0x3 is not, since that range holds more
// than one bus. When an entry is widened or narrowed, the cases on both sides of the edge should
// move with it.
TEST_P (KnownFindingMatch, TakesWhatItNamesAndNothingElse) {
  const KnownCase   &C = GetParam ();
  const KnownFinding *K = KnownFindingOf (C.F);
  // The streamed message is evaluated only when the assertion fails, that is when K is not null,
  // so reading K->Name here cannot dereference a null pointer. The next branch rules out null
  // before the names are compared.
  if (C.Tag == nullptr) EXPECT_EQ (K, nullptr) << FindingText (C.F) << " is taken by " << K->Name;
  else if (K == nullptr) ADD_FAILURE () << FindingText (C.F) << " fails the run";
  else EXPECT_EQ (K->Name, C.Tag);
}

// The generator names each test after its case, for example
// Findings/KnownFindingMatch.TakesWhatItNamesAndNothingElse/AWrite, so one case can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P (Findings, KnownFindingMatch, testing::ValuesIn (kKnownCases),
                          [] (const auto &Info) { return std::string (Info.param.Title); });

// Compares the docs with the generated table character by character. After any change to an entry
// the block between the markers has to be replaced too; the failure message prints the full text
// to paste there.
TEST (KnownFindings, TheDocsListEveryEntryWithItsReason) {
  const std::string Doc = ReadFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "docs/kelvane-sim.md");
  // The begin marker includes its newline, so the compared text starts at the first character of
  // the following line and runs up to the end marker.
  const std::string Begin = "<!-- known-findings: begin -->\n", End = "<!-- known-findings: end -->";
  const size_t From = Doc.find (Begin), To = Doc.find (End);
  // These stop the test when a marker is missing, because the offsets below would be computed from
  // npos.
  ASSERT_NE (From, std::string::npos);
  ASSERT_NE (To, std::string::npos);
  // With the begin marker at 100 and the end marker at 500, the 31 characters of the begin marker
  // are skipped and 369 characters from offset 131 are compared.
  EXPECT_EQ (Doc.substr (From + Begin.size (), To - From - Begin.size ()), KnownFindingsTable ())
      << "docs/kelvane-sim.md, between the known-findings markers, should read:\n"
      << KnownFindingsTable ();
  for (const KnownFinding &K : KnownFindings ()) {
    EXPECT_FALSE (K.Reason.empty ()) << K.Name;
    EXPECT_FALSE (K.Modules.empty ()) << K.Name;
  }
}

// A run with one finding that fails it and one known: what each printer shows.
SimulationResult RunWithFindings () {
  SimulationResult R;
  R.BoardName = "fixture";
  // The known finding sits between two failing ones, so a printer that only cut the list in two
  // would be caught. The tests below rely on this order: index 1 is the known one, and the
  // LockBoxSave finding is the first the verdict names. It also has no return address, unlike the
  // other two.
  R.Findings = {MakeFinding ("LockBoxSave", "KelvaneDxe", TPL_CALLBACK, kLockBoxRefused),
                MakeFinding ("AllocatePool", "KelvaneSmm", TPL_CALLBACK, PoolAtExit ("EfiBootServicesData", 161), 0x7F00'1234'1F55),
                MakeFinding ("UninstallMultipleProtocolInterfaces", "KelvaneDxe", TPL_APPLICATION,
                             "0x602000001234 is not a handle; refused with EFI_INVALID_PARAMETER, nothing uninstalled",
                             0x7F00'1234'0040)};
  return R;
}

TEST (FindingsVerdict, FailingFindingsAreCountedNamedAndShownApartFromKnownOnes) {
  const SimulationResult R = RunWithFindings ();
  EXPECT_EQ (FailingFindingCount (R), 2u);
  EXPECT_EQ (KnownFindingCount (R), 1u);
  // The verdict counts only the failing findings and quotes the first of them in run order; the
  // known one adds nothing to the 2.
  EXPECT_EQ (FindingsVerdict (R), "2 platform findings: LockBoxSave from KelvaneDxe at TPL_CALLBACK: " + kLockBoxRefused +
                                      " (the first)");

  const std::string Text = FormatTextReport (R, PciIds ());
  // Each finding wrapped at 100 columns, its continuation indented under it.
  EXPECT_THAT (Text, HasSubstr ("Platform findings (2): calls a board would refuse or leave undefined\n"
                                "  LockBoxSave from KelvaneDxe at TPL_CALLBACK: a save of lock box gBootScriptDataLockBoxGuid from\n"
                                "    outside SMM after SMM ready to lock; refused with EFI_ACCESS_DENIED\n"
                                "  UninstallMultipleProtocolInterfaces from KelvaneDxe"));
  EXPECT_THAT (Text, HasSubstr ("  Known (1): "));
  EXPECT_THAT (Text, HasSubstr ("    smm-status-code-pool-at-boot-time-end (1): When SMM boot time ends"));
  // The caller is shown in parentheses because this finding has a return address. The LockBoxSave
  // line expected above has none and goes straight from the TPL to the text. Each level under
  // "Known" is indented two columns further: tag, finding, then its wrapped text.
  EXPECT_THAT (Text, HasSubstr ("      AllocatePool from KelvaneSmm at TPL_CALLBACK (returns to KelvaneSmm+0x1f55):\n"
                                "        EfiBootServicesData 161 bytes: "));
  EXPECT_THAT (Text, HasSubstr ("a buffer in its own frame"));
  EXPECT_TRUE (Text.ends_with ("\nkelvane-sim: " + *FindingsVerdict (R) + "\n")) << Text.substr (Text.size () - 300);

  // Unlike the text report, the JSON keeps known and failing findings in one array in run order,
  // told apart by "known". The size is asserted first because indexing a const array past its end
  // is undefined in this JSON library.
  const nlohmann::json J = nlohmann::json::parse (JsonReportText (R, PciIds ())).at ("findings");
  ASSERT_EQ (J.size (), 3u);
  EXPECT_EQ (J[0]["known"], false);
  EXPECT_FALSE (J[0].contains ("known_as"));
  EXPECT_EQ (J[1]["known"], true);
  EXPECT_EQ (J[1]["known_as"], "smm-status-code-pool-at-boot-time-end");

  // Known ones alone fail nothing and end the report as before.
  SimulationResult OnlyKnown;
  // With the two failing findings gone, the verdict is nullopt and not an empty string, and the
  // report keeps its heading with the known one listed below it.
  OnlyKnown.Findings = {R.Findings[1]};
  EXPECT_EQ (FindingsVerdict (OnlyKnown), std::nullopt);
  const std::string KnownText = FormatTextReport (OnlyKnown, PciIds ());
  EXPECT_THAT (KnownText, HasSubstr ("Platform findings: none that fail the run\n  Known (1): "));
  EXPECT_THAT (KnownText, Not (HasSubstr ("kelvane-sim: 1 platform finding")));
}

// Follows findings from a result to an expectation, to JSON and back, then compares expectations
// that differ only in their findings.
TEST (ExpectedFindings, RoundTripWithoutAddressesAndCompareByKind) {
  const SimulationResult R = RunWithFindings ();
  const Expectation      E = ExpectationOf (R);
  ASSERT_TRUE (E.Findings.has_value ());
  // What remains is service, module and text. The handle value becomes "<address>", so a recorded
  // expectation still matches a run in which the handle lies elsewhere in memory.
  EXPECT_EQ (*E.Findings, (std::vector<ExpectedFinding>{
                              {"LockBoxSave", "KelvaneDxe", kLockBoxRefused},
                              {"UninstallMultipleProtocolInterfaces", "KelvaneDxe",
                               "<address> is not a handle; refused with EFI_INVALID_PARAMETER, nothing uninstalled"}}))
      << "the known one is left out; no handle, return address or module offset";
  const std::string Text = ExpectationJson (E);
  EXPECT_THAT (Text, Not (HasSubstr ("0x602000001234")));
  EXPECT_THAT (Text, Not (HasSubstr ("+0x")));
  const Expectation Back = ParseExpectation (Text, "expected.json");
  EXPECT_EQ (Back.Findings, E.Findings);
  EXPECT_TRUE (CompareExpectation (Back, E).empty ());

  // Alike in a row: one entry with a count, read back as that many.
  Expectation Many = E;
  // Puts two more copies of the LockBoxSave finding in front, making four findings: three alike
  // and the uninstall. They are written as two entries, the first with count 3, and parsing
  // expands them to four again.
  Many.Findings->insert (Many.Findings->begin (), 2, (*E.Findings)[0]);
  const nlohmann::json Written = nlohmann::json::parse (ExpectationJson (Many));
  ASSERT_EQ (Written["findings"].size (), 2u);
  EXPECT_EQ (Written["findings"][0]["count"], 3);
  EXPECT_EQ (ParseExpectation (ExpectationJson (Many), "many.json").Findings, Many.Findings);

  // Expected holds the golden side. No value means findings are not compared at all, while an
  // empty list means that none may occur, so the same run gives no difference in the first case
  // and two in the second.
  struct Case {
    const char *Title;
    std::optional<std::vector<ExpectedFinding>> Expected;
    std::vector<std::string> Differences;
  };
  const std::string Handle = "UninstallMultipleProtocolInterfaces from KelvaneDxe: <address> is not a handle; refused with "
                             "EFI_INVALID_PARAMETER, nothing uninstalled";
  // Each "came" count is taken from E, which has one finding of each kind. Differences for
  // expected kinds come before those for kinds the golden lacks, and an empty module is printed as
  // "the platform".
  const Case Cases[] = {
      {"an old golden, without the key", std::nullopt, {}},
      {"an empty list expects none", std::vector<ExpectedFinding>{},
       {"platform finding LockBoxSave from KelvaneDxe: " + kLockBoxRefused + ": expected 0, came 1",
        "platform finding " + Handle + ": expected 0, came 1"}},
      {"another finding", std::vector<ExpectedFinding>{{"LockBoxSave", "KelvaneDxe", kLockBoxRefused}, {"RaiseTPL", "", "x"}},
       {"platform finding RaiseTPL from the platform: x: expected 1, came 0", "platform finding " + Handle + ": expected 0, came 1"}},
      {"one more of a kind", Many.Findings, {"platform finding LockBoxSave from KelvaneDxe: " + kLockBoxRefused + ": expected 3, came 1"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Title);
    // Starting from a copy of E leaves the findings as the only thing that can differ. The golden
    // goes first in the comparison; swapping the arguments would swap "expected" and "came".
    Expectation Golden = E;
    Golden.Findings = C.Expected;
    EXPECT_EQ (CompareExpectation (Golden, E), C.Differences);
  }

  // A file written before findings were recorded still loads, and compares none.
  nlohmann::json Old = nlohmann::json::parse (Text);
  // Removing the key must give nullopt and not an empty list, since an empty list would make each
  // finding of a run a difference.
  Old.erase ("findings");
  EXPECT_EQ (ParseExpectation (Old.dump (2), "old.json").Findings, std::nullopt);
  nlohmann::json Bad = nlohmann::json::parse (Text);
  Bad["findings"][0]["count"] = 0;
  // The inner handler checks that the message names the entry and the rejected count, then
  // rethrows so that EXPECT_THROW still sees the exception type. EXPECT_THAT does not end the test
  // on a mismatch, so the rethrow is reached either way.
  EXPECT_THROW (
      {
        try {
          ParseExpectation (Bad.dump (2), "bad.json");
        } catch (const BoardError &Error) {
          EXPECT_THAT (Error.what (), HasSubstr ("findings[0].count: expected a count from 1, got 0"));
          throw;
        }
      },
      BoardError);
}

}  // namespace
}  // namespace kelvane::host::test
