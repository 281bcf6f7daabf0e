// A run's outcome and its faces: the JSON report reads back into the same
// outcome (what a fleet's board runs hand back), the reasons for a failing
// exit reach standard error, the fleet JSON, each board's folder and the
// JUnit file; the text report's summary, widths and notation; the help, the
// man page and the docs' options table come from one declaration.
#include "Board/DefaultBoard.h"
#include "Board/TempDir.h"
#include "Run/Outcome.h"
#include "Run/Report.h"
#include "SimTestSupport.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <regex>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const std::filesystem::path kExamples = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";

std::vector<std::string> Lines (const std::string &Text) {
  std::vector<std::string> Out;
  std::istringstream In (Text);
  for (std::string L; std::getline (In, L);) Out.push_back (L);
  return Out;
}

void WriteText (const std::filesystem::path &P, const std::string &Text) { std::ofstream (P, std::ios::binary) << Text; }

TEST (RunOutcome, TheJsonReportReadsBackIntoTheSameOutcome) {
  SimulationOptions O;
  O.S3 = true;
  Board B = DefaultBoard ();
  // A difference from an expectation travels too.
  Expectation Expected = ExpectationOf (RunSimulation (B, O));
  Expected.Functions[0].SsidSvid ^= 1;
  const RunOutcome Came = OutcomeOf (RunSimulation (B, O), Expected, "golden/expected.json");
  ASSERT_EQ (Came.ExitCode, 1);
  ASSERT_EQ (Came.Differences.size (), 1u);
  EXPECT_EQ (Came.Reasons, std::vector<std::string>{"1 difference from golden/expected.json"});
  const PciIds       Ids;
  const std::string  Text = JsonReportText (Came, Ids);
  const RunOutcome   Back = ParseOutcomeJson (Text);
  EXPECT_EQ (JsonReportText (Back, Ids), Text);
  EXPECT_EQ (Back.Differences, Came.Differences);
  EXPECT_EQ (json::parse (Text).at ("schema_version"), kReportSchemaVersion);
}

// Each report written into a sink, as standard output and the output files
// take it, is the string report byte for byte, handed over in pieces.
TEST (RunOutcome, AReportWrittenAsItGoesIsTheStringReport) {
  SimulationOptions O;
  O.S3 = true;
  const RunOutcome Came = OutcomeOf (RunSimulation (DefaultBoard (), O));
  const PciIds     Ids;
  struct Printer {
    const char *Name;
    std::function<std::string ()> Whole;
    std::function<void (const TextSink &)> Streamed;
  };
  const Printer Printers[] = {
      {"json", [&] { return JsonReportText (Came, Ids); }, [&] (const TextSink &S) { WriteJsonReport (Came, Ids, S); }},
      {"text", [&] { return FormatTextReport (Came, Ids, {true}); },
       [&] (const TextSink &S) { WriteTextReport (Came, Ids, S, {true}); }},
  };
  for (const Printer &P : Printers) {
    SCOPED_TRACE (P.Name);
    std::vector<std::string> Pieces;
    P.Streamed ([&] (std::string_view Piece) { Pieces.emplace_back (Piece); });
    std::string Streamed;
    for (const std::string &Piece : Pieces) Streamed += Piece;
    EXPECT_EQ (Streamed, P.Whole ());
    // Pieces of 64 KiB or more, not a write per line; the last one the rest.
    ASSERT_FALSE (Pieces.empty ());
    for (size_t I = 0; I + 1 < Pieces.size (); ++I) EXPECT_GE (Pieces[I].size (), 64u * 1024) << "piece " << I;
    EXPECT_FALSE (Pieces.back ().empty ());
  }
}

TEST (RunOutcome, SubsystemIdsReadVendorFirstAndTheRuleThatChoseEachValue) {
  const PciIds Ids = PciIds::FromText ("1028  Dell\n8086  Intel Corporation\n1022  Advanced Micro Devices, Inc. [AMD]\n");
  EXPECT_EQ (SubsystemText (0x07371028, Ids), "1028:0737 Dell");
  EXPECT_EQ (SubsystemText (0xa1948086, Ids), "8086:a194 Intel");
  EXPECT_EQ (SubsystemText (0x14501022, Ids), "1022:1450 AMD");
  EXPECT_EQ (SubsystemText (0x12341af4, Ids), "1af4:1234");
  struct Case {
    uint16_t Vendor, Device;
    uint32_t Value;
    std::string_view Rule;
  };
  for (const Case &C : {Case{0x8086, 0xa194, 0xa1948086, "own IDs"}, Case{0x10de, 0x1db4, 0x121410de, "fixed replacement"},
                        Case{0x10de, 0x10f7, 0x2777107d, "fixed replacement"}, Case{0x8086, 0xa194, 0x12345678, "build setting"}}) {
    FunctionOutcome F;
    F.VendorId = C.Vendor;
    F.DeviceId = C.Device;
    F.SsidSvid = C.Value;
    EXPECT_EQ (ValueRule (F), C.Rule) << std::hex << C.Value;
  }
}

