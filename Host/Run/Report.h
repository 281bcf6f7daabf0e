// kelvane-sim's reports of a simulation: text for people (a PCI tree like
// `lspci -tv`, the function table, the decoded boot script, the debug log,
// the lock boxes, the S3 check), JSON for scripts, and the output files
// (report.json, bootscript.bin, config-after.txt).
#ifndef KELVANE_HOST_RUN_REPORT_H_
#define KELVANE_HOST_RUN_REPORT_H_

#include "Board/PciIds.h"
#include "Run/JsonStream.h"
#include "Run/Outcome.h"
#include "Run/Simulation.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// The functions as a tree like `lspci -tv`: root buses ([segment:bus]),
// bridges with their [secondary-subordinate] buses, names from Ids.
std::string FormatPciTree (const std::vector<BoardFunction> &Functions, const PciIds &Ids);

// "00:1f.3+0x2c": the EFI PCI address of a boot script entry.
std::string ScriptAddress (const BootScriptEntry &E);

// How the text report is drawn: Colour marks the verdicts with terminal
// colours (only for a terminal, never with NO_COLOR: the caller decides).
struct TextStyle {
  bool Colour = false;
};

// The text report: a summary block first (verdict, counts, what failed, the
// TSC), every line within 80 columns; then the details, table rows within
// 100 columns, the PCI tree exactly as `lspci -tv` draws it.
std::string FormatTextReport (const RunOutcome &O, const PciIds &Ids, TextStyle Style = {});
// The same bytes written into Sink as they are made, in pieces (JsonStream.h).
void        WriteTextReport (const RunOutcome &O, const PciIds &Ids, const TextSink &Sink, TextStyle Style = {});
std::string FormatTextReport (const SimulationResult &R, const PciIds &Ids);

// "8086:a194 Intel": a subsystem ID register's value (SSID in the high
// half, SVID in the low) as lspci writes it, vendor first, with the
// vendor's short name when Ids knows it.
std::string SubsystemText (uint32_t SsidSvid, const PciIds &Ids);

// How the driver chose a function's value: "own IDs" (its vendor and device
// ID), "fixed replacement" (one of the two pairs it always replaces), or
// "build setting" (a value the module was built with).
std::string_view ValueRule (const FunctionOutcome &F);

// The JSON report as text, as report.json holds it, written as it goes.
// Keys (numbers are JSON integers; every status has a _name companion):
// schema_version, board, module, entry_status, boot_flow, functions,
// config_writes, boot_script, status_codes, lock_boxes, tsc_frequency_hz,
// tsc_reference_hz, tsc_error_ppm, tsc_failure, s3 (when an S3 resume ran),
// findings (each with known, and known_as for a known one: Findings.h),
// notes, outcome (exit_code, exit_reason, reasons, expect, differences).
// Written into Sink as it goes (JsonStream.h), in pieces, never whole;
// JsonReportText gives the same bytes as one string.
void        WriteJsonReport (const RunOutcome &O, const PciIds &Ids, const TextSink &Sink);
std::string JsonReportText (const RunOutcome &O, const PciIds &Ids);
std::string JsonReportText (const SimulationResult &R, const PciIds &Ids);

class OutputFolder;

// The files a run writes into its --out folder (report.txt only a fleet's,
// for each board).
inline const std::vector<std::string_view> kReportFiles = {"report.json",      "expected.json", "bootscript.bin",
                                                          "config-after.txt", "report.html",   "differences.txt",
                                                          "report.txt"};

// Writes report.json, expected.json (Expectation.h), bootscript.bin (the
// table bytes as in boot_script.table_hex), config-after.txt (FinalConfig in
// `lspci -xxx` form), report.html (Page.h) and, when the run failed or was
// compared, differences.txt (the lines standard error got) into Dir, each
// whole or not at all (OutputFolder.h). Throws std::runtime_error naming the file that failed.
// Who names the board in differences.txt, as on standard error.
void WriteReportFiles (const OutputFolder &Dir, const RunOutcome &O, const PciIds &Ids, std::string_view Who);

// The lines a run prints on standard error for its exit: one per reason,
// then each difference from --expect, indented; each starts with Who.
std::vector<std::string> ReasonLines (const RunOutcome &O, std::string_view Who);

// Text with its control characters (C0, DEL, and C1 as UTF-8) written as
// escapes ("\n", "\t", "\x1b", "\u0085"), so a name cannot move the
// cursor, paint the terminal or start a line of its own.
std::string ControlEscaped (std::string_view Text);

// The number of columns Text takes on a terminal (UTF-8 code points), and
// Text cut to Columns with an ellipsis when it is wider.
size_t TextColumns (std::string_view Text);
std::string CutToColumns (std::string_view Text, size_t Columns);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_REPORT_H_
