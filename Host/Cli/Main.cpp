// kelvane-sim: runs the KelvaneDxe driver on a simulated board and shows what
// it programs there: which value each PCI function gets and from whom, the
// S3 boot script, the decoded debug log, the lock boxes, and (with --s3)
// whether an S3 resume restores every value.
//
// Exit codes: 0 success; 2 bad input (options, board file, dump, tree);
// 1 an internal failure, a failing driver entry, an S3 check that failed, a
// platform finding that is not a known one, or a run that differs from its
// --expect file.
#include "Board/BoardJson.h"
#include "Board/DefaultBoard.h"
#include "Board/Import.h"
#include "Board/PciIds.h"
#include "Loader/CodeView.h"
#include "Module/Installed.h"
#include "Fleet.h"
#include "Platform/HostTsc.h"
#include "Run/Expectation.h"
#include "Run/Findings.h"
#include "Run/Report.h"
#include "Run/Summary.h"
#include "Run/Simulation.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace kelvane::host;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitBadInput = 2;

struct BoardSource {
  std::string Board, Lspci, Sysfs;
};

Board LoadBoard (const BoardSource &S) {
  if (!S.Board.empty ()) return LoadBoardFile (S.Board);
  if (S.Lspci == "-") return ImportLspci (std::cin, "stdin");
  if (!S.Lspci.empty ()) return ImportLspciFile (S.Lspci);
  if (!S.Sysfs.empty ()) return ImportSysfs (S.Sysfs);
  return DefaultBoard ();
}

// run takes several boards (a fleet); each kind of option may repeat.
struct RunInputs {
  std::vector<std::string> Board, Lspci, Sysfs, Inputs;
  size_t Count () const { return Board.size () + Lspci.size () + Sysfs.size () + Inputs.size (); }
};

void AddRunInputs (CLI::App &Cmd, RunInputs &S) {
  auto *B = Cmd.add_option ("--board", S.Board, "a JSON board file (docs/board-format.md); repeat for a fleet");
  auto *L = Cmd.add_option ("--lspci", S.Lspci,
                            "an `lspci -xxx` or `lspci -xxxx` dump (-D and -v text allowed); - reads standard input; "
                            "repeat for a fleet");
  auto *Y = Cmd.add_option ("--sysfs", S.Sysfs, "a sysfs tree like /sys/bus/pci/devices (DDDD:BB:DD.F/config)");
  B->excludes (L)->excludes (Y);
  L->excludes (Y);
  Cmd.add_option ("inputs", S.Inputs,
                  "boards to run as a fleet: board files (*.json), lspci dumps (other files), or folders of them");
}

void AddBoardOptions (CLI::App &Cmd, BoardSource &S) {
  auto *B = Cmd.add_option ("--board", S.Board, "a JSON board file (docs/board-format.md)");
  auto *L = Cmd.add_option ("--lspci", S.Lspci, "an `lspci -xxx` or `lspci -xxxx` dump (-D and -v text allowed); - reads standard input");
  auto *Y = Cmd.add_option ("--sysfs", S.Sysfs, "a sysfs tree like /sys/bus/pci/devices (DDDD:BB:DD.F/config)");
  B->excludes (L)->excludes (Y);
  L->excludes (Y);
}

// "preset=N": the 23-byte configuration with byte 0 = N and byte 4 = 0. N is
// decimal digits only, without a sign, spaces or leading zeros, so "010" is
// never read as octal 8 nor "0x10" as 16.
std::vector<uint8_t> PresetConfig (const std::string &Text) {
  const std::string Prefix = "preset=";
  if (Text.rfind (Prefix, 0) != 0)
    throw BoardError ("--debug-config: expected preset=N (N 0..255), got \"" + Text + "\"");
  const std::string Digits = Text.substr (Prefix.size ());
  unsigned N = 0;
  const char *End = Digits.data () + Digits.size ();
  auto [Stop, Ec] = std::from_chars (Digits.data (), End, N, 10);
  const bool Decimal = !Digits.empty () && Digits[0] != '+' && (Digits[0] != '0' || Digits.size () == 1);
  if (!Decimal || Ec != std::errc () || Stop != End || N > 255)
    throw BoardError ("--debug-config: expected preset=N with N 0..255 in decimal, got \"" + Text + "\"");
  std::vector<uint8_t> Config (23, 0);
  Config[0] = static_cast<uint8_t> (N);
  return Config;
}

