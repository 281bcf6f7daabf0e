#include "Fleet.h"

#include "Board/BoardError.h"
#include "Commands.h"
#include "Run/JsonStream.h"
#include "Run/OutputFolder.h"
#include "Run/Page.h"
#include "Run/Report.h"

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

int RunFleet (const std::vector<FleetInput> &Boards, const FleetOptions &Options) {
  Scratch                  Tmp;
  std::vector<FleetRow>    Rows (Boards.size ());
  std::map<pid_t, size_t>  Running;
  size_t                   Next = 0, Done = 0, Failing = 0;
  const unsigned           Jobs = std::max (1u, Options.Jobs);
  auto OutcomeFile = [&] (size_t I) { return Tmp.Path () / fmt::format ("{}.outcome.json", I); };
  auto Start = [&] (size_t I) {
    const FleetInput &B = Boards[I];
    Rows[I].Input = B;
    std::vector<std::string> Args = {"run", B.Option, B.Path.string ()};
    Args.insert (Args.end (), Options.CommonArgs.begin (), Options.CommonArgs.end ());
    Args.insert (Args.end (), {"--fleet-outcome", OutcomeFile (I).string (), "--board-name", B.Name});
    // The report goes to the scratch folder and, once whole, to
    // report.txt: the board's folder is made already (RunFleetCommand).
    const std::filesystem::path Stdout = Tmp.Path () / fmt::format ("{}.out", I);
    if (Options.OutFolder) Args.insert (Args.end (), {"--out", (Options.OutFolder->Path () / B.Name).string ()});
    if (!Options.Expect.empty ())
      Args.insert (Args.end (), {"--expect", (std::filesystem::path (Options.Expect) / B.Name / "expected.json").string ()});
    Running[Spawn (Options.Self, Args, Stdout, Tmp.Path () / fmt::format ("{}.err", I))] = I;
  };
  auto Progress = [&] {
    if (Options.Progress)
      fmt::print (stderr, "\r\x1b[Kkelvane-sim: {}/{} boards done, {} failing", Done, Boards.size (), Failing);
  };
  Progress ();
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
    FleetRow &R = Rows[I];
    R.ExitCode = WIFEXITED (Status) ? WEXITSTATUS (Status) : 1;
    if (std::filesystem::exists (OutcomeFile (I))) {
      R.Outcome = ParseOutcomeJson (ReadAll (OutcomeFile (I)));
    } else {
      std::string Err = ReadAll (Tmp.Path () / fmt::format ("{}.err", I));
      Err = Err.substr (0, Err.find ('\n'));
      if (Err.rfind ("kelvane-sim: ", 0) == 0) Err = Err.substr (13);
      R.Error = !Err.empty () ? Err : WIFSIGNALED (Status) ? fmt::format ("ended by signal {}", WTERMSIG (Status))
                                                           : "ended without a report";
    }
    if (Options.OutFolder) Options.OutFolder->WriteBelow (R.Input.Name, "report.txt", ReadAll (Tmp.Path () / fmt::format ("{}.out", I)));
    ++Done;
    Failing += R.ExitCode != 0;
    Progress ();
  }
  if (Options.Progress) fmt::print (stderr, "\r\x1b[K");
  int Worst = 0;
  for (const FleetRow &R : Rows) {
    Worst = std::max (Worst, R.ExitCode);
    for (const std::string &L : RowReasonLines (R)) fmt::print (stderr, "{}\n", L);
  }
  // The files first: a reader of the table finds them whole.
  if (!Options.Junit.empty ()) WriteFileWhole (Options.Junit, JunitXml (Rows));
  if (Options.OutFolder) Options.OutFolder->Write ("index.html", FleetIndexPage (Rows));
  PrintReport (Options.Json ? FleetJson (Rows) : FleetTable (Rows, Options.Colour));
  return Worst;
}

}  // namespace kelvane::host
