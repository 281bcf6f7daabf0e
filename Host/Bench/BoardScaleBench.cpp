// The whole kelvane-sim run (load, boot with the walk, report) on boards that
// double from 1,024 to 65,536 functions, read from a JSON board file and from
// an lspci dump, with the image and with the native build: the time per
// function (counter "per_function") should stay flat as the board doubles.
// Each run is a separate kelvane-sim process; "peak_MiB" is its peak memory
// (which includes the few MiB this process holds when it starts the run).
// LspciReadsTheDump times `lspci -F DUMP -xxx` on the same dumps, side by side.
// It times the release build of the tool (build/release, what ./kelvane.sh sim
// runs) when there is one; KELVANE_SIM=PATH times another build (e.g. before
// a change).
//
// The board: 256 functions per bus. Bus 0 holds a multi-function PCI-to-PCI
// bridge at 00:00.0 whose secondary..subordinate range covers buses 1..K-1,
// and 255 endpoints; buses 1..K-1 hold 32 eight-function devices each.
#include "Board/Board.h"
#include "Board/Import.h"
#include "Devices/PciConfigSpace.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace kelvane::host {
namespace {

namespace fs = std::filesystem;
using Builder = PciFunctionBuilder;

constexpr uint16_t kVendors[] = {0x8086, 0x10DE, 0x15B3, 0x1022, 0x14E4, 0x1000, 0x144D, 0x1B4B};

Board ScaledBoard (size_t Functions) {
  Board  B;
  size_t Buses = Functions / 256;
  for (size_t Bus = 0; Bus < Buses; ++Bus) {
    for (uint8_t D = 0; D < 32; ++D) {
      for (uint8_t F = 0; F < 8; ++F) {
        BoardFunction Fn;
        Fn.Location = {0, uint8_t (Bus), D, F};
        uint16_t Vendor = kVendors[(Bus * 32 + D) % std::size (kVendors)];
        PciConfigSpace S = Bus == 0 && D == 0 && F == 0 && Buses > 1
                               ? Builder::Bridge (0x8086, 0x2030, 0, 1, uint8_t (Buses - 1)).MultiFunction ().Build ()
                               : Builder::Endpoint (Vendor, uint16_t (0x1000 + D), 0x0200).MultiFunction (F == 0).Build ();
        Fn.Config.assign (S.Bytes ().begin (), S.Bytes ().end ());
        B.Functions.push_back (std::move (Fn));
      }
    }
  }
  B.RootBridges = DeriveRootBridges (B.Functions);
  ValidateBoard (B, "scaled board");
  return B;
}

// The board as a board file: its functions with their config rows, the root
// bridges left to be derived, as BoardToJson would write it but without
// building a JSON tree (which takes long in the sanitizer build).
std::string JsonBoardText (const Board &B) {
  std::string Out = "{\n  \"functions\": [\n";
  for (size_t I = 0; I < B.Functions.size (); ++I) {
    const BoardFunction &F = B.Functions[I];
    Out += fmt::format ("    {{ \"address\": \"{}\", \"config\": [", F.Location.ToString ());
    for (size_t Off = 0; Off < F.Config.size (); Off += 16) {
      Out += fmt::format ("{}\"{:02x}:", Off ? ", " : "", Off);
      for (size_t K = Off; K < Off + 16; ++K) Out += fmt::format (" {:02x}", F.Config[K]);
      Out += '"';
    }
    Out += I + 1 < B.Functions.size () ? "] },\n" : "] }\n";
  }
  return Out + "  ]\n}\n";
}

// The board files of each size, written once into a temporary directory.
struct Inputs {
  fs::path Dir;
  std::map<size_t, std::pair<fs::path, fs::path>> Files;  // size -> (board.json, dump.txt)

