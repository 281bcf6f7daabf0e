// kelvane-sim: runs the KelvaneDxe driver on a simulated board and shows what
// it programs there: which value each PCI function gets and from whom, the
// S3 boot script, the decoded debug log, the lock boxes, and (with --s3)
// whether an S3 resume restores every value.
//
// Exit codes: 0 success; 2 bad input (options, board file, dump, tree);
// 1 an internal failure, a failing driver entry, an S3 check that failed, a
// platform finding that is not a known one, or a run that differs from its
// --expect file. Every exit but 0 says why on standard error.
#include "Board/BoardError.h"
#include "Board/BoardKeys.h"
#include "Commands.h"
#include "Options.h"
#include "Run/Outcome.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

using namespace kelvane::host;

namespace {

// A standard stream started closed gets /dev/null opened read-only in its
// place: a file the run opens must not take its number (the report would
// land in it), and writing the report there still fails, as it should.
void HoldStandardStreams () {
  for (int Fd = 0; Fd <= 2; ++Fd)
    if (fcntl (Fd, F_GETFD) < 0 && errno == EBADF) {
      const int N = open ("/dev/null", O_RDONLY);
      if (N >= 0 && N != Fd) {
        dup2 (N, Fd);
        close (N);
      }
    }
}

// The report is the run's result: one standard output could not take is an
// exit of 1 with a message, never a 0 with the report lost.
int CheckedStdout (int Code) {
  std::cout.flush ();
  errno = 0;
  const bool FlushFailed = std::fflush (stdout) != 0;
  const int  Error = StandardOutputError () ? StandardOutputError () : FlushFailed ? errno : 0;
  if (!Error && !FlushFailed && std::cout && !std::ferror (stdout)) return Code;
  std::fprintf (stderr, "kelvane-sim: standard output: cannot write the report: %s\n",
                Error ? std::strerror (Error) : "a write failed");
  return Code == kExitOk ? kExitFailure : Code;
}

int Main (int argc, char **argv);

}  // namespace

int main (int argc, char **argv) {
  HoldStandardStreams ();
  // A reader that goes away is a write error to report, not a signal that
  // ends the run before its --out files are written.
  std::signal (SIGPIPE, SIG_IGN);
  const int Code = Main (argc, argv);
  return CheckedStdout (Code);
}

int kelvane::host::ToolMain (const std::vector<std::string> &Args) {
  std::vector<std::string> Copy = Args;
  std::vector<char *>      Argv;
  std::string              Name = "kelvane-sim";
  Argv.push_back (Name.data ());
  for (std::string &A : Copy) Argv.push_back (A.data ());
  Argv.push_back (nullptr);
  return CheckedStdout (Main (static_cast<int> (Argv.size () - 1), Argv.data ()));
}

namespace {

int Main (int argc, char **argv) {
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

}  // namespace
