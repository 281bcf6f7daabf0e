// kelvane-sim: runs the KelvaneDxe driver on a simulated board and shows what
// it programs there: which value each PCI function gets and from whom, the
// S3 boot script, the decoded debug log, the lock boxes, and (with --s3)
// whether an S3 resume restores every value.
//
// Exit codes: 0 success; 2 bad input (options, board file, dump, tree);
// 1 an internal failure, a failing driver entry, an S3 check that failed, a
// platform finding that is not a known one, or a run that differs from its
// --expect file. Every exit but 0 says why on standard error.
#include "Board/Board.h"
#include "Board/BoardKeys.h"
#include "Commands.h"
#include "Options.h"
#include "Run/Outcome.h"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <string>

using namespace kelvane::host;

int main (int argc, char **argv) {
  std::unique_ptr<Cli> C = MakeCli (VersionText);
  // An unknown command would otherwise be reported as a missing one.
  if (argc > 1 && argv[1][0] != '-' && std::string (argv[1]) != "run" && std::string (argv[1]) != "board") {
    fmt::print (stderr, "kelvane-sim: unknown command \"{}\" (expected run or board)\nRun with --help for more information.\n",
                argv[1]);
    return kExitBadInput;
  }
  // The build writes the man page, and the docs' test reads the options
  // table, from the declaration itself.
  for (int I = 1; I + 1 < argc; ++I)
    if (std::string (argv[I]) == "--write-man-page") {
      std::ofstream (argv[I + 1]) << ManPage (C->App);
      return kExitOk;
    }
  if (argc == 2 && std::string (argv[1]) == "--print-options-table") {
    std::cout << OptionsTable (C->App);
    return kExitOk;
  }
  if (argc == 2 && std::string (argv[1]) == "--print-board-keys") {
    std::cout << BoardKeyTables ();
    return kExitOk;
  }
  try {
    C->App.parse (argc, argv);
  } catch (const CLI::CallForHelp &E) {
    return C->App.exit (E);
  } catch (const CLI::CallForAllHelp &E) {
    return C->App.exit (E);
  } catch (const CLI::CallForVersion &E) {
    return C->App.exit (E);
  } catch (const CLI::ParseError &E) {
    C->App.exit (E);
    return kExitBadInput;
  }
  try {
    return *C->Board ? BoardCommand (*C) : RunCommand (*C);
  } catch (const BoardError &E) {
    fmt::print (stderr, "kelvane-sim: {}\n", E.what ());
    return kExitBadInput;
  } catch (const std::exception &E) {
    fmt::print (stderr, "kelvane-sim: internal failure: {}\n", E.what ());
    return kExitFailure;
  }
}
