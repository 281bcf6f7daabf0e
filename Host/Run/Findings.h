// Stage: the verdict on a run's platform findings. Every finding fails the
// run, except a "known" one: what a behaviour the driver's design prescribes
// does on an otherwise healthy boot at a point this strict platform flags,
// judged once and listed in KnownFindings () with its reason. A known finding
// is shown apart and fails nothing (not the exit code, not a fleet row, not
// expected.json). A refusal that leaves the boot without what it needed (its
// lock boxes, its table) is never known. docs/kelvane-sim.md lists the table
// (KnownFindingsTable), and a test holds the two together.
#ifndef KELVANE_HOST_RUN_FINDINGS_H_
#define KELVANE_HOST_RUN_FINDINGS_H_

#include "Platform/Platform.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

struct SimulationResult;

struct KnownFinding {
  std::string_view Name;                   // a short tag, shown with each finding it takes
  std::span<const std::string_view> Services;  // as in the call log
  std::span<const std::string_view> Modules;  // the modules it may come from
  std::string_view Rule;                   // what else the finding must be, in words
  std::string_view Reason;                 // why it does not fail the run
  // The rest of the match (TPL, the exact text), beyond Services and Modules.
  bool (*Matches) (const Finding &F);
};

// The whole table, in the order the docs list it.
std::span<const KnownFinding> KnownFindings ();

// The entry that takes F, or null: F fails the run.
const KnownFinding *KnownFindingOf (const Finding &F);

// The findings that fail the run, in order.
std::vector<Finding> FailingFindings (const std::vector<Finding> &Findings);
size_t FailingFindingCount (const SimulationResult &R);
size_t KnownFindingCount (const SimulationResult &R);

// Why the findings fail the run, in one line ("4 platform findings:
// LockBoxSave from KelvaneDxe at TPL_CALLBACK: ... (the first)"); none when
// none fails it.
std::optional<std::string> FindingsVerdict (const SimulationResult &R);

// A finding's text with nothing a rebuild changes: every hexadecimal number
// of more than four digits (a memory address, a handle, an interface, a PCI
// address) becomes "<address>".
std::string StableFindingText (std::string_view What);

// The docs' table of KnownFindings (): one row per entry, in Markdown.
std::string KnownFindingsTable ();

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_FINDINGS_H_
