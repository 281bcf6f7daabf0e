// kelvane-sim's outputs against a hostile folder and a hostile standard
// output: a symlink or a locked folder refused before the run, a run killed
// half-way leaving no partial file under a final name, a lost report never
// an exit of 0, every option's empty value refused, a board's name unable to
// forge a line.
#include "SimTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <regex>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kExamples = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";
const char *kFinalNames[] = {"report.json", "expected.json", "bootscript.bin", "config-after.txt", "report.html"};

// A folder --out must not write through or into; each case makes one, runs,
// and checks nothing outside changed.
struct HostileFolder {
  const char *Name;
  std::function<void (const std::filesystem::path &Root)> Make;
  std::vector<std::string> Args;  // "@" stands for the root
  const char              *Error;
};

TEST (KelvaneSimOutputs, AHostileOutFolderIsRefusedBeforeTheRun) {
  const HostileFolder Cases[] = {
      {"a symlink named as an output file",
       [] (const std::filesystem::path &Root) {
         std::filesystem::create_directory (Root / "out");
         std::filesystem::create_symlink (Root / "outside.txt", Root / "out" / "report.json");
       },
       {"run", "--out", "@/out"},
       "report.json is a symlink"},
      {"a fleet's board folder that is a symlink",
       [] (const std::filesystem::path &Root) {
         std::filesystem::create_directories (Root / "out");
         std::filesystem::create_directories (Root / "elsewhere");
         std::filesystem::create_symlink (Root / "elsewhere", Root / "out" / "small-board");
       },
       {"run", "--board", (kExamples / "small-board.json").string (), "--board",
        (kExamples / "two-segment-board.json").string (), "--out", "@/out"},
       "out/small-board is a symlink"},
      {"a fleet's board folder that is a file",
       [] (const std::filesystem::path &Root) {
         std::filesystem::create_directories (Root / "out");
         std::ofstream (Root / "out" / "small-board") << "x";
       },
       {"run", "--board", (kExamples / "small-board.json").string (), "--board",
        (kExamples / "two-segment-board.json").string (), "--out", "@/out"},
       "out/small-board is a file"},
  };
  for (const HostileFolder &C : Cases) {
    SCOPED_TRACE (C.Name);
    TempDir Root;
    std::ofstream (Root.Path () / "outside.txt") << "not the run's";
    C.Make (Root.Path ());
    std::vector<std::string> Args;
    for (std::string A : C.Args) Args.push_back (A.rfind ("@", 0) == 0 ? Root.Path ().string () + A.substr (1) : A);
    const ProcessResult R = RunSim (Args);
    EXPECT_EQ (R.ExitCode, 2) << R.Err;
    EXPECT_THAT (R.Err, HasSubstr (C.Error));
    EXPECT_EQ (R.Out, "") << "refused before the run";
    EXPECT_EQ (ReadFile (Root.Path () / "outside.txt"), "not the run's");
    if (std::filesystem::exists (Root.Path () / "elsewhere")) {
      EXPECT_TRUE (std::filesystem::is_empty (Root.Path () / "elsewhere")) << "a file went through the symlink";
    }
  }
}

// A second run into a folder the first is writing is refused, not mixed;
// the lock goes with the process holding it, so it is never stale.
TEST (KelvaneSimOutputs, ASecondRunIntoALockedFolderIsRefused) {
  TempDir Dir;
  ASSERT_EQ (RunSim ({"run", "--out", Dir.Path ().string ()}).ExitCode, 0);
  const std::string Before = ReadFile (Dir.Path () / "expected.json");
  const int         Lock = open ((Dir.Path () / ".kelvane-sim.lock").c_str (), O_RDWR);
  ASSERT_GE (Lock, 0);
  ASSERT_EQ (flock (Lock, LOCK_EX), 0);
  const ProcessResult Second = RunSim ({"run", "--out", Dir.Path ().string ()});
  EXPECT_EQ (Second.ExitCode, 2);
  EXPECT_THAT (Second.Err, HasSubstr ("another run is writing into this folder"));
  EXPECT_EQ (Second.Out, "");
  close (Lock);
  EXPECT_EQ (RunSim ({"run", "--out", Dir.Path ().string ()}).ExitCode, 0) << "the lock went with its holder";
  EXPECT_EQ (ReadFile (Dir.Path () / "expected.json"), Before);
}

