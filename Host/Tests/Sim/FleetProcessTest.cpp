// A fleet's life as a process: a board's run that ends without an outcome
// the fleet can read is a failed row whatever its exit status; a failure of
// the fleet's own work and SIGINT or SIGTERM stop it with every child
// signalled and reaped, its scratch folder gone and the table printed; the
// default --jobs is the CPUs the fleet may run on.
//
// Most boards' runs here are stand-ins (KELVANE_SIM_TEST_FLEET_CHILD, a
// small shell script that reads the same arguments), so a run can hang,
// die or leave a broken outcome on cue; the signal and watchdog cases run
// the real tool on an image that spins.
#include "Loader/TinyImage.h"
#include "SimTestSupport.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

extern char **environ;

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kSmallBoard = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples" / "small-board.json";

// The processes whose parent is Parent, from /proc.
std::vector<pid_t> ChildrenOf (pid_t Parent) {
  std::vector<pid_t> Out;
  std::error_code    Ec;
  for (const auto &E : std::filesystem::directory_iterator ("/proc", Ec)) {
    const std::string Stat = ReadFile (E.path () / "stat");
    const std::string Name = E.path ().filename ().string ();
    if (Name.find_first_not_of ("0123456789") != std::string::npos) continue;
    const size_t Close = Stat.rfind (')');
    if (Close == std::string::npos) continue;
    char  State = 0;
    pid_t PPid = 0;
    if (std::sscanf (Stat.c_str () + Close + 1, " %c %d", &State, &PPid) == 2 && PPid == Parent)
      Out.push_back (static_cast<pid_t> (std::stoi (Name)));
  }
  return Out;
}

bool Gone (pid_t Pid) { return kill (Pid, 0) != 0 && errno == ESRCH; }

// Ended: no such process, or one that only waits to be reaped (a run's own
// child, reparented, is reaped by whoever adopts it, if ever).
bool Ended (pid_t Pid) {
  const std::string Stat = ReadFile (std::filesystem::path ("/proc") / std::to_string (Pid) / "stat");
  const size_t      Close = Stat.rfind (')');
  return Close == std::string::npos || Stat.compare (Close + 1, 2, " Z") == 0;
}

// kelvane-sim started in the background, as a shell or CI runner starts it:
// signals at their defaults and unblocked, standard input /dev/null.
class SimProcess {
 public:
  struct Setup {
    std::vector<std::string> Env;   // "NAME=value", over this process's environment
    std::optional<cpu_set_t> Cpus;  // its affinity mask
  };