TEST (KelvaneSimReport, OpensWithTheVerdictAndKeepsItsWidths) {
  TempDir Dir;
  const ProcessResult R = RunSim ({"run", "--s3"});
  ASSERT_EQ (R.ExitCode, 0) << R.Err;
  const std::vector<std::string> L = Lines (R.Out);
  ASSERT_GE (L.size (), 15u);
  bool Verdict = false;
  for (size_t I = 0; I < 15; ++I) {
    EXPECT_LE (TextColumns (L[I]), 80u) << L[I];
    Verdict |= L[I] == "  verdict   PASS";
  }
  EXPECT_TRUE (Verdict) << R.Out;
  // Every line within 100 columns but the PCI tree's, which is lspci's own
  // drawing, and the driver's own debug messages.
  const size_t Tree = R.Out.find ("\nPCI tree ("), Table = R.Out.find ("\nSubsystem IDs,");
  const size_t Log = R.Out.find ("\nDebug log ("), Boxes = R.Out.find ("\nLock boxes (");
  ASSERT_TRUE (Tree != std::string::npos && Table > Tree && Log > Table && Boxes > Log);
  for (const std::string &Part : {R.Out.substr (0, Tree), R.Out.substr (Table, Log - Table), R.Out.substr (Boxes)})
    for (const std::string &Row : Lines (Part)) EXPECT_LE (TextColumns (Row), 100u) << Row;
  // lspci draws the same tree from the configuration spaces the run left.
  const ProcessResult Dump = RunSim ({"run", "--out", Dir.Path ().string ()});
  ASSERT_EQ (Dump.ExitCode, 0) << Dump.Err;
  const ProcessResult Lspci = RunProcess ("lspci", {"-F", (Dir.Path () / "config-after.txt").string (), "-tv"});
  ASSERT_EQ (Lspci.ExitCode, 0) << Lspci.Err;
  const size_t TreeEnd = R.Out.find ("\n\n", Tree + 1);
  const std::string Drawn = R.Out.substr (R.Out.find ('\n', Tree + 1) + 1, TreeEnd - R.Out.find ('\n', Tree + 1));
  EXPECT_EQ (Drawn, Lspci.Out);
  // Subsystem IDs vendor first with the vendor's name; the boot script's value decoded beside its bytes.
  EXPECT_THAT (R.Out, HasSubstr ("0000:0000        → 8086:2020 Intel"));
  EXPECT_THAT (R.Out, HasSubstr ("00:00.0+0x2c      8086:2020 Intel  (86 80 20 20)"));
  // Board labels name the function.
  EXPECT_THAT (R.Out, HasSubstr ("DMI3 registers (Inte"));
}

// Without 00:1f.2 the calibration reads a port that decodes nothing until
// its read bound runs out. The host build of the driver does that in well
// under a second; the image, where every read is trapped, takes seconds, and
// the bound itself is the calibration's own tests' (TscTimerTests.cpp). One
// run gives both printers: the text on standard output, the JSON in --out.
TEST (KelvaneSimReport, ATscThatWasNotPublishedSaysWhy) {
  TempDir Dir;
  const ProcessResult Board = RunSim ({"board"});
  ASSERT_EQ (Board.ExitCode, 0) << Board.Err;
  json B = json::parse (Board.Out);
  auto &Fns = B.at ("functions");
  Fns.erase (std::remove_if (Fns.begin (), Fns.end (), [] (const json &F) { return F.at ("address") == "0000:00:1f.2"; }), Fns.end ());
  WriteText (Dir.Path () / "no-pmc.json", B.dump ());
  const std::filesystem::path Out = Dir.Path () / "out";
  const ProcessResult         Text =
      RunSim ({"run", "--native", "--board", (Dir.Path () / "no-pmc.json").string (), "--out", Out.string ()});
  EXPECT_THAT (Text.Out, HasSubstr ("  TSC       not published: PM timer at port 0x4 did not advance: 00:1f.2 absent\n"));
  const json J = json::parse (ReadFile (Out / "report.json"));
  EXPECT_TRUE (J.at ("tsc_frequency_hz").is_null ());
  EXPECT_THAT (J.at ("tsc_failure").get<std::string> (), HasSubstr ("ACPI PM timer at port 0x4 did not advance: 00:1f.2 absent"));
}