std::vector<uint8_t> HexConfig (const std::string &Text) {
  std::vector<uint8_t> Out;
  auto Digit = [] (char C) {
    return C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
  };
  for (size_t I = 0; I < Text.size ();) {
    if (Text[I] == ' ' || Text[I] == ':' || Text[I] == ',') {
      ++I;
      continue;
    }
    int Hi = Digit (Text[I]);
    int Lo = I + 1 < Text.size () ? Digit (Text[I + 1]) : -1;
    if (Hi < 0 || Lo < 0)
      throw BoardError (fmt::format ("--debug-config-hex: character {} of \"{}\" is not part of a hex byte", I + 1, Text));
    Out.push_back (static_cast<uint8_t> (Hi * 16 + Lo));
    I += 2;
    if (Out.size () > kMaxVariableBytes) throw BoardError ("--debug-config-hex: more than 64 KiB");
  }
  if (Out.empty ()) throw BoardError ("--debug-config-hex: no bytes given");
  return Out;
}

// --out is checked (and made) before the run, so a path that cannot hold the
// files is bad input, not a failure after the report was printed.
void PrepareOutDir (const std::filesystem::path &Dir) {
  if (Dir.empty ()) throw BoardError ("--out: no directory given");
  std::error_code Ec;
  if (std::filesystem::exists (Dir, Ec) && !std::filesystem::is_directory (Dir, Ec))
    throw BoardError ("--out: " + Dir.string () + " is not a directory");
  std::filesystem::create_directories (Dir, Ec);
  if (Ec) throw BoardError ("--out: " + Dir.string () + ": cannot create: " + Ec.message ());
}

// "kelvane-sim 0.1.0" and the image a run loads: its size and CodeView
// signature, so a report can be tied to the binary and its .pdb.
std::string VersionText () {
  const std::filesystem::path Image = DefaultImagePath ();
  std::string Out = fmt::format ("kelvane-sim {}\nimage: {}", KELVANE_VERSION, Image.string ());
  std::ifstream In (Image, std::ios::binary);
  if (!In) return Out + " (not found)";
  const std::vector<uint8_t> Bytes ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
  Out += fmt::format (", {} bytes", Bytes.size ());
  try {
    if (auto Cv = ReadCodeView (Bytes, ParsePeImage (Bytes, Image.string ())))
      return Out + fmt::format (", CodeView {} ({})", Cv->Signature (), Cv->PdbName);
    return Out + ", no CodeView entry";
  } catch (const ImageError &E) {
    return Out + fmt::format (", not a loadable image: {}", E.what ());
  }
}

const char *kFooter = R"(
Examples:
  kelvane-sim run                                   the built-in two-socket server board
  kelvane-sim run --s3                              ... and check that an S3 resume restores every value
  kelvane-sim run --smm-lock-order before-dxe --s3  SMM locked before the driver saves its lock boxes
  kelvane-sim run --lspci dump.txt --out results    a real machine: sudo lspci -vvv -xxx > dump.txt
  sudo lspci -xxx | kelvane-sim run --lspci -       this machine, through lspci
  kelvane-sim run --sysfs /sys/bus/pci/devices      this machine, read from sysfs (as root)
  kelvane-sim run --board examples/small-board.json --format json
  kelvane-sim run --image release/KelvaneDxe.efi    a given (for example signed) image instead of the built one
  kelvane-sim run --debug-config preset=2           only error messages in the debug log
  kelvane-sim run --debug-config-hex "00 00 00 00 01 00 00 00 00 01"   custom classes: informational only
  kelvane-sim run --board b.json --out today         record today's result (today/expected.json)
  kelvane-sim run --board b.json --expect today/expected.json   in CI: exit 1 with a diff if anything changed
  kelvane-sim run examples/ examples/dumps/ --out fleet   a fleet: one row per board, files in fleet/<board>/
  kelvane-sim run boards/ --expect fleet             ... checked against each fleet/<board>/expected.json
  kelvane-sim board --lspci dump.txt > board.json   a board file to edit (chipset services, variables, ...)

