/*
 * Declares the kelvane-sim command line once, as a CLI11 tree bound to the fields of a Cli object,
 * and derives the man page, the options table and the arguments a fleet hands to its boards from
 * that same tree. MakeCli builds the tree and sets a few defaults; the other values arrive when
 * the caller parses. ManPage and OptionsTable need only the declarations, so they work before any
 * parse, while BoardRunArguments reads what was given and so belongs after one. Both documents
 * pick and spell options through Shown and Synopsis, which keeps their lists in step.
 */
#include "Options.h"

#include "Fleet.h"

#include "Loader/Watchdog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvane::host {

namespace {

// Used twice: as the footer of --help and, through ManPage, as the NOTES section. The text must
// keep its final newline, because ManPage appends .fi straight after it and roff takes a request
// only at the start of a line. It is written by hand, so a renamed option or output file has to be
// changed here too.
const char *kFooter = R"(
Examples:
  kelvane-sim run                                   the built-in two-socket server board
  kelvane-sim run --s3                              ... and check that an S3 resume restores every value
  kelvane-sim run --smm-lock-order before-dxe --s3  SMM locked before the driver saves its lock boxes
  kelvane-sim run --lspci dump.txt --out results    a real machine: sudo lspci -vvv -xxx > dump.txt
  sudo lspci -xxx | kelvane-sim run --lspci -       this machine, through lspci
  kelvane-sim run --sysfs /sys/bus/pci/devices      this machine, read from sysfs (as root)
  kelvane-sim run --board examples/small-board.json --format json
  kelvane-sim run --image release/KelvaneDxe.efi    a given (for example signed) image instead of the built one
  kelvane-sim run --debug-config preset=2           only error messages in the debug log
  kelvane-sim run --debug-config-hex "00 00 00 00 01 00 00 00 00 01"   custom classes: informational only
  kelvane-sim run --board b.json --out today         record today's result (today/expected.json)
  kelvane-sim run --board b.json --expect today/expected.json   in CI: exit 1 with a diff if anything changed
  kelvane-sim run examples/ examples/dumps/ --out fleet   a fleet: one row per board, files in fleet/<board>/
  kelvane-sim run boards/ --expect fleet --junit junit.xml   ... checked against each fleet/<board>/expected.json
  kelvane-sim run boards/ --shard 2/4               the second of four slices of a fleet (by board name)
  kelvane-sim board --lspci dump.txt > board.json   a board file to edit (chipset services, variables, ...)

Output files (--out DIR; DIR/<board>/ for each board whenever an input is a folder or there is more
than one input, DIR itself only for a single file):
  report.json       the JSON report (the same as --format json)
  report.html       one page to attach: the PCI tree marked by writer, before and after, the boot
                    script, the S3 check and the findings (a fleet adds DIR/index.html)
  bootscript.bin    the boot script table from its base through the terminator, as closed at ready to lock
  config-after.txt  every function's configuration space after the boot, in lspci -xxx form:
                    lspci -F DIR/config-after.txt -v shows each function's programmed "Subsystem:"
  expected.json     what --expect compares: per function SSID:SVID, writer and register, the boot
                    script entries, the S3 outcome, the platform findings that fail the run (record
                    once, check every later build against it)
  differences.txt   why the run failed and its differences from --expect, as standard error has them

Exit codes: 0 success, 2 bad input, 1 internal failure (also a failing driver entry, a failed S3 check, a
platform finding that is not a known one, or a run that differs from --expect). Every exit other than 0
says why on standard error, one line per board.
)";

// The options of run that a fleet keeps for itself.
const std::set<std::string> kFleetOwn = {"--board", "--lspci", "--sysfs", "inputs", "--out",   "--expect",
                                         "--jobs",  "--format", "--junit", "--shard", "--fleet-outcome",
                                         "--board-name"};

// --board, --lspci and --sysfs: one value each (T a string), or repeated for
// a fleet (T a vector).
template <typename T>
void AddSourceOptions (CLI::App &Cmd, T &Board, T &Lspci, T &Sysfs, bool Fleet) {
  // Fleet changes only the help text; whether an option can really be repeated comes from T, so
  // the two must agree at each call.
  const std::string Repeat = Fleet ? "; repeat for a fleet" : "";
  CLI::Option *B = Cmd.add_option ("--board", Board, "a JSON board file (docs/board-format.md)" + Repeat)->type_name ("FILE");
  CLI::Option *L = Cmd.add_option ("--lspci", Lspci,
                                   "an `lspci -xxx` or `lspci -xxxx` dump (-D and -v text allowed); - reads standard input" +
                                       Repeat)
                       ->type_name ("FILE");
  CLI::Option *Y = Cmd.add_option ("--sysfs", Sysfs, "a sysfs tree like /sys/bus/pci/devices (DDDD:BB:DD.F/config)")->type_name ("DIR");
  // The three kinds exclude each other pairwise: "--board a.json --lspci b.txt" is a parse error
  // even for a fleet. A fleet that mixes board files and dumps names them as positional inputs,
  // which carry no such exclusion.
  B->excludes (L)->excludes (Y);
  L->excludes (Y);
}