  Inputs () {
    std::string Pattern = (fs::temp_directory_path () / "kelvane-scale-XXXXXX").string ();
    Dir = ::mkdtemp (Pattern.data ());
  }
  ~Inputs () {
    std::error_code Ec;
    fs::remove_all (Dir, Ec);
  }
  const std::pair<fs::path, fs::path> &For (size_t N) {
    auto It = Files.find (N);
    if (It != Files.end ()) return It->second;
    fs::path Json = Dir / ("board-" + std::to_string (N) + ".json");
    fs::path Dump = Dir / ("dump-" + std::to_string (N) + ".txt");
    // Made in a child process: the tool's runs start from this process (with
    // its memory until they exec), so their peak memory would include it.
    pid_t Pid = ::fork ();
    if (Pid == 0) {
      Board B = ScaledBoard (N);
      std::ofstream (Json) << JsonBoardText (B);
      std::ofstream (Dump) << FormatLspciDump (B.Functions);
      ::_exit (0);
    }
    int Status = 0;
    ::waitpid (Pid, &Status, 0);
    return Files[N] = {Json, Dump};
  }
};

Inputs &Files () {
  static Inputs I;
  return I;
}

// Runs Argv with standard output and error to /dev/null; the wall time in
// seconds, and the child's peak resident memory.
double Run (const std::vector<std::string> &Argv, long &PeakKiB, int &Status) {
  std::vector<char *> Args;
  for (const std::string &A : Argv) Args.push_back (const_cast<char *> (A.c_str ()));
  Args.push_back (nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init (&Actions);
  posix_spawn_file_actions_addopen (&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen (&Actions, 2, "/dev/null", O_WRONLY, 0);
  auto  Start = std::chrono::steady_clock::now ();
  pid_t Pid = 0;
  if (posix_spawn (&Pid, Args[0], &Actions, nullptr, Args.data (), environ) != 0) {
    posix_spawn_file_actions_destroy (&Actions);
    Status = -1;
    return 0;
  }
  struct rusage Usage {};
  wait4 (Pid, &Status, 0, &Usage);
  auto End = std::chrono::steady_clock::now ();
  posix_spawn_file_actions_destroy (&Actions);
  PeakKiB = Usage.ru_maxrss;
  return std::chrono::duration<double> (End - Start).count ();
}

void Measure (benchmark::State &State, const std::vector<std::string> &Argv) {
  const size_t N = size_t (State.range (0));
  long         Peak = 0;
  for (auto _ : State) {
    long   P = 0;
    int    Status = 0;
    double Seconds = Run (Argv, P, Status);
    if (!WIFEXITED (Status) || WEXITSTATUS (Status) != 0) {
      State.SkipWithError ("the run failed");
      return;
    }
    State.SetIterationTime (Seconds);
    Peak = std::max (Peak, P);
  }
  State.counters["per_function"] =
      benchmark::Counter (double (N), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  State.counters["peak_MiB"] = double (Peak) / 1024.0;
  State.counters["functions"] = double (N);
}

// The tool to time: KELVANE_SIM when set (another build, for a side-by-side
// run), else the release build people run (build/release) when it is there,
// else this build's own.
std::string SimPath () {
  if (const char *Sim = std::getenv ("KELVANE_SIM")) return Sim;
  std::error_code Ec;
  if (fs::exists (KELVANE_RELEASE_SIM_PATH, Ec)) return KELVANE_RELEASE_SIM_PATH;
  return KELVANE_SIM_PATH;
}

enum Input { Json, Dump };

void KelvaneSimRun (benchmark::State &State, Input In, bool Native) {
  const auto &[JsonFile, DumpFile] = Files ().For (size_t (State.range (0)));
  std::vector<std::string> Argv = {SimPath (), "run", In == Json ? "--board" : "--lspci",
                                   (In == Json ? JsonFile : DumpFile).string (), "--format", "json"};
  if (Native) Argv.push_back ("--native");
  Measure (State, Argv);
}

void LspciReadsTheDump (benchmark::State &State) {
  const auto &Files_ = Files ().For (size_t (State.range (0)));
  Measure (State, {"/usr/bin/lspci", "-F", Files_.second.string (), "-xxx"});
}

void Sizes (benchmark::internal::Benchmark *B) {
  B->RangeMultiplier (2)->Range (1024, 65536)->UseManualTime ()->Iterations (1)->Unit (benchmark::kMillisecond);
}
// lspci is the reference, up to the 16,384 functions the comparison is made at.
void LspciSizes (benchmark::internal::Benchmark *B) {
  B->RangeMultiplier (2)->Range (1024, 16384)->UseManualTime ()->Iterations (1)->Unit (benchmark::kMillisecond);
}

BENCHMARK_CAPTURE (KelvaneSimRun, JsonImage, Json, false)->Apply (Sizes);
BENCHMARK_CAPTURE (KelvaneSimRun, JsonNative, Json, true)->Apply (Sizes);
BENCHMARK_CAPTURE (KelvaneSimRun, DumpImage, Dump, false)->Apply (Sizes);
BENCHMARK_CAPTURE (KelvaneSimRun, DumpNative, Dump, true)->Apply (Sizes);
BENCHMARK (LspciReadsTheDump)->Apply (LspciSizes);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
