#include "Fleet.h"

#include "Board/Board.h"
#include "Run/JsonStream.h"
#include "Run/Summary.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char **environ;

namespace kelvane::host {

namespace {

std::string ReadAll (const std::filesystem::path &P) {
  std::ifstream In (P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf ();
  return S.str ();
}

struct Outcome {
  int                       ExitCode = 0;
  std::optional<RunSummary> Summary;  // absent when the board's run stopped before its report
  std::string               Error;    // the first line of its standard error when it has no summary
};

// A private folder for the boards' summaries and messages, removed at the end.
class Scratch {
 public:
  Scratch () {
    std::string T = (std::filesystem::temp_directory_path () / "kelvane-fleet-XXXXXX").string ();
    if (!mkdtemp (T.data ())) throw std::runtime_error ("cannot make a temporary folder");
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

pid_t Spawn (const std::filesystem::path &Self, const std::vector<std::string> &Args, const std::filesystem::path &Stdout,
             const std::filesystem::path &Stderr) {
  std::vector<char *> Argv;
  std::string         Program = Self.string ();
  Argv.push_back (Program.data ());
  std::vector<std::string> Copy = Args;
  for (std::string &A : Copy) Argv.push_back (A.data ());
  Argv.push_back (nullptr);
  posix_spawn_file_actions_t Files;
  posix_spawn_file_actions_init (&Files);
  posix_spawn_file_actions_addopen (&Files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen (&Files, 1, Stdout.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen (&Files, 2, Stderr.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t Pid = 0;
  const int Rc = posix_spawn (&Pid, Program.c_str (), &Files, nullptr, Argv.data (), environ);
  posix_spawn_file_actions_destroy (&Files);
  if (Rc != 0) throw std::runtime_error (fmt::format ("cannot start {}: {}", Program, std::strerror (Rc)));
  return Pid;
}

std::string Flag (const std::optional<bool> &B, const char *Yes, const char *No) { return B ? (*B ? Yes : No) : "-"; }

void PrintTable (const std::vector<FleetInput> &Boards, const std::vector<Outcome> &Outcomes, int Worst) {
  size_t Width = 5;
  for (const FleetInput &B : Boards) Width = std::max (Width, B.Name.size ());
  fmt::print ("{:<{}}  {:>9}  {:>7}  {:>7}  {:>4}  {:>4}  {:>7}  {:>8}  {:<6}  {:<6}  {}\n", "board", Width, "functions",
              "generic", "chipset", "hook", "none", "changed", "findings", "S3", "expect", "exit");
  size_t Clean = 0;
  for (size_t I = 0; I < Boards.size (); ++I) {
    const Outcome &O = Outcomes[I];
    // A finding that fails the run fails its exit code too; a clean row has neither.
    Clean += O.ExitCode == 0 && O.Summary && O.Summary->Findings == 0;
    if (!O.Summary) {
      fmt::print ("{:<{}}  {:>9}  {:>7}  {:>7}  {:>4}  {:>4}  {:>7}  {:>8}  {:<6}  {:<6}  {}  {}\n", Boards[I].Name, Width, "-",
                  "-", "-", "-", "-", "-", "-", "-", "-", O.ExitCode, O.Error);
      continue;
    }
    const RunSummary &S = *O.Summary;
    fmt::print ("{:<{}}  {:>9}  {:>7}  {:>7}  {:>4}  {:>4}  {:>7}  {:>8}  {:<6}  {:<6}  {}\n", Boards[I].Name, Width,
                S.Functions, S.Generic, S.Chipset, S.Hook, S.None, S.Changed, S.Findings, Flag (S.S3Ok, "ok", "FAILED"),
                Flag (S.ExpectOk, "ok", "DIFF"), O.ExitCode);
  }
  fmt::print ("{} boards: {} clean, {} not; worst exit code {}\n", Boards.size (), Clean, Boards.size () - Clean, Worst);
}

void PrintJson (const std::vector<FleetInput> &Boards, const std::vector<Outcome> &Outcomes, int Worst) {
  std::string Out;
  JsonStream  J (Out);
  J.BeginObject ().Key ("boards").BeginArray ();
  for (size_t I = 0; I < Boards.size (); ++I) {
    const Outcome &O = Outcomes[I];
    J.BeginObject ().Member ("board", Boards[I].Name).Member ("source", Boards[I].Path.string ());
    J.Member ("exit_code", O.ExitCode);
    if (O.Summary) {
      const RunSummary &S = *O.Summary;
      J.Member ("functions", S.Functions).Member ("generic", S.Generic).Member ("chipset", S.Chipset);
      J.Member ("hook", S.Hook).Member ("none", S.None).Member ("changed", S.Changed);
      J.Member ("findings", S.Findings).Member ("known_findings", S.KnownFindings);
      J.Member ("s3_ok", S.S3Ok).Member ("expect_ok", S.ExpectOk).Member ("error", nullptr);
    } else {
      J.Member ("error", O.Error);
    }
    J.EndObject ();
  }
  J.EndArray ().Member ("worst_exit_code", Worst).EndObject ();
  fmt::print ("{}\n", Out);
}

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
      for (const auto &E : std::filesystem::directory_iterator (In, Ec))
        if (E.is_regular_file ()) Files.push_back (E.path ());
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
    if (Base.empty () || Base == "." || Base == "..") Base = "board";
    std::string Name = Base;
    while (Taken.count (Name)) Name = fmt::format ("{}-{}", Base, ++Used[Base] + 1);
    Taken.insert (Name);
    F.Name = Name;
  }
  return Out;
}

int RunFleet (const std::vector<FleetInput> &Boards, const FleetOptions &Options) {
  Scratch                  Tmp;
  std::vector<Outcome>     Outcomes (Boards.size ());
  std::map<pid_t, size_t>  Running;
  size_t                   Next = 0;
  const unsigned           Jobs = std::max (1u, Options.Jobs);
  auto Start = [&] (size_t I) {
    const FleetInput &B = Boards[I];
    std::vector<std::string> Args = {"run", B.Option, B.Path.string ()};
    Args.insert (Args.end (), Options.CommonArgs.begin (), Options.CommonArgs.end ());
    Args.insert (Args.end (), {"--fleet-summary", (Tmp.Path () / fmt::format ("{}.summary", I)).string ()});
    std::filesystem::path Stdout = "/dev/null";
    if (!Options.Out.empty ()) {
      const std::filesystem::path Dir = std::filesystem::path (Options.Out) / B.Name;
      std::filesystem::create_directories (Dir);
      Args.insert (Args.end (), {"--out", Dir.string ()});
      Stdout = Dir / "report.txt";
    }
    if (!Options.Expect.empty ())
      Args.insert (Args.end (), {"--expect", (std::filesystem::path (Options.Expect) / B.Name / "expected.json").string ()});
    Running[Spawn (Options.Self, Args, Stdout, Tmp.Path () / fmt::format ("{}.err", I))] = I;
  };
  while (Next < Boards.size () || !Running.empty ()) {
    while (Next < Boards.size () && Running.size () < Jobs) Start (Next++);
    int         Status = 0;
    const pid_t Pid = waitpid (-1, &Status, 0);
    if (Pid < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error (fmt::format ("waiting for the boards' runs: {}", std::strerror (errno)));
    }
    auto It = Running.find (Pid);
    if (It == Running.end ()) continue;
    const size_t I = It->second;
    Running.erase (It);
    Outcome &O = Outcomes[I];
    O.ExitCode = WIFEXITED (Status) ? WEXITSTATUS (Status) : 1;
    const std::filesystem::path Summary = Tmp.Path () / fmt::format ("{}.summary", I);
    if (std::filesystem::exists (Summary)) {
      O.Summary = ParseSummary (ReadAll (Summary));
    } else {
      std::string Err = ReadAll (Tmp.Path () / fmt::format ("{}.err", I));
      Err = Err.substr (0, Err.find ('\n'));
      if (Err.rfind ("kelvane-sim: ", 0) == 0) Err = Err.substr (13);
      O.Error = !Err.empty () ? Err : WIFSIGNALED (Status) ? fmt::format ("ended by signal {}", WTERMSIG (Status))
                                                           : "ended without a report";
    }
  }
  int Worst = 0;
  for (const Outcome &O : Outcomes) Worst = std::max (Worst, O.ExitCode);
  if (Options.Json) PrintJson (Boards, Outcomes, Worst);
  else PrintTable (Boards, Outcomes, Worst);
  return Worst;
}

}  // namespace kelvane::host