// A value given empty is refused, for every option that takes one: read as
// "not given" it would quietly mean the default (--expect "$UNSET" turning a
// CI gate off, --board "" running the built-in board). An option with checks
// of its own takes this one first (CLI11 runs them in order), so its message
// is this one; MakeCli adds it to every other option at the end.
const char *kNonEmpty = "non-empty";
// A validator reports success by returning an empty string. The empty description adds nothing to
// the value's type in the help, and the name is what HasNonEmpty looks for.
CLI::Validator NonEmpty () {
  // CLI11 puts the option's name before the message.
  return CLI::Validator ([] (std::string &Value) { return Value.empty () ? std::string ("given an empty value") : std::string (); },
                         "", kNonEmpty);
}

// CLI11 looks a validator up by name and throws when there is none, so the exception here is the
// ordinary "no" answer and not a failure.
bool HasNonEmpty (CLI::Option &O) {
  try {
    O.get_validator (kNonEmpty);
    return true;
  } catch (const CLI::OptionNotFound &) {
    return false;
  }
}

// Shard "K/N": 1 <= K <= N.
std::string CheckShard (const std::string &Text) {
  unsigned K = 0, N = 0;
  // Extra catches trailing text: "2/4" converts exactly three fields, "2/4x" converts four and
  // "2/" only two, so both of the latter are refused. A zero N needs no test of its own, since K
  // >= 1 and K <= N already rule it out.
  char     Slash = 0, Extra = 0;
  if (std::sscanf (Text.c_str (), "%u%c%u%c", &K, &Slash, &N, &Extra) != 3 || Slash != '/' || K < 1 || K > N)
    return "expected K/N with 1 <= K <= N, got \"" + Text + "\"";
  return "";
}

// Makes plain text literal for roff: a backslash becomes \e, a hyphen \-, and a dot or apostrophe
// that starts a line gets \& before it, because roff would otherwise take the line for a request
// and drop it. So "--s3" becomes "\-\-s3", while the dot inside "pci.ids" stays as it is. Apply it
// once, and to text only: run over a string that already holds markup such as \fI, it would print
// the markup.
std::string Escape (std::string S) {
  std::string Out;
  for (size_t I = 0; I < S.size (); ++I) {
    if (S[I] == '\\') Out += "\\e";
    else if (S[I] == '-') Out += "\\-";
    else if ((S[I] == '.' || S[I] == '\'') && (I == 0 || S[I - 1] == '\n')) Out += "\\&" + std::string (1, S[I]);
    else Out += S[I];
  }
  return Out;
}

// The options the documents list. An empty group is how MakeCli hides an option, so those are left
// out here as they are from the help; --help itself is dropped because CLI11 adds it to the
// program and to each subcommand.
std::vector<const CLI::Option *> Shown (const CLI::App &Cmd) {
  std::vector<const CLI::Option *> Out;
  for (const CLI::Option *O : Cmd.get_options ([] (const CLI::Option *O) { return !O->get_group ().empty (); }))
    if (O->get_name () != "--help") Out.push_back (O);
  return Out;
}

// A flag takes no value. Synopsis then prints the bare name, BoardRunArguments passes the name
// alone, and MakeCli adds no check for an empty value. Positionals are ruled out first, as they
// always stand for a value.
bool IsFlag (const CLI::Option &O) { return !O.get_positional () && O.get_expected_max () == 0; }

// How an option is written in the documents: "inputs..." for a positional, "--s3" for a flag,
// "--jobs N" for one with a value.
std::string Synopsis (const CLI::Option &O) {
  std::string Name = O.get_positional () ? O.get_name (true) : O.get_name ();
  if (O.get_positional ()) return Name + "...";
  if (IsFlag (O)) return Name;
  // The value's name, without what CLI11 adds about its checks (":UINT in [1 - 1024]").
  std::string Type = O.get_type_name ();
  // CLI11 joins the type name and the checks' descriptions with colons, so "N:UINT in [1 - 1024]"
  // is cut to "N". Without a colon, find returns npos and the whole name is kept. A type name
  // given in MakeCli must therefore not contain a colon itself.
  Type = Type.substr (0, Type.find (':'));
  return Name + " " + (Type.empty () ? "VALUE" : Type);
}

}  // namespace

