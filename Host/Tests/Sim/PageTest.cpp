// report.html in a real browser: headless chromium loads the default board's
// page, takes a screenshot (left in the build tree) and hands back the DOM
// it rendered, in which the PCI tree, a function whose subsystem ID changed
// and the S3 verdict must stand outside any hidden element; a console error
// fails the page.
#include "Board/TempDir.h"
#include "SimTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;

// Reads the DOM and prints, for each id or class asked for, the text of its
// first element that has no hidden ancestor (hidden attribute, display:none
// inline, a template, a closed details) or "(hidden or missing)".
constexpr const char *kVisible = R"(import sys
from html.parser import HTMLParser
VOID = {'area','base','br','col','embed','hr','img','input','link','meta','source','track','wbr'}
class P(HTMLParser):
    def __init__(self, wanted):
        super().__init__(); self.stack = []; self.wanted = wanted; self.found = {}; self.open = []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        hidden = ('hidden' in a or 'display:none' in (a.get('style') or '').replace(' ', '')
                  or tag == 'template' or (tag == 'details' and 'open' not in a))
        if tag in VOID: return
        shut = any(h for _, h in self.stack)
        self.stack.append((tag, hidden))
        keys = ['#' + a['id']] if a.get('id') else []
        keys += ['.' + c for c in (a.get('class') or '').split()]
        for k in keys:
            if k in self.wanted and k not in self.found and not shut and not hidden:
                self.found[k] = ''; self.open.append((k, len(self.stack)))
    def handle_endtag(self, tag):
        while self.stack:
            t, _ = self.stack.pop()
            self.open = [(k, d) for k, d in self.open if d <= len(self.stack)]
            if t == tag: break
    def handle_data(self, data):
        for k, _ in self.open: self.found[k] += ' ' + data
wanted = sys.argv[2:]
p = P(wanted); p.feed(open(sys.argv[1], encoding='utf-8').read())
for k in wanted: print(k + '=' + ' '.join(p.found.get(k, '(hidden or missing)').split()))
)";

bool CanRun (const std::string &Program) { return std::system (("command -v " + Program + " >/dev/null 2>&1").c_str ()) == 0; }

TEST (ReportPage, RendersInAHeadlessBrowserWithTheTreeAChangedFunctionAndTheS3Verdict) {
  if (!CanRun ("chromium")) {
    // CI and ./kelvane.sh test install it (scripts/setup-deps.sh --test).
    if (std::getenv ("CI")) FAIL () << "chromium is needed: scripts/setup-deps.sh --test installs it";
    GTEST_SKIP () << "chromium is not installed: scripts/setup-deps.sh --test installs it";
  }
  TempDir Dir;
  const ProcessResult Run = RunSim ({"run", "--s3", "--out", Dir.Path ().string ()});
  ASSERT_EQ (Run.ExitCode, 0) << Run.Err;
  const std::string Page = ReadFile (Dir.Path () / "report.html");
  // One file: nothing fetched, no script.
  EXPECT_THAT (Page, ::testing::Not (HasSubstr ("<script")));
  EXPECT_THAT (Page, ::testing::Not (HasSubstr ("http://")));
  EXPECT_THAT (Page, ::testing::Not (HasSubstr ("https://")));

  const std::filesystem::path Shots = std::filesystem::path (KELVANE_BUILD_DIR) / "page";
  std::filesystem::create_directories (Shots);
  const std::string Url = "file://" + (Dir.Path () / "report.html").string ();
  const std::vector<std::string> Common = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--user-data-dir=" + (Dir.Path () / "profile").string (),
                                           "--enable-logging=stderr", "--v=0"};
  std::vector<std::string> Shot = Common;
  Shot.insert (Shot.end (), {"--window-size=1280,2400", "--screenshot=" + (Shots / "default-board.png").string (), Url});
  const ProcessResult Picture = RunProcess ("timeout", [&] { auto A = Shot; A.insert (A.begin (), {"180", "chromium"}); return A; } ());
  EXPECT_EQ (Picture.ExitCode, 0) << Picture.Err;
  EXPECT_GT (std::filesystem::file_size (Shots / "default-board.png"), 10000u);

  std::vector<std::string> Dom = Common;
  Dom.insert (Dom.begin (), {"180", "chromium"});
  Dom.insert (Dom.end (), {"--dump-dom", Url});
  const ProcessResult Rendered = RunProcess ("timeout", Dom);
  ASSERT_EQ (Rendered.ExitCode, 0) << Rendered.Err;
  for (const std::string &Log : {Picture.Err, Rendered.Err}) EXPECT_THAT (Log, ::testing::Not (HasSubstr ("CONSOLE"))) << Log;
  std::ofstream (Dir.Path () / "dom.html") << Rendered.Out;
  const ProcessResult Seen = RunProcess ("python3", {"-c", kVisible, (Dir.Path () / "dom.html").string (), "#pci-tree",
                                                     ".changes", "#s3-verdict", "#verdict"});
  ASSERT_EQ (Seen.ExitCode, 0) << Seen.Err;
  EXPECT_THAT (Seen.Out, HasSubstr ("#pci-tree=[0000:00] 00.0 generic 0000:0000 → 8086:2020 Intel"));
  EXPECT_THAT (Seen.Out, HasSubstr (".changes=00.0 generic 0000:0000 → 8086:2020 Intel"));
  EXPECT_THAT (Seen.Out, HasSubstr ("#s3-verdict=S3 resume: every programmed value came back"));
  EXPECT_THAT (Seen.Out, HasSubstr ("#verdict=Verdict: PASS (exit 0)"));
}

}  // namespace
}  // namespace kelvane::host::test
