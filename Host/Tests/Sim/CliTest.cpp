// kelvane-sim as a user runs it: the default board end to end (report files,
// the S3 check, lspci reading config-after.txt back), bad input and its exit
// codes, the help, the debug configuration options, the board command.
#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "SimTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <regex>

namespace kelvane::host::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Both folders under it, examples and examples/dumps, hold board inputs. The fleet test takes each
// regular file directly inside them for a board, so a file of another kind put there changes its
// counts.
const std::filesystem::path kExamples = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";

// Reads the digits two at a time with no separators, so "aa0b" gives AA 0B. A lone last digit is
// dropped, since the loop needs a full pair, and a pair that does not start as a number makes
// stoul throw, which fails the test.
std::vector<uint8_t> FromHex (const std::string &H) {
  std::vector<uint8_t> Out;
  for (size_t I = 0; I + 1 < H.size (); I += 2) Out.push_back (uint8_t (std::stoul (H.substr (I, 2), nullptr, 16)));
  return Out;
}

// lspci -F ... -vnn: each function's "Subsystem:" lines (the header's and
// the capability's), as "[svid:ssid]" texts, by "bb:dd.f".
std::map<std::string, std::vector<std::string>> SubsystemLines (const std::string &Lspci) {
  std::map<std::string, std::vector<std::string>> Out;
  std::istringstream In (Lspci);
  std::string        Line, Current;
  // The greedy ".*" with the end anchor takes the last bracket on the line, so brackets inside a
  // device name do no harm. A line ending in "[8086:2020]" gives "8086:2020", vendor first.
  static const std::regex Ids (R"(Subsystem: .*\[([0-9a-f]{4}:[0-9a-f]{4})\]\s*$)");
  while (std::getline (In, Line)) {
    // A function's header line starts in the first column and its details are indented with a tab.
    // The text before the first space is the address, which stays current until the next header.
    if (!Line.empty () && Line[0] != '\t') {
      Current = Line.substr (0, Line.find (' '));
      // Indexing alone creates the entry. A function without a subsystem line thus still appears,
      // with an empty list, which the end-to-end test needs both to count functions and to see
      // that unprogrammed ones show nothing.
      Out[Current];
      continue;
    }
    std::smatch M;
    if (std::regex_search (Line, M, Ids)) Out[Current].push_back (M[1]);
  }
  return Out;
}

