#include "Fleet.h"

#include "Board/BoardError.h"
#include "Commands.h"
#include "Run/JsonStream.h"
#include "Run/OutputFolder.h"
#include "Run/Page.h"
#include "Run/Report.h"
#include "Run/Sandbox.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char **environ;

namespace kelvane::host {

namespace {

std::string ReadAll (const std::filesystem::path &P) {
  std::ifstream In (P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf ();
  return S.str ();
}

// A private folder for the boards' summaries and messages, removed at the end.
class Scratch {
 public:
  Scratch () {
    std::error_code             Ec;
    const std::filesystem::path Base = std::filesystem::temp_directory_path (Ec);
    if (Ec) {
      const char *Given = std::getenv ("TMPDIR");
      throw std::runtime_error (fmt::format ("cannot make a temporary folder: TMPDIR={}: {}", Given ? Given : "", Ec.message ()));
    }
    std::string T = (Base / "kelvane-fleet-XXXXXX").string ();
    if (!mkdtemp (T.data ()))
      throw std::runtime_error (fmt::format ("cannot make a temporary folder in {}: {}", Base.string (), std::strerror (errno)));
    Path_ = T;
  }
  ~Scratch () {
    std::error_code Ec;
    std::filesystem::remove_all (Path_, Ec);
  }
  const std::filesystem::path &Path () const { return Path_; }

 private:
  std::filesystem::path Path_;
};

std::string Flag (const std::optional<bool> &B, const char *Yes, const char *No) { return B ? (*B ? Yes : No) : "-"; }

// Text for an XML attribute or element: the control characters XML 1.0
// cannot carry dropped, then the markup characters as the page escapes them
// (&#39; is XML's too).
std::string Xml (std::string_view S) {
  std::string Kept;
  for (char C : S)
    if (static_cast<unsigned char> (C) >= 0x20 || C == '\n' || C == '\t') Kept += C;
  return HtmlEscape (Kept);
}

// The index page links each board's own page, in its folder under --out.
std::string FleetIndexPage (const std::vector<FleetRow> &Rows) {
  std::vector<PageLink> Links;
  for (const FleetRow &R : Rows) {
    const std::string First = R.Outcome ? (R.Outcome->Reasons.empty () ? "pass" : R.Outcome->Reasons.front ()) : R.Error;
    Links.push_back ({R.Input.Name, R.Outcome ? R.Input.Name + "/report.html" : "", First, R.ExitCode});
  }
  return IndexPage (Links);
}

bool Clean (const FleetRow &R) { return R.ExitCode == 0 && R.Outcome && CountsOf (*R.Outcome).Findings == 0; }

}  // namespace

std::vector<FleetInput> CollectFleet (const std::vector<std::string> &Boards, const std::vector<std::string> &Dumps,
                                      const std::vector<std::string> &Trees, const std::vector<std::string> &Inputs) {
  std::vector<FleetInput> Out;
  auto Add = [&] (std::string Option, const std::filesystem::path &P) {
    if (P == "-") throw BoardError ("--lspci -: standard input can only be read by a single run");
    Out.push_back ({std::move (Option), P, ""});
  };
  auto AddFile = [&] (const std::filesystem::path &P) { Add (P.extension () == ".json" ? "--board" : "--lspci", P); };
  for (const std::string &B : Boards) Add ("--board", B);
  for (const std::string &D : Dumps) Add ("--lspci", D);
  for (const std::string &T : Trees) Add ("--sysfs", T);
  for (const std::string &In : Inputs) {
    std::error_code Ec;
    if (std::filesystem::is_directory (In, Ec)) {
      std::vector<std::filesystem::path> Files;
      for (const auto &E : std::filesystem::directory_iterator (In, Ec)) {
        // A name whose kind cannot be told (a symlink loop, one that leads
        // nowhere, no permission on its target) is a board that fails its
        // own row: a board must not drop out of a fleet's check unseen.
        std::error_code Kind;
        if (E.is_regular_file (Kind) || Kind) Files.push_back (E.path ());
      }
      if (Ec) throw BoardError (In + ": cannot read the folder: " + Ec.message ());
      std::sort (Files.begin (), Files.end ());
      if (Files.empty ()) throw BoardError (In + ": no board files or dumps in this folder");
      for (const auto &F : Files) AddFile (F);
    } else {
      AddFile (In);  // one that cannot be read fails its own row, not the fleet
    }
  }
  // Names: the file's name without its extension; a second board of the same
  // name gets "-2", and so on.
  std::map<std::string, unsigned> Used;
  std::set<std::string>           Taken;
  for (FleetInput &F : Out) {
    std::string Base = F.Path.filename ().empty () ? F.Path.parent_path ().filename ().string () : F.Path.stem ().string ();
    if (F.Option == "--sysfs") Base = std::filesystem::path (F.Path).lexically_normal ().filename ().string ();
    // Shown in the table and on standard error, and its folder's name.
    Base = ControlEscaped (Base);
    if (Base.empty () || Base == "." || Base == "..") Base = "board";
    std::string Name = Base;
    while (Taken.count (Name)) Name = fmt::format ("{}-{}", Base, ++Used[Base] + 1);
    Taken.insert (Name);
    F.Name = Name;
  }
  return Out;
}

std::vector<FleetInput> ShardOf (std::vector<FleetInput> Boards, unsigned K, unsigned N) {
  std::stable_sort (Boards.begin (), Boards.end (), [] (const FleetInput &A, const FleetInput &B) { return A.Name < B.Name; });
  std::vector<FleetInput> Out;
  for (size_t I = K - 1; I < Boards.size (); I += N) Out.push_back (Boards[I]);
  return Out;
}

std::vector<std::string> RowReasonLines (const FleetRow &Row) {
  if (Row.Outcome) return ReasonLines (*Row.Outcome, Row.Input.Name);
  if (Row.ExitCode == 0) return {};
  return {Row.Input.Name + ": " + Row.Error};
}

std::string FleetTable (const std::vector<FleetRow> &Rows, bool Colour) {
  size_t Width = 5;
  for (const FleetRow &R : Rows) Width = std::max (Width, R.Input.Name.size ());
  // A verdict padded first, then painted, so the columns stay in line.
  auto Paint = [&] (const std::string &Cell, size_t W) {
    std::string Padded = fmt::format ("{:<{}}", Cell, W);
    if (!Colour || Cell == "-") return Padded;
    return fmt::format ("\x1b[{}m{}\x1b[0m", Cell == "ok" ? "32" : "1;31", Padded);
  };
  std::string Out = fmt::format ("{:<{}}  {:>9}  {:>7}  {:>7}  {:>4}  {:>4}  {:>7}  {:>8}  {:<6}  {:<6}  {}\n", "board", Width,
                                 "functions", "generic", "chipset", "hook", "none", "changed", "findings", "S3", "expect", "exit");
  size_t Good = 0;
  int    Worst = 0;
  for (const FleetRow &R : Rows) {
    // A finding that fails the run fails its exit code too; a clean row has neither.
    Good += Clean (R);
    Worst = std::max (Worst, R.ExitCode);
    if (!R.Outcome) {
      Out += fmt::format ("{:<{}}  {:>9}  {:>7}  {:>7}  {:>4}  {:>4}  {:>7}  {:>8}  {:<6}  {:<6}  {}  {}\n", R.Input.Name, Width,
                          "-", "-", "-", "-", "-", "-", "-", "-", "-", R.ExitCode, R.Error);
      continue;
    }
    const OutcomeCounts C = CountsOf (*R.Outcome);
    Out += fmt::format ("{:<{}}  {:>9}  {:>7}  {:>7}  {:>4}  {:>4}  {:>7}  {:>8}  {}  {}  {}", R.Input.Name, Width, C.Functions,
                        C.Generic, C.Chipset, C.Hook, C.None, C.Changed, C.Findings, Paint (Flag (C.S3Ok, "ok", "FAILED"), 6),
                        Paint (Flag (C.ExpectOk, "ok", "DIFF"), 6), R.ExitCode);
    // The row says why it failed: its first reason.
    if (!R.Outcome->Reasons.empty ()) Out += "  " + R.Outcome->Reasons.front ();
    Out += "\n";
  }
  Out += fmt::format ("{} boards: {} clean, {} not; worst exit code {}\n", Rows.size (), Good, Rows.size () - Good, Worst);
  return Out;
}

std::string FleetJson (const std::vector<FleetRow> &Rows) {
  std::string Out;
  JsonStream  J (Out);
  int         Worst = 0;
  J.BeginObject ().Member ("schema_version", kReportSchemaVersion).Key ("boards").BeginArray ();
  for (const FleetRow &R : Rows) {
    Worst = std::max (Worst, R.ExitCode);
    J.BeginObject ().Member ("board", R.Input.Name).Member ("source", R.Input.Path.string ());
    J.Member ("exit_code", R.ExitCode);
    if (R.Outcome) {
      const RunOutcome   &O = *R.Outcome;
      const OutcomeCounts C = CountsOf (O);
      J.Member ("functions", C.Functions).Member ("generic", C.Generic).Member ("chipset", C.Chipset);
      J.Member ("hook", C.Hook).Member ("none", C.None).Member ("changed", C.Changed);
      J.Member ("findings", C.Findings).Member ("known_findings", C.KnownFindings);
      J.Member ("s3_ok", C.S3Ok).Member ("expect_ok", C.ExpectOk);
      J.Member ("expect", O.Expected () ? std::optional<std::string> (O.ExpectSource) : std::nullopt);
      J.Member ("exit_reason", O.Reasons.empty () ? std::nullopt : std::optional<std::string> (O.Reasons.front ()));
      J.Member ("reasons", O.Reasons).Member ("differences", O.Differences).Member ("error", nullptr);
    } else {
      J.Member ("exit_reason", R.Error).Member ("reasons", std::vector<std::string>{R.Error});
      J.Member ("differences", std::vector<std::string>{}).Member ("error", R.Error);
    }
    J.EndObject ();
  }
  J.EndArray ().Member ("worst_exit_code", Worst).EndObject ();
  return Out + "\n";
}

std::string JunitXml (const std::vector<FleetRow> &Rows) {
  size_t Failures = 0, Errors = 0;
  for (const FleetRow &R : Rows) (R.Outcome ? Failures : Errors) += R.ExitCode != 0;
  std::string Out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Out += fmt::format ("<testsuites name=\"kelvane-sim\" tests=\"{}\" failures=\"{}\" errors=\"{}\">\n", Rows.size (), Failures, Errors);
  Out += fmt::format ("  <testsuite name=\"kelvane-sim\" tests=\"{}\" failures=\"{}\" errors=\"{}\">\n", Rows.size (), Failures, Errors);
  for (const FleetRow &R : Rows) {
    Out += fmt::format ("    <testcase classname=\"kelvane-sim\" name=\"{}\" file=\"{}\"", Xml (R.Input.Name), Xml (R.Input.Path.string ()));
    if (R.ExitCode == 0) {
      Out += "/>\n";
      continue;
    }
    std::string Text;
    for (const std::string &L : RowReasonLines (R)) Text += L + "\n";
    const std::string First = R.Outcome ? (R.Outcome->Reasons.empty () ? "failed" : R.Outcome->Reasons.front ()) : R.Error;
    const char *Tag = R.Outcome ? "failure" : "error";
    Out += fmt::format (">\n      <{} message=\"{}\" type=\"exit {}\">{}</{}>\n    </testcase>\n", Tag, Xml (First), R.ExitCode,
                        Xml (Text), Tag);
  }
  Out += "  </testsuite>\n</testsuites>\n";
  return Out;
}

namespace {

// Signal names for the lines a stopped fleet prints.
std::string SignalName (int Signal) {
  switch (Signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGKILL: return "SIGKILL";
    default: return fmt::format ("signal {}", Signal);
  }
}

// SIGINT and SIGTERM to the fleet, and its children's ends, are taken with
// sigtimedwait while blocked: no handler runs, so nothing is done at an
// arbitrary point of the loop. A stop signal the fleet was started with
// ignored (a background job's SIGINT, nohup) stays ignored. The children
// start with the fleet's own mask minus the signals it forwards, and those
// at their default action, so a forwarded signal ends them.
class FleetSignals {
 public:
  FleetSignals () {
    sigemptyset (&Waited_);
    sigemptyset (&ChildDefaults_);
    sigaddset (&Waited_, SIGCHLD);
    sigaddset (&ChildDefaults_, SIGTERM);  // what a stopping fleet sends
    for (int Signal : {SIGINT, SIGTERM}) {
      struct sigaction Old;
      if (sigaction (Signal, nullptr, &Old) == 0 && Old.sa_handler != SIG_IGN) {
        sigaddset (&Waited_, Signal);
        sigaddset (&ChildDefaults_, Signal);
      }
    }
    // An inherited SIG_IGN on SIGCHLD would reap the children unseen.
    struct sigaction Default;
    std::memset (&Default, 0, sizeof (Default));
    Default.sa_handler = SIG_DFL;
    sigaction (SIGCHLD, &Default, &OldChild_);
    pthread_sigmask (SIG_BLOCK, &Waited_, &OldMask_);
    ChildMask_ = OldMask_;
    sigdelset (&ChildMask_, SIGINT);
    sigdelset (&ChildMask_, SIGTERM);
    sigdelset (&ChildMask_, SIGCHLD);
  }
  ~FleetSignals () {
    // Children that ended since are reaped already; a SIGCHLD still
    // pending is dropped with the block, as intended.
    pthread_sigmask (SIG_SETMASK, &OldMask_, nullptr);
    sigaction (SIGCHLD, &OldChild_, nullptr);
  }
  FleetSignals (const FleetSignals &) = delete;
  FleetSignals &operator= (const FleetSignals &) = delete;

