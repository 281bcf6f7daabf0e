// kelvane-sim's command line, declared once: the CLI11 declaration below is
// what parses the arguments, what --help prints, what the man page is made
// of at build time (ManPage) and what docs/kelvane-sim.md's options table is
// (OptionsTable; a test holds the docs to it). An option added here shows up
// in all of them, and a fleet hands it to each board's run unless it is one
// of the fleet's own (IsFleetOption).
#ifndef KELVANE_HOST_CLI_OPTIONS_H_
#define KELVANE_HOST_CLI_OPTIONS_H_

#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// Where a single board comes from (kelvane-sim board, a single run).
struct BoardSource {
  std::string Board, Lspci, Sysfs;
};

// run takes several boards (a fleet); each kind of option may repeat.
struct RunInputs {
  std::vector<std::string> Board, Lspci, Sysfs, Inputs;
  size_t Count () const { return Board.size () + Lspci.size () + Sysfs.size () + Inputs.size (); }
};

struct RunValues {
  RunInputs   Source;
  std::string Format = "text", Out, DebugPreset, DebugHex, Expect, Image, Junit, Shard;
  std::string FleetOutcome;  // a fleet's board runs hand their outcome back through this file
  std::string BoardName;     // and are named as the fleet names them
  std::string LockOrder = "ipl-first";
  bool        S3 = false, Native = false, HostTsc = false, SmmCopy = false, SmmLockFirst = false, StrictS3 = false;
  bool        NoSmmLibrary = false;
  uint64_t    TscReferenceHz = 0;
  unsigned    Jobs = 1;
  double      WatchdogSeconds = 30;
};

struct Cli {
  CLI::App    App{"kelvane-sim: runs the KelvaneDxe driver on a simulated board and reports what it programs", "kelvane-sim"};
  CLI::App   *Run = nullptr;
  CLI::App   *Board = nullptr;
  RunValues   RunArgs;
  BoardSource BoardArgs;
  // Hidden: write the man page, or print the docs' options table or board
  // key tables, and stop.
  std::string ManPageOut;
  bool        PrintOptionsTable = false;
  bool        PrintBoardKeys = false;
};

// The whole declaration. VersionText is what --version prints.
std::unique_ptr<Cli> MakeCli (std::function<std::string ()> VersionText);

// Options a fleet keeps for itself instead of handing them to each board's
// run (the inputs, --out, --expect, --jobs, --format, --junit, --shard).
bool IsFleetOption (const CLI::Option &O);

// The arguments a fleet hands each board's run: every option of run given on
// the command line that is not the fleet's own, as it was given.
std::vector<std::string> BoardRunArguments (const CLI::App &Run);

// The man page (troff, man(7) macros): NAME, SYNOPSIS, DESCRIPTION, one
// section per command with its options, and the help's footer (examples,
// output files, exit codes).
std::string ManPage (const CLI::App &App);

// docs/kelvane-sim.md's options table, in Markdown: one row per option of
// each command (hidden ones left out).
std::string OptionsTable (const CLI::App &App);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_CLI_OPTIONS_H_
