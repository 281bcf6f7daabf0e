// A run in one row: what a fleet run prints per board, and what each board's
// process hands back to the fleet (one line of JSON).
#ifndef KELVANE_HOST_RUN_SUMMARY_H_
#define KELVANE_HOST_RUN_SUMMARY_H_

#include "Run/Simulation.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::host {

struct RunSummary {
  size_t Functions = 0;  // visits, as the report's function table counts them
  size_t Generic = 0, Chipset = 0, Hook = 0, None = 0;
  size_t Changed = 0;    // subsystem IDs the boot changed (SsidChange::Changes)
  size_t Findings = 0;   // platform findings that fail the run
  size_t KnownFindings = 0;  // and those that do not (Findings.h)
  std::optional<bool> S3Ok;      // null: no resume ran
  std::optional<bool> ExpectOk;  // null: nothing was expected
  int ExitCode = 0;
  bool operator== (const RunSummary &) const = default;
};

RunSummary SummaryOf (const SimulationResult &R);

std::string SummaryJson (const RunSummary &S);
// Throws std::runtime_error for text SummaryJson did not write.
RunSummary ParseSummary (std::string_view Text);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_SUMMARY_H_