TEST (KelvaneSimReasons, AFailedS3CheckSaysWhyOnStandardErrorNamingTheBoardAndFunction) {
  TempDir Dir;
  json B = json::parse (RunSim ({"board"}).Out);
  B.at ("chipset_services").at ("rules").at (0)["boot_script"] = false;
  WriteText (Dir.Path () / "no-record.json", B.dump ());
  const ProcessResult R = RunSim ({"run", "--board", (Dir.Path () / "no-record.json").string (), "--s3", "--junit",
                                   (Dir.Path () / "junit.xml").string ()});
  EXPECT_EQ (R.ExitCode, 1);
  EXPECT_THAT (R.Err, HasSubstr ("no-record: S3 check failed: 0000:00:17.0 0x2c: never in the boot script")) << R.Err;
  EXPECT_EQ (Lines (R.Err).size (), 1u) << R.Err;
  EXPECT_THAT (R.Out, HasSubstr ("  verdict   FAIL (exit 1)\n  failed    S3 check failed: 0000:00:17.0"));
  EXPECT_THAT (ReadFile (Dir.Path () / "junit.xml"), HasSubstr ("<failure message=\"S3 check failed: 0000:00:17.0"));
}

// The JUnit file as an XML parser reads it: "name|failure message|text" per test case.
std::vector<std::string> JunitCases (const std::filesystem::path &File) {
  const char *Script = R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for case in root.iter('testcase'):
    f = case.find('failure')
    print(case.get('name') + '|' + ('' if f is None else f.get('message') + '|' + f.text.replace('\n', '\\n')))
)";
  const ProcessResult R = RunProcess ("python3", {"-c", Script, File.string ()});
  EXPECT_EQ (R.ExitCode, 0) << R.Err;
  return Lines (R.Out);
}

TEST (KelvaneSimFleet, TenBoardsOneEditedShowTheEditedBoardsDifferencesEverywhere) {
  TempDir Dir;
  const std::filesystem::path Boards = Dir.Path () / "boards", Golden = Dir.Path () / "golden", Out = Dir.Path () / "out";
  std::filesystem::create_directories (Boards);
  const std::string Small = ReadFile (kExamples / "small-board.json");
  for (int I = 1; I <= 10; ++I) WriteText (Boards / fmt::format ("b{:02}.json", I), Small);
  const ProcessResult Record = RunSim ({"run", Boards.string (), "--s3", "--out", Golden.string ()});
  ASSERT_EQ (Record.ExitCode, 0) << Record.Out << Record.Err;
  EXPECT_EQ (Record.Err, "");  // not a terminal: no progress
  // b07's host bridge becomes another device: its value changes.
  WriteText (Boards / "b07.json", std::regex_replace (Small, std::regex ("\"0x2020\""), "\"0x2021\""));

  const ProcessResult R = RunSim ({"run", Boards.string (), "--s3", "--expect", Golden.string (), "--out", Out.string (),
                                   "--format", "json", "--junit", (Dir.Path () / "junit.xml").string ()});
  EXPECT_EQ (R.ExitCode, 1) << R.Err;
  const std::string Expect = (Golden / "b07" / "expected.json").string ();
  // Its value, and so its boot script entry's data.
  const std::vector<std::string> Differences = {
      "0000:00:00.0: expected 2020:8086 generic 0x2c, came 2021:8086 generic 0x2c",
      "boot script entry 1: expected offset 0xd PCI_CONFIG_WRITE 00:00.0+0x2c width 2 count 1 data 86802020, came offset 0xd "
      "PCI_CONFIG_WRITE 00:00.0+0x2c width 2 count 1 data 86802120"};
  const std::string Reason = "2 differences from " + Expect;
  // Standard error: the reason, then each difference, one line each.
  const std::string Err = "b07: " + Reason + "\nb07:   " + Differences[0] + "\nb07:   " + Differences[1] + "\n";
  EXPECT_EQ (R.Err, Err);
  // The fleet JSON.
  const json J = json::parse (R.Out);
  EXPECT_EQ (J.at ("schema_version"), kReportSchemaVersion);
  ASSERT_EQ (J.at ("boards").size (), 10u);
  for (const json &Row : J.at ("boards")) {
    const bool Edited = Row.at ("board") == "b07";
    EXPECT_EQ (Row.at ("exit_code"), Edited ? 1 : 0) << Row;
    EXPECT_EQ (Row.at ("differences"), Edited ? json (Differences) : json::array ()) << Row;
    EXPECT_EQ (Row.at ("exit_reason"), Edited ? json (Reason) : json (nullptr));
    EXPECT_EQ (Row.at ("expect_ok"), !Edited);
    EXPECT_TRUE (Row.at ("error").is_null ());
  }
  // Its folder, as standard error has it; the others say nothing differs.
  EXPECT_EQ (ReadFile (Out / "b07" / "differences.txt"), Err);
  EXPECT_EQ (ReadFile (Out / "b03" / "differences.txt"), "");
  EXPECT_TRUE (std::filesystem::exists (Out / "b07" / "report.html"));
  EXPECT_THAT (ReadFile (Out / "index.html"), HasSubstr ("<a href=\"b07/report.html\">b07</a>"));
  // JUnit, read by an XML parser: the first reason as the message, every line as the text.
  std::vector<std::string> Cases = JunitCases (Dir.Path () / "junit.xml");
  ASSERT_EQ (Cases.size (), 10u);
  for (size_t I = 0; I < Cases.size (); ++I)
    EXPECT_EQ (Cases[I], I == 6 ? "b07|" + Reason + "|" + std::regex_replace (Err, std::regex ("\n"), "\\n")
                                : fmt::format ("b{:02}|", I + 1));
  // The table says why the row failed.
  const ProcessResult Table = RunSim ({"run", Boards.string (), "--s3", "--expect", Golden.string ()});
  EXPECT_THAT (Table.Out, HasSubstr ("DIFF    1  " + Reason));
}

