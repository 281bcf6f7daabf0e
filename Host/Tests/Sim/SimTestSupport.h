// Running the built kelvane-sim (and lspci) from tests, and reading what they print.
#ifndef KELVANE_HOST_TESTS_SIM_SIM_TEST_SUPPORT_H_
#define KELVANE_HOST_TESTS_SIM_SIM_TEST_SUPPORT_H_

#include "Board/TempDir.h"
#include "Run/Findings.h"
#include "Run/Simulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::host::test {

// The two builds of the tool a test drives: the sanitizer build the suite
// runs, and the optimised one people run, which fences each run's child in
// with the system call filter.
struct ToolBuild {
  const char *Name;
  const char *Path;
  bool        Filtered;
};
inline constexpr ToolBuild kToolBuilds[] = {{"Sanitizer", KELVANE_SIM_PATH, false},
                                            {"Release", KELVANE_RELEASE_SIM_PATH, true}};
inline void PrintTo (const ToolBuild &B, std::ostream *Os) { *Os << B.Name; }

// A test on a build that is not there is skipped, but fails in CI:
// ./kelvane.sh test builds both, so a missing tool must not pass as a skip.
#define KELVANE_REQUIRE_BUILT(Build)                                                                        \
  do {                                                                                                      \
    if (!std::filesystem::exists ((Build).Path)) {                                                          \
      if (std::getenv ("CI") != nullptr) FAIL () << (Build).Path << " is not built";                       \
      GTEST_SKIP () << (Build).Path << " is not built (cmake --preset release && cmake --build --preset release)"; \
    }                                                                                                       \
  } while (0)

struct ProcessResult {
  int         ExitCode = -1;
  std::string Out;
  std::string Err;
};

inline std::string Quote (const std::string &S) {
  std::string Q = "'";
  for (char C : S) Q += C == '\'' ? std::string ("'\\''") : std::string (1, C);
  return Q + "'";
}

inline std::string ReadFile (const std::filesystem::path &P) {
  std::ifstream In (P, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf ();
  return S.str ();
}

// Runs Program with Args (no shell interpretation of the arguments), its
// standard input read from Stdin (none: empty).
inline ProcessResult RunProcess (const std::string &Program, const std::vector<std::string> &Args,
                                 const std::filesystem::path &Stdin = "/dev/null") {
  TempDir     Dir;
  std::string Cmd = Quote (Program);
  // Appended piece by piece: gcc's -O2 -Wrestrict misreads "literal" + a
  // temporary string as an overlapping copy.
  auto Arg = [&Cmd] (const char *Before, const std::string &A) { Cmd.append (Before).append (Quote (A)); };
  for (const std::string &A : Args) Arg (" ", A);
  Arg (" >", (Dir.Path () / "out").string ());
  Arg (" 2>", (Dir.Path () / "err").string ());
  Arg (" <", Stdin.string ());
  int           Status = std::system (Cmd.c_str ());
  ProcessResult R;
  R.ExitCode = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  R.Out = ReadFile (Dir.Path () / "out");
  R.Err = ReadFile (Dir.Path () / "err");
  return R;
}

// A healthy board's run breaks no rule of the platform: a driver change
// that misuses it fails here, with every finding's text.
// No finding that fails the run (known ones, such as the SMM library
// module's, are the design's and are listed apart).
inline void ExpectNoFindings (const SimulationResult &R) {
  for (const Finding &F : FailingFindings (R.Findings)) ADD_FAILURE () << R.BoardName << ": " << FindingText (F);
}

inline ProcessResult RunSim (const std::vector<std::string> &Args, const std::filesystem::path &Stdin = "/dev/null") {
  return RunProcess (KELVANE_SIM_PATH, Args, Stdin);
}

// A module that ends its run on Build, as a single run of Image and as a
// fleet of two small boards running it: the single run exits 1 with
// "kelvane-sim: " and Line (a regular expression) as its one line on
// standard error, and each fleet row fails with Line as its error. Extra
// options go to both runs. The single run's result, for more checks.
inline ProcessResult ExpectRunAndFleetEndWith (const ToolBuild &Build, const std::string &Image, const std::string &Line,
                                               const std::vector<std::string> &Extra = {}) {
  std::vector<std::string> Args = {"run", "--image", Image};
  Args.insert (Args.end (), Extra.begin (), Extra.end ());
  const ProcessResult Single = RunProcess (Build.Path, Args);
  EXPECT_EQ (Single.ExitCode, 1) << Single.Err;
  EXPECT_THAT (Single.Err, ::testing::ContainsRegex ("^kelvane-sim: " + Line + "\n$"));

  const std::string Board = (std::filesystem::path (KELVANE_SOURCE_DIR) / "examples" / "small-board.json").string ();
  Args.insert (Args.end (), {"--board", Board, "--board", Board, "--format", "json"});
  const ProcessResult Fleet = RunProcess (Build.Path, Args);
  EXPECT_EQ (Fleet.ExitCode, 1) << Fleet.Err;
  const nlohmann::json Rows = nlohmann::json::parse (Fleet.Out, nullptr, false);
  EXPECT_TRUE (Rows.contains ("boards") && Rows["boards"].size () == 2u) << Fleet.Out;
  if (Rows.contains ("boards"))
    for (const nlohmann::json &Row : Rows["boards"]) {
      EXPECT_EQ (Row["exit_code"], 1) << Row.dump ();
      EXPECT_THAT (Row["error"].get<std::string> (), ::testing::ContainsRegex (Line)) << Row.dump ();
    }
  return Single;
}

}  // namespace kelvane::host::test

#endif
