// kelvane-sim's reports of a simulation: text for people (a PCI tree like
// `lspci -tv`, the function table, the decoded boot script, the debug log,
// the lock boxes, the S3 check), JSON for scripts, and the output files
// (report.json, bootscript.bin, config-after.txt).
#ifndef KELVANE_HOST_RUN_REPORT_H_
#define KELVANE_HOST_RUN_REPORT_H_

#include "Board/PciIds.h"
#include "Run/Simulation.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::host {

// The functions as a tree like `lspci -tv`: root buses ([segment:bus]),
// bridges with their [secondary-subordinate] buses, names from Ids.
std::string FormatPciTree (const std::vector<BoardFunction> &Functions, const PciIds &Ids);

// "00:1f.3+0x2c": the EFI PCI address of a boot script entry.
std::string ScriptAddress (const BootScriptEntry &E);

std::string FormatTextReport (const SimulationResult &R, const PciIds &Ids);

// The JSON report as text, as report.json holds it, written as it goes.
// Keys (numbers are JSON integers): board, module, entry_status, boot_flow,
// functions, config_writes, boot_script, status_codes, lock_boxes,
// tsc_frequency_hz, tsc_reference_hz, tsc_error_ppm, s3 (when an S3 resume ran), findings
// (each with known, and known_as for a known one: Findings.h), notes.
std::string JsonReportText (const SimulationResult &R, const PciIds &Ids);

// Writes report.json, expected.json (Expectation.h), bootscript.bin (the table bytes as in boot_script.
// table_hex) and config-after.txt (FinalConfig in `lspci -xxx` form) into Dir,
// creating it. Throws std::runtime_error naming the file that failed.
void WriteReportFiles (const std::filesystem::path &Dir, const SimulationResult &R, const PciIds &Ids);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_REPORT_H_