TEST (KelvaneSimFleet, ShardsSliceTheFleetByNameWithoutOverlap) {
  TempDir Dir;
  const std::string Small = ReadFile (kExamples / "small-board.json");
  for (const char *N : {"e", "a", "d", "b", "c"}) WriteText (Dir.Path () / (std::string (N) + ".json"), Small);
  std::vector<std::string> Seen;
  for (const char *Shard : {"1/2", "2/2"}) {
    const ProcessResult R = RunSim ({"run", Dir.Path ().string (), "--shard", Shard, "--format", "json"});
    ASSERT_EQ (R.ExitCode, 0) << R.Err;
    const json J = json::parse (R.Out);
    for (const json &Row : J.at ("boards")) Seen.push_back (Row.at ("board"));
  }
  EXPECT_EQ (Seen, (std::vector<std::string>{"a", "c", "e", "b", "d"}));
  EXPECT_EQ (RunSim ({"run", Dir.Path ().string (), "--shard", "3/2"}).ExitCode, 2);
}

TEST (KelvaneSimOut, AFolderInputWritesPerBoardFoldersAndASingleFileWritesFlat) {
  TempDir Dir;
  std::filesystem::create_directories (Dir.Path () / "one");
  std::filesystem::copy_file (kExamples / "small-board.json", Dir.Path () / "one" / "small.json");
  ASSERT_EQ (RunSim ({"run", (Dir.Path () / "one").string (), "--out", (Dir.Path () / "a").string ()}).ExitCode, 0);
  EXPECT_TRUE (std::filesystem::exists (Dir.Path () / "a" / "small" / "report.json"));
  ASSERT_EQ (RunSim ({"run", (Dir.Path () / "one" / "small.json").string (), "--out", (Dir.Path () / "b").string ()}).ExitCode, 0);
  EXPECT_TRUE (std::filesystem::exists (Dir.Path () / "b" / "report.json"));
  EXPECT_TRUE (std::filesystem::exists (Dir.Path () / "b" / "report.html"));
}

