/*
 * Builds the HTML report of one run and the index of several boards as strings, appended section
 * by section from top to bottom. PageTree gathers functions and outcomes by location, then
 * recurses from root buses through bridges to draw nested lists. Tree items carry ids made by
 * Anchor, and the boot script and S3 sections link to them with the same helper, so both sides
 * must keep using it. Names, labels and messages from the run pass through HtmlEscape on their way
 * into markup, because fmt::format inserts its arguments as they are.
 */
#include "Run/Page.h"

#include "Run/Findings.h"
#include "Run/Report.h"

#include <Library/S3BootScriptLib.h>

#include <fmt/format.h>

#include <map>
#include <set>

namespace kelvane::host {

namespace {

// Handed to fmt::format as an argument, not as a format string, so the braces need no doubling.
// The last rule is the whole of the changed-only switch: while the box is ticked, it hides
// whatever has the class keeps in the sections after it, so renaming that class breaks the switch
// without an error.
constexpr std::string_view kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: .2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
code, pre, td.mono, li { font-family: ui-monospace, monospace; font-size: 13px; }
.pass { color: #176d2c; font-weight: bold; }
.fail { color: #b3141b; font-weight: bold; }
ul.tree, ul.tree ul { list-style: none; padding-left: 1.6em; margin: 0; }
ul.tree { padding-left: 0; }
.writer { display: inline-block; min-width: 4.5em; padding: 0 .4em; margin: 0 .4em; border-radius: 3px; font-size: 12px; }
.w-generic { background: #d6ecff; } .w-chipset { background: #ffe6c2; } .w-hook { background: #e6d9ff; } .w-none { background: #eee; }
.change { color: #8a4b00; } .arrow { color: #888; }
table { border-collapse: collapse; } td, th { padding: 1px .6em; text-align: left; border-bottom: 1px solid #eee; }
#changed-only:checked ~ section .keeps { display: none; }
)";

// The location alone decides the id, so a link can be written without looking the function up.
// Segment 0, bus 0x3a, device 0x1f, function 2 gives fn-0000-3a-1f-2.
std::string Anchor (const PciLocation &L) {
  return fmt::format ("fn-{:04x}-{:02x}-{:02x}-{:x}", L.Segment, L.Bus, L.Device, L.Function);
}

// An ID pair without a description still gets a readable name: 0x1234 and 0x5678 give "Device
// 1234:5678".
std::string DeviceName (const PciIds &Ids, uint16_t V, uint16_t D) {
  const std::string N = Ids.Describe (V, D);
  return N.empty () ? fmt::format ("Device {:04x}:{:04x}", V, D) : N;
}

// The tree of the functions as the board's buses hang together, each
// function with what the boot did to it.
struct PageTree {
  // The maps below hold pointers into this result's vectors, so it must outlive the tree and stay
  // unchanged while it is drawn.
  const SimulationResult &R;
  const PciIds &Ids;
  // Keyed by segment, then bus; the map's order is also the order in which root buses are drawn.
  std::map<std::pair<uint16_t, uint8_t>, std::vector<const BoardFunction *>> Buses;
  std::map<PciLocation, const FunctionOutcome *> Outcomes;  // the last visit of each
  // Entered before a bus's functions are drawn, so bridges that name the same bus twice cannot
  // draw it twice or recurse without end.
  std::set<std::pair<uint16_t, uint8_t>> Shown;
  std::string Out;

  void Function (const BoardFunction &F) {
    const auto It = Outcomes.find (F.Location);
    // A null outcome means the walk did not visit the function; it is then classed keeps and
    // marked "not walked".
    const FunctionOutcome *O = It == Outcomes.end () ? nullptr : It->second;
    const bool Changes = O && ChangeOf (*O) == SsidChange::Changes;
    Out += fmt::format ("<li id=\"{}\" class=\"{}\"><code>{:02x}.{:x}</code>", Anchor (F.Location), Changes ? "changes" : "keeps",
                        F.Location.Device, F.Location.Function);
    if (O) {
      // A dash stands for a value that was not read before the boot. On the other side of the
      // arrow the value read back wins over the one the driver meant to write, which is the
      // fallback when there was no read-back.
      const std::string Before = O->SsidSvidBefore ? SubsystemText (*O->SsidSvidBefore, Ids) : "-";
      Out += fmt::format ("<span class=\"writer w-{0}\">{0}</span><span class=\"{1}\">{2} <span class=\"arrow\">→</span> {3}</span> ",
                          WriterName (O->WrittenBy), Changes ? "change" : "same", HtmlEscape (Before),
                          HtmlEscape (SubsystemText (O->ReadBack.value_or (O->SsidSvid), Ids)));
    } else {
      Out += "<span class=\"writer w-none\">not walked</span>";
    }
    Out += HtmlEscape (F.Label.empty () ? DeviceName (Ids, F.VendorId (), F.DeviceId ())
                                        : F.Label + " (" + DeviceName (Ids, F.VendorId (), F.DeviceId ()) + ")");
    // Bit 7 of the header type flags a multi-function device, so it is masked off first: 0x81 is
    // layout 1, a PCI-to-PCI bridge. Layout 2 is a CardBus bridge.
    const uint8_t Layout = F.HeaderType () & 0x7F;
    // A bridge opens a nested list when its secondary bus is numbered above its own and is not
    // drawn yet. That leaves out bridges without bus numbers and those pointing back at their own
    // or a lower bus. The list goes inside the item still open here, hence the closing tag after
    // it.
    if (Layout == 1 || Layout == 2)
      if (auto BB = F.BridgeBuses (); BB && BB->first > F.Location.Bus && !Shown.count ({F.Location.Segment, BB->first})) {
        Out += fmt::format (" <code>[{:02x}-{:02x}]</code>", BB->first, BB->second);
        Bus ({F.Location.Segment, BB->first});
      }
    Out += "</li>\n";
  }
  void Bus (std::pair<uint16_t, uint8_t> Key) {
    Shown.insert (Key);
    Out += "<ul>\n";
    // The index operator adds an empty entry for a bus that has no functions. That is harmless
    // during Render's loops over the same map: inserting into a std::map invalidates no iterators,
    // and the bus is already in Shown, so it is not drawn again.
    for (const BoardFunction *F : Buses[Key]) Function (*F);
    Out += "</ul>\n";
  }
  std::string Render () {
    for (const FunctionOutcome &F : R.Functions) Outcomes[F.Location] = &F;
    std::set<std::pair<uint16_t, uint8_t>> Claimed;
    // Claims are complete before anything is drawn, since a bus may be listed ahead of the bridge
    // that leads to it and would otherwise pass for a root.
    for (const BoardFunction &F : R.FinalConfig) {
      Buses[{F.Location.Segment, F.Location.Bus}].push_back (&F);
      const uint8_t Layout = F.HeaderType () & 0x7F;
      if (Layout == 1 || Layout == 2)
        if (auto BB = F.BridgeBuses (); BB && BB->first > F.Location.Bus) Claimed.insert ({F.Location.Segment, BB->first});
    }
    Out += "<ul class=\"tree\" id=\"pci-tree\">\n";
    // Roots come first: buses that no bridge claims. Claimed buses appear below their bridges
    // through the recursion.
    for (const auto &[Key, Fns] : Buses)
      if (!Claimed.count (Key) && !Shown.count (Key)) {
        Out += fmt::format ("<li><code>[{:04x}:{:02x}]</code>", Key.first, Key.second);
        Bus (Key);
        Out += "</li>\n";
      }
    // Picks up a claimed bus that no drawn bridge led to, so that its functions still appear on
    // the page.
    for (const auto &[Key, Fns] : Buses)
      if (!Shown.count (Key)) {
        Out += fmt::format ("<li><code>[{:04x}:{:02x}]</code>", Key.first, Key.second);
        Bus (Key);
        Out += "</li>\n";
      }
    Out += "</ul>\n";
    return Out;
  }
};

}  // namespace

// Works byte by byte in one pass, so UTF-8 sequences go through unchanged and an ampersand it has
// just written is not escaped again. Calling it twice on the same text does escape twice, so apply
// it once, where the text enters the markup. Both kinds of quote are covered, whichever one
// encloses an attribute.
std::string HtmlEscape (std::string_view S) {
  std::string Out;
  Out.reserve (S.size ());
  for (char C : S) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      default: Out += C;
    }
  }
  return Out;
}

std::string HtmlPage (const RunOutcome &O, const PciIds &Ids) {
  const SimulationResult &R = O.Run;
  const std::string Board = R.BoardName.empty () ? "(unnamed board)" : R.BoardName;
  std::string P = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Blocks scripts and loads of any kind; inline styles are let through because the stylesheet
  // sits in the page itself. A policy given in a meta element applies to what follows it, so it
  // stays ahead of the style element.
  P += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  P += fmt::format ("<title>kelvane-sim: {}</title>\n<style>{}</style>\n</head>\n<body>\n", HtmlEscape (Board), kStyle);
  P += fmt::format ("<h1>kelvane-sim: {}</h1>\n", HtmlEscape (Board));
  P += fmt::format ("<p id=\"verdict\">Verdict: <span class=\"{}\">{}</span> (exit {})</p>\n", O.ExitCode ? "fail" : "pass",
                    O.ExitCode ? "FAIL" : "PASS", O.ExitCode);
  if (!O.Reasons.empty ()) {
    P += "<ul id=\"reasons\">\n";
    for (const std::string &W : O.Reasons) P += "<li>" + HtmlEscape (W) + "</li>\n";
    P += "</ul>\n";
  }
  P += fmt::format ("<p>Board <code>{}</code>; module {}, entry returned {}; TSC {}.</p>\n", HtmlEscape (R.BoardSource),
                    HtmlEscape (R.Module), HtmlEscape (StatusName (R.EntryStatus)),
                    R.TscFrequencyHz ? fmt::format ("{} Hz published", *R.TscFrequencyHz) : HtmlEscape ("not published: " + R.TscFailure));

  // The box has to stay a sibling of the sections and come before them: the stylesheet's ~
  // combinator reaches later siblings only.
  P += "<input type=\"checkbox\" id=\"changed-only\"><label for=\"changed-only\"> show only the functions whose subsystem ID changed</label>\n";
  P += fmt::format ("<section id=\"tree\">\n<h2>PCI tree ({} functions), marked by writer, subsystem ID before → after</h2>\n",
                    R.FinalConfig.size ());
  // Positional initialisation in member order: the result, the IDs, then the three containers and
  // the output, all empty.
  P += PageTree{R, Ids, {}, {}, {}, {}}.Render ();
  P += "</section>\n";

  if (!O.Differences.empty ()) {
    P += fmt::format ("<section id=\"differences\">\n<h2>Differences from {}</h2>\n<ul>\n", HtmlEscape (O.ExpectSource));
    for (const std::string &D : O.Differences) P += "<li>" + HtmlEscape (D) + "</li>\n";
    P += "</ul>\n</section>\n";
  }

  P += "<section id=\"boot-script\">\n<h2>Boot script</h2>\n";
  if (!R.BootScript.Present) P += "<p>None: the driver created no table.</p>\n";
  else {
    P += "<table>\n<tr><th>offset</th><th>opcode</th><th>function</th><th>register</th><th>data</th></tr>\n";
    for (const BootScriptEntry &E : R.BootScript.Decoded.Entries) {
      const bool Pci = E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
      // These stay empty for other opcodes, which leaves their table cells blank.
      std::string Fn, Reg, Data;
      if (Pci) {
        // An entry gives bus, device and function but no segment, so the link is made for segment
        // 0.
        const PciLocation L{0, uint8_t (E.Bus ()), uint8_t (E.Device ()), uint8_t (E.Function ())};
        Fn = fmt::format ("<a href=\"#{}\">{}</a>", Anchor (L), L.ToString ());
        Reg = fmt::format ("{:#x}", E.Register ());
        for (size_t I = 0; I < E.Data.size (); ++I) Data += fmt::format ("{}{:02x}", I ? " " : "", E.Data[I]);
        if (E.Data.size () == 4) {
          // Little endian: bytes 28 10 37 07 become 0x07371028, which SubsystemText shows as
          // 1028:0737. The casts come before the shifts so that a high last byte is not shifted
          // into the sign bit of an int.
          const uint32_t V = uint32_t (E.Data[0]) | uint32_t (E.Data[1]) << 8 | uint32_t (E.Data[2]) << 16 | uint32_t (E.Data[3]) << 24;
          Data = SubsystemText (V, Ids) + " (" + Data + ")";
        }
      }
      P += fmt::format ("<tr><td class=\"mono\">{:#06x}</td><td>{}</td><td class=\"mono\">{}</td><td class=\"mono\">{}</td>"
                        "<td class=\"mono\">{}</td></tr>\n",
                        E.Offset, HtmlEscape (BootScriptOpCodeName (E.OpCode)), Fn, Reg, HtmlEscape (Data));
    }
    P += "</table>\n";
  }
  P += "</section>\n";

  P += "<section id=\"s3\">\n<h2>S3 check</h2>\n";
  if (!R.S3) P += "<p id=\"s3-verdict\">Not run (kelvane-sim run --s3 runs a resume).</p>\n";
  else {
    P += fmt::format ("<p id=\"s3-verdict\" class=\"{}\">S3 resume: {}</p>\n<ul>\n", R.S3->Ok () ? "pass" : "fail",
                      R.S3->Ok () ? "every programmed value came back" : HtmlEscape (S3FailureReason (*R.S3).value_or ("failed")));
    // A check that passed has the class keeps, so the changed-only box hides it along with the
    // unchanged functions.
    for (const S3Check &C : R.S3->Checks)
      P += fmt::format ("<li class=\"{}\"><a href=\"#{}\">{}</a></li>\n", C.Ok ? "keeps" : "fail", Anchor (C.Location),
                        HtmlEscape (S3CheckText (C)));
    P += "</ul>\n";
  }
  P += "</section>\n";

  P += "<section id=\"findings\">\n<h2>Platform findings</h2>\n";
  const std::vector<Finding> Failing = FailingFindings (R.Findings);
  // Known findings are counted as what remains after the failing ones; the list below shows both
  // kinds, told apart by KnownFindingOf.
  P += fmt::format ("<p>{} that fail the run, {} known.</p>\n<ul>\n", Failing.size (), R.Findings.size () - Failing.size ());
  for (const Finding &F : R.Findings) {
    const KnownFinding *K = KnownFindingOf (F);
    P += fmt::format ("<li class=\"{}\">{}{}</li>\n", K ? "known" : "fail", K ? "known (" + HtmlEscape (K->Name) + "): " : "",
                      HtmlEscape (FindingText (F)));
  }
  P += "</ul>\n</section>\n</body>\n</html>\n";
  return P;
}

std::string IndexPage (const std::vector<PageLink> &Boards) {
  size_t Failing = 0;
  // The comparison adds 1 for a nonzero exit code. The count is needed for the heading, ahead of
  // the rows.
  for (const PageLink &B : Boards) Failing += B.ExitCode != 0;
  std::string P = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  P += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  P += fmt::format ("<title>kelvane-sim: {} boards</title>\n<style>{}</style>\n</head>\n<body>\n", Boards.size (), kStyle);
  P += fmt::format ("<h1>kelvane-sim: {} boards, {} failing</h1>\n<table>\n<tr><th>board</th><th>exit</th><th>verdict</th></tr>\n",
                    Boards.size (), Failing);
  // A board without a link target is shown by its name alone, without a link.
  for (const PageLink &B : Boards)
    P += fmt::format ("<tr><td>{}</td><td>{}</td><td class=\"{}\">{}</td></tr>\n",
                      B.Href.empty () ? HtmlEscape (B.Board) : fmt::format ("<a href=\"{}\">{}</a>", HtmlEscape (B.Href), HtmlEscape (B.Board)),
                      B.ExitCode, B.ExitCode ? "fail" : "pass", HtmlEscape (B.Verdict));
  P += "</table>\n</body>\n</html>\n";
  return P;
}

}  // namespace kelvane::host
