// A fleet run: several boards in one call, each in its own process (at most
// one per core at a time). Each board's run hands its whole outcome back
// (the JSON report, Run/Outcome.h), and the fleet prints the table or the
// fleet JSON, the reasons on standard error and the JUnit file from those
// outcomes. A board that fails does not stop the others; the exit code is
// the worst of the boards'.
#ifndef KELVANE_HOST_CLI_FLEET_H_
#define KELVANE_HOST_CLI_FLEET_H_

#include "Run/Outcome.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::host {

struct FleetInput {
  std::string           Option;  // "--board", "--lspci" or "--sysfs": how its run reads it
  std::filesystem::path Path;
  std::string           Name;    // the row's name and its folder under --out
};

struct FleetOptions {
  std::filesystem::path    Self;        // this program
  // Runs one board's command line (as main would, without the program's
  // name) in this process and returns its exit code. Given, each board's run
  // is a fork of the fleet: it starts with the host module, the image and
  // pci.ids already read, so a board pays only for its own work. Empty: each
  // board's run is Self started anew.
  std::function<int (const std::vector<std::string> &)> RunInProcess;
  std::vector<std::string> CommonArgs;  // given to every board's run (--s3, --native, ...)
  std::string              Out;         // each board's files go to Out/<name>/; empty: none
  std::string              Expect;      // each board is compared with Expect/<name>/expected.json; empty: none
  std::string              Junit;       // the JUnit file; empty: none
  bool                     Json = false;  // the fleet JSON instead of a table
  bool                     Colour = false;    // verdicts in colour (a terminal, no NO_COLOR)
  bool                     Progress = false;  // boards done on standard error (a terminal)
  unsigned                 Jobs = 1;
  // How long children told to stop get before they are killed: a run that
  // blocks SIGTERM must not hold the fleet forever.
  std::chrono::milliseconds StopGrace{5000};
  // Out, opened and locked, each board's folder made (OutputFolder.h).
  const class OutputFolder *OutFolder = nullptr;
};

// One board of a fleet (or a single run) as the fleet's printers take it.
struct FleetRow {
  FleetInput                Input;
  int                       ExitCode = 0;
  std::optional<RunOutcome> Outcome;  // absent when no outcome of the board's run could be read back
  std::string               Error;    // then, why: how its run ended (or that it was stopped or not run) and its message
};

// The boards the options and positional inputs name. A directory stands for
// its files (*.json boards, other files lspci dumps; not its folders), in
// name order. Names are the file names without extension, made unique.
// Throws BoardError for an input that is missing or cannot be taken apart.
std::vector<FleetInput> CollectFleet (const std::vector<std::string> &Boards, const std::vector<std::string> &Dumps,
                                      const std::vector<std::string> &Trees, const std::vector<std::string> &Inputs);

// The K-th (1-based) of N slices: the boards in name order, every N-th from
// the K-th, so the slices of one fleet never overlap and always cover it.
std::vector<FleetInput> ShardOf (std::vector<FleetInput> Boards, unsigned K, unsigned N);

// The CPUs this process may run on (its affinity mask, as taskset or a
// container's cpuset leaves it): the default of --jobs.
unsigned UsableCpuCount ();

// Runs every board; prints the table (or the fleet JSON) on standard output
// and each failing board's reasons on standard error; writes the JUnit file
// and, with Out, the index page; returns the worst exit code (0 < 1 < 2).
// A board's row is a verdict only from the outcome its run hands back; a
// run that ends without one readable is a failed row saying how it ended.
// A failure of the fleet's own work (a board it cannot start, a file it
// cannot write) stops it: nothing new starts, the running boards get
// SIGTERM (SIGKILL after a grace), every one is waited for, the boards not
// run are failed rows, the table and files are still written, and the
// result is at least 1 with the failure on standard error. SIGINT or
// SIGTERM to the fleet goes to the running boards the same way; once all
// are reaped and the scratch folder removed, the table is printed (no
// files written) and the fleet ends by that signal, re-raised.
int RunFleet (const std::vector<FleetInput> &Boards, const FleetOptions &Options);

// The printers of a fleet's rows.
std::string FleetTable (const std::vector<FleetRow> &Rows, bool Colour);
std::string FleetJson (const std::vector<FleetRow> &Rows);
// JUnit XML: one test suite, one test case per board; a failing board's
// failure message is its first reason, its text every reason and difference;
// a board whose run stopped (bad input) is an error.
std::string JunitXml (const std::vector<FleetRow> &Rows);
// A row's lines for standard error: "BOARD: reason", then its differences.
std::vector<std::string> RowReasonLines (const FleetRow &Row);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_CLI_FLEET_H_