// The run stopped at a fixed byte of its first output file (RLIMIT_FSIZE:
// the kernel ends it with SIGXFSZ there), into a fresh folder and into one
// holding a previous run's files.
TEST (KelvaneSimOutputs, ARunKilledHalfWayLeavesNoPartialFileUnderAFinalName) {
  auto KilledRun = [] (const std::filesystem::path &Out) {
    const pid_t Pid = fork ();
    if (Pid == 0) {
      const rlimit Limit{20000, 20000};
      setrlimit (RLIMIT_FSIZE, &Limit);
      const int Null = open ("/dev/null", O_WRONLY);
      dup2 (Null, 1);
      dup2 (Null, 2);
      execl (KELVANE_SIM_PATH, KELVANE_SIM_PATH, "run", "--out", Out.c_str (), static_cast<char *> (nullptr));
      _exit (127);
    }
    int Status = 0;
    waitpid (Pid, &Status, 0);
    return Status;
  };
  TempDir Fresh;
  const int Status = KilledRun (Fresh.Path ());
  ASSERT_TRUE (WIFSIGNALED (Status)) << "the limit did not stop the run: " << Status;
  EXPECT_EQ (WTERMSIG (Status), SIGXFSZ);
  for (const char *Name : kFinalNames) EXPECT_FALSE (std::filesystem::exists (Fresh.Path () / Name)) << Name;

  TempDir Kept;
  ASSERT_EQ (RunSim ({"run", "--out", Kept.Path ().string ()}).ExitCode, 0);
  std::map<std::string, std::string> Before;
  for (const char *Name : kFinalNames) Before[Name] = ReadFile (Kept.Path () / Name);
  ASSERT_TRUE (WIFSIGNALED (KilledRun (Kept.Path ())));
  for (const char *Name : kFinalNames) EXPECT_EQ (ReadFile (Kept.Path () / Name), Before[Name]) << Name << " was touched";
  // The next run clears what the killed one left under its temporary name.
  ASSERT_EQ (RunSim ({"run", "--out", Kept.Path ().string ()}).ExitCode, 0);
  for (const auto &E : std::filesystem::directory_iterator (Kept.Path ()))
    EXPECT_THAT (E.path ().filename ().string (), Not (HasSubstr ("kelvane-tmp"))) << "a killed run's leftover stayed";
}

