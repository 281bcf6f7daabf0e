// kelvane-faults: the fault sweep over a full default-board boot.
//
//   kelvane-faults sweep [--build image|native|both] [--jobs N] [--sample N] [--timeout S]
//       counts every call of the fault-free boot, then reruns the boot once
//       per call, failing exactly that one, each in its own process, and
//       prints the outcomes by class and "fault sweep: P points, S survived"
//       (exit 1 unless every point survived).
//   kelvane-faults boot [--native] [--point platform:Pcd.Get64#7]
//       one boot (with that call failed), its record as JSON on stdout.
#include "Board/DefaultBoard.h"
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
  size_t      Points = 0, Survived = 0;
  std::map<FaultPoint, std::string> Classes;  // every point's outcome class
};

struct SweepOptions {
  unsigned             Jobs = 1;
  size_t               Sample = 0;
  std::chrono::seconds Timeout{60};
  bool                 Verbose = false;  // every point with its outcome
};

BuildSweep SweepBuild (const std::string &Name, const std::vector<std::string> &BuildArgs, const SweepOptions &O,
                       const fs::path &Work)
{
  const std::chrono::seconds Timeout = O.Timeout;
  const size_t Sample = O.Sample;
  // The fault-free boot, in a process of its own like every rerun.
  std::vector<Child> Probe (1);
  Probe[0].Args = {"boot"};
  Probe[0].Args.insert (Probe[0].Args.end (), BuildArgs.begin (), BuildArgs.end ());
  Probe[0].Out = Work / (Name + "-free.out");
  Probe[0].Err = Work / (Name + "-free.err");
  RunAll (Probe, 1, Timeout);
  if (auto Failure = ProcessFailure (Probe[0].End)) {
    throw std::runtime_error (fmt::format ("{}: the fault-free boot failed: {}\n{}", Name, *Failure, FirstLines (Probe[0].End.Stderr, 10)));
  }
  const BootRecord Free = BootRecordFromJson (nlohmann::json::parse (Probe[0].Stdout));
  std::vector<FaultPoint> Points = PointsOf (Free);
  if (Sample != 0) {
    Points = SamplePoints (Points, Sample);
  }

  std::vector<Child> Runs (Points.size ());
  for (size_t I = 0; I < Points.size (); I++) {
    Runs[I].Args = {"boot", "--point", PointName (Points[I])};
    Runs[I].Args.insert (Runs[I].Args.end (), BuildArgs.begin (), BuildArgs.end ());
    Runs[I].Out = Work / fmt::format ("{}-{}.out", Name, I);
    Runs[I].Err = Work / fmt::format ("{}-{}.err", Name, I);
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
        R.Outcome = Classify (Free, BootRecordFromJson (nlohmann::json::parse (Runs[I].Stdout)), Points[I]);
      } catch (const nlohmann::json::exception &E) {
        R.Outcome = {false, "no record"};
        R.Evidence = FirstLines (Runs[I].Stdout + Runs[I].End.Stderr, 6);
      }
    }
    if (O.Verbose) {
      fmt::print ("{}  {}: {}\n", Name, PointName (R.Point), R.Outcome.Class);
    }
    Results.push_back (std::move (R));
  }

  // Outcomes by class, survived first, each with its count.
  std::map<std::pair<bool, std::string>, std::vector<const PointResult *>> Classes;
  for (const PointResult &R : Results) {
    Classes[{!R.Outcome.Survived, R.Outcome.Class}].push_back (&R);
  }
  BuildSweep S{Name, Results.size (), 0, {}};
  for (const PointResult &R : Results) {
    S.Classes[R.Point] = R.Outcome.Class;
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
  fmt::print ("{}: {} points, {} survived\n\n", Name, S.Points, S.Survived);
  return S;
}

