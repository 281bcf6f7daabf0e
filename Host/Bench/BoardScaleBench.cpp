// The whole kelvane-sim run (load, boot with the walk, report) on boards that
// double from 1,024 to 65,536 functions, read from a JSON board file and from
// an lspci dump, with the image and with the native build: the time per
// function (counter "per_function") should stay flat as the board doubles.
// Each run is a separate kelvane-sim process; "peak_MiB" is its peak memory
// (Run below: its own processes' alone, not this one's).
// LspciReadsTheDump times `lspci -F DUMP -xxx` on the same dumps, side by side.
// The dumps come with 256-byte functions and with 4096-byte ones (read with
// `lspci -xxxx`), up to a whole segment of each (65,536 functions: about 900 MB
// of text for the 4096-byte ones). DoNothing runs a process that does nothing,
// linked as the tool is: the floor of its time and memory.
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
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kelvane::host {
namespace {

namespace fs = std::filesystem;
using Builder = PciFunctionBuilder;

constexpr uint16_t kVendors[] = {0x8086, 0x10DE, 0x15B3, 0x1022, 0x14E4, 0x1000, 0x144D, 0x1B4B};

Board ScaledBoard (size_t Functions, size_t ConfigBytes) {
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
                               : Builder::Endpoint (Vendor, uint16_t (0x1000 + D), 0x0200).MultiFunction (F == 0).Extended (ConfigBytes == 4096).Build ();
        Fn.Config = S.Bytes ();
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

// The dump one function at a time: the text of a whole segment of 4096-byte
// functions is larger than this process should hold.
void WriteDump (const Board &B, const fs::path &Path) {
  std::ofstream Out (Path, std::ios::binary);
  for (const BoardFunction &F : B.Functions) {
    const std::string Text = FormatLspciDump ({F});
    Out.write (Text.data (), std::streamsize (Text.size ()));
  }
}

// The board files of each size, written once into a temporary directory.
struct Inputs {
  fs::path Dir;
  std::map<std::pair<size_t, size_t>, std::pair<fs::path, fs::path>> Files;  // (functions, bytes) -> (board.json, dump.txt)

  bool Keep = false;

  // KELVANE_SCALE_DIR=DIR keeps the inputs there and reuses them, so that
  // runs of two builds side by side read the same files.
  Inputs () {
    if (const char *Kept = std::getenv ("KELVANE_SCALE_DIR")) {
      Dir = Kept;
      Keep = true;
      fs::create_directories (Dir);
      return;
    }
    std::string Pattern = (fs::temp_directory_path () / "kelvane-scale-XXXXXX").string ();
    Dir = ::mkdtemp (Pattern.data ());
  }
  ~Inputs () {
    std::error_code Ec;
    if (!Keep) fs::remove_all (Dir, Ec);
  }
  // The JSON board file is written for 256-byte functions only (a whole
  // segment of 4096-byte ones is beyond a board file's limit).
  const std::pair<fs::path, fs::path> &For (size_t N, size_t ConfigBytes = 256) {
    auto It = Files.find ({N, ConfigBytes});
    if (It != Files.end ()) return It->second;
    const std::string Tag = std::to_string (N) + "x" + std::to_string (ConfigBytes);
    fs::path Json = Dir / ("board-" + Tag + ".json");
    fs::path Dump = Dir / ("dump-" + Tag + ".txt");
    std::error_code Ec;
    if (Keep && fs::exists (Dump, Ec) && (ConfigBytes != 256 || fs::exists (Json, Ec))) return Files[{N, ConfigBytes}] = {Json, Dump};
    // Made in a child process: the tool's runs start from this process (with
    // its memory until they exec), so their peak memory would include it.
    pid_t Pid = ::fork ();
    if (Pid == 0) {
      Board B = ScaledBoard (N, ConfigBytes);
      if (ConfigBytes == 256) std::ofstream (Json) << JsonBoardText (B);
      WriteDump (B, Dump);
      ::_exit (0);
    }
    int Status = 0;
    ::waitpid (Pid, &Status, 0);
    return Files[{N, ConfigBytes}] = {Json, Dump};
  }
};

Inputs &Files () {
  static Inputs I;
  return I;
}

// The proportional set size, in KiB, of Pid and of the children of its
// main thread (a run's fenced child), 0 once it is gone: pages the two
// share (the board the child was forked with) count once between them.
long TreeProportionalKiB (pid_t Pid) {
  auto Pss = [] (pid_t P) {
    std::ifstream Rollup ("/proc/" + std::to_string (P) + "/smaps_rollup");
    for (std::string Key; Rollup >> Key;) {
      long KiB = 0;
      if (Key == "Pss:" && Rollup >> KiB) return KiB;
      Rollup.ignore (1 << 20, '\n');
    }
    return 0L;
  };
  long          KiB = Pss (Pid);
  std::ifstream Children ("/proc/" + std::to_string (Pid) + "/task/" + std::to_string (Pid) + "/children");
  for (pid_t Child = 0; Children >> Child;) KiB += Pss (Child);
  return KiB;
}

// The resident peak of one process since it started its program (VmHWM), in
// KiB; 0 once it is gone.
long HighWaterKiB (pid_t P) {
  std::ifstream Status ("/proc/" + std::to_string (P) + "/status");
  for (std::string Key; Status >> Key;) {
    long KiB = 0;
    if (Key == "VmHWM:" && Status >> KiB) return KiB;
    Status.ignore (1 << 20, '\n');
  }
  return 0;
}

// Runs Argv with standard output and error to /dev/null; the wall time in
// seconds, and the peak memory of the run's processes together: a run is a
// parent and its fenced child, so the larger of the largest one's resident
// peak (VmHWM, read every millisecond) and the two's proportional sizes
// summed, read every 10 ms (reading a proportional size walks the process's
// page tables: read more often, it slows the run it measures). Not wait4's
// resident peak: a spawned process's counts this process's memory too, from
// before it started its program.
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
  std::atomic<bool> Done{false};
  long              Summed = 0, Largest = 0;
  const auto        Self = std::filesystem::read_symlink ("/proc/self/exe");
  std::thread       Sampler ([&] {
    for (unsigned Tick = 0; !Done.load (); ++Tick) {
      // Until it execs, the child is a copy of this process, dumps and all.
      std::error_code Ec;
      if (std::filesystem::read_symlink ("/proc/" + std::to_string (Pid) + "/exe", Ec) != Self) {
        Largest = std::max (Largest, HighWaterKiB (Pid));
        std::ifstream Children ("/proc/" + std::to_string (Pid) + "/task/" + std::to_string (Pid) + "/children");
        for (pid_t Child = 0; Children >> Child;) Largest = std::max (Largest, HighWaterKiB (Child));
        if (Tick % 10 == 0) Summed = std::max (Summed, TreeProportionalKiB (Pid));
      }
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
  });
  int Waited = 0;
  while ((Waited = waitpid (Pid, &Status, 0)) < 0 && errno == EINTR) {
  }
  auto End = std::chrono::steady_clock::now ();
  Done = true;
  Sampler.join ();
  posix_spawn_file_actions_destroy (&Actions);
  PeakKiB = std::max (Largest, Summed);
  return std::chrono::duration<double> (End - Start).count ();
}

// N functions of Bytes each (0: not a scaled board).
void Measure (benchmark::State &State, const std::vector<std::string> &Argv, size_t N = 0, size_t Bytes = 0) {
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
  State.counters["peak_MiB"] = double (Peak) / 1024.0;
  if (N == 0) return;
  State.counters["per_function"] =
      benchmark::Counter (double (N), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  State.counters["functions"] = double (N);
  State.counters["config_bytes"] = double (Bytes);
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
  const size_t N = size_t (State.range (0)), Bytes = In == Json ? 256 : size_t (State.range (1));
  const auto &[JsonFile, DumpFile] = Files ().For (N, Bytes);
  std::vector<std::string> Argv = {SimPath (), "run", In == Json ? "--board" : "--lspci",
                                   (In == Json ? JsonFile : DumpFile).string (), "--format", "json"};
  if (Native) Argv.push_back ("--native");
  Measure (State, Argv, N, Bytes);
}

void LspciReadsTheDump (benchmark::State &State) {
  const size_t Bytes = size_t (State.range (1));
  const auto  &Files_ = Files ().For (size_t (State.range (0)), Bytes);
  Measure (State, {"/usr/bin/lspci", "-F", Files_.second.string (), Bytes == 4096 ? "-xxxx" : "-xxx"},
           size_t (State.range (0)), Bytes);
}

std::string DoNothingPath () {
  if (const char *Sim = std::getenv ("KELVANE_DO_NOTHING")) return Sim;
  std::error_code Ec;
  if (fs::exists (KELVANE_RELEASE_DO_NOTHING_PATH, Ec)) return KELVANE_RELEASE_DO_NOTHING_PATH;
  return KELVANE_DO_NOTHING_PATH;
}

// A process linked as the tool is, doing nothing; and the tool's run on its
// built-in board (the image face), beside it.
void DoNothing (benchmark::State &State) {
  State.SetLabel (DoNothingPath ());
  Measure (State, {DoNothingPath ()});
}
void DefaultBoardRun (benchmark::State &State) { Measure (State, {SimPath (), "run", "--format", "json"}); }

void Sizes (benchmark::internal::Benchmark *B) {
  B->RangeMultiplier (2)->Range (1024, 65536)->UseManualTime ()->Iterations (1)->Unit (benchmark::kMillisecond);
}
// The dumps, and lspci beside them: 1,024, 16,384 and 65,536 functions of 256
// and of 4096 bytes.
void DumpSizes (benchmark::internal::Benchmark *B) {
  B->ArgNames ({"functions", "bytes"})->UseManualTime ()->Iterations (1)->Unit (benchmark::kMillisecond);
  for (int64_t Bytes : {256, 4096})
    for (int64_t N : {1024, 16384, 65536}) B->Args ({N, Bytes});
}
void Once (benchmark::internal::Benchmark *B) {
  B->UseManualTime ()->Repetitions (10)->Iterations (1)->Unit (benchmark::kMillisecond);
}

BENCHMARK_CAPTURE (KelvaneSimRun, JsonImage, Json, false)->Apply (Sizes);
BENCHMARK_CAPTURE (KelvaneSimRun, JsonNative, Json, true)->Apply (Sizes);
BENCHMARK_CAPTURE (KelvaneSimRun, DumpImage, Dump, false)->Apply (DumpSizes);
BENCHMARK_CAPTURE (KelvaneSimRun, DumpNative, Dump, true)->Apply (DumpSizes);
BENCHMARK (LspciReadsTheDump)->Apply (DumpSizes);
BENCHMARK (DoNothing)->Apply (Once);
BENCHMARK (DefaultBoardRun)->Apply (Once);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
