// A fleet run: several boards in one call, each in its own process (at most
// one per core at a time), one summary row per board. A board that fails
// does not stop the others; the exit code is the worst of the boards'.
#ifndef KELVANE_HOST_CLI_FLEET_H_
#define KELVANE_HOST_CLI_FLEET_H_

#include <filesystem>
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
  std::vector<std::string> CommonArgs;  // given to every board's run (--s3, --native, ...)
  std::string              Out;         // each board's files go to Out/<name>/; empty: none
  std::string              Expect;      // each board is compared with Expect/<name>/expected.json; empty: none
  bool                     Json = false;  // the summary as JSON instead of a table
  unsigned                 Jobs = 1;
};

// The boards the options and positional inputs name. A directory stands for
// its files (*.json boards, other files lspci dumps; not its folders), in
// name order. Names are the file names without extension, made unique.
// Throws BoardError for an input that is missing or cannot be taken apart.
std::vector<FleetInput> CollectFleet (const std::vector<std::string> &Boards, const std::vector<std::string> &Dumps,
                                      const std::vector<std::string> &Trees, const std::vector<std::string> &Inputs);

// Runs every board; prints the summary on standard output; returns the worst
// exit code (0 < 1 < 2).
int RunFleet (const std::vector<FleetInput> &Boards, const FleetOptions &Options);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_CLI_FLEET_H_