int Sweep (const std::string &Builds, const SweepOptions &O, const std::string &Image)
{
  const fs::path Work = fs::temp_directory_path () / fmt::format ("kelvane-faults-{}", getpid ());
  fs::create_directories (Work);
  std::vector<BuildSweep> Done;
  try {
    if (Builds == "image" || Builds == "both") {
      Done.push_back (SweepBuild ("KelvaneDxe.efi", {"--image", Image}, O, Work));
    }
    if (Builds == "native" || Builds == "both") {
      Done.push_back (SweepBuild ("native build", {"--native"}, O, Work));
    }
  } catch (const std::exception &E) {
    fs::remove_all (Work);
    fmt::print (stderr, "kelvane-faults: {}\n", E.what ());
    return 2;
  }
  fs::remove_all (Work);
  // Both builds come from one source: a point they end differently is worth
  // a look (the image's own writes are not seen by the sanitizers, the
  // native build's are).
  if (Done.size () == 2) {
    size_t Agree = 0;
    for (const auto &[Point, Class] : Done[0].Classes) {
      auto It = Done[1].Classes.find (Point);
      if (It != Done[1].Classes.end () && It->second == Class) {
        Agree++;
      } else {
        fmt::print ("builds differ at {}: {} / {}\n", PointName (Point), Class,
                    It != Done[1].Classes.end () ? It->second : "not a point");
      }
    }
    fmt::print ("the builds agree on {} of {} points\n", Agree, std::max (Done[0].Classes.size (), Done[1].Classes.size ()));
  }
  size_t P = 0, S = 0;
  for (const BuildSweep &B : Done) {
    P += B.Points;
    S += B.Survived;
  }
  fmt::print ("fault sweep: {} points, {} survived\n", P, S);
  return P == S ? 0 : 1;
}

int Boot (bool Native, const std::string &Image, const std::string &PointText)
{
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
  BootRecord R = RunFaultBoot (DefaultBoard (), Build, Point);
  std::cout << ToJson (R).dump () << std::endl;
  return 0;
}

}  // namespace
}  // namespace kelvane::host

int main (int argc, char **argv)
{
  CLI::App App{"kelvane-faults: fail every service call of a default-board boot, one at a time"};
  App.require_subcommand (1);

  std::string Builds = "both", Image = KELVANE_EFI_IMAGE_PATH, PointText;
  unsigned Jobs = std::max (1u, std::thread::hardware_concurrency ());
  size_t Sample = 0;
  unsigned Timeout = 60;
  bool Native = false, Verbose = false;

  CLI::App *Sweep = App.add_subcommand ("sweep", "count every call, then rerun the boot failing each, in parallel");
  Sweep->add_option ("--build", Builds, "image, native or both")->check (CLI::IsMember ({"image", "native", "both"}));
  Sweep->add_option ("--jobs", Jobs, "runs at a time (default: the processors)")->check (CLI::Range (1u, 1024u));
  Sweep->add_option ("--sample", Sample, "only this many points, spread evenly (0: all)");
  Sweep->add_option ("--timeout", Timeout, "seconds a run may take before it counts as a hang")->check (CLI::Range (1u, 3600u));
  Sweep->add_option ("--image", Image, "the KelvaneDxe.efi to load");
  Sweep->add_flag ("--verbose", Verbose, "print every point with its outcome");

  CLI::App *Boot = App.add_subcommand ("boot", "one boot, its record as JSON");
  Boot->add_flag ("--native", Native, "the host build instead of the image");
  Boot->add_option ("--image", Image, "the KelvaneDxe.efi to load");
  Boot->add_option ("--point", PointText, "the call to fail: DOMAIN:SERVICE#N");

  CLI11_PARSE (App, argc, argv);
  try {
    if (Sweep->parsed ()) {
      kelvane::host::SweepOptions O{Jobs, Sample, std::chrono::seconds (Timeout), Verbose};
      return kelvane::host::Sweep (Builds, O, Image);
    }
    return kelvane::host::Boot (Native, Image, PointText);
  } catch (const std::exception &E) {
    fmt::print (stderr, "kelvane-faults: {}\n", E.what ());
    return 3;
  }
}