Output files (--out DIR):
  report.json       the JSON report (the same as --format json)
  bootscript.bin    the boot script table from its base through the terminator, as closed at ready to lock
  config-after.txt  every function's configuration space after the boot, in lspci -xxx form:
                    lspci -F DIR/config-after.txt -v shows each function's programmed "Subsystem:"
  expected.json     what --expect compares: per function SSID:SVID, writer and register, the boot
                    script entries, the S3 outcome, the platform findings that fail the run (record
                    once, check every later build against it)

Exit codes: 0 success, 2 bad input, 1 internal failure (also a failing driver entry, a failed S3 check, a
platform finding that is not a known one, or a run that differs from --expect).
)";

}  // namespace

int main (int argc, char **argv) {
  CLI::App App ("kelvane-sim: runs the KelvaneDxe driver on a simulated board and reports what it programs",
                "kelvane-sim");
  App.footer (kFooter);
  App.require_subcommand (1);
  App.set_version_flag ("--version", VersionText, "print the version and the image a run loads");

  RunInputs   RunSource;
  std::string Format = "text", Out, DebugPreset, DebugHex, FleetSummary;
  bool        S3 = false, Native = false, HostTsc = false, SmmCopy = false;
  uint64_t    TscReferenceHz = 0;
  unsigned    Jobs = std::max (1u, std::thread::hardware_concurrency ());
  CLI::App   *Run = App.add_subcommand ("run", "run the boot flow on a board (or a fleet of boards) and report");
  AddRunInputs (*Run, RunSource);
  Run->add_option ("--jobs", Jobs, "a fleet: at most this many boards at a time (default: the number of cores)")
      ->check (CLI::Range (1u, 1024u));
  // A fleet's board runs hand their summary row back through this file.
  Run->add_option ("--fleet-summary", FleetSummary)->group ("");
  // A fleet's board runs get the rate the fleet measured once (--host-tsc).
  Run->add_option ("--tsc-reference-hz", TscReferenceHz)->group ("");
  Run->add_option ("--format", Format, "text (default) or json")->check (CLI::IsMember ({"text", "json"}));
  auto *OutOption = Run->add_option ("--out", Out,
                                     "write report.json, expected.json, bootscript.bin and config-after.txt into this "
                                     "directory; a fleet: each board's into DIR/<board>/ (with report.txt)");
  Run->add_flag ("--s3", S3, "simulate an S3 resume after the boot: power-cycle, replay the saved script, check");
  auto *Preset = Run->add_option ("--debug-config", DebugPreset,
                                  "set the DebugMessageConfig variable to a preset: preset=N (0 default level, 1 "
                                  "informational, 2 error, 3 warning, 4 every class, 5.. nothing)");
  auto *Hex = Run->add_option ("--debug-config-hex", DebugHex,
                               "set the DebugMessageConfig variable to these bytes (byte 0 preset, byte 4 custom "
                               "switch, bytes 5..21 one per message class)");
  Preset->excludes (Hex);
  std::string Expect;
  Run->add_option ("--expect", Expect,
                   "compare the run with an expected-results file (as --out writes expected.json): exit 1 and print "
                   "the differences when they differ; a fleet: a folder holding <board>/expected.json");
  Run->add_flag ("--native", Native, "run the host build of the driver instead of the built KelvaneDxe.efi");
  std::string Image;
  Run->add_option ("--image", Image,
                   "run this KelvaneDxe.efi instead of the built (or installed) one, such as a release pipeline's "
                   "binary; one signed for Secure Boot runs as the unsigned one does")
      ->excludes ("--native");
  Run->add_flag ("--host-tsc", HostTsc,
                 "run the virtual TSC at this machine's TSC rate (measured once at start over 50 ms) instead of the "
                 "board's cpu.tsc_frequency_hz");
  double WatchdogSeconds = double (DefaultWatchdogTimeout.count ()) / 1000.0;
  Run->add_option ("--watchdog", WatchdogSeconds,
                   "seconds the module's entry and each boot flow event may take before the run ends naming where the "
                   "module was, exit 1 (default 30; 0: no limit)")
      ->check (CLI::Range (0.0, 86400.0));
  std::string LockOrder = std::string (SmmLockOrderName (SmmLockOrder::IplFirst));
  auto *LockOrderOption =
      Run->add_option ("--smm-lock-order", LockOrder,
                       "when SMM ready to lock comes against the DXE ready-to-lock dispatch: ipl-first (default, as "
                       "boards do: the SMM IPL's notification, registered before the driver, runs first), after-dxe "
                       "(after every DXE notification), before-dxe (before the DXE protocol is installed)")
          ->check (CLI::IsMember ({"ipl-first", "after-dxe", "before-dxe"}));
  bool SmmLockFirst = false;
  Run->add_flag ("--smm-lock-first", SmmLockFirst, "the same as --smm-lock-order before-dxe")->excludes (LockOrderOption);
  bool NoSmmLibrary = false;
  Run->add_flag ("--no-smm-library", NoSmmLibrary,
                 "do not load the SMM library module (the boot script library's SMM side, which boards run in SMM "
                 "beside the driver): the driver runs alone");
  bool StrictS3 = false;
  Run->add_flag ("--strict-s3", StrictS3,
                 "with --s3: a function on a PCI segment other than 0, which no boot script entry can address, fails "
                 "the check (default: reported as left to the platform)");
  Run->add_flag ("--smm-copy", SmmCopy,
                 "load the driver a second time into SMM (InSmm TRUE, its own SMST), with the SMM points following "
                 "the DXE ones: its SMM branch takes the boot script over at ready to lock");

  BoardSource BoardCmdSource;
  CLI::App   *BoardCmd = App.add_subcommand ("board", "print a board as a JSON board file (to edit and run with --board)");
  AddBoardOptions (*BoardCmd, BoardCmdSource);

  // An unknown command would otherwise be reported as a missing one.
  if (argc > 1 && argv[1][0] != '-' && std::string (argv[1]) != "run" && std::string (argv[1]) != "board") {
    fmt::print (stderr, "kelvane-sim: unknown command \"{}\" (expected run or board)\nRun with --help for more information.\n",
                argv[1]);
    return kExitBadInput;
  }
  try {
    App.parse (argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return App.exit (E);
  } catch (const CLI::CallForAllHelp &E) {
    return App.exit (E);
  } catch (const CLI::CallForVersion &E) {
    return App.exit (E);
  } catch (const CLI::ParseError &E) {
    App.exit (E);
    return kExitBadInput;
  }

  try {
    if (*BoardCmd) {
      std::cout << BoardToJson (LoadBoard (BoardCmdSource));
      return kExitOk;
    }

    SimulationOptions Options;
    // Before anything is loaded: the measurement needs the thread's own TSC.
    if (HostTsc) Options.TscHz = MeasureHostTscHz ();
    else if (TscReferenceHz != 0) Options.TscHz = TscReferenceHz;
    Options.Native = Native;
    Options.S3 = S3;
    if (!Image.empty ()) {
      std::error_code Ec;
      if (!std::filesystem::is_regular_file (Image, Ec)) throw BoardError ("--image: " + Image + ": no such file");
      Options.Image = Image;
    }
    // A fraction of a millisecond still watches (1 ms); only 0 turns it off.
    Options.Watchdog = std::chrono::milliseconds (
        WatchdogSeconds > 0 ? std::max<long long> (1, std::llround (WatchdogSeconds * 1000.0)) : 0);
    Options.SmmCopy = SmmCopy;
    if (SmmLockFirst) LockOrder = SmmLockOrderName (SmmLockOrder::BeforeDxe);
    Options.LockOrder = *SmmLockOrderNamed (LockOrder);
    Options.SmmLibrary = !NoSmmLibrary;
    Options.StrictS3 = StrictS3;
    // Given but empty is an error, not "not given".
    if (Preset->count ()) Options.DebugMessageConfig = PresetConfig (DebugPreset);
    if (Hex->count ()) Options.DebugMessageConfig = HexConfig (DebugHex);

    const bool Folder = !RunSource.Inputs.empty () && std::filesystem::is_directory (RunSource.Inputs[0]);
    if (RunSource.Count () > 1 || Folder) {
      FleetOptions Fleet;
      Fleet.Self = std::filesystem::read_symlink ("/proc/self/exe");
      if (S3) Fleet.CommonArgs.push_back ("--s3");
      if (Native) Fleet.CommonArgs.push_back ("--native");
      if (!Image.empty ()) Fleet.CommonArgs.insert (Fleet.CommonArgs.end (), {"--image", Image});
      if (Options.TscHz) Fleet.CommonArgs.insert (Fleet.CommonArgs.end (), {"--tsc-reference-hz", std::to_string (*Options.TscHz)});
      if (SmmCopy) Fleet.CommonArgs.push_back ("--smm-copy");
      Fleet.CommonArgs.insert (Fleet.CommonArgs.end (), {"--smm-lock-order", LockOrder});
      if (NoSmmLibrary) Fleet.CommonArgs.push_back ("--no-smm-library");
      if (StrictS3) Fleet.CommonArgs.push_back ("--strict-s3");
      if (Preset->count ()) Fleet.CommonArgs.insert (Fleet.CommonArgs.end (), {"--debug-config", DebugPreset});
      if (Hex->count ()) Fleet.CommonArgs.insert (Fleet.CommonArgs.end (), {"--debug-config-hex", DebugHex});
      Fleet.Out = Out;
      Fleet.Expect = Expect;
      Fleet.Json = Format == "json";
      Fleet.Jobs = Jobs;
      const std::vector<FleetInput> Boards =
          CollectFleet (RunSource.Board, RunSource.Lspci, RunSource.Sysfs, RunSource.Inputs);
      if (!Expect.empty () && !std::filesystem::is_directory (Expect))
        throw BoardError ("--expect: " + Expect + ": a fleet compares with a folder holding <board>/expected.json");
      if (OutOption->count ()) PrepareOutDir (Out);
      return RunFleet (Boards, Fleet);
    }

    BoardSource Single;
    if (!RunSource.Board.empty ()) Single.Board = RunSource.Board[0];
    if (!RunSource.Lspci.empty ()) Single.Lspci = RunSource.Lspci[0];
    if (!RunSource.Sysfs.empty ()) Single.Sysfs = RunSource.Sysfs[0];
    if (!RunSource.Inputs.empty ())
      (std::filesystem::path (RunSource.Inputs[0]).extension () == ".json" ? Single.Board : Single.Lspci) = RunSource.Inputs[0];
    std::optional<Expectation> Expected;
    if (!Expect.empty ()) Expected = LoadExpectationFile (Expect);
    Board B = LoadBoard (Single);
    if (OutOption->count ()) PrepareOutDir (Out);

    SimulationResult R = RunSimulation (B, Options);
    const PciIds    &Ids = PciIds::System ();
    if (Format == "json") std::cout << JsonReportText (R, Ids);
    else std::cout << FormatTextReport (R, Ids);
    if (!Out.empty ()) WriteReportFiles (Out, R, Ids);

    bool AsExpected = true;
    if (Expected) {
      const std::vector<std::string> Diff = CompareExpectation (*Expected, ExpectationOf (R));
      AsExpected = Diff.empty ();
      if (AsExpected) fmt::print (stderr, "kelvane-sim: the run is as {} expects\n", Expect);
      else fmt::print (stderr, "kelvane-sim: the run differs from {} in {} place{} (what was expected, what came):\n", Expect,
                        Diff.size (), Diff.size () == 1 ? "" : "s");
      for (const std::string &D : Diff) fmt::print (stderr, "  {}\n", D);
    }
    const bool EntryFailed = EFI_ERROR (R.EntryStatus) || (R.SmmCopyEntryStatus && EFI_ERROR (*R.SmmCopyEntryStatus)) ||
                             (R.SmmLibraryEntryStatus && EFI_ERROR (*R.SmmLibraryEntryStatus));
    // A platform finding fails the run as a board would fail it; known ones do not (Run/Findings.h).
    const std::optional<std::string> FindingsFailed = FindingsVerdict (R);
    if (FindingsFailed) fmt::print (stderr, "kelvane-sim: {}\n", *FindingsFailed);
    const int Exit = EntryFailed || (R.S3 && !R.S3->Ok ()) || !AsExpected || FindingsFailed ? kExitFailure : kExitOk;
    if (!FleetSummary.empty ()) {
      RunSummary Row = SummaryOf (R);
      if (Expected) Row.ExpectOk = AsExpected;
      Row.ExitCode = Exit;
      std::ofstream (FleetSummary) << SummaryJson (Row);
    }
    return Exit;
  } catch (const BoardError &E) {
    fmt::print (stderr, "kelvane-sim: {}\n", E.what ());
    return kExitBadInput;
  } catch (const std::exception &E) {
    fmt::print (stderr, "kelvane-sim: internal failure: {}\n", E.what ());
    return kExitFailure;
  }
}