// A positional is looked up by its bare name ("inputs"), the others with their dashes, as
// kFleetOwn spells them. An option missing from that set is forwarded to every board's run, so a
// new one that the fleet must handle itself has to be added there.
bool IsFleetOption (const CLI::Option &O) {
  return kFleetOwn.count (O.get_positional () ? O.get_name (true) : O.get_name ()) != 0;
}

// Rebuilds, from the parsed run command, the arguments each board of a fleet gets. Options not
// given are skipped, so a board's run falls back on its own defaults. For example "--jobs 8 --s3
// --watchdog 60" yields "--s3", "--watchdog", "60": --jobs stays with the fleet. The order is that
// of the declarations, not of the command line.
std::vector<std::string> BoardRunArguments (const CLI::App &Run) {
  std::vector<std::string> Out;
  for (const CLI::Option *O : Run.get_options ()) {
    if (O->count () == 0 || IsFleetOption (*O) || O->get_name () == "--help") continue;
    if (IsFlag (*O)) {
      Out.push_back (O->get_name ());
      continue;
    }
    // Name and value go as separate arguments, and the name is repeated for each value, so a value
    // with spaces, such as the bytes of --debug-config-hex, stays one argument.
    for (const std::string &V : O->results ()) Out.insert (Out.end (), {O->get_name (), V});
  }
  return Out;
}