  SimProcess (const std::vector<std::string> &Args, const Setup &With) {
    std::vector<std::string> Argv = {KELVANE_SIM_PATH}, Env;
    Argv.insert (Argv.end (), Args.begin (), Args.end ());
    for (char **E = environ; *E; ++E) {
      const std::string Entry = *E;
      const bool        Replaced = std::any_of (With.Env.begin (), With.Env.end (), [&] (const std::string &N) {
        return Entry.compare (0, N.find ('=') + 1, N, 0, N.find ('=') + 1) == 0;
      });
      if (!Replaced) Env.push_back (Entry);
    }
    Env.insert (Env.end (), With.Env.begin (), With.Env.end ());
    std::vector<char *> ArgPointers, EnvPointers;
    for (std::string &A : Argv) ArgPointers.push_back (A.data ());
    for (std::string &E : Env) EnvPointers.push_back (E.data ());
    ArgPointers.push_back (nullptr);
    EnvPointers.push_back (nullptr);
    const std::string Out = (Files_.Path () / "out").string (), Err = (Files_.Path () / "err").string ();
    Pid_ = fork ();
    if (Pid_ == 0) {
      sigset_t None;
      sigemptyset (&None);
      sigprocmask (SIG_SETMASK, &None, nullptr);
      std::signal (SIGINT, SIG_DFL);
      std::signal (SIGTERM, SIG_DFL);
      if (With.Cpus) sched_setaffinity (0, sizeof (cpu_set_t), &*With.Cpus);
      dup2 (open ("/dev/null", O_RDONLY), 0);
      dup2 (open (Out.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      dup2 (open (Err.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      execve (ArgPointers[0], ArgPointers.data (), EnvPointers.data ());
      _exit (127);
    }
  }
  ~SimProcess () {
    if (Status_ || Pid_ <= 0) return;
    for (pid_t Child : ChildrenOf (Pid_)) kill (Child, SIGKILL);
    kill (Pid_, SIGKILL);
    waitpid (Pid_, nullptr, 0);
  }

  pid_t Pid () const { return Pid_; }
  // Its wait status, or none when it still runs after Limit.
  std::optional<int> Wait (std::chrono::seconds Limit) {
    for (const auto End = Clock::now () + Limit; !Status_ && Clock::now () < End;) {
      int Status = 0;
      if (waitpid (Pid_, &Status, WNOHANG) == Pid_) Status_ = Status;
      else std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return Status_;
  }
  // The children it has, once it has Count of them (within a few seconds).
  std::vector<pid_t> AwaitChildren (size_t Count) const {
    std::vector<pid_t> Now;
    for (const auto End = Clock::now () + std::chrono::seconds (20); Clock::now () < End;) {
      if ((Now = ChildrenOf (Pid_)).size () >= Count) break;
      std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return Now;
  }
  std::string Out () const { return ReadFile (Files_.Path () / "out"); }
  std::string Err () const { return ReadFile (Files_.Path () / "err"); }

 private:
  TempDir            Files_;
  pid_t              Pid_ = -1;
  std::optional<int> Status_;
};

// One board's stand-in run: what its script does, by the board's name.
struct StandIn {
  std::string Board;
  std::string Body;  // sh; $outcome, $out, $board and $D (the test's folder) are set
};

// A folder with the stand-in script, an empty file per board (the fleet's
// inputs), a whole outcome of the small board's real run to copy
// ($D/outcome.json), and a TMPDIR of its own for the fleet's scratch folder.
class StandInFleet {
 public:
  explicit StandInFleet (const std::vector<StandIn> &Runs) {
    std::string Script = "#!/bin/sh\nD='" + Dir_.Path ().string () + "'\n"
                         "while [ $# -gt 0 ]; do case \"$1\" in --fleet-outcome) outcome=$2;; --out) out=$2;;"
                         " --board-name) board=$2;; esac; shift; done\ncase \"$board\" in\n";
    for (const StandIn &Run : Runs) {
      Script += "  " + Run.Board + ") " + Run.Body + ";;\n";
      Dir_.Write ("boards/" + Run.Board + ".json", "");
    }
    Script += "esac\n";
    Dir_.Write ("child.sh", Script);
    std::filesystem::permissions (Child (), std::filesystem::perms::owner_all);
    std::filesystem::create_directories (Tmp ());
    const ProcessResult Real = RunSim ({"run", "--native", "--board", kSmallBoard.string (), "--fleet-outcome",
                                        (Dir_.Path () / "outcome.json").string ()});
    EXPECT_EQ (Real.ExitCode, 0) << Real.Err;
  }
  std::filesystem::path Path () const { return Dir_.Path (); }
  std::filesystem::path Boards () const { return Dir_.Path () / "boards"; }
  std::filesystem::path Child () const { return Dir_.Path () / "child.sh"; }
  std::filesystem::path Tmp () const { return Dir_.Path () / "tmp"; }
  std::vector<std::string> Env () const {
    return {"KELVANE_SIM_TEST_FLEET_CHILD=" + Child ().string (), "TMPDIR=" + Tmp ().string ()};
  }

 private:
  TempDir Dir_;
};

json RowsOf (const std::string &Out) {
  const json J = json::parse (Out, nullptr, false);
  EXPECT_TRUE (J.contains ("boards")) << Out;
  json Rows = json::object ();
  if (J.contains ("boards"))
    for (const json &Row : J["boards"]) Rows[Row["board"].get<std::string> ()] = Row;
  return Rows;
}

TEST (KelvaneSimFleetProcess, ARunWithoutAnOutcomeItCanReadIsAFailedRowWhateverItsExitStatus) {
  struct Case {
    StandIn     Run;
    int         Exit;
    const char *Error;  // the row's error starts with this; empty: the row has an outcome
  };
  const Case Cases[] = {
      {{"exits-0", "exit 0"}, 1, "no outcome: exit status 0"},
      {{"exits-7", "exit 7"}, 1, "no outcome: exit status 7"},
      {{"killed", "kill -9 $$"}, 1, "no outcome: killed by signal 9"},
      {{"says-why", "echo 'kelvane-sim: the disk is full' >&2; exit 1"}, 1, "no outcome: exit status 1: the disk is full"},
      {{"empty", ": > \"$outcome\"; exit 0"}, 1, "unreadable outcome: the file is empty"},
      {{"cut-short", "head -c 200 \"$D/outcome.json\" > \"$outcome\"; exit 0"}, 1, "unreadable outcome: "},
      {{"not-json", "echo 'done' > \"$outcome\"; exit 0"}, 1, "unreadable outcome: "},
      // A run that stopped on its input says so and keeps its exit of 2.
      {{"bad-input", "echo 'kelvane-sim: bad.txt:2:4: expected a hex byte' >&2; exit 2"}, 2, "bad.txt:2:4: expected a hex byte"},
      // An outcome read back is the verdict; an exit outside 0..2 beside it is a failure.
      {{"whole", "cp \"$D/outcome.json\" \"$outcome\"; exit 0"}, 0, ""},
      {{"whole-exits-7", "cp \"$D/outcome.json\" \"$outcome\"; exit 7"}, 1, ""},
  };
  std::vector<StandIn> Runs;
  for (const Case &C : Cases) Runs.push_back (C.Run);
  StandInFleet Fleet (Runs);
  const std::filesystem::path Junit = Fleet.Path () / "junit.xml";
  SimProcess Sim ({"run", Fleet.Boards ().string (), "--format", "json", "--junit", Junit.string ()}, {Fleet.Env (), {}});
  const std::optional<int> Status = Sim.Wait (std::chrono::seconds (60));
  ASSERT_TRUE (Status && WIFEXITED (*Status)) << Sim.Err ();
  EXPECT_EQ (WEXITSTATUS (*Status), 2) << Sim.Err ();
  const json Rows = RowsOf (Sim.Out ());
  size_t     Errors = 0;
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Run.Board);
    const json &Row = Rows[C.Run.Board];
    EXPECT_EQ (Row["exit_code"], C.Exit) << Row;
    if (*C.Error) {
      ++Errors;
      ASSERT_TRUE (Row["error"].is_string ()) << Row;
      EXPECT_THAT (Row["error"].get<std::string> (), StartsWith (C.Error));
      EXPECT_THAT (Sim.Err (), HasSubstr (C.Run.Board + ": " + C.Error));
    } else {
      EXPECT_TRUE (Row["error"].is_null ()) << Row;
      EXPECT_EQ (Row["functions"], 4);
    }
  }
  EXPECT_THAT (ReadFile (Junit), HasSubstr (fmt::format ("errors=\"{}\"", Errors)));
  EXPECT_TRUE (std::filesystem::is_empty (Fleet.Tmp ()));
}

// Four boards, two at a time: "a" does what the case says once "b" is
// running, "b" hangs until it is stopped, "c" and "d" would be clean.
TEST (KelvaneSimFleetProcess, AFailureOfTheFleetsOwnWorkStopsItAndStillPrintsTheTable) {
  struct Case {
    const char *Name;
    const char *A;          // "a"'s action before it leaves its outcome
    bool        NoTmp;      // TMPDIR names no folder
    std::string Error;      // the fleet's error ("@": the stand-in script's path, "%": the test's folder)
  };
  const Case Cases[] = {
      {"a board it cannot start", "rm -f \"$0\"", false, "cannot start @: No such file or directory"},
      {"a board's report it cannot write", "mkdir \"$out/report.txt\"", false,
       "%/out/a/report.txt: cannot write: Is a directory"},
      {"no temporary folder", "", true, "cannot make a temporary folder"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    const std::string Ready = "while [ ! -s \"$D/b.pid\" ]; do sleep 0.02; done; ";
    StandInFleet Fleet ({{"a", Ready + C.A + "; cp \"$D/outcome.json\" \"$outcome\"; exit 0"},
                         {"b", "echo $$ > \"$D/b.pid\"; exec sleep 60"},
                         {"c", "cp \"$D/outcome.json\" \"$outcome\""},
                         {"d", "cp \"$D/outcome.json\" \"$outcome\""}});
    std::vector<std::string> Env = Fleet.Env ();
    if (C.NoTmp) Env.back () = "TMPDIR=" + (Fleet.Path () / "missing").string ();
    std::string Error = C.Error;
    if (const size_t At = Error.find ('@'); At != std::string::npos) Error.replace (At, 1, Fleet.Child ().string ());
    if (const size_t At = Error.find ('%'); At != std::string::npos) Error.replace (At, 1, Fleet.Path ().string ());
    const std::filesystem::path Out = Fleet.Path () / "out", Junit = Fleet.Path () / "junit.xml";
    SimProcess Sim ({"run", Fleet.Boards ().string (), "--jobs", "2", "--out", Out.string (), "--junit", Junit.string (),
                     "--format", "json"},
                    {Env, {}});
    // Well before "b"'s sleep would end on its own.
    const std::optional<int> Status = Sim.Wait (std::chrono::seconds (30));
    ASSERT_TRUE (Status && WIFEXITED (*Status)) << Sim.Err ();
    EXPECT_EQ (WEXITSTATUS (*Status), 1);
    EXPECT_THAT (Sim.Err (), HasSubstr ("kelvane-sim: " + Error));
    EXPECT_THAT (Sim.Err (), Not (HasSubstr ("internal failure")));
    const json Rows = RowsOf (Sim.Out ());
    ASSERT_EQ (Rows.size (), 4u) << Sim.Out ();
    for (const char *NotRun : {"c", "d"}) {
      EXPECT_EQ (Rows[NotRun]["exit_code"], 1);
      EXPECT_THAT (Rows[NotRun]["error"].get<std::string> (), StartsWith ("not run: "));
      EXPECT_THAT (Rows[NotRun]["error"].get<std::string> (), HasSubstr (Error));
    }
    if (C.NoTmp) {
      EXPECT_FALSE (std::filesystem::exists (Fleet.Path () / "b.pid")) << "no board started";
    } else {
      EXPECT_EQ (Rows["a"]["exit_code"], 0) << Rows["a"];
      EXPECT_THAT (Rows["b"]["error"].get<std::string> (), StartsWith ("stopped (killed by signal 15): "));
      EXPECT_TRUE (Gone (std::stoi (ReadFile (Fleet.Path () / "b.pid"))));
    }
    EXPECT_THAT (ReadFile (Junit), HasSubstr ("tests=\"4\""));
    EXPECT_TRUE (std::filesystem::exists (Out / "index.html"));
    EXPECT_TRUE (std::filesystem::is_empty (Fleet.Tmp ()));
  }
}

// A run that will not stop on SIGTERM (it ignores it) is killed once the
// grace runs out: this waits for that bound, shortened to a second here.
TEST (KelvaneSimFleetProcess, ARunIgnoringTheStopIsKilledWhenTheGraceRunsOut) {
  StandInFleet             Fleet ({{"stubborn", "trap '' TERM; echo $$ > \"$D/pid\"; exec sleep 60"}, {"other", "exec sleep 60"}});
  std::vector<std::string> Env = Fleet.Env ();
  Env.push_back ("KELVANE_SIM_TEST_FLEET_GRACE_MS=1000");
  SimProcess Sim ({"run", Fleet.Boards ().string (), "--jobs", "2", "--format", "json"}, {Env, {}});
  ASSERT_EQ (Sim.AwaitChildren (2).size (), 2u);
  while (!std::filesystem::exists (Fleet.Path () / "pid")) std::this_thread::sleep_for (std::chrono::milliseconds (20));
  kill (Sim.Pid (), SIGTERM);
  const std::optional<int> Status = Sim.Wait (std::chrono::seconds (30));
  ASSERT_TRUE (Status) << "the fleet waits for its run forever";
  EXPECT_TRUE (WIFSIGNALED (*Status) && WTERMSIG (*Status) == SIGTERM) << *Status;
  const json Rows = RowsOf (Sim.Out ());
  EXPECT_THAT (Rows["stubborn"]["error"].get<std::string> (), StartsWith ("stopped (killed by signal 9): interrupted by SIGTERM"));
  EXPECT_THAT (Rows["other"]["error"].get<std::string> (), StartsWith ("stopped (killed by signal 15): "));
  EXPECT_TRUE (Gone (std::stoi (ReadFile (Fleet.Path () / "pid"))));
}

// The real tool on an image whose entry spins (nop; jmp $).
std::filesystem::path SpinningImage (const TempDir &Dir) {
  TinyImage Spin;
  Spin.Sections.push_back (TinySection{".text", SectionCode, {0x90, 0xEB, 0xFE}});
  return Dir.Write ("spin.efi", Spin.Build ());
}

class FleetSignal : public ::testing::TestWithParam<int> {};

TEST_P (FleetSignal, GoesToEveryRunningBoardThenTheFleetEndsByItLeavingNothingBehind) {
  const int   Signal = GetParam ();
  const char *Name = Signal == SIGINT ? "SIGINT" : "SIGTERM";
  TempDir     Dir;
  std::filesystem::create_directories (Dir.Path () / "tmp");
  const std::filesystem::path Out = Dir.Path () / "out";
  // No watchdog: the boards spin until they are stopped.
  SimProcess Sim ({"run", "--image", SpinningImage (Dir).string (), "--watchdog", "0", "--jobs", "2", "--format", "json",
                   "--out", Out.string (), "--board", kSmallBoard.string (), "--board", kSmallBoard.string (), "--board",
                   kSmallBoard.string ()},
                  {{"TMPDIR=" + (Dir.Path () / "tmp").string ()}, {}});
  const std::vector<pid_t> Children = Sim.AwaitChildren (2);
  ASSERT_EQ (Children.size (), 2u);
  // Each board's run spins in a child of its own: those must go too.
  std::vector<pid_t> Spinning;
  for (const auto End = Clock::now () + std::chrono::seconds (20); Clock::now () < End && Spinning.size () < 2;) {
    Spinning.clear ();
    for (pid_t Child : Children)
      for (pid_t Grandchild : ChildrenOf (Child)) Spinning.push_back (Grandchild);
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  ASSERT_EQ (Spinning.size (), 2u);
  EXPECT_FALSE (std::filesystem::is_empty (Dir.Path () / "tmp")) << "the scratch folder is where the test looks";
  kill (Sim.Pid (), Signal);
  // Well within the grace: the forwarded signal itself ends the boards.
  const auto               Sent = Clock::now ();
  const std::optional<int> Status = Sim.Wait (std::chrono::seconds (30));
  ASSERT_TRUE (Status) << Sim.Err ();
  EXPECT_LT (Clock::now () - Sent, std::chrono::seconds (4));
  EXPECT_TRUE (WIFSIGNALED (*Status) && WTERMSIG (*Status) == Signal) << *Status;
  for (pid_t Child : Children) EXPECT_TRUE (Gone (Child)) << Child;
  for (pid_t Run : Spinning) {
    for (const auto End = Clock::now () + std::chrono::seconds (2); !Ended (Run) && Clock::now () < End;)
      std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_TRUE (Ended (Run)) << "a board's simulation " << Run << " runs on";
    kill (Run, SIGKILL);
  }
  EXPECT_TRUE (std::filesystem::is_empty (Dir.Path () / "tmp"));
  EXPECT_FALSE (std::filesystem::exists (Out / "index.html")) << "an interrupted fleet writes no files";
  const json J = json::parse (Sim.Out (), nullptr, false);
  ASSERT_TRUE (J.contains ("boards")) << Sim.Out ();
  ASSERT_EQ (J["boards"].size (), 3u);
  const std::string Stopped = fmt::format ("stopped (killed by signal {}): interrupted by {}", Signal, Name);
  EXPECT_EQ (J["boards"][0]["error"], Stopped);
  EXPECT_EQ (J["boards"][1]["error"], Stopped);
  EXPECT_EQ (J["boards"][2]["error"], fmt::format ("not run: interrupted by {}", Name));
  EXPECT_THAT (Sim.Err (), HasSubstr (fmt::format ("kelvane-sim: interrupted by {}\n", Name)));
}

INSTANTIATE_TEST_SUITE_P (Signals, FleetSignal, ::testing::Values (SIGTERM, SIGINT),
                          [] (const auto &Info) { return Info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

// --watchdog reaches every board's run: a board that hangs is its row,
// naming the watchdog, once the bound runs out.
TEST (KelvaneSimFleetProcess, AHangingBoardEndsItsRowWhenTheWatchdogsBoundRunsOut) {
  TempDir    Dir;
  const auto Start = Clock::now ();
  SimProcess Sim ({"run", "--image", SpinningImage (Dir).string (), "--watchdog", "1", "--format", "json", "--board",
                   kSmallBoard.string (), "--board", kSmallBoard.string ()},
                  {});
  const std::optional<int> Status = Sim.Wait (std::chrono::seconds (30));
  ASSERT_TRUE (Status && WIFEXITED (*Status)) << Sim.Err ();
  EXPECT_LT (Clock::now () - Start, std::chrono::seconds (15));
  EXPECT_EQ (WEXITSTATUS (*Status), 1);
  const json J = json::parse (Sim.Out ());
  ASSERT_EQ (J["boards"].size (), 2u);
  for (const json &Row : J["boards"]) {
    EXPECT_EQ (Row["exit_code"], 1);
    EXPECT_THAT (Row["error"].get<std::string> (),
                 HasSubstr ("watchdog: the module's entry did not return within 1 s; it was running in spin.efi"));
  }
}

// A board folder under --out that is a file is refused before any board's
// run starts.
TEST (KelvaneSimFleetProcess, ABoardFolderThatIsAFileStopsTheFleetBeforeAnyRun) {
  StandInFleet Fleet ({{"a", "touch \"$D/started\""}, {"b", "touch \"$D/started\""}});
  const std::filesystem::path Out = Fleet.Path () / "out";
  std::filesystem::create_directories (Out);
  std::ofstream (Out / "b") << "x";
  SimProcess               Sim ({"run", Fleet.Boards ().string (), "--out", Out.string ()}, {Fleet.Env (), {}});
  const std::optional<int> Status = Sim.Wait (std::chrono::seconds (30));
  ASSERT_TRUE (Status && WIFEXITED (*Status));
  EXPECT_EQ (WEXITSTATUS (*Status), 2);
  EXPECT_THAT (Sim.Err (), HasSubstr ("out/b is a file"));
  EXPECT_FALSE (std::filesystem::exists (Fleet.Path () / "started"));
}

// A name in an input folder whose file cannot be reached (a symlink loop,
// a symlink to nothing) is a row that fails on its own; the rest run.
TEST (KelvaneSimFleetProcess, AnUnreachableNameInAFolderFailsItsOwnRow) {
  TempDir Dir;
  std::filesystem::copy_file (kSmallBoard, Dir.Path () / "small-board.json");
  std::filesystem::create_symlink ("loop.json", Dir.Path () / "loop.json");
  std::filesystem::create_symlink ("nowhere.json", Dir.Path () / "dangling.json");
  const ProcessResult R = RunSim ({"run", "--native", Dir.Path ().string (), "--format", "json"});
  EXPECT_EQ (R.ExitCode, 2) << R.Err;
  const json Rows = RowsOf (R.Out);
  EXPECT_EQ (Rows["small-board"]["exit_code"], 0);
  for (const char *Bad : {"loop", "dangling"}) {
    EXPECT_EQ (Rows[Bad]["exit_code"], 2) << Bad;
    EXPECT_THAT (Rows[Bad]["error"].get<std::string> (), HasSubstr (std::string (Bad) + ".json: cannot read")) << Bad;
  }
}

// Without --jobs the fleet runs as many boards at once as it has CPUs to
// run them on: each stand-in waits (some two seconds at most) for that many
// runs to be alive, gives any more the fleet might have started a moment to
// show, and counts the runs alive beside it.
TEST (KelvaneSimFleetProcess, TheDefaultJobsAreTheCpusItMayRunOn) {
  cpu_set_t Mine;
  CPU_ZERO (&Mine);
  ASSERT_EQ (sched_getaffinity (0, sizeof (Mine), &Mine), 0);
  std::vector<int> Cpus;
  for (int Cpu = 0; Cpu < CPU_SETSIZE; ++Cpu)
    if (CPU_ISSET (Cpu, &Mine)) Cpus.push_back (Cpu);
  for (size_t Count : {size_t (1), size_t (2)}) {
    SCOPED_TRACE (Count);
    if (Cpus.size () < Count) GTEST_SKIP () << "fewer CPUs than " << Count;
    cpu_set_t Given;
    CPU_ZERO (&Given);
    for (size_t I = 0; I < Count; ++I) CPU_SET (Cpus[I], &Given);
    const std::string Body = fmt::format (
        "touch \"$D/running.$board\"; n=0; while [ $(ls \"$D\" | grep -c '^running\\.') -lt {} ] && [ $n -lt 100 ];"
        " do sleep 0.02; n=$((n+1)); done; sleep 0.1; ls \"$D\" | grep -c '^running\\.' > \"$D/seen.$board\";"
        " rm \"$D/running.$board\"; cp \"$D/outcome.json\" \"$outcome\"",
        Count);
    StandInFleet Fleet ({{"b1", Body}, {"b2", Body}, {"b3", Body}, {"b4", Body}});
    SimProcess   Sim ({"run", Fleet.Boards ().string ()}, {Fleet.Env (), Given});
    const std::optional<int> Status = Sim.Wait (std::chrono::seconds (30));
    ASSERT_TRUE (Status && WIFEXITED (*Status) && WEXITSTATUS (*Status) == 0) << Sim.Out () << Sim.Err ();
    size_t Most = 0;
    for (const char *Board : {"b1", "b2", "b3", "b4"})
      Most = std::max<size_t> (Most, std::stoul (ReadFile (Fleet.Path () / (std::string ("seen.") + Board))));
    EXPECT_EQ (Most, Count);
  }
}

}  // namespace
}  // namespace kelvane::host::test
