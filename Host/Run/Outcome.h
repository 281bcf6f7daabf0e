// A run's outcome: everything one kelvane-sim run of a board came to, in one
// value that every face of the run prints:
//   - the text report and the JSON report (Report.h), expected.json
//     (Expectation.h) and report.html (Page.h);
//   - a fleet's board row: the board's process writes its whole outcome as
//     the JSON report and the fleet reads it back (ParseOutcomeJson), so the
//     fleet table, the fleet JSON, the JUnit file and the index page are
//     printed from the same outcome as the board's own report;
//   - standard error: the reasons for a non-zero exit, one line each.
// It is the simulation's result (board, module, functions with before/after
// and writer, boot script, log, lock boxes, S3 check, findings) with what
// the run made of it: the differences from --expect, the exit code and why.
#ifndef KELVANE_HOST_RUN_OUTCOME_H_
#define KELVANE_HOST_RUN_OUTCOME_H_

#include "Run/Expectation.h"
#include "Run/Simulation.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// The version of the report JSON's (and a fleet JSON's) layout. It grows
// when a key changes meaning or goes away; new keys keep it.
inline constexpr int kReportSchemaVersion = 1;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

struct RunOutcome {
  SimulationResult Run;
  // The --expect file the run was compared with; empty: none.
  std::string ExpectSource;
  std::vector<std::string> Differences;  // from that file, one line each ("what was expected, what came")
  int ExitCode = kExitOk;
  // Why ExitCode is not 0, one line each, the weightiest first ("S3 check
  // failed: 0000:00:17.0 0x2c ...", "2 differences from x/expected.json").
  std::vector<std::string> Reasons;

  bool Expected () const { return !ExpectSource.empty (); }
};

// The outcome of a run, compared with Expected when given (read from
// ExpectSource): the exit code and its reasons follow from the result.
RunOutcome OutcomeOf (SimulationResult R, const std::optional<Expectation> &Expected = std::nullopt,
                      std::string ExpectSource = {});

// What a fleet row counts.
struct OutcomeCounts {
  size_t Functions = 0;                    // visits, as the report's function table counts them
  size_t Generic = 0, Chipset = 0, Hook = 0, None = 0;
  size_t Changed = 0;                      // subsystem IDs the boot changed (SsidChange::Changes)
  size_t Findings = 0, KnownFindings = 0;  // failing the run, and not (Findings.h)
  std::optional<bool> S3Ok;                // null: no resume ran
  std::optional<bool> ExpectOk;            // null: nothing was expected
};
OutcomeCounts CountsOf (const RunOutcome &O);

// Why the S3 check failed in one line, naming the first register that did
// not come back (or the resume's first error); none when it passed.
std::optional<std::string> S3FailureReason (const S3Outcome &S3);

// One S3 check as the report lists it ("0000:00:17.0 0x2c: did not come
// back: expected 0x..., found 0x... (generic)").
std::string S3CheckText (const S3Check &C);

// Reads back the JSON report (Report.h: JsonReportText) of an outcome: every
// part the report holds. The final configuration spaces are not in the
// report (config-after.txt has them): FinalConfig comes back with only the
// walked functions' locations and labels. Throws
// std::runtime_error for text that is not such a report.
RunOutcome ParseOutcomeJson (std::string_view Text);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_OUTCOME_H_