// Builds the tree without parsing it. The order matters at the end: the pass that refuses empty
// values covers only options already declared, so new options belong above it.
std::unique_ptr<Cli> MakeCli (std::function<std::string ()> VersionText) {
  // CLI11 keeps references to the variables the options are bound to. Allocating the Cli on the
  // heap keeps those addresses valid when the pointer is returned; the object must live as long as
  // its App is used.
  auto C = std::make_unique<Cli> ();
  CLI::App &App = C->App;
  RunValues &V = C->RunArgs;
  App.footer (kFooter);
  // Exactly one subcommand is required, which lets Main treat "not board" as "run" after a
  // successful parse.
  App.require_subcommand (1);
  App.set_version_flag ("--version", std::move (VersionText), "print the version and the image a run loads");
  // Main acts on these three before it parses, since alone they would fail the rule that a
  // subcommand is required. The empty group keeps them out of the help and, through Shown, out of
  // the man page and the options table.
  App.add_option ("--write-man-page", C->ManPageOut)->group ("");
  App.add_flag ("--print-options-table", C->PrintOptionsTable)->group ("");
  App.add_flag ("--print-board-keys", C->PrintBoardKeys)->group ("");

  // Defaults go in before parsing, because CLI11 leaves a bound variable untouched when its option
  // is not given. The checks below see only values from the command line, so this default does not
  // pass through the 1 to 1024 range.
  V.Jobs = UsableCpuCount ();
  // Turned into seconds, the unit of --watchdog; the division is in floating point so that a
  // fraction would survive. The help text states the default of 30 literally and must be changed
  // along with the constant.
  V.WatchdogSeconds = double (DefaultWatchdogTimeout.count ()) / 1000.0;
  CLI::App *Run = C->Run = App.add_subcommand ("run", "run the boot flow on a board (or a fleet of boards) and report");
  AddSourceOptions (*Run, V.Source.Board, V.Source.Lspci, V.Source.Sysfs, true);
  Run->add_option ("inputs", V.Source.Inputs,
                   "boards to run as a fleet: board files (*.json), lspci dumps (other files), or folders of them")
      ->type_name ("PATH");
  Run->add_option ("--jobs", V.Jobs, "a fleet: at most this many boards at a time (default: the CPUs it may run on)")
      ->check (NonEmpty ())
      ->check (CLI::Range (1u, 1024u))
      ->type_name ("N");
  // Hidden, and both listed in kFleetOwn, so a value on a fleet's own command line is not copied
  // to its boards by BoardRunArguments.
  Run->add_option ("--fleet-outcome", V.FleetOutcome)->group ("");
  Run->add_option ("--board-name", V.BoardName)->group ("");
  // A fleet's board runs get the rate the fleet measured once (--host-tsc).
  Run->add_option ("--tsc-reference-hz", V.TscReferenceHz)->group ("");
  Run->add_option ("--format", V.Format, "text (default) or json")->check (NonEmpty ())->check (CLI::IsMember ({"text", "json"}))->type_name ("FORMAT");
  Run->add_option ("--out", V.Out,
                   "write report.json, report.html, expected.json, bootscript.bin, config-after.txt (and differences.txt "
                   "when the run failed or was compared) into DIR; DIR/<board>/ for each board whenever an input is a "
                   "folder or there is more than one input (with report.txt and index.html), DIR itself for a single file")
      ->type_name ("DIR");
  Run->add_flag ("--s3", V.S3, "simulate an S3 resume after the boot: power-cycle, replay the saved script, check");
  auto *Preset = Run->add_option ("--debug-config", V.DebugPreset,
                                  "set the DebugMessageConfig variable to a preset: preset=N (0 default level, 1 "
                                  "informational, 2 error, 3 warning, 4 every class, 5.. nothing)")
                     ->type_name ("preset=N");
  auto *Hex = Run->add_option ("--debug-config-hex", V.DebugHex,
                               "set the DebugMessageConfig variable to these bytes (byte 0 preset, byte 4 custom "
                               "switch, bytes 5..21 one per message class)")
                  ->type_name ("HEX");
  // Both options set the same variable, so giving the two together is refused instead of one
  // silently winning.
  Preset->excludes (Hex);
  Run->add_option ("--expect", V.Expect,
                   "compare the run with an expected-results file (as --out writes expected.json): exit 1 and print "
                   "the differences when they differ; a fleet: a folder holding <board>/expected.json")
      ->type_name ("PATH");
  Run->add_option ("--junit", V.Junit,
                   "write a JUnit XML file: one test case per board, failing with the first reason, every difference "
                   "in its text")
      ->type_name ("FILE");
  Run->add_option ("--shard", V.Shard,
                   "a fleet: run only the K-th of N slices of the boards (every N-th board in name order, from the "
                   "K-th), so N CI jobs share a fleet")
      ->type_name ("K/N")
      ->check (NonEmpty ())
      ->check ([] (const std::string &S) { return CheckShard (S); });
  auto *Native = Run->add_flag ("--native", V.Native, "run the host build of the driver instead of the built KelvaneDxe.efi");
  Run->add_option ("--image", V.Image,
                   "run this KelvaneDxe.efi instead of the built (or installed) one, such as a release pipeline's "
                   "binary; one signed for Secure Boot runs as the unsigned one does")
      ->excludes (Native)
      ->type_name ("FILE");
  Run->add_flag ("--host-tsc", V.HostTsc,
                 "run the virtual TSC at this machine's TSC rate (measured once at start over 50 ms) instead of the "
                 "board's cpu.tsc_frequency_hz");
  Run->add_option ("--watchdog", V.WatchdogSeconds,
                   "seconds the module's entry and each boot flow event may take before the run ends naming where the "
                   "module was, exit 1 (default 30; 0: no limit)")
      ->check (NonEmpty ())
      // NaN passes a range check (every comparison with it is false).
      ->check (CLI::Validator (
          [] (std::string &Value) {
            // Text such as "nan" or "inf" converts to a double without error, so the conversion
            // alone is not enough. With the checks in this order, "nan" stops here, while "90000"
            // passes here and is refused by the range that follows.
            double D = 0;
            return CLI::detail::lexical_cast (Value, D) && std::isfinite (D) ? std::string ()
                                                                             : "expected a finite number, got \"" + Value + "\"";
          },
          "", "finite"))
      ->check (CLI::Range (0.0, 86400.0))
      ->type_name ("SECONDS");
  auto *LockOrder =
      Run->add_option ("--smm-lock-order", V.LockOrder,
                       "when SMM ready to lock comes against the DXE ready-to-lock dispatch: ipl-first (default, as "
                       "boards do: the SMM IPL's notification, registered before the driver, runs first), after-dxe "
                       "(after every DXE notification), before-dxe (before the DXE protocol is installed)")
          ->check (NonEmpty ())
          ->check (CLI::IsMember ({"ipl-first", "after-dxe", "before-dxe"}))
          ->type_name ("ORDER");
  // A shorthand for one value of --smm-lock-order; excluding that option avoids having to decide
  // which one counts when they disagree.
  Run->add_flag ("--smm-lock-first", V.SmmLockFirst, "the same as --smm-lock-order before-dxe")->excludes (LockOrder);
  Run->add_flag ("--no-smm-library", V.NoSmmLibrary,
                 "do not load the SMM library module (the boot script library's SMM side, which boards run in SMM "
                 "beside the driver): the driver runs alone");
  Run->add_flag ("--strict-s3", V.StrictS3,
                 "with --s3: a function on a PCI segment other than 0, which no boot script entry can address, fails "
                 "the check (default: reported as left to the platform)");
  Run->add_flag ("--smm-copy", V.SmmCopy,
                 "load the driver a second time into SMM (InSmm TRUE, its own SMST), with the SMM points following "
                 "the DXE ones: its SMM branch takes the boot script over at ready to lock");

  C->Board = App.add_subcommand ("board", "print a board as a JSON board file (to edit and run with --board)");
  // With single values here, this command describes one board per call, and its help leaves out
  // the hint about repeating.
  AddSourceOptions (*C->Board, C->BoardArgs.Board, C->BoardArgs.Lspci, C->BoardArgs.Sysfs, false);

  // Adds the empty-value check wherever it is not yet present, including the program's own options
  // and the positional inputs. HasNonEmpty keeps it from being added a second time to options that
  // put it before their own checks.
  for (CLI::App *Cmd : {&App, Run, C->Board})
    for (CLI::Option *O : Cmd->get_options ())
      if (!IsFlag (*O) && !HasNonEmpty (*O)) O->check (NonEmpty ());
  return C;
}

