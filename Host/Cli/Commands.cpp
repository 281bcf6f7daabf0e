#include "Commands.h"

#include "Board/BoardJson.h"
#include "Board/DefaultBoard.h"
#include "Board/Import.h"
#include "Board/PciIds.h"
#include "Fleet.h"
#include "Loader/CodeView.h"
#include "Module/Installed.h"
#include "Platform/HostTsc.h"
#include "Run/Expectation.h"
#include "Run/Handover.h"
#include "Run/Module.h"
#include "Run/Outcome.h"
#include "Run/OutputFolder.h"
#include "Run/Report.h"
#include "Run/Sandbox.h"
#include "Run/Simulation.h"

#include <malloc.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace kelvane::host {

namespace {

int FirstStdoutError = 0;

Board LoadBoard (const BoardSource &S) {
  if (!S.Board.empty ()) return LoadBoardFile (S.Board);
  if (S.Lspci == "-") return ImportLspciStandardInput ();
  if (!S.Lspci.empty ()) return ImportLspciFile (S.Lspci);
  if (!S.Sysfs.empty ()) return ImportSysfs (S.Sysfs);
  return DefaultBoard ();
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

// --out given beside --expect must not write over the file it compares
// with: the next check would pass against the result it should have failed.
void RefuseOverwritingExpect (const std::filesystem::path &Out, const std::filesystem::path &Expect) {
  for (std::string_view Name : kReportFiles)
    if (SameFile (Out / Name, Expect))
      throw BoardError ("--out: " + (Out / Name).string () + " would overwrite the --expect file " + Expect.string ());
}

// Colour only for a terminal, and never with NO_COLOR set (to anything).
bool ColourFor (int Fd) { return isatty (Fd) && std::getenv ("NO_COLOR") == nullptr; }

SimulationOptions SimulationOptionsOf (const Cli &C) {
  const RunValues  &V = C.RunArgs;
  SimulationOptions Options;
  // Before anything is loaded: the measurement needs the thread's own TSC.
  if (V.HostTsc) Options.TscHz = MeasureHostTscHz ();
  else if (V.TscReferenceHz != 0) Options.TscHz = V.TscReferenceHz;
  Options.Native = V.Native;
  Options.S3 = V.S3;
  if (!V.Image.empty ()) {
    // Opened and checked here, so a folder, a FIFO or a file far too large
    // is refused before any board is read; the run reads it again.
    AsBoardInput ([&] { InputFile::Open (V.Image, kImageInput, "--image: " + V.Image); });
    Options.Image = V.Image;
  }
  // A fraction of a millisecond still watches (1 ms); only 0 turns it off.
  Options.Watchdog = std::chrono::milliseconds (
      V.WatchdogSeconds > 0 ? std::max<long long> (1, std::llround (V.WatchdogSeconds * 1000.0)) : 0);
  Options.SmmCopy = V.SmmCopy;
  Options.LockOrder = *SmmLockOrderNamed (V.SmmLockFirst ? std::string (SmmLockOrderName (SmmLockOrder::BeforeDxe)) : V.LockOrder);
  Options.SmmLibrary = !V.NoSmmLibrary;
  Options.StrictS3 = V.StrictS3;
  // Given but empty is an error, not "not given".
  if (C.Run->count ("--debug-config")) Options.DebugMessageConfig = PresetConfig (V.DebugPreset);
  if (C.Run->count ("--debug-config-hex")) Options.DebugMessageConfig = HexConfig (V.DebugHex);
  return Options;
}

// The simulation in a child fenced in before the module's entry
// (Run/Sandbox.h): this process reads nothing the module can reach and
// judges what the child hands over. Empty when the child ended without a
// result; the line saying why is on standard error then. The result takes
// the board's configuration bytes over: the report needs one copy, not two.
std::optional<SimulationResult> SimulateFenced (Board &B, const SimulationOptions &Options) {
  ReadModuleFilesAhead (Options);
  // What reading the inputs freed goes back before the fork, so neither
  // process holds it.
  malloc_trim (0);
  SimulationOptions Fenced = Options;
  Fenced.BeforeEntry = FenceChild;
  // The child's machine takes its copy of the board's bytes over and only
  // reads them, so the pages stay the ones it shares with this process; it
  // hands over what the boot changed, which this process puts on its board.
  Fenced.FinalConfigAsChanges = true;
  Fenced.LeaveBootScriptUndecoded = true;
  // The result crosses as it is written and read: neither side holds it whole.
  SimulationResult                R;
  std::optional<SimulationResult> Back;
  std::vector<KeptFunction>       Kept;
  const ChildHandover             Handover = RunInChildStreamed (
      [&] {
        R = RunSimulation (std::move (B), Fenced);
        // What the machine freed goes back before the result crosses.
        malloc_trim (0);
        return StreamHandover (R, B);
      },
      [&] (ByteSource &In) { Back = DecodeHandover (In, std::move (Kept)); },
      // Once forked, this process needs only each function's place, bytes and label.
      [&] {
        Kept = KeepFunctions (B);
        malloc_trim (0);
      });
  switch (Handover.What) {
    case ChildHandover::Kind::Result: return Back;
    case ChildHandover::Kind::Ended:  // the line names the module and what it did
      std::fwrite (Handover.Bytes.data (), 1, Handover.Bytes.size (), stderr);
      return std::nullopt;
    case ChildHandover::Kind::Died: fmt::print (stderr, "kelvane-sim: {}\n", Handover.Bytes); return std::nullopt;
    case ChildHandover::Kind::BadInput: throw BoardError (Handover.Bytes);
    case ChildHandover::Kind::Failure: break;
  }
  throw std::runtime_error (Handover.Bytes);
}

int RunFleetCommand (Cli &C, const SimulationOptions &Options) {
  const RunValues &V = C.RunArgs;
  FleetOptions     Fleet;
  Fleet.Self = std::filesystem::read_symlink ("/proc/self/exe");
  // For tests only: a program that stands in for each board's run, so a
  // test can give the fleet a run that hangs, dies or leaves a bad outcome.
  if (const char *Child = std::getenv ("KELVANE_SIM_TEST_FLEET_CHILD"); Child && *Child) Fleet.Self = Child;
  else Fleet.RunInProcess = ToolMain;
  // For tests only: a shorter grace (milliseconds), so the case that waits it
  // out for a run that ignores SIGTERM does not wait the product's.
  if (const char *Grace = std::getenv ("KELVANE_SIM_TEST_FLEET_GRACE_MS"); Grace && *Grace) {
    unsigned   Ms = 0;
    const auto End = Grace + std::strlen (Grace);
    if (const auto Read = std::from_chars (Grace, End, Ms); Read.ec == std::errc () && Read.ptr == End)
      Fleet.StopGrace = std::chrono::milliseconds (Ms);
  }
  // Opened and indexed once here, each board's fork finds the names ready.
  PciIds::System ();
  // Every option of run given here that is not the fleet's own (Options.h).
  Fleet.CommonArgs = BoardRunArguments (*C.Run);
  // --host-tsc is measured once, here, and handed on as a rate.
  Fleet.CommonArgs.erase (std::remove (Fleet.CommonArgs.begin (), Fleet.CommonArgs.end (), "--host-tsc"), Fleet.CommonArgs.end ());
  if (V.HostTsc && Options.TscHz)
    Fleet.CommonArgs.insert (Fleet.CommonArgs.end (), {"--tsc-reference-hz", std::to_string (*Options.TscHz)});
  Fleet.Out = V.Out;
  Fleet.Expect = V.Expect;
  Fleet.Junit = V.Junit;
  Fleet.Json = V.Format == "json";
  Fleet.Jobs = V.Jobs;
  Fleet.Colour = !Fleet.Json && ColourFor (STDOUT_FILENO);
  Fleet.Progress = isatty (STDERR_FILENO);
  std::vector<FleetInput> Boards = CollectFleet (V.Source.Board, V.Source.Lspci, V.Source.Sysfs, V.Source.Inputs);
  if (!V.Shard.empty ()) {
    unsigned K = 1, N = 1;
    std::sscanf (V.Shard.c_str (), "%u/%u", &K, &N);
    Boards = ShardOf (std::move (Boards), K, N);
  }
  if (!V.Expect.empty () && !std::filesystem::is_directory (V.Expect))
    throw BoardError ("--expect: " + V.Expect + ": a fleet compares with a folder holding <board>/expected.json");
  if (!V.Junit.empty () && !V.Expect.empty () && SameFile (V.Junit, V.Expect))
    throw BoardError ("--junit: " + V.Junit + " is the --expect folder");
  // Checked and made before any board runs: a board's folder that is a
  // symlink (or a file) would send its files elsewhere.
  std::optional<OutputFolder> Out;
  if (C.Run->count ("--out")) {
    for (const FleetInput &B : Boards)
      if (!V.Expect.empty ())
        RefuseOverwritingExpect (std::filesystem::path (V.Out) / B.Name,
                                 std::filesystem::path (V.Expect) / B.Name / "expected.json");
    Out.emplace (V.Out, "--out", std::vector<std::string_view>{"index.html"});
    for (const FleetInput &B : Boards) Out->MakeFolder (B.Name);
    Fleet.OutFolder = &*Out;
  }
  return RunFleet (Boards, Fleet);
}

}  // namespace

std::string VersionText () {
  const std::filesystem::path Image = DefaultImagePath ();
  std::string Out = fmt::format ("kelvane-sim {}\nimage: {}", KELVANE_VERSION, Image.string ());
  std::vector<uint8_t> Bytes;
  try {
    const std::string Text = ReadInputFile (Image, kImageInput);
    Bytes.assign (Text.begin (), Text.end ());
  } catch (const InputError &E) {
    return Out + (std::filesystem::exists (Image) ? fmt::format (" (cannot be read: {})", E.what ()) : " (not found)");
  }
  Out += fmt::format (", {} bytes", Bytes.size ());
  try {
    if (auto Cv = ReadCodeView (Bytes, ParsePeImage (Bytes, Image.string ())))
      return Out + fmt::format (", CodeView {} ({})", Cv->Signature (), Cv->PdbName);
    return Out + ", no CodeView entry";
  } catch (const ImageError &E) {
    return Out + fmt::format (", not a loadable image: {}", E.what ());
  }
}


void PrintReport (std::string_view Text) {
  errno = 0;
  if ((std::fwrite (Text.data (), 1, Text.size (), stdout) != Text.size () || std::fflush (stdout) != 0) && !FirstStdoutError)
    FirstStdoutError = errno ? errno : EIO;
}

int StandardOutputError () { return FirstStdoutError; }

int BoardCommand (Cli &C) {
  PrintReport (BoardToJson (LoadBoard (C.BoardArgs)));
  return kExitOk;
}

int RunCommand (Cli &C) {
  const RunValues        &V = C.RunArgs;
  const SimulationOptions Options = SimulationOptionsOf (C);
  // A fleet whenever an input is a folder (even one holding one board) or
  // there is more than one input: then --out writes DIR/<board>/.
  const bool Folder = std::any_of (V.Source.Inputs.begin (), V.Source.Inputs.end (),
                                   [] (const std::string &I) { return std::filesystem::is_directory (I); });
  if (V.Source.Count () > 1 || Folder) return RunFleetCommand (C, Options);
  if (!V.Shard.empty ()) throw BoardError ("--shard: a single board cannot be sliced; give a fleet");

  BoardSource Single;
  if (!V.Source.Board.empty ()) Single.Board = V.Source.Board[0];
  if (!V.Source.Lspci.empty ()) Single.Lspci = V.Source.Lspci[0];
  if (!V.Source.Sysfs.empty ()) Single.Sysfs = V.Source.Sysfs[0];
  if (!V.Source.Inputs.empty ())
    (std::filesystem::path (V.Source.Inputs[0]).extension () == ".json" ? Single.Board : Single.Lspci) = V.Source.Inputs[0];
  std::optional<Expectation> Expected;
  if (!V.Expect.empty ()) {
    std::error_code Ec;
    if (std::filesystem::is_directory (V.Expect, Ec))
      throw BoardError ("--expect: " + V.Expect + " is a folder: a single run takes a file");
    Expected = LoadExpectationFile (V.Expect, "--expect: " + V.Expect);
  }
  Board B = LoadBoard (Single);
  if (!V.Junit.empty () && !V.Expect.empty () && SameFile (V.Junit, V.Expect))
    throw BoardError ("--junit: " + V.Junit + " is the --expect file");
  std::optional<OutputFolder> Out;
  if (C.Run->count ("--out")) {
    if (!V.Expect.empty ()) RefuseOverwritingExpect (V.Out, V.Expect);
    Out.emplace (V.Out, "--out", kReportFiles);
  }

  // The names are looked up in the mapped file after the run (the fenced
  // child never needs them).
  const PciIds &Ids = PciIds::System ();
  std::optional<SimulationResult> Result = SimulateFenced (B, Options);
  if (!Result) return kExitFailure;
  const RunOutcome O = OutcomeOf (std::move (*Result), Expected, V.Expect);
  // Lines about the board name it as a fleet would: its file's name.
  const std::string Who = ControlEscaped (!V.BoardName.empty () ? V.BoardName
                                          : B.Source.empty () || B.Source == "built-in" || B.Source == "stdin"
                                              ? std::string (B.Source.empty () ? "board" : B.Source)
                                              : std::filesystem::path (B.Source).stem ().string ());
  // The files first: a reader of the report finds them whole.
  if (Out) WriteReportFiles (*Out, O, Ids, Who);
  if (V.Format == "json") WriteJsonReport (O, Ids, PrintReport);
  else WriteTextReport (O, Ids, PrintReport, {ColourFor (STDOUT_FILENO)});

  // Why the exit is not 0, one line each, then every difference.
  for (const std::string &L : ReasonLines (O, Who)) fmt::print (stderr, "{}\n", L);
  if (O.Expected () && O.Differences.empty ()) fmt::print (stderr, "kelvane-sim: the run is as {} expects\n", V.Expect);
  if (!V.FleetOutcome.empty ()) WriteFileWhole (V.FleetOutcome, [&] (const TextSink &Sink) { WriteJsonReport (O, Ids, Sink); });
  if (!V.Junit.empty ()) {
    FleetRow Row{{"--board", B.Source, Who}, O.ExitCode, O, ""};
    WriteFileWhole (V.Junit, JunitXml ({Row}));
  }
  return O.ExitCode;
}

}  // namespace kelvane::host