// docs/board-format.md's key tables are the key declaration's: each block
// between its markers is what `kelvane-sim --print-board-keys` prints.
TEST (KelvaneSimOptions, TheBoardFormatsKeyTablesComeFromTheKeyDeclaration) {
  const ProcessResult Tables = RunSim ({"--print-board-keys"});
  ASSERT_EQ (Tables.ExitCode, 0) << Tables.Err;
  const std::string Docs = ReadFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "docs" / "board-format.md");
  const std::string Begin = "<!-- board keys: ", End = "<!-- end of board keys -->";
  auto Blocks = [&] (const std::string &Text) {
    std::map<std::string, std::string> Out;
    for (size_t A = Text.find (Begin); A != std::string::npos; A = Text.find (Begin, A + 1)) {
      const size_t NameEnd = Text.find (" -->\n", A), B = Text.find (End, A);
      if (NameEnd == std::string::npos || B == std::string::npos) break;
      Out[Text.substr (A + Begin.size (), NameEnd - A - Begin.size ())] = Text.substr (NameEnd, B - NameEnd);
    }
    return Out;
  };
  const auto Declared = Blocks (Tables.Out), InDocs = Blocks (Docs);
  ASSERT_FALSE (Declared.empty ());
  for (const auto &[Place, Table] : Declared) {
    auto It = InDocs.find (Place);
    ASSERT_NE (It, InDocs.end ()) << "docs/board-format.md has no table of the " << Place << " keys";
    EXPECT_EQ (It->second, Table) << "docs/board-format.md's " << Place
                                  << " keys differ from the declaration: paste `kelvane-sim --print-board-keys`";
  }
  EXPECT_EQ (InDocs.size (), Declared.size ()) << "docs/board-format.md has a key table of a place not declared";
}

TEST (KelvaneSimOptions, TheHelpTheManPageAndTheDocsTableComeFromOneDeclaration) {
  const ProcessResult Table = RunSim ({"--print-options-table"});
  ASSERT_EQ (Table.ExitCode, 0) << Table.Err;
  const std::string Docs = ReadFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "docs" / "kelvane-sim.md");
  const std::string Begin = "<!-- options: kelvane-sim --print-options-table -->\n", End = "<!-- end of options -->";
  const size_t A = Docs.find (Begin), B = Docs.find (End);
  ASSERT_TRUE (A != std::string::npos && B != std::string::npos);
  EXPECT_EQ (Docs.substr (A + Begin.size (), B - A - Begin.size ()), Table.Out)
      << "docs/kelvane-sim.md's options table differs from the declaration: paste `kelvane-sim --print-options-table`";
  // Every option of the table is in run's or board's help and in the built man page.
  const std::string Man = ReadFile (std::filesystem::path (KELVANE_BUILD_DIR) / "kelvane-sim.1");
  const std::string Help = RunSim ({"run", "--help"}).Out + RunSim ({"board", "--help"}).Out + RunSim ({"--help"}).Out;
  const std::regex Option ("`(--[a-z0-9-]+)");
  size_t           Seen = 0;
  for (const std::string &Row : Lines (Table.Out)) {
    std::smatch M;
    if (!std::regex_search (Row, M, Option)) continue;
    ++Seen;
    std::string Troff;
    for (char C : M[1].str ()) Troff += C == '-' ? std::string ("\\-") : std::string (1, C);
    EXPECT_THAT (Help, HasSubstr (M[1].str ()));
    EXPECT_THAT (Man, HasSubstr (".B " + Troff)) << M[1];
  }
  EXPECT_GT (Seen, 0u);
  EXPECT_THAT (Man, HasSubstr ("Exit codes: 0 success"));
}

// On a terminal (util-linux's script gives the run one) verdicts are in
// colour and a fleet shows its progress; NO_COLOR turns the colour off.
TEST (KelvaneSimTerminal, ColourAndProgressOnlyOnATerminal) {
  if (std::system ("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP () << "script (util-linux) is not installed";
  TempDir Dir;
  const std::string Small = (kExamples / "small-board.json").string ();
  auto OnTerminal = [&] (const std::string &Env, const std::vector<std::string> &Args) {
    std::string Cmd = Env + " " + Quote (KELVANE_SIM_PATH);
    for (const std::string &A : Args) Cmd += " " + Quote (A);
    return RunProcess ("script", {"-qec", Cmd, (Dir.Path () / "typescript").string ()}).Out;
  };
  EXPECT_THAT (OnTerminal ("env", {"run", "--board", Small}), HasSubstr ("verdict   \x1b[32mPASS\x1b[0m"));
  EXPECT_THAT (OnTerminal ("env NO_COLOR=1", {"run", "--board", Small}), HasSubstr ("verdict   PASS\r\n"));
  EXPECT_THAT (OnTerminal ("env NO_COLOR=1", {"run", Small, Small}), HasSubstr ("kelvane-sim: 2/2 boards done, 0 failing"));
  // Not a terminal: neither.
  const ProcessResult Piped = RunSim ({"run", Small, Small});
  EXPECT_EQ (Piped.Err, "");
  EXPECT_THAT (Piped.Out, Not (HasSubstr ("\x1b[")));
}

}  // namespace
}  // namespace kelvane::host::test