// Writes roff source. Each literal hyphen in the fixed text is already escaped by hand, while
// names and descriptions from the tree go through Escape.
std::string ManPage (const CLI::App &App) {
  std::string Out = fmt::format (".TH KELVANE-SIM 1 \"\" \"kelvane-sim {}\" \"User Commands\"\n", KELVANE_VERSION);
  Out += ".SH NAME\nkelvane\\-sim \\- run the KelvaneDxe driver on a simulated board and report what it programs\n";
  Out += ".SH SYNOPSIS\n";
  // The empty filter makes CLI11 return every declared subcommand. Called without an argument it
  // would return only the parsed ones, and Main writes the page before parsing.
  for (const CLI::App *Cmd : App.get_subcommands ({}))
    Out += fmt::format (".B kelvane\\-sim {}\n[\\fIoptions\\fR]\n.br\n", Escape (Cmd->get_name ()));
  Out += ".B kelvane\\-sim \\-\\-version\n";
  Out += ".SH DESCRIPTION\n" + Escape (App.get_description ()) + ".\n";
  for (const CLI::App *Cmd : App.get_subcommands ({})) {
    // The full stop is added here and after each description, so descriptions in MakeCli are
    // written without one.
    Out += fmt::format (".SH {} OPTIONS\n{}.\n", Escape (Cmd->get_name ()), Escape (Cmd->get_description ()));
    for (const CLI::Option *O : Shown (*Cmd))
      Out += fmt::format (".TP\n.B {}\n{}\n", Escape (Synopsis (*O)), Escape (O->get_description ()));
  }
  Out += ".SH GENERAL OPTIONS\n";
  for (const CLI::Option *O : Shown (App))
    Out += fmt::format (".TP\n.B {}\n{}\n", Escape (Synopsis (*O)), Escape (O->get_description ()));
  // The help's footer, as it reads there: examples, output files, exit codes.
  std::string Footer = App.get_footer ();
  while (!Footer.empty () && Footer.front () == '\n') Footer.erase (0, 1);
  // Between .nf and .fi roff keeps the line breaks, without which the aligned examples and file
  // list would be run together into paragraphs.
  Out += ".SH NOTES\n.nf\n" + Escape (Footer) + ".fi\n";
  Out += ".SH SEE ALSO\n.BR lspci (8),\nkelvane\\-sim.md and board\\-format.md in the installed docs\n";
  return Out;
}

// Writes a Markdown table with one row per visible option, the subcommands' options first.
std::string OptionsTable (const CLI::App &App) {
  std::string Out = "| command | option | what it does |\n|---|---|---|\n";
  auto Row = [&] (std::string_view Cmd, const CLI::Option &O) {
    std::string D = O.get_description ();
    // A vertical bar in a description would end the table cell early and shift the rest of the
    // row, so it is replaced by a slash.
    for (char &Ch : D)
      if (Ch == '|') Ch = '/';
    Out += fmt::format ("| {} | `{}` | {} |\n", Cmd, Synopsis (O), D);
  };
  for (const CLI::App *Cmd : App.get_subcommands ({}))
    for (const CLI::Option *O : Shown (*Cmd)) Row (Cmd->get_name (), *O);
  // Options of the program itself, such as --version, belong to no subcommand and are listed under
  // "(any)".
  for (const CLI::Option *O : Shown (App)) Row ("(any)", *O);
  return Out;
}

}  // namespace kelvane::host