// The report gives the published TSC with its reference and error; with
// --host-tsc the reference is this machine's rate (measured by the tool, so
// only its range is checked here), and the image still lands within bounds.
TEST (KelvaneSim, ReportsTheTscAgainstItsReference) {
  for (const std::vector<std::string> &Extra : {std::vector<std::string>{}, std::vector<std::string>{"--host-tsc"}}) {
    std::vector<std::string> Args = {"run", "--format", "json"};
    Args.insert (Args.end (), Extra.begin (), Extra.end ());
    ProcessResult R = RunSim (Args);
    ASSERT_EQ (R.ExitCode, 0) << R.Err;
    json Report = json::parse (R.Out);
    const uint64_t Published = Report["tsc_frequency_hz"], Reference = Report["tsc_reference_hz"];
    // Without the option the reference is a fixed 2.1 GHz and can be compared exactly. With it the
    // value depends on the machine running the test, so a lower bound is all that can be asked.
    if (Extra.empty ()) EXPECT_EQ (Reference, 2'100'000'000u);
    else EXPECT_GT (Reference, 100'000'000u);
    const double Ppm = Report["tsc_error_ppm"];
    // Works the error out again from the two reported rates: 2100273000 against 2100000000 is
    // 273000 Hz too fast, or 130 ppm. Both go to double before the subtraction, because unsigned
    // values would wrap when the published rate is the lower one.
    EXPECT_NEAR (Ppm, (double (Published) - double (Reference)) / double (Reference) * 1e6, 0.001);
    EXPECT_LE (std::abs (Ppm), 150.0);
  }
  ProcessResult Text = RunSim ({"run"});
  EXPECT_THAT (Text.Out, HasSubstr ("TSC     2100273000 Hz published, reference 2100000000 Hz, error +130.0 ppm"));
}

// One JSON run leaves its files in a folder, and these are checked against each other: standard
// output against report.json, bootscript.bin against the table in the report, the entry counts
// against the writers. Then lspci reads the configuration dump as an independent witness, and a
// second run in text form has its tree compared with the one lspci draws.
TEST (KelvaneSim, DefaultBoardEndToEndWithLspciAndS3) {
  TempDir       Dir;
  ProcessResult R = RunSim ({"run", "--s3", "--format", "json", "--out", Dir.Path ().string ()});
  ASSERT_EQ (R.ExitCode, 0) << R.Err;
  json Stdout = json::parse (R.Out);
  json Report = json::parse (ReadFile (Dir.Path () / "report.json"));
  EXPECT_EQ (Stdout, Report);
  EXPECT_EQ (R.Out, ReadFile (Dir.Path () / "report.json")) << "both written as they go, byte for byte the same";

  // The boot script: the file holds the table through its terminator, one
  // entry per function the driver wrote itself and one per function the
  // chipset services wrote (the built-in board's chipset code records its own).
  const json &Script = Report["boot_script"];
  // The file is read as text and copied byte by byte. Going from char to uint8_t keeps the bit
  // pattern, so bytes above 0x7F such as the leading 0xAA survive the trip.
  const std::string    BinText = ReadFile (Dir.Path () / "bootscript.bin");
  std::vector<uint8_t> Bin (BinText.begin (), BinText.end ());
  EXPECT_EQ (Bin, FromHex (Script["table_hex"].get<std::string> ()));
  // Has to be an ASSERT: the next lines index the first byte and step back three from the end,
  // which a shorter table would not allow.
  ASSERT_GE (Bin.size (), 16u);
  EXPECT_EQ (Bin[0], 0xAA);
  EXPECT_EQ ((std::vector<uint8_t>{Bin.end () - 3, Bin.end ()}), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
  size_t Generic = 0, Chipset = 0, None = 0;
  for (const json &F : Report["functions"]) {
    ASSERT_TRUE (F["ssid_svid"].is_number_unsigned ());
    // The value before: none where nobody could program one.
    EXPECT_EQ (F["ssid_svid_before"].is_null (), F["writer"] == "none") << F;
    // Each comparison adds 0 or 1. A function written by a hook falls into none of the three sums,
    // and so is not expected to have a boot script entry either.
    Generic += F["writer"] == "generic";
    Chipset += F["writer"] == "chipset";
    None += F["writer"] == "none";
  }
  // ExpectedResultsRoundTrip pins 52 replayed writes for this same board. With 2 of them from the
  // chipset, 50 are generic, and the table has 52 + 2 = 54 entries.
  EXPECT_EQ (Script["entries"].size (), Generic + Chipset + 2);  // the table header and the terminator
  // The reported length stops before the terminator, while the file includes it; the difference is
  // the three bytes compared above.
  EXPECT_EQ (Script["script_length"].get<size_t> (), Bin.size () - 3);
  EXPECT_EQ (Chipset, 2u);
  EXPECT_EQ (None, 3u);

  // --s3: every entry replayed, every value back.
  EXPECT_EQ (Report["s3"]["replayed"].get<size_t> (), Generic + Chipset);
  // Checked beside the replay count because a write can be replayed and still leave a different
  // value behind. Mismatches and errors are separate lists, and both have to be empty.
  EXPECT_TRUE (Report["s3"]["mismatches"].empty ());
  EXPECT_TRUE (Report["s3"]["errors"].empty ());
  // The board's order with its SMM library module: the library saves every
  // lock box from SMM, and its only findings are known ones.
  EXPECT_EQ (Report["smm_lock_order"], "ipl-first");
  EXPECT_EQ (Report["smm_library"]["module"], "KelvaneSmmLib");
  EXPECT_EQ (Report["lock_boxes"].size (), 4u) << Report["lock_boxes"];
  for (const json &F : Report["findings"]) EXPECT_TRUE (F["known"].get<bool> ()) << F;

  // The real lspci reads config-after.txt and shows what was programmed.
  ProcessResult L = RunProcess ("lspci", {"-F", (Dir.Path () / "config-after.txt").string (), "-vnn"});
  ASSERT_EQ (L.ExitCode, 0) << "lspci (pciutils) is needed: scripts/setup-deps.sh installs it\n" << L.Err;
  auto Lines = SubsystemLines (L.Out);
  EXPECT_EQ (Lines.size (), Report["functions"].size ());
  size_t ReadOnly = 0;
  for (const json &F : Report["functions"]) {
    // Builds the key in the form SubsystemLines takes from the header lines: hexadecimal, two
    // digits for bus and device, one for the function. Bus 23, device 2, function 0 becomes
    // "17:02.0".
    std::string Bdf = fmt::format ("{:02x}:{:02x}.{:x}", F["bus"].get<int> (), F["device"].get<int> (), F["function"].get<int> ());
    SCOPED_TRACE (Bdf);
    // Uses count and stops on failure, because indexing the map with an unknown address would
    // quietly add an empty entry and hide that lspci left the function out.
    ASSERT_TRUE (Lines.count (Bdf)) << "lspci does not list it";
    if (F["writer"] == "none") {
      EXPECT_TRUE (Lines[Bdf].empty ()) << "a function nobody programmed shows no subsystem";
      continue;
    }
    // The register holds the vendor in its low half and the subsystem ID in its high half, while
    // lspci prints the vendor first: 0x20208086 is looked up as "8086:2020". The value read back
    // is used, not the one written, since a read-only register shows what it kept. Contains allows
    // for a function that has more than one subsystem line.
    uint32_t Back = F["readback"].get<uint32_t> ();
    EXPECT_THAT (Lines[Bdf], ::testing::Contains (fmt::format ("{:04x}:{:04x}", Back & 0xFFFF, Back >> 16)));
    if (Back != F["ssid_svid"].get<uint32_t> ()) ++ReadOnly;
  }
  EXPECT_EQ (ReadOnly, 1u) << "only the HBA's hard-wired register keeps its own value";

  // The text report's tree is the one lspci -tv draws from config-after.txt.
  TempDir       TextDir;
  ProcessResult Text = RunSim ({"run", "--out", TextDir.Path ().string ()});
  ASSERT_EQ (Text.ExitCode, 0) << Text.Err;
  EXPECT_THAT (Text.Out, ::testing::HasSubstr ("\nPlatform findings: none that fail the run\n"));
  ProcessResult Tree = RunProcess ("lspci", {"-F", (TextDir.Path () / "config-after.txt").string (), "-tv"});
  ASSERT_EQ (Tree.ExitCode, 0) << Tree.Err;
  // Cuts the tree out of the report. Start first finds the heading, then moves past the end of
  // that heading line; the tree runs to the next blank line. The "+ 1" in the length keeps the
  // newline that ends the last tree line, which lspci's output has too.
  size_t Start = Text.Out.find ("\nPCI tree");
  ASSERT_NE (Start, std::string::npos);
  Start = Text.Out.find ('\n', Start + 1) + 1;
  EXPECT_EQ (Text.Out.substr (Start, Text.Out.find ("\n\n", Start) + 1 - Start), Tree.Out);
}

TEST (KelvaneSim, ExpectedResultsRoundTrip) {
  // Recorded once with --out, then checked: equal, one SSID edited, broken.
  TempDir       Dir;
  ProcessResult Record = RunSim ({"run", "--s3", "--out", Dir.Path ().string ()});
  ASSERT_EQ (Record.ExitCode, 0) << Record.Err;
  const std::filesystem::path Expected = Dir.Path () / "expected.json";
  const std::string           Text = ReadFile (Expected);
  json                        E = json::parse (Text);
  // Also guards the edit below, which changes entry 20 of this list.
  ASSERT_GT (E["functions"].size (), 40u);
  // Pins the text form of one entry. Here the subsystem ID comes first and the vendor second, the
  // reverse of lspci's order.
  EXPECT_EQ (E["functions"][0], json::parse (R"({"function": "0000:00:00.0", "ssid_svid": "2020:8086", "writer": "generic", "register": "0x2c"})"));
  EXPECT_EQ (E["s3"], json::parse (R"({"ok": true, "replayed": 52})"));

  // Takes the same options as the recording run. The S3 result is part of what is compared, so
  // leaving out --s3 would count as a difference, as the NoS3 run below shows.
  ProcessResult Same = RunSim ({"run", "--s3", "--expect", Expected.string ()});
  EXPECT_EQ (Same.ExitCode, 0) << Same.Err;
  EXPECT_THAT (Same.Err, HasSubstr ("the run is as"));

  // Changes the subsystem half of one entry and leaves its writer and register alone, so exactly
  // one difference must be reported. The message is built from the entry's own address and writer;
  // the value that came is left open.
  E["functions"][20]["ssid_svid"] = "beef:8086";
  const std::string Function = E["functions"][20]["function"], Writer = E["functions"][20]["writer"];
  Dir.Write ("edited.json", E.dump (2));
  ProcessResult Edited = RunSim ({"run", "--s3", "--expect", (Dir.Path () / "edited.json").string ()});
  EXPECT_EQ (Edited.ExitCode, 1) << Edited.Err;
  EXPECT_THAT (Edited.Err, HasSubstr ("built-in: 1 difference from " + (Dir.Path () / "edited.json").string () +
                                      "\nbuilt-in:   " + Function + ": expected beef:8086 " + Writer + " 0x2c, came "));
  // The recording holds an S3 result and this run makes none. That is a difference (exit code 1),
  // not bad input (exit code 2).
  ProcessResult NoS3 = RunSim ({"run", "--expect", Expected.string ()});
  EXPECT_EQ (NoS3.ExitCode, 1);
  EXPECT_THAT (NoS3.Err, HasSubstr ("S3: expected ok, 52 writes replayed, came no S3 resume"));

  struct Broken {
    std::string Text, Error;
  };
  // Each case spoils the recorded text in one way and names the position expected. A bad value is
  // reported where the value starts: six spaces and "writer": with its space take 16 columns,
  // hence 8:17. An unknown key is reported where the key starts, hence 7:7. The cut-off file is
  // checked by name alone. The last replacement is not limited to the first match, but the error
  // still names entry 0.
  const std::vector<Broken> Cases = {
      {Text.substr (0, Text.size () / 2), "broken.json:"},
      {std::regex_replace (Text, std::regex ("\"generic\""), "\"generik\"", std::regex_constants::format_first_only),
       "broken.json:8:17: functions[0].writer: expected one of hook, chipset, generic, none, got \"generik\""},
      {std::regex_replace (Text, std::regex ("\"0x2c\""), "44", std::regex_constants::format_first_only),
       "broken.json:9:19: functions[0].register: expected a register \"0x...\" or null, got 44"},
      {std::regex_replace (Text, std::regex ("\"ssid_svid\": \"2020:8086\""), "\"ssid\": \"2020:8086\""),
       "broken.json:7:7: functions[0].ssid: unknown key"},
  };
  for (const Broken &B : Cases) {
    Dir.Write ("broken.json", B.Text);
    ProcessResult R = RunSim ({"run", "--expect", (Dir.Path () / "broken.json").string ()});
    EXPECT_EQ (R.ExitCode, 2) << R.Err;
    EXPECT_THAT (R.Err, HasSubstr (B.Error));
    EXPECT_EQ (R.Out, "") << "a broken expected file stops the run before it starts";
  }
}

// A report with the host's own addresses taken out: the native build's code
// and SMRAM pool (the SMM library module's record) lie where this process's
// mappings put them, which differs from run to run; everything the board
// sees lies in the platform's window below 2 GB.
std::string WithoutHostAddresses (const std::string &Text, bool Json) {
  if (Json) {
    // A std::function, because the lambda has to call itself. It walks the tree and replaces large
    // numbers in place. A replaced value is now a string, no longer a number or a container, so
    // the walk ends there.
    std::function<void (json &)> Strip = [&] (json &J) {
      if (J.is_number_unsigned () && J.get<uint64_t> () >= (uint64_t (1) << 40)) J = "<host>";
      if (J.is_structured ())
        for (json &Child : J) Strip (Child);
    };
    json J = json::parse (Text);
    Strip (J);
    return J.dump (2);
  }
  // The same limit as for JSON, in text form: the smallest number with 11 hexadecimal digits and
  // no leading zero is 0x10000000000, which is 2 to the power of 40. Digits must be lower case,
  // and a value padded with zeros to 11 digits or more is replaced as well.
  return std::regex_replace (Text, std::regex ("0x[0-9a-f]{11,}"), "<host>");
}

// Runs all example boards in one call, then each board alone, and compares the files the two ways
// leave. Each row of the fleet table is also worked out again from the board's own report, so a
// wrong sum in the table shows even when the files agree.
TEST (KelvaneSim, AFleetRunMatchesEachBoardsSingleRun) {
  TempDir       Fleet, Single;
  ProcessResult R = RunSim ({"run", "--native", "--s3", kExamples.string (), (kExamples / "dumps").string (), "--out",
                             Fleet.Path ().string ()});
  ASSERT_EQ (R.ExitCode, 0) << R.Out << R.Err;
  // The order in which a directory is listed is unspecified, so nothing below relies on it: rows
  // are looked up by content and output folders by name.
  std::vector<std::filesystem::path> Boards;
  for (const auto &Dir : {kExamples, kExamples / "dumps"})
    for (const auto &E : std::filesystem::directory_iterator (Dir))
      if (E.is_regular_file ()) Boards.push_back (E.path ());
  // Keeps the test from passing on an empty or nearly empty folder, where the loop below would
  // check little or nothing.
  ASSERT_GE (Boards.size (), 5u);
  std::vector<std::string> Rows;
  std::istringstream       Lines (R.Out);
  for (std::string L; std::getline (Lines, L);) Rows.push_back (L);
  ASSERT_EQ (Rows.size (), Boards.size () + 2) << R.Out;  // a header, one row per board, a total
  EXPECT_EQ (Rows.back (), fmt::format ("{} boards: {} clean, 0 not; worst exit code 0", Boards.size (), Boards.size ()));

  for (const std::filesystem::path &Board : Boards) {
    // The file name without its extension names the board's row and its output folder. Two boards
    // with the same stem in the two example folders would therefore share one output folder here.
    const std::string Name = Board.stem ().string ();
    SCOPED_TRACE (Name);
    const std::filesystem::path Out = Single.Path () / Name;
    // A fleet run takes the files without being told their kind. A single run is given it by
    // option, so the extension decides: .json is a board file, anything else a dump.
    ProcessResult One = RunSim ({"run", "--native", "--s3", Board.extension () == ".json" ? "--board" : "--lspci",
                                 Board.string (), "--out", Out.string ()});
    ASSERT_EQ (One.ExitCode, 0) << One.Err;
    for (const char *File : {"expected.json", "bootscript.bin", "config-after.txt"})
      EXPECT_EQ (ReadFile (Fleet.Path () / Name / File), ReadFile (Out / File)) << File;
    EXPECT_EQ (WithoutHostAddresses (ReadFile (Fleet.Path () / Name / "report.json"), true),
               WithoutHostAddresses (ReadFile (Out / "report.json"), true));
    // In a fleet run standard output carries the table, so each board's text report is in its
    // report.txt. The single run prints the same text to standard output, which is why a file is
    // compared with a stream.
    EXPECT_EQ (WithoutHostAddresses (ReadFile (Fleet.Path () / Name / "report.txt"), false), WithoutHostAddresses (One.Out, false));
    // Its row: the counts of its own report.
    json   Report = json::parse (ReadFile (Out / "report.json"));
    // The four counters stand in the order of the table's columns: generic, chipset, hook, and
    // everything else, which is "none".
    size_t Writers[4] = {}, Changed = 0;
    for (const json &F : Report["functions"]) {
      const std::string W = F["writer"];
      ++Writers[W == "generic" ? 0 : W == "chipset" ? 1 : W == "hook" ? 2 : 3];
      // What counts is the value the register ended with. If the write did not take, the value
      // read back equals the one before and the function is not counted as changed, even though
      // the programmed value differs. With nothing read back, the programmed value stands in.
      const json &After = F["readback"].is_null () ? F["ssid_svid"] : F["readback"];
      Changed += W != "none" && !F["ssid_svid_before"].is_null () && F["ssid_svid_before"] != After;
    }
    // After the count of changed functions come no findings, "ok" for the S3 check, a dash, and
    // exit code 0. regex_match has to cover the whole line, so a row with a failure reason behind
    // it does not pass.
    const std::regex Row (fmt::format ("{} +{} +{} +{} +{} +{} +{} +0 +ok +- +0", Name, Report["functions"].size (), Writers[0],
                                       Writers[1], Writers[2], Writers[3], Changed));
    EXPECT_TRUE (std::any_of (Rows.begin (), Rows.end (), [&] (const std::string &L) { return std::regex_match (L, Row); }))
        << R.Out;
  }
}

// One good board, one dump with a byte that is not hexadecimal on its second line, and one file
// that was never written. The good board must still get its result, the other two their own error,
// and the process exits with the worst code of the three.
TEST (KelvaneSim, AFailingBoardDoesNotStopTheFleet) {
  TempDir Dir;
  Dir.Write ("bad.txt", "00:00.0 Host bridge\n00: 86 80 zz\n");
  ProcessResult R = RunSim ({"run", "--native", (kExamples / "small-board.json").string (), (Dir.Path () / "bad.txt").string (),
                             (Dir.Path () / "missing.json").string (), "--format", "json"});
  EXPECT_EQ (R.ExitCode, 2) << R.Err;
  json J = json::parse (R.Out);
  // The entries come in the order of the arguments, which the indexes below rely on. ASSERT stops
  // here if an entry is missing.
  ASSERT_EQ (J["boards"].size (), 3u);
  EXPECT_EQ (J["boards"][0]["board"], "small-board");
  EXPECT_EQ (J["boards"][0]["exit_code"], 0);
  EXPECT_EQ (J["boards"][0]["functions"], 4);
  EXPECT_EQ (J["boards"][1]["exit_code"], 2);
  EXPECT_THAT (J["boards"][1]["error"].get<std::string> (), HasSubstr ("bad.txt:2:"));
  EXPECT_THAT (J["boards"][2]["error"].get<std::string> (), HasSubstr ("missing.json: cannot read"));
  EXPECT_EQ (J["worst_exit_code"], 2);
}

TEST (KelvaneSim, TheReadmeOpensWithWhatItIsAndAQuickStart) {
  const std::string Readme = ReadFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "README.md");
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // test for a prefix that does not scan the rest of the file.
  EXPECT_EQ (Readme.rfind ("# KelvaneDxe\n\nA UEFI DXE boot-service driver", 0), 0u) << Readme.substr (0, 200);
  EXPECT_THAT (Readme, HasSubstr ("\n## Quick start\n\n```sh\n./kelvane.sh sim\n./kelvane.sh test\n```\n"));
}

TEST (KelvaneSim, InstalledUnderAPrefixItRunsWhatWasInstalled) {
  TempDir       Prefix;
  // Copies from the build tree into a temporary prefix and builds nothing, so the build has to be
  // complete before this test runs.
  ProcessResult Install = RunProcess ("cmake", {"--install", KELVANE_BUILD_DIR, "--prefix", Prefix.Path ().string ()});
  ASSERT_EQ (Install.ExitCode, 0) << Install.Out << Install.Err;
  const std::filesystem::path P = Prefix.Path ();
  for (const char *File : {"bin/kelvane-sim", "lib/kelvane/KelvaneDxe.efi", "lib/kelvane/KelvaneDxe.pdb",
                           "lib/kelvane/libKelvaneDxeNative.so", "share/kelvane/pci.ids", "share/man/man1/kelvane-sim.1",
                           "share/doc/kelvane/kelvane-sim.md", "share/doc/kelvane/board-format.md"})
    EXPECT_TRUE (std::filesystem::is_regular_file (P / File)) << File;
  EXPECT_EQ (ReadFile (P / "share/man/man1/kelvane-sim.1").rfind (".TH KELVANE-SIM 1", 0), 0u);

  // It names its version and the image it runs: the installed one, by size
  // and by the CodeView signature that ties it to the installed .pdb.
  const std::string Sim = (P / "bin/kelvane-sim").string ();
  ProcessResult     Version = RunProcess (Sim, {"--version"});
  ASSERT_EQ (Version.ExitCode, 0) << Version.Err;
  const auto Size = std::filesystem::file_size (P / "lib/kelvane/KelvaneDxe.efi");
  // The pattern passes through fmt first, so doubled braces become single ones: "{{8}}" ends up as
  // the repeat count {8}. The size ties the printed line to the installed file. The path goes in
  // unescaped, so its dots match any character.
  EXPECT_THAT (Version.Out, ::testing::MatchesRegex (fmt::format (
                                "kelvane-sim [0-9]+\\.[0-9]+\\.[0-9]+\nimage: {}, {} bytes, CodeView RSDS "
                                "\\{{[0-9A-F]{{8}}-[0-9A-F]{{4}}-[0-9A-F]{{4}}-[0-9A-F]{{4}}-[0-9A-F]{{12}}\\}} age [0-9]+ "
                                "\\(KelvaneDxe.pdb\\)\n",
                                (P / "lib/kelvane/KelvaneDxe.efi").string (), Size)));

  ProcessResult Run = RunProcess (Sim, {"run", "--format", "json"});
  ASSERT_EQ (Run.ExitCode, 0) << Run.Err;
  json Report = json::parse (Run.Out);
  // Module path and device name together show that the image and pci.ids were both found. The
  // native run after this is judged by its exit code alone.
  EXPECT_EQ (Report["module"], "KelvaneDxe.efi (" + (P / "lib/kelvane/KelvaneDxe.efi").string () + ")");
  EXPECT_EQ (Report["functions"][0]["name"], "Intel Corporation Sky Lake-E DMI3 Registers") << "names from its pci.ids";
  ProcessResult Native = RunProcess (Sim, {"run", "--native", "--format", "json"});
  ASSERT_EQ (Native.ExitCode, 0) << Native.Err;
}

TEST (KelvaneSim, AnImageSignedForSecureBootRunsAsTheUnsignedOne) {
  // A throw-away key, made here; sbsign appends the certificate table.
  TempDir       Dir;
  const auto    Key = Dir.Path () / "test.key", Cert = Dir.Path () / "test.crt", Signed = Dir.Path () / "signed.efi";
  // Neither tool may stop to ask something in a test: -nodes leaves the key without a passphrase,
  // and -subj answers the questions about the certificate's name.
  ProcessResult MakeKey = RunProcess ("openssl", {"req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                  Key.string (), "-out", Cert.string (), "-subj", "/CN=kelvane test/", "-days", "1"});
  ASSERT_EQ (MakeKey.ExitCode, 0) << "openssl is needed: scripts/setup-deps.sh installs it\n" << MakeKey.Err;
  ProcessResult Sign = RunProcess ("sbsign", {"--key", Key.string (), "--cert", Cert.string (), "--output", Signed.string (),
                                              KELVANE_EFI_IMAGE_PATH});
  ASSERT_EQ (Sign.ExitCode, 0) << "sbsign (sbsigntool) is needed: scripts/setup-deps.sh installs it\n" << Sign.Err;
  // Shows that signing really added something; otherwise the comparison below would be between two
  // equal images.
  ASSERT_GT (std::filesystem::file_size (Signed), std::filesystem::file_size (KELVANE_EFI_IMAGE_PATH));

  const auto    Unsigned = Dir.Path () / "unsigned", FromSigned = Dir.Path () / "signed";
  // Must come before the signed run, which takes the expected.json written here as its --expect
  // file. Exit code 0 there already means no difference, and the three files are then compared
  // byte for byte on top.
  ProcessResult A = RunSim ({"run", "--s3", "--out", Unsigned.string ()});
  ASSERT_EQ (A.ExitCode, 0) << A.Err;
  ProcessResult B = RunSim ({"run", "--s3", "--image", Signed.string (), "--out", FromSigned.string (), "--expect",
                             (Unsigned / "expected.json").string ()});
  EXPECT_EQ (B.ExitCode, 0) << B.Err;
  // The module keeps its name, KelvaneDxe.efi, although the file is called signed.efi; the path in
  // brackets tells which file was loaded.
  EXPECT_THAT (B.Out, HasSubstr ("module  KelvaneDxe.efi (" + Signed.string () + "),"));
  for (const char *File : {"expected.json", "bootscript.bin", "config-after.txt"})
    EXPECT_EQ (ReadFile (Unsigned / File), ReadFile (FromSigned / File)) << File;

  ProcessResult Missing = RunSim ({"run", "--image", (Dir.Path () / "none.efi").string ()});
  EXPECT_EQ (Missing.ExitCode, 2);
  EXPECT_THAT (Missing.Err, HasSubstr ("--image: " + (Dir.Path () / "none.efi").string () + ": cannot read: No such file"));
}

struct BadCall {
  // Becomes the last part of the test's name, so it has to be unique in the list and made of
  // letters, digits and underscores, as GoogleTest requires.
  const char              *Name;
  // An argument that starts with "@" stands for a file in the test's temporary folder, whose path
  // is not known when the list is built.
  std::vector<std::string> Args;
  const char              *Error;  // part of stderr
  // GoogleTest finds this through the argument's type and prints the case by name instead of
  // dumping the bytes of the struct.
  friend void PrintTo (const BadCall &C, std::ostream *Os) { *Os << C.Name; }
};

class KelvaneSimBadInput : public ::testing::TestWithParam<BadCall> {};

// Every case gets the full set of files, whichever it uses, so that a case is one line in the list
// below. All have to end with exit code 2, the expected text on standard error and an empty
// standard output.
TEST_P (KelvaneSimBadInput, ExitsWith2AndSaysWhatIsWrong) {
  TempDir Dir;
  Dir.Write ("bad.txt", "00:00.0 Host bridge\n00: 86 80 zz\n");
  // Expected-results files, each wrong in one place.
  auto Golden = [] (const std::string &Ids, const std::string &Extra) {
    return "{\n  \"kelvane_sim_expected\": 1,\n  \"functions\": [\n    {\"function\": \"0000:00:00.0\", \"ssid_svid\": \"" + Ids +
           "\", \"writer\": \"generic\", \"register\": \"0x2c\"}\n  ],\n  \"boot_script\": [],\n  \"s3\": null" + Extra + "\n}\n";
  };
  // The IDs have to be four hexadecimal digits on each side of the colon. A sign and a "0x" prefix
  // are forms that common number parsers accept, and "153:80866" has the right total length with
  // the colon one place off.
  Dir.Write ("ids-sign.json", Golden ("1533:+086", ""));
  Dir.Write ("ids-0x.json", Golden ("0x33:8086", ""));
  Dir.Write ("ids-short.json", Golden ("153:80866", ""));
  // Slash and tilde both have a special meaning in JSON Pointer paths. The message must show the
  // key as it stands in the file.
  Dir.Write ("key-slash.json", Golden ("2020:8086", ",\n  \"a/b\": 1"));
  Dir.Write ("key-tilde.json", Golden ("2020:8086", ",\n  \"a~b\": 1"));
  Dir.Write ("golden/expected.json", Golden ("2020:8086", ""));
  Dir.Write ("fleet/small.json", ReadFile (kExamples / "small-board.json"));
  std::filesystem::create_directory (Dir.Path () / "folder");
  ASSERT_EQ (mkfifo ((Dir.Path () / "fifo").c_str (), 0644), 0);
  // Sparse: their size is all there is to them.
  std::filesystem::resize_file (Dir.Write ("big.efi", ""), 512ull << 20);
  // One byte over the limit, 2147483649 against 2147483648, so the case tests the boundary itself.
  std::filesystem::resize_file (Dir.Write ("big-dump.txt", ""), (2ull << 30) + 1);
  // Kept to show after the run that the file is untouched. This matters for the cases whose --out
  // would write over it.
  const std::string GoldenBefore = ReadFile (Dir.Path () / "golden/expected.json");
  std::vector<std::string> Args;
  // Taken by value because a leading "@" is replaced in the copy; the parameter itself is
  // constant.
  for (std::string A : GetParam ().Args) {
    if (A.rfind ("@", 0) == 0) A = (Dir.Path () / A.substr (1)).string ();
    Args.push_back (A);
  }
  // "@name" in the message is the file's whole path.
  std::string Error = GetParam ().Error;
  // Joining the folder with an empty name ends the path in a slash, so "@fifo" turns into the full
  // path of fifo. Unlike in the arguments, the sign is replaced wherever it stands in the message.
  for (size_t At = Error.find ('@'); At != std::string::npos; At = Error.find ('@', At))
    Error.replace (At, 1, (Dir.Path () / "").string ());
  ProcessResult R = RunSim (Args);
  EXPECT_EQ (R.ExitCode, 2) << R.Out << R.Err;
  EXPECT_THAT (R.Err, HasSubstr (Error));
  EXPECT_EQ (R.Out, "") << "nothing is reported for bad input";
  EXPECT_EQ (ReadFile (Dir.Path () / "golden/expected.json"), GoldenBefore) << "refused before the run";
}

INSTANTIATE_TEST_SUITE_P (
    Cases, KelvaneSimBadInput,
    ::testing::Values (
        BadCall{"MissingBoard", {"run", "--board", "@none.json"}, "none.json: cannot read"},
        BadCall{"BadDump", {"run", "--lspci", "@bad.txt"}, "bad.txt:2:"},
        BadCall{"NoTree", {"run", "--sysfs", "@nowhere"}, "nowhere: not a directory"},
        BadCall{"TwoBoards", {"run", "--board", "@a.json", "--lspci", "@bad.txt"}, "excludes"},
        BadCall{"Preset", {"run", "--debug-config", "preset=300"}, "--debug-config: expected preset=N with N 0..255"},
        BadCall{"NotPreset", {"run", "--debug-config", "level=2"}, "--debug-config: expected preset=N"},
        BadCall{"PresetOctal", {"run", "--debug-config", "preset=010"}, "N 0..255 in decimal, got \"preset=010\""},
        BadCall{"PresetHex", {"run", "--debug-config", "preset=0x10"}, "in decimal, got \"preset=0x10\""},
        BadCall{"PresetSign", {"run", "--debug-config", "preset=+5"}, "in decimal, got \"preset=+5\""},
        BadCall{"PresetSpace", {"run", "--debug-config", "preset= 5"}, "in decimal, got \"preset= 5\""},
        BadCall{"OutIsAFile", {"run", "--out", "@bad.txt"}, "--out: "},
        // Given empty is never "not given" (every option: AnEmptyValueOfAnyOptionIsBadInput).
        BadCall{"OutEmpty", {"run", "--out", ""}, "--out: given an empty value"},
        BadCall{"ExpectEmpty", {"run", "--expect", ""}, "--expect: given an empty value"},
        BadCall{"BoardCommandBoardEmpty", {"board", "--board", ""}, "--board: given an empty value"},
        BadCall{"WatchdogNan", {"run", "--watchdog", "nan"}, "--watchdog: expected a finite number, got \"nan\""},
        BadCall{"WatchdogInf", {"run", "--watchdog", "inf"}, "--watchdog: expected a finite number"},
        BadCall{"ExpectFolder", {"run", "--expect", "@folder"}, "folder is a folder: a single run takes a file"},
        BadCall{"ExpectIdSign", {"run", "--expect", "@ids-sign.json"}, "ids-sign.json:4:47: functions[0].ssid_svid: expected"},
        BadCall{"ExpectId0x", {"run", "--expect", "@ids-0x.json"}, "ids-0x.json:4:47: functions[0].ssid_svid: expected"},
        BadCall{"ExpectIdShort", {"run", "--expect", "@ids-short.json"}, "functions[0].ssid_svid: expected"},
        BadCall{"ExpectKeySlash", {"run", "--expect", "@key-slash.json"}, "key-slash.json:8:3: a/b: unknown key"},
        BadCall{"ExpectKeyTilde", {"run", "--expect", "@key-tilde.json"}, "key-tilde.json:8:3: a~b: unknown key"},
        // An input that is not a regular file, or is far too large, is refused
        // from what fstat says: nothing is read, nothing waits for a writer.
        BadCall{"ImageFolder", {"run", "--image", "@folder"}, "--image: @folder: is a folder, not a regular file"},
        BadCall{"ImageFifo", {"run", "--image", "@fifo"}, "--image: @fifo: is a FIFO, not a regular file"},
        BadCall{"ImageTooLarge", {"run", "--image", "@big.efi"},
                "--image: @big.efi: is 536870912 bytes; the most an image can be is 67108864 bytes (64 MiB)"},
        BadCall{"ExpectFifo", {"run", "--expect", "@fifo"}, "--expect: @fifo: is a FIFO, not a regular file"},
        BadCall{"ExpectZero", {"run", "--expect", "/dev/zero"}, "--expect: /dev/zero: is a character device, not a regular file"},
        BadCall{"BoardZero", {"run", "--board", "/dev/zero"}, "kelvane-sim: /dev/zero: is a character device, not a regular file"},
        BadCall{"BoardFifo", {"board", "--board", "@fifo"}, "@fifo: is a FIFO, not a regular file"},
        BadCall{"DumpTooLarge", {"run", "--lspci", "@big-dump.txt"},
                "@big-dump.txt: is 2147483649 bytes; the most an lspci dump can be is 2147483648 bytes (2 GiB)"},
        BadCall{"InputTooLarge", {"run", "@big-dump.txt"}, "@big-dump.txt: is 2147483649 bytes; the most an lspci dump can be"},
        // --out over the golden it compares with: the next check would pass.
        BadCall{"OutOverGolden", {"run", "--out", "@golden", "--expect", "@golden/expected.json"},
                "golden/expected.json would overwrite the --expect file"},
        BadCall{"FleetOutOverGolden", {"run", "@fleet", "--out", "@golden", "--expect", "@golden"},
                "golden/small/expected.json would overwrite the --expect file"},
        BadCall{"Hex", {"run", "--debug-config-hex", "04 0g"}, "--debug-config-hex: character 4"},
        BadCall{"BothConfigs", {"run", "--debug-config", "preset=1", "--debug-config-hex", "01"}, "excludes"},
        BadCall{"Format", {"run", "--format", "xml"}, "--format"},
        BadCall{"Unknown", {"frobnicate"}, "frobnicate"},
        BadCall{"NoCommand", {}, "subcommand"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

TEST (KelvaneSim, HelpExplainsEveryOptionWithExamples) {
  ProcessResult Top = RunSim ({"--help"});
  EXPECT_EQ (Top.ExitCode, 0);
  EXPECT_THAT (Top.Out, HasSubstr ("Examples:"));
  EXPECT_THAT (Top.Out, HasSubstr ("kelvane-sim run --lspci dump.txt --out results"));
  EXPECT_THAT (Top.Out, HasSubstr ("Exit codes: 0 success, 2 bad input, 1 internal failure"));
  ProcessResult Run = RunSim ({"run", "--help"});
  EXPECT_EQ (Run.ExitCode, 0);
  // The space after "--debug-config " is needed: without it, the longer --debug-config-hex would
  // satisfy the check by itself.
  for (const char *Option : {"--board", "--lspci", "--sysfs", "--format", "--out", "--s3", "--debug-config ",
                             "--debug-config-hex", "--native"})
    EXPECT_THAT (Run.Out, HasSubstr (Option));
}

TEST (KelvaneSim, DebugConfigOptionsSetThePrintLevel) {
  // The default board's variable prints every class; the lock box client
  // prints at the informational level (0x40).
  struct Case {
    std::vector<std::string> Args;
    bool                     Informational;
  };
  // The two hexadecimal values differ in content and in form, one with spaces and one without, and
  // both spell 23 bytes: in the second, 5 + 16 + 2. The second also ends differently, which is
  // what makes the message disappear.
  const std::vector<Case> Cases = {
      {{}, true},
      {{"--debug-config", "preset=2"}, false},                                    // errors only
      {{"--debug-config-hex", "00 00 00 00 01 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00"}, true},
      {{"--debug-config-hex", "0000000001" + std::string (32, '0') + "0100"}, false},  // custom: the error class only
  };
  for (const Case &C : Cases) {
    // SMM ready to lock after the DXE notifications, so the driver saves its
    // lock boxes itself (in the board's order the SMM library module does).
    std::vector<std::string> Args = {"run", "--native", "--format", "json", "--smm-lock-order", "after-dxe"};
    Args.insert (Args.end (), C.Args.begin (), C.Args.end ());
    SCOPED_TRACE (::testing::PrintToString (Args));
    ProcessResult R = RunSim (Args);
    ASSERT_EQ (R.ExitCode, 0) << R.Err;
    bool       Seen = false;
    const json Report = json::parse (R.Out);
    for (const json &S : Report["status_codes"])
      Seen = Seen || (S["module"] == "KelvaneDxe" && S["text"] == "SmmLockBoxDxeLib SaveLockBox - Enter\n");
    // Compares in both directions: the message has to be there at the informational level and has
    // to be missing in the two cases limited to errors.
    EXPECT_EQ (Seen, C.Informational);
  }
}

TEST (KelvaneSim, BoardCommandWritesABoardFileThatReadsBackAsTheImport) {
  // The dump piped in, as `lspci -vvv -xxx | kelvane-sim board --lspci -`.
  const auto    Dump = kExamples / "dumps" / "vm-lspci-vvv-xxx.txt";
  // The second argument is the file fed to standard input, which "-" tells the command to read.
  ProcessResult R = RunSim ({"board", "--lspci", "-"}, Dump);
  ASSERT_EQ (R.ExitCode, 0) << R.Err;
  Board Written = ParseBoardJson (R.Out, "stdout");
  Board Imported = ImportLspciFile (Dump);
  // The two boards name different origins, standard output and the dump's path. This is set equal
  // so that the comparison covers the rest of the board.
  Written.Source = Imported.Source;
  EXPECT_EQ (Written, Imported);
}

// The image, an SMM copy of the whole driver, an S3 resume: every value comes
// back under each lock order that saves the table, but the copy's entry hands
// DXE events functions in SMRAM (no board loads the driver into SMM), and
// that fails the run.
TEST (KelvaneSim, SmmCopyWithS3ReplaysEveryValue) {
  for (const char *Order : {"ipl-first", "after-dxe"}) {
    SCOPED_TRACE (Order);
    ProcessResult R = RunSim ({"run", "--smm-copy", "--s3", "--smm-lock-order", Order});
    // The S3 check succeeds here, as the next line shows; the exit code comes from the platform
    // findings alone.
    EXPECT_EQ (R.ExitCode, 1) << R.Err;
    EXPECT_THAT (R.Out, testing::HasSubstr ("every programmed value came back"));
    EXPECT_THAT (R.Out, testing::HasSubstr ("SMM copy: the same build loaded again into SMM as KelvaneSmm (entry: EFI_SUCCESS)"));
    // MatchesRegex has to cover all of standard error, so nothing else may be printed there. The
    // number of findings, the task priority and the offset in the image are left open.
    EXPECT_THAT (R.Err, testing::MatchesRegex ("built-in: [0-9]+ platform findings: CreateEvent(Ex)? from KelvaneSmm at "
                                               "TPL_[A-Z]+: the notify function KelvaneSmm\\+0x[0-9a-f]+ lies in the SMM image "
                                               "KelvaneSmm: a DXE event runs it outside SMM, .* \\(the first\\)\n"));
  }
}

// SMM locked before the DXE ready-to-lock notifications, the driver alone
// (no SMM library module to save from SMM): the run goes to the end and the
// report says what was refused and what the S3 check found.
TEST (Cli, SmmLockFirstRunsToTheEndAndReportsWhatWasRefused) {
  ProcessResult R = RunSim ({"run", "--smm-lock-first", "--no-smm-library", "--s3"});
  EXPECT_EQ (R.ExitCode, 1) << R.Err;  // the refusals are findings that fail it, and the S3 check failed; the run went on
  EXPECT_THAT (R.Out, testing::HasSubstr ("\n  SMM     lock order before-dxe; SMM library module absent\n"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("SMM lock first"));
  // The checks from here follow one chain: the save is refused, the driver's own status check
  // asserts, no lock box exists at the end, and the resume therefore has no script to replay.
  EXPECT_THAT (R.Out, testing::HasSubstr ("Platform findings (4)"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("LockBoxSave from KelvaneDxe at TPL_CALLBACK: a save of lock box "
                                          "gBootScriptDataLockBoxGuid from outside SMM after SMM ready to lock; refused "
                                          "with EFI_ACCESS_DENIED"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("LockBoxSetAttributes from KelvaneDxe"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("ASSERT_EFI_ERROR (Status = Access Denied)"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("Lock boxes (0)"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("S3 resume FAILED"));
  EXPECT_THAT (R.Out, testing::HasSubstr ("no boot script lock box: nothing to replay"));
}

// A platform finding fails the run: SMM locked first without --s3 (no S3
// check to fail) and without the SMM library module exits 1 on the four
// refusals alone, standard error and the
// report's last line say why, expected.json pins them, and a fleet row
// counts them. Known findings (the uncore dump's walk) fail nothing.
TEST (KelvaneSim, PlatformFindingsFailTheRunTheFleetRowAndTheExpectation) {
  TempDir           Dir;
  const std::string Golden = (Dir.Path () / "locked" / "expected.json").string ();
  // Ends with exit code 1 and still writes its files. The expected.json it leaves is the reference
  // for the two runs after it.
  ProcessResult     R = RunSim ({"run", "--native", "--smm-lock-first", "--no-smm-library", "--out", (Dir.Path () / "locked").string ()});
  EXPECT_EQ (R.ExitCode, 1) << R.Err;
  const std::string Refused = "a save of lock box gBootScriptDataLockBoxGuid from outside SMM after SMM ready to lock; "
                              "refused with EFI_ACCESS_DENIED";
  const std::string Why = "4 platform findings: LockBoxSave from KelvaneDxe at TPL_CALLBACK: " + Refused + " (the first)\n";
  // The whole of standard error is compared, so the reason has to be the single line there; the
  // same sentence must close the text report.
  EXPECT_EQ (R.Err, "built-in: " + Why);
  EXPECT_TRUE (R.Out.ends_with ("\n\nkelvane-sim: " + Why)) << R.Out.substr (R.Out.size () - 400);
  const json E = json::parse (ReadFile (Golden));
  ASSERT_EQ (E["findings"].size (), 4u) << E["findings"].dump ();
  // The recorded finding holds service, module and text. The priority level, which the message on
  // standard error does show, is not part of it.
  EXPECT_EQ (E["findings"][0], (json{{"service", "LockBoxSave"}, {"module", "KelvaneDxe"}, {"what", Refused}}));

  // An expectation that matches does not excuse the findings: the run agrees with the file and
  // still exits with 1.
  ProcessResult Same = RunSim ({"run", "--native", "--smm-lock-first", "--no-smm-library", "--expect", Golden});
  EXPECT_EQ (Same.ExitCode, 1) << "as expected, but the findings still fail it";
  EXPECT_THAT (Same.Err, HasSubstr ("the run is as"));
  ProcessResult Healthy = RunSim ({"run", "--native", "--expect", Golden});
  EXPECT_EQ (Healthy.ExitCode, 1);
  // This run has no refusals while the file lists four, so each is missed once: "expected 1, came
  // 0". Fewer findings than expected is a difference too.
  EXPECT_THAT (Healthy.Err, HasSubstr ("built-in: 4 differences from " + Golden + "\n"));
  EXPECT_THAT (Healthy.Err, HasSubstr ("\nbuilt-in:   platform finding LockBoxSave from KelvaneDxe: " + Refused + ": expected 1, came 0\n"));

  const std::string Small = (kExamples / "small-board.json").string ();
  const std::string Uncore = (std::filesystem::path (KELVANE_SOURCE_DIR) / "Host/Tests/Board/Dumps/uncore-root-buses.txt").string ();
  ProcessResult Alone = RunSim ({"run", "--native", "--lspci", Uncore});
  EXPECT_EQ (Alone.ExitCode, 0) << Alone.Err;
  EXPECT_THAT (Alone.Out, HasSubstr ("Platform findings: none that fail the run\n  Known ("));
  // These 32 are listed under their own name and leave the exit code at 0, which is what sets
  // known findings apart from the refusals above.
  EXPECT_THAT (Alone.Out, HasSubstr ("\n    walk-past-one-bus-root-bridge (32): "));

  ProcessResult Table = RunSim ({"run", "--native", Small, Uncore});
  EXPECT_EQ (Table.ExitCode, 0) << Table.Out << Table.Err;
  EXPECT_THAT (Table.Out, HasSubstr ("2 boards: 2 clean, 0 not; worst exit code 0"));
  ProcessResult Locked = RunSim ({"run", "--native", "--smm-lock-first", "--no-smm-library", Small, Uncore});
  EXPECT_EQ (Locked.ExitCode, 1);
  // Read against the columns of the fleet test: 4 functions, 3 generic, 0 chipset, 0 hook, 1 none,
  // 2 changed, 4 findings, then two dashes, the first where a run with --s3 shows "ok", then exit
  // code 1 and the reason.
  EXPECT_TRUE (std::regex_search (Locked.Out, std::regex ("\nsmall-board +4 +3 +0 +0 +1 +2 +4 +- +- +1  4 platform findings: "))) << Locked.Out;
  EXPECT_THAT (Locked.Out, HasSubstr ("2 boards: 0 clean, 2 not; worst exit code 1"));
  ProcessResult Json = RunSim ({"run", "--native", "--smm-lock-first", "--no-smm-library", Small, Uncore, "--format", "json"});
  const json    J = json::parse (Json.Out);
  ASSERT_EQ (J["boards"].size (), 2u);
  EXPECT_EQ (J["boards"][0]["findings"], 4);
  EXPECT_EQ (J["boards"][0]["known_findings"], 0);
  // The two kinds are counted apart: the dump has the same 4 refusals as the small board, and its
  // 32 known findings are not added to them.
  EXPECT_EQ (J["boards"][1]["findings"], 4);
  EXPECT_EQ (J["boards"][1]["known_findings"], 32);
  EXPECT_EQ (J["boards"][1]["exit_code"], 1);
}

}  // namespace
}  // namespace kelvane::host::test