// Standard output that cannot take the report: exit 1 and a message, never
// 0 with the report lost; the --out files are whole all the same.
TEST (KelvaneSimOutputs, AStandardOutputWriteErrorIsExit1WithAMessage) {
  struct Case {
    const char *Name;
    std::string Args;      // after "kelvane-sim run"
    std::string Redirect;  // the shell's redirection of standard output
  };
  const std::string Fleet =
      Quote ((kExamples / "small-board.json").string ()) + " " + Quote ((kExamples / "two-segment-board.json").string ());
  const Case Cases[] = {
      {"text to a full disk", "", ">/dev/full"},
      {"json to a full disk", "--format json", ">/dev/full"},
      {"closed", "", ">&-"},
      {"a fleet's table to a full disk", Fleet, ">/dev/full"},
      {"a fleet's json, closed", Fleet + " --format json", ">&-"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    TempDir           Dir;
    const std::string Out = (Dir.Path () / "out").string ();
    // The exit code through a file: in a pipe the shell's is head's.
    const std::string Cmd = "{ " + Quote (KELVANE_SIM_PATH) + " run " + C.Args + " --out " + Quote (Out) + " 2>" +
                            Quote ((Dir.Path () / "err").string ()) + "; echo $? >" + Quote ((Dir.Path () / "rc").string ()) +
                            "; } " + C.Redirect;
    std::system (Cmd.c_str ());
    EXPECT_EQ (ReadFile (Dir.Path () / "rc"), "1\n");
    EXPECT_THAT (ReadFile (Dir.Path () / "err"), HasSubstr ("kelvane-sim: standard output: cannot write the report"));
    const std::filesystem::path Report = C.Args.empty () || C.Args[0] == '-' ? Dir.Path () / "out" / "report.json"
                                                                             : Dir.Path () / "out" / "small-board" / "report.json";
    EXPECT_NO_THROW (nlohmann::json::parse (ReadFile (Report))) << "the files are written before the report";
  }

  // A pipe whose reader is gone before the first byte: SIGPIPE would end
  // the run; ignored, the write's EPIPE is the exit of 1.
  TempDir Dir;
  int     Pipe[2];
  ASSERT_EQ (pipe (Pipe), 0);
  close (Pipe[0]);
  const pid_t Pid = fork ();
  if (Pid == 0) {
    dup2 (Pipe[1], 1);
    const int Err = open ((Dir.Path () / "err").c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2 (Err, 2);
    const std::string Out = (Dir.Path () / "out").string ();
    execl (KELVANE_SIM_PATH, KELVANE_SIM_PATH, "run", "--out", Out.c_str (), static_cast<char *> (nullptr));
    _exit (127);
  }
  close (Pipe[1]);
  int Status = 0;
  waitpid (Pid, &Status, 0);
  ASSERT_TRUE (WIFEXITED (Status)) << "ended by signal " << WTERMSIG (Status);
  EXPECT_EQ (WEXITSTATUS (Status), 1);
  EXPECT_THAT (ReadFile (Dir.Path () / "err"), HasSubstr ("standard output: cannot write the report: Broken pipe"));
  EXPECT_NO_THROW (nlohmann::json::parse (ReadFile (Dir.Path () / "out" / "report.json")));
}

// Every option that takes a value, as the declaration lists them (the docs'
// options table), given an empty one: exit 2 naming it, nothing run.
TEST (KelvaneSimOutputs, AnEmptyValueOfAnyOptionIsBadInputNamingIt) {
  const ProcessResult Table = RunSim ({"--print-options-table"});
  ASSERT_EQ (Table.ExitCode, 0);
  static const std::regex Row (R"(^\| (\w+) \| `(\S+)( [^`]+)?` \|)");
  size_t Checked = 0;
  std::istringstream In (Table.Out);
  for (std::string Line; std::getline (In, Line);) {
    std::smatch M;
    if (!std::regex_search (Line, M, Row) || (!M[3].matched && M[2].str ().back () != '.')) continue;  // a flag
    const std::string Command = M[1], Option = M[2];
    if (Command == "(any)") continue;
    SCOPED_TRACE (Command + " " + Option);
    const bool Positional = Option.size () > 3 && Option.ends_with ("...");
    std::vector<std::string> Args = {Command};
    if (!Positional) Args.push_back (Option);
    Args.push_back ("");
    const ProcessResult R = RunSim (Args);
    EXPECT_EQ (R.ExitCode, 2) << R.Err;
    EXPECT_THAT (R.Err, HasSubstr ((Positional ? Option.substr (0, Option.size () - 3) : Option) + ": given an empty value"));
    EXPECT_EQ (R.Out, "");
    ++Checked;
  }
  EXPECT_GT (Checked, 0u) << "no option read from the table:\n" << Table.Out;
}

// A board's name (from its file, or its file's name on standard error)
// cannot paint the terminal or start a report line of its own.
TEST (KelvaneSimOutputs, ControlCharactersInABoardsNameAreShownEscaped) {
  TempDir     Dir;
  std::string Board = ReadFile (kExamples / "small-board.json");
  Board.replace (Board.find ("\"name\": \"small"), 14, "\"name\": \"sm\\u001b[31mall\\nkelvane-sim: forged");
  const std::filesystem::path File = Dir.Write ("evil\nboard.json", Board);
  // Compared with another board's golden, so standard error names it.
  TempDir Golden;
  ASSERT_EQ (RunSim ({"run", "--out", Golden.Path ().string ()}).ExitCode, 0);
  const ProcessResult R = RunSim ({"run", "--board", File.string (), "--expect", (Golden.Path () / "expected.json").string ()});
  EXPECT_EQ (R.ExitCode, 1) << R.Err;
  EXPECT_THAT (R.Out, HasSubstr ("sm\\x1b[31mall\\nkelvane-sim: forged"));
  EXPECT_THAT (R.Out, Not (HasSubstr ("\x1b")));
  EXPECT_THAT (R.Out, Not (HasSubstr ("\nkelvane-sim: forged")));
  EXPECT_THAT (R.Err, HasSubstr ("evil\\nboard: "));
  EXPECT_THAT (R.Err, Not (HasSubstr ("evil\nboard")));
}

}  // namespace
}  // namespace kelvane::host::test