  // The stop signal that came within Timeout, or 0 (a child's end, or none).
  int Wait (std::chrono::milliseconds Timeout) const {
    const timespec Span{static_cast<time_t> (Timeout.count () / 1000), static_cast<long> (Timeout.count () % 1000) * 1000000};
    const int      Signal = sigtimedwait (&Waited_, nullptr, &Span);
    return Signal == SIGINT || Signal == SIGTERM ? Signal : 0;
  }
  const sigset_t &ChildMask () const { return ChildMask_; }
  const sigset_t &ChildDefaults () const { return ChildDefaults_; }

 private:
  sigset_t         Waited_, ChildDefaults_, ChildMask_, OldMask_;
  struct sigaction OldChild_;
};

pid_t Spawn (const std::filesystem::path &Program, const std::vector<std::string> &Args, const std::filesystem::path &Stdout,
             const std::filesystem::path &Stderr, const FleetSignals &Signals) {
  std::vector<char *> Argv;
  std::string         Path = Program.string ();
  Argv.push_back (Path.data ());
  std::vector<std::string> Copy = Args;
  for (std::string &A : Copy) Argv.push_back (A.data ());
  Argv.push_back (nullptr);
  posix_spawn_file_actions_t Files;
  posix_spawn_file_actions_init (&Files);
  posix_spawn_file_actions_addopen (&Files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen (&Files, 1, Stdout.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen (&Files, 2, Stderr.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t Attributes;
  posix_spawnattr_init (&Attributes);
  posix_spawnattr_setflags (&Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask (&Attributes, &Signals.ChildMask ());
  posix_spawnattr_setsigdefault (&Attributes, &Signals.ChildDefaults ());
  pid_t     Pid = 0;
  const int Rc = posix_spawn (&Pid, Path.c_str (), &Files, &Attributes, Argv.data (), environ);
  posix_spawnattr_destroy (&Attributes);
  posix_spawn_file_actions_destroy (&Files);
  if (Rc != 0) throw std::runtime_error (fmt::format ("cannot start {}: {}", Path, std::strerror (Rc)));
  return Pid;
}

// A board's run as a fork of the fleet: the same standard streams and
// signal state a started program gets from Spawn, then the run's command
// line taken in this process. The child never returns into the fleet's
// loop: it ends with the run's exit code, its streams flushed.
pid_t Fork (const FleetOptions &Options, const std::vector<std::string> &Args, const std::filesystem::path &Stdout,
            const std::filesystem::path &Stderr, const FleetSignals &Signals) {
  // A fleet killed outright (SIGKILL cannot be forwarded) takes its board
  // runs along, and so the lock they inherited on its --out folder.
  pid_t Pid = -1;
  try {
    Pid = ForkTiedToThisProcess ();
  } catch (const std::exception &E) {
    throw std::runtime_error (fmt::format ("cannot start a board's run: {}", E.what ()));
  }
  if (Pid > 0) return Pid;
  auto Onto = [] (const char *Path, int Flags, int Fd) {
    const int N = open (Path, Flags | O_CLOEXEC, 0644);
    if (N < 0 || dup2 (N, Fd) < 0) _exit (kExitFailure);
    close (N);
  };
  Onto ("/dev/null", O_RDONLY, 0);
  Onto (Stdout.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 1);
  Onto (Stderr.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 2);
  for (int Signal = 1; Signal < NSIG; ++Signal)
    if (sigismember (&Signals.ChildDefaults (), Signal) == 1) std::signal (Signal, SIG_DFL);
  pthread_sigmask (SIG_SETMASK, &Signals.ChildMask (), nullptr);
  int Code = kExitFailure;
  try {
    Code = Options.RunInProcess (Args);
  } catch (const std::exception &E) {
    fmt::print (stderr, "kelvane-sim: internal failure: {}\n", E.what ());
  }
  std::cout.flush ();
  std::fflush (nullptr);
  _exit (Code);
}

// What the boards' runs came to; Error and Signal say why the fleet stopped
// early (both empty: every board ran).
struct FleetRun {
  std::vector<FleetRow> Rows;
  std::string           Error;   // the fleet's own failure, for standard error
  int                   Signal = 0;  // the stop signal received
};

// The first line of a child's standard error, without the tool's name.
std::string FirstErrorLine (const std::filesystem::path &Stderr) {
  std::string Err = ReadAll (Stderr);
  Err = Err.substr (0, Err.find ('\n'));
  if (Err.rfind ("kelvane-sim: ", 0) == 0) Err = Err.substr (13);
  return ControlEscaped (Err);
}

// The outcome a child left, or why there is none readable (Why empty: no
// file at all).
std::optional<RunOutcome> ReadOutcome (const std::filesystem::path &File, std::string &Why) {
  std::error_code Ec;
  if (!std::filesystem::exists (std::filesystem::symlink_status (File, Ec))) return std::nullopt;
  std::ifstream In (File, std::ios::binary);
  if (!In) {
    Why = "unreadable outcome: cannot open it";
    return std::nullopt;
  }
  std::ostringstream Text;
  Text << In.rdbuf ();
  if (Text.str ().empty ()) {
    Why = "unreadable outcome: the file is empty";
    return std::nullopt;
  }
  try {
    return ParseOutcomeJson (Text.str ());
  } catch (const std::exception &E) {
    const std::string What = E.what ();
    Why = "unreadable outcome: " + ControlEscaped (What.substr (0, What.find ('\n')));
    return std::nullopt;
  }
}

// A row from what the child left and how it ended. Only an outcome the
// fleet reads back makes a verdict: a child that ends without one failed,
// whatever its exit status says (a module can end its own process with any
// status). A child that exited 2 with a message stopped on its input
// before anything ran, as a single run does on bad input.
void FinishRow (FleetRow &Row, int Status, const std::filesystem::path &Outcome, const std::filesystem::path &Stderr,
                const std::string &StoppedBy) {
  const int   Exited = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  std::string Why;
  if ((Row.Outcome = ReadOutcome (Outcome, Why))) {
    // The verdict is the outcome's; an exit that says worse (a report the
    // child could not write after it) stands, one outside 0..2 is a failure.
    const int Child = Exited >= kExitOk && Exited <= kExitBadInput ? Exited : kExitFailure;
    Row.ExitCode = std::max (Row.Outcome->ExitCode, Child);
    return;
  }
  const std::string Message = FirstErrorLine (Stderr);
  if (Why.empty () && Exited == kExitBadInput && !Message.empty ()) {
    Row.ExitCode = kExitBadInput;
    Row.Error = Message;
    return;
  }
  Row.ExitCode = kExitFailure;
  if (Why.empty ()) Why = StoppedBy.empty () ? "no outcome: " + ChildEndText (Status) : "stopped (" + ChildEndText (Status) + "): " + StoppedBy;
  Row.Error = Message.empty () ? Why : Why + ": " + Message;
}

FleetRun RunBoards (const std::vector<FleetInput> &Boards, const FleetOptions &Options) {
  using Clock = std::chrono::steady_clock;
  FleetRun Run;
  Run.Rows.resize (Boards.size ());
  for (size_t I = 0; I < Boards.size (); ++I) Run.Rows[I].Input = Boards[I];
  std::optional<Scratch> Tmp;
  try {
    Tmp.emplace ();
  } catch (const std::exception &E) {
    Run.Error = E.what ();
  }
  const FleetSignals      Signals;
  std::map<pid_t, size_t> Running;
  size_t                  Next = 0, Done = 0, Failing = 0;
  const unsigned          Jobs = std::max (1u, Options.Jobs);
  bool                    Stopping = !Run.Error.empty (), Killed = false;
  Clock::time_point       KillAt{};
  auto File = [&] (size_t I, const char *Suffix) { return Tmp->Path () / fmt::format ("{}.{}", I, Suffix); };
  auto Send = [&] (int Signal) {
    for (const auto &[Pid, I] : Running) kill (Pid, Signal);
  };
  // The first failure or stop signal stops the fleet: nothing new starts,
  // the running children get the signal (SIGTERM for a failure), and any
  // left after the grace are killed. A second stop signal kills them at once.
  auto Stop = [&] (std::string Error, int Signal) {
    if (Stopping && Signal && Run.Signal) {
      Send (SIGKILL);
      Killed = true;
      return;
    }
    if (Run.Error.empty ()) Run.Error = std::move (Error);
    if (Signal && !Run.Signal) Run.Signal = Signal;
    if (Stopping) return;
    Stopping = true;
    Send (Signal ? Signal : SIGTERM);
    KillAt = Clock::now () + Options.StopGrace;
  };
  auto Start = [&] (size_t I) {
    const FleetInput        &B = Boards[I];
    std::vector<std::string> Args = {"run", B.Option, B.Path.string ()};
    Args.insert (Args.end (), Options.CommonArgs.begin (), Options.CommonArgs.end ());
    Args.insert (Args.end (), {"--fleet-outcome", File (I, "outcome.json").string (), "--board-name", B.Name});
    // The report goes to the scratch folder and, once whole, to
    // report.txt: the board's folder is made already (RunFleetCommand).
    if (Options.OutFolder) Args.insert (Args.end (), {"--out", (Options.OutFolder->Path () / B.Name).string ()});
    if (!Options.Expect.empty ())
      Args.insert (Args.end (), {"--expect", (std::filesystem::path (Options.Expect) / B.Name / "expected.json").string ()});
    const pid_t Pid = Options.RunInProcess ? Fork (Options, Args, File (I, "out"), File (I, "err"), Signals)
                                           : Spawn (Options.Self, Args, File (I, "out"), File (I, "err"), Signals);
    Running[Pid] = I;
  };
  auto Progress = [&] {
    if (Options.Progress)
      fmt::print (stderr, "\r\x1b[Kkelvane-sim: {}/{} boards done, {} failing", Done, Boards.size (), Failing);
  };
  auto Reap = [&] {
    for (;;) {
      int         Status = 0;
      const pid_t Pid = waitpid (-1, &Status, WNOHANG);
      if (Pid < 0 && errno == EINTR) continue;
      if (Pid <= 0) return;
      auto It = Running.find (Pid);
      if (It == Running.end ()) continue;
      const size_t I = It->second;
      Running.erase (It);
      FleetRow &Row = Run.Rows[I];
      FinishRow (Row, Status, File (I, "outcome.json"), File (I, "err"), Stopping ? Run.Error : "");
      ++Done;
      Failing += Row.ExitCode != 0;
      Progress ();
      // A board its run finished gets its text report; one stopped does
      // not: its folder keeps what its own run wrote whole.
      if (Options.OutFolder && Row.Outcome) {
        try {
          Options.OutFolder->WriteBelow (Row.Input.Name, "report.txt", ReadAll (File (I, "out")));
        } catch (const std::exception &E) {
          Stop (E.what (), 0);
        }
      }
    }
  };
  Progress ();
  for (;;) {
    Reap ();
    while (!Stopping && Next < Boards.size () && Running.size () < Jobs) {
      try {
        Start (Next);
        ++Next;
      } catch (const std::exception &E) {
        Stop (E.what (), 0);
      }
    }
    if (Running.empty () && (Stopping || Next == Boards.size ())) break;
    auto Timeout = std::chrono::milliseconds (250);
    if (Stopping && !Killed) {
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds> (KillAt - Clock::now ());
      if (Left.count () <= 0) {
        Send (SIGKILL);
        Killed = true;
      } else {
        Timeout = std::min (Timeout, Left);
      }
    }
    if (const int Signal = Signals.Wait (Timeout)) Stop ("interrupted by " + SignalName (Signal), Signal);
  }
  if (Options.Progress) fmt::print (stderr, "\r\x1b[K");
  for (size_t I = Next; I < Boards.size (); ++I) {
    Run.Rows[I].ExitCode = kExitFailure;
    Run.Rows[I].Error = "not run: " + Run.Error;
  }
  return Run;
}

}  // namespace

unsigned UsableCpuCount () {
  // A mask as wide as the kernel's: the fixed cpu_set_t holds 1,024 CPUs.
  for (size_t Cpus = 1024; Cpus <= (1u << 16); Cpus *= 2) {
    cpu_set_t *Set = CPU_ALLOC (Cpus);
    if (!Set) break;
    const size_t Size = CPU_ALLOC_SIZE (Cpus);
    CPU_ZERO_S (Size, Set);
    const bool Got = sched_getaffinity (0, Size, Set) == 0;
    const int  Count = Got ? CPU_COUNT_S (Size, Set) : 0;
    const bool TooNarrow = !Got && errno == EINVAL;
    CPU_FREE (Set);
    if (Got && Count > 0) return static_cast<unsigned> (Count);
    if (!TooNarrow) break;
  }
  return std::max (1u, std::thread::hardware_concurrency ());
}

int RunFleet (const std::vector<FleetInput> &Boards, const FleetOptions &Options) {
  // The scratch folder is gone and every child reaped when RunBoards returns.
  const FleetRun        Run = RunBoards (Boards, Options);
  const std::vector<FleetRow> &Rows = Run.Rows;
  int Worst = 0;
  for (const FleetRow &R : Rows) {
    Worst = std::max (Worst, R.ExitCode);
    for (const std::string &L : RowReasonLines (R)) fmt::print (stderr, "{}\n", L);
  }
  if (!Run.Error.empty ()) {
    fmt::print (stderr, "kelvane-sim: {}\n", Run.Error);
    Worst = std::max (Worst, kExitFailure);
  }
  // The files first: a reader of the table finds them whole. A fleet
  // stopped by a signal leaves the previous ones as they were.
  if (!Run.Signal) {
    auto Written = [&] (auto &&Write) {
      try {
        Write ();
      } catch (const std::exception &E) {
        fmt::print (stderr, "kelvane-sim: {}\n", E.what ());
        Worst = std::max (Worst, kExitFailure);
      }
    };
    if (!Options.Junit.empty ()) Written ([&] { WriteFileWhole (Options.Junit, JunitXml (Rows)); });
    if (Options.OutFolder) Written ([&] { Options.OutFolder->Write ("index.html", FleetIndexPage (Rows)); });
  }
  PrintReport (Options.Json ? FleetJson (Rows) : FleetTable (Rows, Options.Colour));
  if (Run.Signal) {
    // Ended by the signal it was sent, as a shell's loop expects of a
    // program interrupted there.
    std::fflush (stdout);
    std::fflush (stderr);
    std::signal (Run.Signal, SIG_DFL);
    sigset_t Only;
    sigemptyset (&Only);
    sigaddset (&Only, Run.Signal);
    pthread_sigmask (SIG_UNBLOCK, &Only, nullptr);
    raise (Run.Signal);
    return 128 + Run.Signal;  // only when the signal is blocked by a caller's thread
  }
  return Worst;
}

}  // namespace kelvane::host
