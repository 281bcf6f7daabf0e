// report.html: a run's outcome as one page to attach to a ticket. One
// self-contained file: its style inline, no script, no network. It holds the
// summary (verdict, reasons), the PCI tree marked by writer with each
// function's subsystem ID before and after (vendor first, as lspci), a
// "changed only" switch (a checkbox and CSS), the boot script with each
// entry linked to its function, the S3 check and the findings.
#ifndef KELVANE_HOST_RUN_PAGE_H_
#define KELVANE_HOST_RUN_PAGE_H_

#include "Board/PciIds.h"
#include "Run/Outcome.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

std::string HtmlPage (const RunOutcome &O, const PciIds &Ids);

// A fleet's index.html: one row per board, linking DIR/<board>/report.html.
struct PageLink {
  std::string Board, Href, Verdict;  // Verdict: "pass", or the first reason
  int         ExitCode = 0;
};
std::string IndexPage (const std::vector<PageLink> &Boards);

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape (std::string_view S);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_PAGE_H_
