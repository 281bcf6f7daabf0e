// kelvane-faults: the fault sweep over a full default-board boot.
//
//   kelvane-faults sweep [--build image|native|both] [--jobs N] [--sample N] [--timeout S]
//                        [--board F | --lspci F | --sysfs D | --shape S] [--smm-copy] [--smm-lock-first]
//                        [--pairs] [--service NAME] [--matrix]
//       counts every call of the fault-free boot, then reruns the boot once
//       per call (or pair of calls), failing exactly that, each in its own
//       process, and prints the outcomes by class and "fault sweep: P
//       points, S survived, W silent wrong writes, K prescribed" (exit 1
//       unless every point survived). --matrix runs a sample over boards,
//       lock orders and the SMM copy, one such line per configuration.
//   kelvane-faults boot [--native] [--point platform:Pcd.Get64#7 [--against FREE.json]] [board and order options]
//       one boot (with that call failed), its record as JSON on stdout; with
//       --against, its outcome judged against that fault-free record instead.
#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "Faults/FaultSweep.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char **environ;

namespace kelvane::host {
namespace {

namespace fs = std::filesystem;

std::string ReadText (const fs::path &P)
{
  std::ifstream In (P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf ();
  return S.str ();
}

struct Child {
  std::vector<std::string> Args;
  fs::path                 Out, Err;
  pid_t                    Pid = 0;
  std::chrono::steady_clock::time_point Started;
  ProcessEnd               End;
  std::string              Stdout;
};

// Runs every child, at most Jobs at a time, each in its own process group
// so a hang is ended whole.
void RunAll (std::vector<Child> &Children, unsigned Jobs, std::chrono::seconds Timeout)
{
  const std::string Self = fs::read_symlink ("/proc/self/exe").string ();
  std::deque<size_t> Waiting;
  for (size_t I = 0; I < Children.size (); I++) {
    Waiting.push_back (I);
  }
  std::map<pid_t, size_t> Running;
  while (!Waiting.empty () || !Running.empty ()) {
    while (!Waiting.empty () && Running.size () < Jobs) {
      Child &C = Children[Waiting.front ()];
      posix_spawn_file_actions_t Files;
      posix_spawn_file_actions_init (&Files);
      posix_spawn_file_actions_addopen (&Files, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen (&Files, 1, C.Out.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_addopen (&Files, 2, C.Err.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawnattr_t Attr;
      posix_spawnattr_init (&Attr);
      posix_spawnattr_setflags (&Attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup (&Attr, 0);
      std::vector<char *> Argv{const_cast<char *> (Self.c_str ())};
      for (std::string &A : C.Args) {
        Argv.push_back (A.data ());
      }
      Argv.push_back (nullptr);
      int Error = posix_spawn (&C.Pid, Self.c_str (), &Files, &Attr, Argv.data (), environ);
      posix_spawn_file_actions_destroy (&Files);
      posix_spawnattr_destroy (&Attr);
      if (Error != 0) {
        throw std::runtime_error (fmt::format ("cannot start {}: {}", Self, std::strerror (Error)));
      }
      C.Started = std::chrono::steady_clock::now ();
      Running[C.Pid] = Waiting.front ();
      Waiting.pop_front ();
    }
    int Status = 0;
    pid_t Done = waitpid (-1, &Status, WNOHANG);
    if (Done > 0 && Running.count (Done) != 0) {
      Child &C = Children[Running[Done]];
      Running.erase (Done);
      if (WIFEXITED (Status)) {
        C.End.ExitCode = WEXITSTATUS (Status);
      } else if (WIFSIGNALED (Status)) {
        C.End.Signal = WTERMSIG (Status);
      }
      C.End.Stderr = ReadText (C.Err);
      C.Stdout = ReadText (C.Out);
      continue;
    }
    const auto Now = std::chrono::steady_clock::now ();
    for (auto &[Pid, Index] : Running) {
      Child &C = Children[Index];
      if (!C.End.TimedOut && Now - C.Started > Timeout) {
        C.End.TimedOut = true;
        kill (-Pid, SIGKILL);
      }
    }
    if (Done <= 0) {
      std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
  }
}

// A child judges its own boot against the fault-free record (the parent
// would otherwise read and compare every record in turn, which on a board
// of a thousand functions takes longer than the boots) and hands back only
// the outcome.
nlohmann::json ToJson (const FaultOutcome &O)
{
  return {{"survived", O.Survived}, {"class", O.Class}, {"silent_wrong", O.SilentWrong}, {"prescribed", O.Prescribed}};
}

FaultOutcome OutcomeFromJson (const nlohmann::json &J)
{
  FaultOutcome O (J.at ("survived").get<bool> (), J.at ("class").get<std::string> ());
  J.at ("silent_wrong").get_to (O.SilentWrong);
  J.at ("prescribed").get_to (O.Prescribed);
  return O;
}

struct PointResult {
  FaultPoint   Point;
  FaultOutcome Outcome;
  std::string  Evidence;  // the first lines of what a failed run printed
};

std::string FirstLines (const std::string &Text, size_t N)
{
  std::istringstream In (Text);
  std::string Line, Out;
  while (N > 0 && std::getline (In, Line)) {
    if (Line.empty ()) {
      continue;
    }
    Out += "      " + Line + "\n";
    N--;
  }
  return Out;
}

struct BuildSweep {
  std::string Name;
  size_t      Points = 0, Survived = 0, Silent = 0, Prescribed = 0;
  std::map<FaultPoint, std::string> Classes;  // every point's outcome class
};

struct SweepOptions {
  unsigned             Jobs = 1;
  size_t               Sample = 0;
  std::chrono::seconds Timeout{60};
  bool                 Verbose = false;  // every point with its outcome
  bool                 Pairs = false;    // calls N and N + 1 of one service fail together
  std::string          Service;          // only this service's points ("": all)
};

// The class a point prints under: a silent wrong write and a prescribed
// outcome are classes of their own.
std::string ShownClass (const FaultOutcome &O)
{
  if (!O.SilentWrong.empty ()) {
    return "silent wrong write (" + O.Class + ")";
  }
  if (!O.Prescribed.empty ()) {
    return "prescribed: " + O.Prescribed + " (" + O.Class + ")";
  }
  return O.Class;
}

BuildSweep SweepBuild (const std::string &Name, const std::vector<std::string> &BuildArgs, const SweepOptions &O,
                       const fs::path &Work)
{
  const std::chrono::seconds Timeout = O.Timeout;
  const size_t Sample = O.Sample;
  // The fault-free boot, in a process of its own like every rerun.
  std::vector<Child> Probe (1);
  Probe[0].Args = {"boot"};
  Probe[0].Args.insert (Probe[0].Args.end (), BuildArgs.begin (), BuildArgs.end ());
  Probe[0].Out = Work / "free.out";
  Probe[0].Err = Work / "free.err";
  RunAll (Probe, 1, Timeout);
  if (auto Failure = ProcessFailure (Probe[0].End)) {
    throw std::runtime_error (fmt::format ("{}: the fault-free boot failed: {}\n{}", Name, *Failure, FirstLines (Probe[0].End.Stderr, 10)));
  }
  const BootRecord Free = BootRecordFromJson (nlohmann::json::parse (Probe[0].Stdout));
  std::vector<FaultPoint> Points = O.Pairs ? PairsOf (Free) : PointsOf (Free);
  if (!O.Service.empty ()) {
    std::erase_if (Points, [&] (const FaultPoint &P) { return P.Service != O.Service; });
  }
  if (Sample != 0) {
    Points = SamplePoints (Points, Sample);
  }

  std::vector<Child> Runs (Points.size ());
  for (size_t I = 0; I < Points.size (); I++) {
    Runs[I].Args = {"boot", "--point", PointName (Points[I]), "--against", Probe[0].Out.string ()};
    Runs[I].Args.insert (Runs[I].Args.end (), BuildArgs.begin (), BuildArgs.end ());
    Runs[I].Out = Work / fmt::format ("{}.out", I);
    Runs[I].Err = Work / fmt::format ("{}.err", I);
  }
  RunAll (Runs, O.Jobs, Timeout);

  std::vector<PointResult> Results;
  for (size_t I = 0; I < Points.size (); I++) {
    PointResult R{Points[I], {}, {}};
    if (auto Failure = ProcessFailure (Runs[I].End)) {
      R.Outcome = {false, *Failure};
      R.Evidence = FirstLines (Runs[I].End.Stderr, 6);
    } else {
      try {
        R.Outcome = OutcomeFromJson (nlohmann::json::parse (Runs[I].Stdout));
        for (size_t W = 0; W < R.Outcome.SilentWrong.size () && W < 4; W++) {
          R.Evidence += "      " + R.Outcome.SilentWrong[W] + "\n";
        }
      } catch (const nlohmann::json::exception &E) {
        R.Outcome = {false, "no record"};
        R.Evidence = FirstLines (Runs[I].Stdout + Runs[I].End.Stderr, 6);
      }
    }
    if (O.Verbose) {
      fmt::print ("{}  {}: {}\n", Name, PointName (R.Point), ShownClass (R.Outcome));
    }
    Results.push_back (std::move (R));
  }

  // Outcomes by class, survived first, each with its count.
  std::map<std::pair<bool, std::string>, std::vector<const PointResult *>> Classes;
  for (const PointResult &R : Results) {
    Classes[{!R.Outcome.Survived, ShownClass (R.Outcome)}].push_back (&R);
  }
  BuildSweep S{Name, Results.size (), 0, 0, 0, {}};
  std::set<std::string> Rules;
  for (const PointResult &R : Results) {
    S.Classes[R.Point] = R.Outcome.Class;
    S.Silent += R.Outcome.SilentWrong.empty () ? 0 : 1;
    if (!R.Outcome.Prescribed.empty ()) {
      S.Prescribed++;
      Rules.insert (R.Outcome.Prescribed);
    }
  }
  fmt::print ("{}: {} points{}\n", Name, Results.size (), Sample != 0 ? " (sampled)" : "");
  fmt::print ("  {:<8} {:<6} {}\n", "points", "", "outcome");
  for (const auto &[Key, List] : Classes) {
    const bool Survived = !Key.first;
    if (Survived) {
      S.Survived += List.size ();
    }
    fmt::print ("  {:<8} {:<6} {}\n", List.size (), Survived ? "ok" : "FAULT", Key.second);
    if (!Survived) {
      for (const PointResult *R : List) {
        fmt::print ("      {}\n{}", PointName (R->Point), R->Evidence);
      }
    }
  }
  for (const PrescribedOutcome &P : PrescribedOutcomes ()) {
    if (std::any_of (Rules.begin (), Rules.end (), [&] (const std::string &R) { return R.find (P.Name) != std::string::npos; })) {
      fmt::print ("  prescribed, {}: {}\n", P.Name, P.Rule);
    }
  }
  fmt::print ("{}: {} points, {} survived, {} silent wrong writes, {} prescribed\n\n", Name, S.Points, S.Survived, S.Silent,
              S.Prescribed);
  return S;
}

// One configuration of the sweep: a board and the order options, on one or
// both builds.
struct SweepConfig {
  std::string              Name;       // "" for a plain sweep
  std::vector<std::string> BootArgs;   // the board and order options of every boot
  std::string              Builds = "both";
  // The image build's share of the sample (1: all of it). A board whose
  // every boot is long takes a smaller one there: the native build, which
  // the sanitizers watch, keeps the whole sample.
  size_t                   ImageShare = 1;
};

struct Totals {
  size_t Points = 0, Survived = 0, Silent = 0, Prescribed = 0;
  void Add (const Totals &T) { Points += T.Points; Survived += T.Survived; Silent += T.Silent; Prescribed += T.Prescribed; }
};

std::string SummaryLine (const Totals &T)
{
  return fmt::format ("fault sweep: {} points, {} survived, {} silent wrong writes, {} prescribed", T.Points, T.Survived,
                      T.Silent, T.Prescribed);
}

Totals SweepConfiguration (const SweepConfig &C, const SweepOptions &O, const std::string &Image, const fs::path &Work)
{
  const std::string Prefix = C.Name.empty () ? "" : C.Name + ", ";
  const auto Started = std::chrono::steady_clock::now ();
  std::vector<BuildSweep> Done;
  auto Run = [&] (const std::string &Build, std::vector<std::string> Args, size_t Share) {
    Args.insert (Args.end (), C.BootArgs.begin (), C.BootArgs.end ());
    const fs::path Dir = Work / std::to_string (Done.size ());
    fs::create_directories (Dir);
    SweepOptions Options = O;
    Options.Sample = O.Sample != 0 ? std::max<size_t> (1, O.Sample / Share) : 0;
    Done.push_back (SweepBuild (Prefix + Build, Args, Options, Dir));
    fs::remove_all (Dir);
  };
  if (C.Builds == "image" || C.Builds == "both") {
    Run ("KelvaneDxe.efi", {"--image", Image}, C.ImageShare);
  }
  if (C.Builds == "native" || C.Builds == "both") {
    Run ("native build", {"--native"}, 1);
  }
  // Both builds come from one source: a point they end differently is worth
  // a look (the image's own writes are not seen by the sanitizers, the
  // native build's are).
  if (Done.size () == 2) {
    size_t Agree = 0;
    for (const auto &[Point, Class] : Done[0].Classes) {
      auto It = Done[1].Classes.find (Point);
      if (It != Done[1].Classes.end () && It->second == Class) {
        Agree++;
      } else if (It != Done[1].Classes.end () || C.ImageShare == 1) {
        fmt::print ("builds differ at {}: {} / {}\n", PointName (Point), Class,
                    It != Done[1].Classes.end () ? It->second : "not a point");
      }
    }
    fmt::print ("the builds agree on {} of {} points{}\n", Agree, std::max (Done[0].Classes.size (), Done[1].Classes.size ()),
                C.ImageShare == 1 ? "" : " (the image build sampled fewer)");
  }
  Totals T;
  for (const BuildSweep &B : Done) {
    T.Add ({B.Points, B.Survived, B.Silent, B.Prescribed});
  }
  fmt::print ("{}{} ({:.0f} s)\n\n", Prefix, SummaryLine (T),
              std::chrono::duration<double> (std::chrono::steady_clock::now () - Started).count ());
  return T;
}

// The matrix: every board shape with both lock orders, with and without the
// SMM copy; the dead-timer board waits out the calibration's read bound on
// every boot, so it runs on the native build only, and the 8-page board's
// long boots take half the sample on the image build.
std::vector<SweepConfig> MatrixConfigs ()
{
  struct Shape {
    const char *Name;
    std::vector<std::string> Args;
    const char *Builds;
    size_t ImageShare;
  };
  const Shape Shapes[] = {
      {"default board", {}, "both", 1},
      {"two-segment board", {"--board", KELVANE_SOURCE_DIR "/examples/two-segment-board.json"}, "both", 1},
      {"script past 8 pages", {"--shape", "script-past-8-pages"}, "both", 2},
      {"dead timer", {"--shape", "dead-timer"}, "native", 1},
  };
  std::vector<SweepConfig> Out;
  for (const Shape &S : Shapes) {
    for (bool LockFirst : {false, true}) {
      for (bool Copy : {false, true}) {
        SweepConfig C{fmt::format ("{}, {}{}", S.Name, LockFirst ? "SMM locked first" : "SMM locked after", Copy ? ", SMM copy" : ""),
                      S.Args, S.Builds, S.ImageShare};
        if (LockFirst) {
          C.BootArgs.push_back ("--smm-lock-first");
        }
        if (Copy) {
          C.BootArgs.push_back ("--smm-copy");
        }
        Out.push_back (std::move (C));
      }
    }
  }
  return Out;
}

int Sweep (const std::vector<SweepConfig> &Configs, const SweepOptions &O, const std::string &Image)
{
  const fs::path Work = fs::temp_directory_path () / fmt::format ("kelvane-faults-{}", getpid ());
  fs::create_directories (Work);
  const auto Started = std::chrono::steady_clock::now ();
  Totals All;
  try {
    for (const SweepConfig &C : Configs) {
      All.Add (SweepConfiguration (C, O, Image, Work));
    }
  } catch (const std::exception &E) {
    fs::remove_all (Work);
    fmt::print (stderr, "kelvane-faults: {}\n", E.what ());
    return 2;
  }
  fs::remove_all (Work);
  if (Configs.size () > 1) {
    fmt::print ("{} configurations in {:.0f} s\n{}\n", Configs.size (),
                std::chrono::duration<double> (std::chrono::steady_clock::now () - Started).count (), SummaryLine (All));
  }
  return All.Points == All.Survived ? 0 : 1;
}

// The board of a boot: a file or directory, else a shape the sweep builds.
struct BoardChoice {
  std::string Board, Lspci, Sysfs, Shape = "default";
};

Board LoadChosenBoard (const BoardChoice &C)
{
  if (!C.Board.empty ()) {
    return LoadBoardFile (C.Board);
  }
  if (!C.Lspci.empty ()) {
    return ImportLspciFile (C.Lspci);
  }
  if (!C.Sysfs.empty ()) {
    return ImportSysfs (C.Sysfs);
  }
  std::optional<Board> B = SweepBoard (C.Shape);
  if (!B) {
    throw std::runtime_error (fmt::format ("--shape: expected default, dead-timer or script-past-8-pages, got \"{}\"", C.Shape));
  }
  return *B;
}

int Boot (bool Native, const std::string &Image, const std::string &PointText, const std::string &Against, const BoardChoice &Choice,
          const FaultConfig &Config)
{
  std::optional<BootRecord> Free;
  if (!Against.empty ()) {
    std::ifstream In (Against);
    Free = BootRecordFromJson (nlohmann::json::parse (In));
  }
  std::optional<FaultPoint> Point;
  if (!PointText.empty ()) {
    Point = ParsePoint (PointText);
    if (!Point) {
      fmt::print (stderr, "kelvane-faults: --point: expected DOMAIN:SERVICE#N (platform:Pcd.Get64#7, smm:InSmm#1), got \"{}\"\n", PointText);
      return 2;
    }
  }
  FaultBuild Build;
  Build.Native = Native;
  if (!Image.empty ()) {
    Build.Image = Image;
  }
  BootRecord R = RunFaultBoot (LoadChosenBoard (Choice), Build, Point, Config);
  if (Free && Point) {
    std::cout << ToJson (Classify (*Free, R, *Point)).dump () << std::endl;
  } else {
    std::cout << ToJson (R).dump () << std::endl;
  }
  return 0;
}

}  // namespace
}  // namespace kelvane::host

int main (int argc, char **argv)
{
  CLI::App App{"kelvane-faults: fail every service call of a boot, one at a time"};
  App.require_subcommand (1);

  std::string Builds = "both", Image = KELVANE_EFI_IMAGE_PATH, PointText, Against;
  unsigned Jobs = std::max (1u, std::thread::hardware_concurrency ());
  size_t Sample = 0;
  unsigned Timeout = 60, Watchdog = 30;
  bool Native = false, Verbose = false, Pairs = false, Matrix = false;
  std::string Service;
  kelvane::host::BoardChoice Choice;
  kelvane::host::FaultConfig Config;

  // The board and the order options, the same for the sweep and each boot.
  auto BootOptions = [&] (CLI::App *Cmd) {
    auto *B = Cmd->add_option ("--board", Choice.Board, "a board file (default: the built-in board)");
    auto *L = Cmd->add_option ("--lspci", Choice.Lspci, "an `lspci -xxx` dump");
    auto *Y = Cmd->add_option ("--sysfs", Choice.Sysfs, "a sysfs tree like /sys/bus/pci/devices");
    auto *S = Cmd->add_option ("--shape", Choice.Shape, "a board the sweep builds: default, dead-timer, script-past-8-pages");
    B->excludes (L)->excludes (Y)->excludes (S);
    L->excludes (Y)->excludes (S);
    Y->excludes (S);
    Cmd->add_flag ("--smm-copy", Config.SmmCopy, "also load the build into SMM after the entry");
    Cmd->add_flag ("--smm-lock-first", Config.SmmLockFirst, "signal SMM ready to lock before the DXE ready-to-lock notifications");
    Cmd->add_option ("--watchdog", Watchdog, "seconds the entry and each boot flow event may take (0: no limit)")
        ->check (CLI::Range (0u, 3600u));
  };

  CLI::App *Sweep = App.add_subcommand ("sweep", "count every call, then rerun the boot failing each, in parallel");
  Sweep->add_option ("--build", Builds, "image, native or both")->check (CLI::IsMember ({"image", "native", "both"}));
  Sweep->add_option ("--jobs", Jobs, "runs at a time (default: the processors)")->check (CLI::Range (1u, 1024u));
  Sweep->add_option ("--sample", Sample, "only this many points, spread evenly (0: all; --matrix: 500 a configuration)");
  Sweep->add_option ("--timeout", Timeout, "seconds a run may take before it counts as a hang")->check (CLI::Range (1u, 3600u));
  Sweep->add_option ("--image", Image, "the KelvaneDxe.efi to load");
  Sweep->add_flag ("--verbose", Verbose, "print every point with its outcome");
  Sweep->add_flag ("--pairs", Pairs, "fail calls N and N+1 of one service together, for every N");
  Sweep->add_option ("--service", Service, "only the points of this service (Pci.Read, smm:InSmm's InSmm, ...)");
  Sweep->add_flag ("--matrix", Matrix, "a sample over boards, lock orders and the SMM copy");
  BootOptions (Sweep);

  CLI::App *Boot = App.add_subcommand ("boot", "one boot, its record as JSON");
  Boot->add_flag ("--native", Native, "the host build instead of the image");
  Boot->add_option ("--image", Image, "the KelvaneDxe.efi to load");
  Boot->add_option ("--point", PointText, "the call to fail: DOMAIN:SERVICE#N, or a pair DOMAIN:SERVICE#N+N+1");
  Boot->add_option ("--against", Against, "the fault-free boot's record: print the point's outcome judged against it instead")
      ->check (CLI::ExistingFile);
  BootOptions (Boot);

  CLI11_PARSE (App, argc, argv);
  Config.Watchdog = std::chrono::seconds (Watchdog);
  try {
    if (Sweep->parsed ()) {
      kelvane::host::SweepOptions O{Jobs, Sample, std::chrono::seconds (Timeout), Verbose, Pairs, Service};
      std::vector<kelvane::host::SweepConfig> Configs;
      if (Matrix) {
        Configs = kelvane::host::MatrixConfigs ();
        if (O.Sample == 0) {
          O.Sample = 500;
        }
      } else {
        kelvane::host::SweepConfig C{"", {}, Builds, 1};
        auto Pass = [&] (const char *Option, const std::string &Value) {
          if (!Value.empty ()) {
            C.BootArgs.insert (C.BootArgs.end (), {Option, Value});
          }
        };
        Pass ("--board", Choice.Board);
        Pass ("--lspci", Choice.Lspci);
        Pass ("--sysfs", Choice.Sysfs);
        if (Choice.Shape != "default") Pass ("--shape", Choice.Shape);
        if (Config.SmmCopy) C.BootArgs.push_back ("--smm-copy");
        if (Config.SmmLockFirst) C.BootArgs.push_back ("--smm-lock-first");
        Configs.push_back (std::move (C));
      }
      for (kelvane::host::SweepConfig &C : Configs) {
        C.BootArgs.insert (C.BootArgs.end (), {"--watchdog", std::to_string (Watchdog)});
        if (!Matrix || C.Builds == "both") {
          C.Builds = Matrix ? Builds : C.Builds;
        }
      }
      return kelvane::host::Sweep (Configs, O, Image);
    }
    return kelvane::host::Boot (Native, Image, PointText, Against, Choice, Config);
  } catch (const std::exception &E) {
    fmt::print (stderr, "kelvane-faults: {}\n", E.what ());
    return 3;
  }
}
