/*
 * Renders a run's outcome as a text report and as JSON, and writes the set of report files into an
 * output folder. The overloads that take a bare SimulationResult first wrap it with OutcomeOf, so
 * one implementation serves both. JsonReport drives a JsonStream over either a string or a sink,
 * while WriteTextReport gathers lines in a buffer and passes them on in pieces. Widths in the text
 * report are counted by TextColumns, which CutToColumns, Pad and WrapWords share. Subsystem IDs go
 * through SubsystemText, which puts the vendor, the low half of the register, first.
 */
#include "Run/Report.h"

#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "Platform/Platform.h"
#include "Run/Expectation.h"
#include "Run/Findings.h"
#include "Run/JsonStream.h"
#include "Run/OutputFolder.h"
#include "Run/Page.h"

#include <Library/S3BootScriptLib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <string_view>

namespace kelvane::host {

namespace {

// Falls back to the numbers when the ID list has no description, so a tree row or table row is not
// left without a name.
std::string Name (const PciIds &Ids, uint16_t Vendor, uint16_t Device) {
  std::string N = Ids.Describe (Vendor, Device);
  return N.empty () ? fmt::format ("Device {:04x}:{:04x}", Vendor, Device) : N;
}

// The separator goes between bytes and not at the ends: 0x86, 0x80 gives "8680" by default and "86
// 80" with a space. No bytes give an empty string.
std::string Hex (std::span<const uint8_t> Bytes, std::string_view Sep = "") {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string S;
  S.reserve (Bytes.size () * (2 + Sep.size ()));
  for (size_t I = 0; I < Bytes.size (); ++I) {
    if (I) S += Sep;
    S += Digits[Bytes[I] >> 4];
    S += Digits[Bytes[I] & 0xF];
  }
  return S;
}

std::string Bdf (const PciLocation &L) { return L.ToString (); }

// The labels the board gave its functions, by location.
using Labels = std::map<PciLocation, std::string_view>;
// The map holds views of the labels in R, so R must outlive it. Functions without a label are left
// out, and emplace keeps the first label should a location occur twice.
Labels LabelsOf (const SimulationResult &R) {
  Labels Out;
  for (const BoardFunction &F : R.FinalConfig)
    if (!F.Label.empty ()) Out.emplace (F.Location, F.Label);
  return Out;
}
// An unlabelled location gives an empty string, which callers take as "no label".
std::string LabelOf (const Labels &L, const PciLocation &At) {
  auto It = L.find (At);
  return It == L.end () ? std::string () : std::string (It->second);
}

// Takes off line ends at the back and nothing else; spaces and inner line breaks stay.
std::string Trim (std::string S) {
  while (!S.empty () && (S.back () == '\n' || S.back () == '\r')) S.pop_back ();
  return S;
}

// ---- Tree -------------------------------------------------------------------------

struct Tree {
  // Buses points into this vector, so it must not change while the tree is drawn.
  const std::vector<BoardFunction> &Fns;
  const PciIds                     &Ids;
  std::map<std::pair<uint16_t, uint8_t>, std::vector<const BoardFunction *>> Buses;
  std::set<std::pair<uint16_t, uint8_t>> Claimed;  // buses shown under a bridge
  std::set<std::pair<uint16_t, uint8_t>> Shown;    // guards against bridges that loop
  std::string Out;
  // The row being built. It outlives Emit on purpose: the bars left in it are what connects the
  // next row to the branches above.
  std::string Line;

  static bool IsBridge (const BoardFunction &F) {
    uint8_t L = F.HeaderType () & 0x7F;
    return L == 1 || L == 2;
  }

  // Prints Line up to Pos, then keeps only its vertical bars for the next
  // line, as lspci does.
  void Emit (size_t Pos) {
    // Cuts off whatever a longer row before this one left to the right of Pos.
    Line.resize (Pos);
    Out += Line + "\n";
    // A branch that goes on (+) leaves a bar below it; the backslash of a last branch turns into a
    // space, so nothing is drawn beneath it. A plus sign inside a device name becomes a bar too,
    // but the next row starts further left and overwrites it or is cut before it.
    for (char &C : Line) C = (C == '+' || C == '|') ? '|' : ' ';
  }
  // Writes over the row at Pos, filling with spaces if it is too short, and returns the position
  // after the text so that calls can be chained. Anything further right stays until Emit cuts it.
  size_t Put (size_t Pos, const std::string &S) {
    if (Line.size () < Pos + S.size ()) Line.resize (Pos + S.size (), ' ');
    Line.replace (Pos, S.size (), S);
    return Pos + S.size ();
  }

  // Draws one function from Pos on. A leaf ends the row with its name; a bridge shows its bus
  // numbers instead and lets the bus behind it go on in the same row.
  void Device (const BoardFunction &F, size_t Pos) {
    Pos = Put (Pos, fmt::format ("{:02x}.{:x}", F.Location.Device, F.Location.Function));
    if (IsBridge (F)) {
      auto [Sec, Sub] = *F.BridgeBuses ();
      // A single bus behind the bridge gives "-[01]--", a range "-[01-03]--".
      Pos = Put (Pos, Sec == Sub ? fmt::format ("-[{:02x}]--", Sec) : fmt::format ("-[{:02x}-{:02x}]--", Sec, Sub));
      std::pair<uint16_t, uint8_t> Key{F.Location.Segment, Sec};
      // Descends to a higher bus number that is not drawn yet; otherwise the row ends after the
      // brackets. This is what stops the recursion when bridges loop.
      if (Sec > F.Location.Bus && !Shown.count (Key)) {
        Bus (Key, Pos);
        return;
      }
      Emit (Pos);
      return;
    }
    Pos = Put (Pos, "  " + Name (Ids, F.VendorId (), F.DeviceId ()));
    Emit (Pos);
  }

  // Continues the row that leads to this bus. No functions end the row as it stands, a single one
  // follows after "--", and several branch at the same column, the first in the current row and
  // the others below it.
  void Bus (std::pair<uint16_t, uint8_t> Key, size_t Pos) {
    Shown.insert (Key);
    // A lookup rather than the index operator, so an empty bus behind a bridge adds no entry to
    // the map Render is walking.
    auto It = Buses.find (Key);
    if (It == Buses.end () || It->second.empty ()) {
      Emit (Pos);
      return;
    }
    const auto &Devs = It->second;
    if (Devs.size () == 1) {
      Device (*Devs[0], Put (Pos, "--"));
      return;
    }
    // Pos is the same for all of them, so the connectors line up. The last one gets the backslash,
    // which ends the bar.
    for (size_t I = 0; I < Devs.size (); ++I) Device (*Devs[I], Put (Pos, I + 1 < Devs.size () ? "+-" : "\\-"));
  }

  std::string Render () {
    for (const BoardFunction &F : Fns) Buses[{F.Location.Segment, F.Location.Bus}].push_back (&F);
    // Has to finish before the roots are picked, as a bridge can stand anywhere in the list. The
    // condition matches the one Device uses to descend, so a claimed bus is one that some bridge
    // would draw.
    for (const BoardFunction &F : Fns)
      if (IsBridge (F))
        if (auto BB = F.BridgeBuses (); BB && BB->first > F.Location.Bus)
          Claimed.insert ({F.Location.Segment, BB->first});
    // Collected before drawing because the connector depends on how many roots there are and which
    // is last.
    std::vector<std::pair<uint16_t, uint8_t>> Roots;
    for (const auto &[Key, Devs] : Buses)
      if (!Claimed.count (Key)) Roots.push_back (Key);
    // As lspci: "-[SSSS:BB]-" for a lone root bus, else "+-[SSSS:BB]-" for
    // each but the last and "\\-[SSSS:BB]-" for the last, under one another.
    // A fill, not Line = "-": gcc's -O2 -Wrestrict misreads the inlined
    // replace of a string by a literal as an overlapping copy.
    Line.assign (1, '-');
    // Column 0 holds the dash in the first row and Emit turns it into a space. Two roots therefore
    // start with "-+-[0000:00]-" and, one column in, " \-[0000:80]-", while a lone one gives
    // "-[0000:00]-".
    for (size_t I = 0; I < Roots.size (); ++I) {
      const char *Lead = Roots.size () == 1 ? "" : I + 1 < Roots.size () ? "+-" : "\\-";
      Bus (Roots[I], Put (1, fmt::format ("{}[{:04x}:{:02x}]-", Lead, Roots[I].first, Roots[I].second)));
    }
    // Every claimed bus hangs below a drawn bridge (a bridge only claims buses
    // above its own, so each chain ends at a root bus); should one still be
    // left out, its functions are listed on their own rather than lost.
    for (const auto &[Key, Devs] : Buses)
      if (!Shown.count (Key)) {
        // Bars left from the last root would otherwise show up in front of this bus.
        Line.clear ();
        Bus (Key, Put (0, fmt::format ("-[{:04x}:{:02x}]-", Key.first, Key.second)));
      }
    return Out;
  }
};

// ---- JSON pieces --------------------------------------------------------------------

void BootScriptJson (JsonStream &J, const BootScriptSnapshot &S) {
  J.BeginObject ();
  J.Member ("present", S.Present).Member ("locked", S.Locked).Member ("base", S.Base);
  J.Member ("table_hex", Hex (S.Table)).Member ("script_length", S.ScriptLength).Member ("page_count", S.PageCount);
  J.Key ("entries").BeginArray ();
  // Entries are listed whether or not decoding ended in an error; the error member further down
  // tells the two cases apart.
  for (const BootScriptEntry &E : S.Decoded.Entries) {
    J.BeginObject ();
    J.Member ("offset", E.Offset).Member ("opcode", E.OpCode).Member ("opcode_name", BootScriptOpCodeName (E.OpCode));
    J.Member ("length", E.Length).Member ("width", E.Width).Member ("count", E.Count).Member ("address", E.Address);
    J.Member ("data_hex", Hex (E.Data));
    // Bus, device, function and register mean something for a PCI configuration write, so other
    // opcodes go without these members.
    if (E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE)
      J.Member ("bus", E.Bus ()).Member ("device", E.Device ()).Member ("function", E.Function ()).Member ("register", E.Register ());
    J.EndObject ();
  }
  J.EndArray ();
  // Null both when there is no table and when the table decoded; a string means a table that is
  // present but did not decode.
  J.Key ("error");
  if (S.Present && !S.Decoded.Ok ()) J.String (S.Decoded.Error);
  else J.Null ();
  J.EndObject ();
}

// Adds to the object the caller has open, so the members sit beside the caller's own and not in an
// object of their own.
void LocationMembers (JsonStream &J, const PciLocation &L) {
  J.Member ("segment", L.Segment).Member ("bus", L.Bus).Member ("device", L.Device).Member ("function", L.Function);
}

// One shape for the three lists of checks in the S3 object. An empty list is still written, as an
// empty array.
void ChecksJson (JsonStream &J, std::string_view Key, const std::vector<S3Check> &Checks) {
  J.Key (Key).BeginArray ();
  for (const S3Check &M : Checks) {
    J.BeginObject ();
    LocationMembers (J, M.Location);
    J.Member ("register", M.Register).Member ("bytes", M.Bytes).Member ("expected", M.Expected);
    J.Member ("actual", M.Actual).Member ("ok", M.Ok).Member ("verdict", S3VerdictName (M.Verdict));
    J.Member ("writer", M.Writer).Member ("programmed", M.Programmed).Member ("entry_offset", M.EntryOffset);
    J.Member ("reason", M.Reason);
    J.EndObject ();
  }
  J.EndArray ();
}

// Anything that is neither a debug message nor an assertion is reported as "other".
const char *KindName (StatusCodeKind K) {
  return K == StatusCodeKind::DebugMessage ? "debug" : K == StatusCodeKind::Assertion ? "assertion" : "other";
}

// A finding's text that starts with the address of the call ("address
// 0x...: what was wrong"): that address, and the rest.
std::pair<std::string_view, std::string_view> SplitAddress (std::string_view What) {
  // "address 0x1000: bad width" splits into "0x1000" and "bad width". Without the lead or the
  // colon the address is empty and the rest is the whole text. The lead itself holds no ": ", so
  // the colon lies at or after its end and the length cannot wrap. Both parts are views into What.
  constexpr std::string_view Lead = "address ";
  const size_t Colon = What.find (": ");
  if (!What.starts_with (Lead) || Colon == std::string_view::npos) return {{}, What};
  return {What.substr (Lead.size (), Colon - Lead.size ()), What.substr (Colon + 2)};
}

// The walk makes the same call for each device slot in turn, so one misuse
// can repeat at every address (32 class-word reads of a bus the root bridge
// does not decode). Consecutive findings that differ only in the address they
// start with are one line, with how many and the first and last address; the
// JSON report keeps each.
std::vector<std::string> FindingLines (std::span<const Finding> Findings) {
  // Walks the list once, growing a group from its first finding for as long as the neighbours
  // match, then continues after the group.
  std::vector<std::string> Out;
  for (size_t I = 0; I < Findings.size ();) {
    const Finding &F = Findings[I];
    const auto [First, Rest] = SplitAddress (F.What);
    size_t End = I + 1;
    // A finding without an address does not start a group, so identical texts of that kind stay on
    // lines of their own.
    while (!First.empty () && End < Findings.size ()) {
      const Finding &G = Findings[End];
      const auto [Address, GRest] = SplitAddress (G.What);
      // Compared with the first of the group in everything but the address; a difference in
      // module, TPL or return address starts a new line.
      if (Address.empty () || GRest != Rest || G.Service != F.Service || G.Module != F.Module || G.Tpl != F.Tpl ||
          G.ReturnAddress != F.ReturnAddress)
        break;
      ++End;
    }
    if (End - I == 1) {
      Out.push_back (FindingText (F));
    } else {
      // A copy of the first finding with its text replaced, so FindingText lays out a group as it
      // does a single finding. Three calls give "3 calls, addresses 0x1000 to 0x3000: bad width".
      Finding Run = F;
      Run.What = fmt::format ("{} calls, addresses {} to {}: {}", End - I, First, SplitAddress (Findings[End - 1].What).first,
                              Rest);
      Out.push_back (FindingText (Run));
    }
    I = End;
  }
  return Out;
}

// "kept 1028:0737: write-once register already written": a subsystem ID
// register's value subsystem vendor first, as it sits in the register; any
// other width as a hex number.
std::string KeptText (const IgnoredWriteOutcome &W) {
  // Four bytes are split as a subsystem ID: 0x07371028 gives "kept 1028:0737".
  if (W.Bytes == 4)
    return fmt::format ("kept {:04x}:{:04x}: {}", W.Kept & 0xFFFF, W.Kept >> 16, kWriteOnceAlreadyWritten);
  // The width counts the 0x prefix, two digits to a byte: 0x12 kept in a 2-byte register has width
  // 6 and prints as 0x0012.
  return fmt::format ("kept {:#0{}x}: {}", W.Kept, 2 + 2 * W.Bytes, kWriteOnceAlreadyWritten);
}

// Writes a bare object as a value, so the caller must have written its key first.
void IgnoredWriteJson (JsonStream &J, const IgnoredWriteOutcome &W) {
  J.BeginObject ().Member ("register", W.Register).Member ("bytes", W.Bytes).Member ("offered", W.Offered);
  J.Member ("kept", W.Kept).Member ("reason", kWriteOnceAlreadyWritten).EndObject ();
}

}  // namespace

// For example "00:1f.3+0x2c". The entry has no segment, so none is shown.
std::string ScriptAddress (const BootScriptEntry &E) {
  return fmt::format ("{:02x}:{:02x}.{:x}+{:#x}", E.Bus (), E.Device (), E.Function (), E.Register ());
}

// The tree refers to both arguments and is gone when the call returns; the string it gives back
// stands on its own.
std::string FormatPciTree (const std::vector<BoardFunction> &Functions, const PciIds &Ids) {
  Tree T{Functions, Ids, {}, {}, {}, {}, {}};
  return T.Render ();
}

namespace {

// The one place that fixes the members and their order. The stream is written front to back, so
// each object or array opened here has to be closed before its parent goes on, and a value must be
// known when its turn comes.
void JsonReport (JsonStream &J, const RunOutcome &O, const PciIds &Ids) {
  const SimulationResult &R = O.Run;
  J.BeginObject ();
  J.Member ("schema_version", kReportSchemaVersion);
  J.Key ("board").BeginObject ().Member ("name", R.BoardName).Member ("source", R.BoardSource).EndObject ();
  J.Member ("module", R.Module).Member ("entry_status", R.EntryStatus).Member ("entry_status_name", StatusName (R.EntryStatus));
  J.Member ("smm_lock_order", SmmLockOrderName (R.LockOrder));
  J.Key ("smm_library");
  // Without an entry status the library object is null, while the two smm_copy members below are
  // left out altogether. A reader has to handle both forms.
  if (R.SmmLibraryEntryStatus) {
    J.BeginObject ().Member ("module", kSmmLibraryName).Member ("entry_status", *R.SmmLibraryEntryStatus);
    J.Member ("entry_status_name", StatusName (*R.SmmLibraryEntryStatus)).EndObject ();
  } else {
    J.Null ();
  }
  if (R.SmmCopyEntryStatus)
    J.Member ("smm_copy_entry_status", *R.SmmCopyEntryStatus).Member ("smm_copy_entry_status_name", StatusName (*R.SmmCopyEntryStatus));
  J.Key ("boot_flow").BeginArray ();
  for (BootEvent E : R.Flow) J.String (BootEventName (E));
  J.EndArray ();

  J.Key ("functions").BeginArray ();
  // Outcomes are matched to the board's labels by location; the map is built once, ahead of the
  // loop.
  const Labels BoardLabels = LabelsOf (R);
  for (const FunctionOutcome &F : R.Functions) {
    J.BeginObject ();
    // The same location can appear once for each walk, so this number is needed to tell the visits
    // apart.
    J.Member ("walk", F.Walk);
    LocationMembers (J, F.Location);
    J.Member ("vendor_id", F.VendorId).Member ("device_id", F.DeviceId);
    J.Member ("ssid_svid_before", F.SsidSvidBefore).Member ("ssid_svid", F.SsidSvid);
    J.Member ("writer", WriterName (F.WrittenBy)).Member ("register", F.Register).Member ("readback", F.ReadBack);
    J.Member ("chipset_result", F.ChipsetResult);
    // Present exactly when chipset_result has a value, so the code and its name do not disagree.
    J.Member ("chipset_result_name", F.ChipsetResult ? std::optional<std::string> (StatusName (*F.ChipsetResult)) : std::nullopt);
    // Worked out from the value the driver chose, not from what was read back.
    J.Member ("value_rule", ValueRule (F)).Member ("config_size", F.ConfigSize);
    J.Member ("name", Ids.Describe (F.VendorId, F.DeviceId)).Member ("label", LabelOf (BoardLabels, F.Location));
    J.Key ("write_ignored");
    if (F.WriteIgnored) IgnoredWriteJson (J, *F.WriteIgnored);
    else J.Null ();
    J.EndObject ();
  }
  J.EndArray ();
  J.Key ("unreached").BeginArray ();
  // Functions of the board that the walk did not get to, each with its reason; they have no
  // outcome and so are not in the array above.
  for (const UnreachedFunction &U : R.Unreached) {
    J.BeginObject ();
    LocationMembers (J, U.Location);
    J.Member ("vendor_id", U.VendorId).Member ("device_id", U.DeviceId).Member ("reason", U.Reason);
    J.EndObject ();
  }
  J.EndArray ();

  J.Key ("config_writes").BeginArray ();
  for (const ConfigWriteRecord &W : R.ConfigWrites)
    J.BeginObject ().Member ("segment", W.Segment).Member ("address", W.Address).Member ("width", W.Width).Member ("value", W.Value).EndObject ();
  J.EndArray ();
  J.Key ("boot_script");
  BootScriptJson (J, R.BootScript);

  J.Key ("status_codes").BeginArray ();
  for (const StatusCodeEntry &S : R.StatusCodes)
    J.BeginObject ().Member ("type", S.Type).Member ("value", S.Value).Member ("kind", KindName (S.Kind)).Member ("text", S.Text).Member ("module", S.Module).EndObject ();
  J.EndArray ();

  J.Key ("lock_boxes").BeginArray ();
  for (const LockBoxEntry &L : R.LockBoxes)
    J.BeginObject ()
        .Member ("guid", Guid::FromEfi (L.Guid).ToString ())
        .Member ("name", GuidName (L.Guid))
        .Member ("home", L.Home)
        .Member ("length", L.Length)
        .Member ("attributes", L.Attributes)
        .EndObject ();
  J.EndArray ();
  J.Member ("tsc_frequency_hz", R.TscFrequencyHz);
  J.Member ("tsc_reference_hz", R.TscReferenceHz);
  const std::optional<double> Ppm = R.TscErrorPpm ();
  // Rounded to three decimals: 12.34567 becomes 12346 after scaling and is written as 12.346. No
  // measured error stays an empty optional.
  J.Member ("tsc_error_ppm", Ppm ? std::optional<double> (std::round (*Ppm * 1000) / 1000) : std::nullopt);
  // An empty failure text means there was none, so it is passed on as no value rather than as an
  // empty string.
  J.Member ("tsc_failure", R.TscFailure.empty () ? std::nullopt : std::optional<std::string> (R.TscFailure));

  // Without a resume this member and resume_writes_ignored are missing, not null, so a reader can
  // tell "not run" from "ran and found nothing".
  if (R.S3) {
    J.Key ("s3").BeginObject ();
    J.Member ("ok", R.S3->Ok ()).Member ("replayed", R.S3->Replayed).Member ("programmed", R.S3->Programmed);
    J.Member ("nothing_programmed", R.S3->NothingProgrammed).Member ("strict", R.S3->Strict);
    ChecksJson (J, "mismatches", R.S3->Mismatches);
    ChecksJson (J, "left_to_platform", R.S3->LeftToPlatform);
    ChecksJson (J, "checks", R.S3->Checks);
    J.Member ("errors", R.S3->Errors);
    J.EndObject ();
  }
  if (R.S3) {
    J.Key ("resume_writes_ignored").BeginArray ();
    for (const ResumeIgnoredWrite &W : R.ResumeWritesIgnored) {
      J.BeginObject ();
      LocationMembers (J, W.Location);
      J.Key ("write");
      IgnoredWriteJson (J, W.Write);
      J.EndObject ();
    }
    J.EndArray ();
  }
  J.Key ("findings").BeginArray ();
  for (const Finding &F : R.Findings) {
    J.BeginObject ().Member ("service", F.Service).Member ("module", F.Module).Member ("tpl", uint64_t (F.Tpl));
    J.Member ("tpl_name", TplName (F.Tpl)).Member ("what", F.What);
    // A return address of 0 stands for none, and both members are then left out.
    if (F.ReturnAddress != 0) J.Member ("return_address", F.ReturnAddress).Member ("where", F.Where);
    J.Member ("text", FindingText (F));
    const KnownFinding *Known = KnownFindingOf (F);
    J.Member ("known", Known != nullptr);
    // Names the kind only for a known finding; the boolean before it is there for all of them.
    if (Known) J.Member ("known_as", Known->Name);
    J.EndObject ();
  }
  J.EndArray ();
  J.Member ("notes", R.Notes);
  J.Key ("outcome").BeginObject ().Member ("exit_code", O.ExitCode);
  // The first reason alone, for readers that show one line; the full list follows. A run without
  // reasons passes no value.
  J.Member ("exit_reason", O.Reasons.empty () ? std::nullopt : std::optional<std::string> (O.Reasons.front ()));
  J.Member ("reasons", O.Reasons);
  // Tells a run compared without differences from one that was not compared, as both have an empty
  // differences list.
  J.Member ("expect", O.Expected () ? std::optional<std::string> (O.ExpectSource) : std::nullopt);
  J.Member ("differences", O.Differences).EndObject ();
  J.EndObject ();
}

}  // namespace

// Streams to the sink, so the report need not be held as one string. Finish comes last, after
// JsonReport has closed the outermost object.
void WriteJsonReport (const RunOutcome &O, const PciIds &Ids, const TextSink &Sink) {
  JsonStream J (Sink);
  JsonReport (J, O, Ids);
  J.Finish ();
}

std::string JsonReportText (const SimulationResult &R, const PciIds &Ids) { return JsonReportText (OutcomeOf (R), Ids); }

// The same report as WriteJsonReport gives, gathered in a string for callers that want it whole.
std::string JsonReportText (const RunOutcome &O, const PciIds &Ids) {
  std::string Out;
  JsonStream  J (Out);
  JsonReport (J, O, Ids);
  J.Finish ();
  return Out;
}

// The S3 section: the verdict first, then one line per register checked.
namespace {

// The S3 section: the verdict first, then one line per register checked.
std::string S3Headline (const S3Outcome &O) {
  // Replayed writes outside the programmed registers carry no writer.
  const size_t Stray = size_t (std::count_if (O.Mismatches.begin (), O.Mismatches.end (), [] (const S3Check &C) { return C.Writer.empty (); }));
  // The clause about registers left to the platform, empty when there are none. Two checks on
  // segment 1 give "; 2 left to the platform (segment 1 has no boot script entry)"; with several
  // segments the wording turns plural. Under the strict option it adds that they fail the check.
  std::string Left;
  if (!O.LeftToPlatform.empty ()) {
    // The set names a segment once, in rising order, however many of its registers are concerned.
    std::set<uint16_t> Seg;
    for (const S3Check &C : O.LeftToPlatform) Seg.insert (C.Location.Segment);
    std::string Names;
    for (uint16_t S : Seg) Names += (Names.empty () ? "" : ", ") + std::to_string (S);
    Left = fmt::format ("; {} left to the platform (segment{} {} ha{} no boot script entry{})", O.LeftToPlatform.size (),
                        Seg.size () == 1 ? "" : "s", Names, Seg.size () == 1 ? "s" : "ve", O.Strict ? ", --strict-s3: failing" : "");
  }
  // Tested ahead of the general success, which would otherwise report 0 of 0 registers.
  if (O.NothingProgrammed && O.Ok ()) return "S3 resume: nothing to replay: the driver programmed nothing";
  if (O.Ok ())
    return fmt::format ("S3 resume: every programmed value came back ({} of {} registers, {} writes replayed{})",
                        O.Programmed - O.LeftToPlatform.size (), O.Programmed, O.Replayed, Left);
  // Stray writes are among the mismatches, so they are taken out of the first number: 5
  // mismatches, 2 of them without a writer, read as 3 registers not restored and 2 stray writes.
  return fmt::format ("S3 resume FAILED: {} of {} programmed registers not restored, {} stray writes, {} errors{}",
                      O.Mismatches.size () - Stray, O.Programmed, Stray, O.Errors.size (), Left);
}

std::vector<std::string> S3Lines (const S3Outcome &O, const std::vector<StatusCodeEntry> &StatusCodes) {
  std::vector<std::string> Out{S3Headline (O)};
  // When nothing was programmed and the check still passed, the errors do not count against the
  // run. They are shown as notes, with the driver's assertions first as a likely explanation; in
  // the other cases the same texts are labelled errors.
  if (O.NothingProgrammed && O.Ok ()) {
    for (const StatusCodeEntry &C : StatusCodes)
      if (C.Kind == StatusCodeKind::Assertion) Out.push_back ("  assertion: " + Trim (C.Text));
    for (const std::string &E : O.Errors) Out.push_back ("  note: " + E);
  }
  if (!O.NothingProgrammed || !O.Ok ())
    for (const std::string &E : O.Errors) Out.push_back ("  error: " + E);
  for (const S3Check &C : O.Checks) Out.push_back ("  " + S3CheckText (C));
  return Out;
}

// A vendor's name as short as a column can hold it: "Intel" of "Intel
// Corporation", "AMD" of "Advanced Micro Devices, Inc. [AMD]".
std::string ShortVendor (const PciIds &Ids, uint16_t Vendor) {
  // An unknown vendor gives an empty string, and SubsystemText then shows the numbers alone.
  const std::optional<std::string> N = Ids.Vendor (Vendor);
  if (!N) return "";
  const size_t Open = N->rfind ('['), Close = N->rfind (']');
  // Taken from the last pair of brackets, provided there is something between them; empty or
  // reversed brackets fall through to the cuts below.
  if (Open != std::string::npos && Close != std::string::npos && Close > Open + 1)
    return N->substr (Open + 1, Close - Open - 1);
  // "Red Hat" of "Red Hat, Inc.", "ASPEED" of "ASPEED Technology, Inc.".
  std::string Short = N->substr (0, N->find (','));
  static constexpr std::string_view Suffixes[] = {" Corporation", " Corp.", " Inc.", " Technologies", " Technology",
                                                  " Co.", " Ltd.", " Limited", " Company"};
  // Starts over after a cut because suffixes can be stacked: "Example Technology Corp." loses "
  // Corp.", then " Technology", and ends as "Example". A suffix is cut only from a longer name, so
  // the result cannot become empty here.
  for (bool Cut = true; Cut;) {
    Cut = false;
    for (std::string_view S : Suffixes)
      if (Short.size () > S.size () && Short.ends_with (S)) {
        Short.resize (Short.size () - S.size ());
        Cut = true;
      }
  }
  return Short;
}

// The colours a terminal shows the verdicts in.
struct Paint {
  // Off gives the text unchanged. When on, the escape characters count as columns in TextColumns,
  // so coloured text must stay well below the width it is cut to, or the cut could take away the
  // closing reset.
  bool On = false;
  std::string Good (std::string_view S) const { return On ? fmt::format ("\x1b[32m{}\x1b[0m", S) : std::string (S); }
  std::string Bad (std::string_view S) const { return On ? fmt::format ("\x1b[1;31m{}\x1b[0m", S) : std::string (S); }
};

// The label, then the name pci.ids gives: where a function is named.
std::string FunctionName (const Labels &Ls, const PciIds &Ids, const PciLocation &L, uint16_t Vendor, uint16_t Device) {
  const std::string Label = LabelOf (Ls, L), N = Name (Ids, Vendor, Device);
  return Label.empty () ? N : Label + " (" + N + ")";
}

// Fills up to the width but does not shorten; cut the text first where a column must hold.
std::string Pad (std::string S, size_t Columns) {
  const size_t Have = TextColumns (S);
  if (Have < Columns) S.append (Columns - Have, ' ');
  return S;
}

// A boot script entry's data: a subsystem ID register's value as the report
// shows subsystem IDs, any other 1, 2, 4 or 8 bytes as the value they hold
// (little endian), with the bytes beside.
std::string EntryData (const BootScriptEntry &E, bool Subsystem, const PciIds &Ids) {
  const std::string Bytes = Hex (E.Data, " ");
  // Repeated, empty or overlong data has no single value to show, so its bytes stand alone. Eight
  // bytes are the most that fit V.
  if (E.Count != 1 || E.Data.empty () || E.Data.size () > 8) return Bytes;
  uint64_t V = 0;
  // Goes from the last byte to the first, which makes the first the lowest: 34 12 gives 0x1234.
  // The test comes before the decrement takes effect in the body, so the unsigned index is safe at
  // 0.
  for (size_t I = E.Data.size (); I-- > 0;) V = V << 8 | E.Data[I];
  if (Subsystem && E.Data.size () == 4) return SubsystemText (uint32_t (V), Ids) + "  (" + Bytes + ")";
  // The width includes the 0x prefix, so two bytes give width 6 and the result reads "0x1234  (34
  // 12)".
  return fmt::format ("{:#0{}x}  ({})", V, 2 + 2 * E.Data.size (), Bytes);
}

}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is the number of code
// points: the arrow → takes three bytes and counts once. Double-width and combining characters
// count as one as well.
size_t TextColumns (std::string_view Text) {
  size_t N = 0;
  for (char C : Text) N += (static_cast<unsigned char> (C) & 0xC0) != 0x80;
  return N;
}

// The ellipsis takes one of the columns: "abcdef" cut to 4 gives "abc…". A limit of 0 means no
// limit.
std::string CutToColumns (std::string_view Text, size_t Columns) {
  if (TextColumns (Text) <= Columns || Columns == 0) return std::string (Text);
  size_t Kept = 0, I = 0;
  for (; I < Text.size (); ++I) {
    if ((static_cast<unsigned char> (Text[I]) & 0xC0) != 0x80) {
      // Stops at the first byte of a character, once the continuation bytes of the one before are
      // taken in, so a UTF-8 sequence is not split.
      if (Kept == Columns - 1) break;
      ++Kept;
    }
  }
  return std::string (Text.substr (0, I)) + "…";
}

namespace {

// Text wrapped at word boundaries within Width columns: the first row starts
// with Lead, every further one with Indent.
std::vector<std::string> WrapWords (std::string_view Lead, std::string_view Indent, std::string_view Text, size_t Width) {
  // Puts at least one word on a row before starting another, so a word wider than Width is neither
  // broken nor lost but runs over the edge on a row of its own. Empty text gives a single row
  // holding Lead.
  std::vector<std::string> Rows;
  std::string Row (Lead);
  bool Fresh = true;  // nothing of Text on this row yet
  size_t Start = 0;
  while (Start < Text.size ()) {
    size_t End = Text.find (' ', Start);
    if (End == std::string_view::npos) End = Text.size ();
    const std::string_view Word = Text.substr (Start, End - Start);
    // The 1 is the space that would join the word to the row.
    if (!Fresh && TextColumns (Row) + 1 + TextColumns (Word) > Width) {
      Rows.push_back (std::move (Row));
      Row = std::string (Indent);
      Fresh = true;
    }
    if (!Fresh) Row += ' ';
    Row.append (Word);
    // Two spaces in a row give an empty word. On a fresh row it leaves the row fresh, so spaces at
    // its start vanish, while within a row they are kept.
    Fresh = Fresh && Word.empty ();
    Start = End + 1;
  }
  Rows.push_back (std::move (Row));
  return Rows;
}

}  // namespace

// 0x07371028 gives "1028:0737", followed by the vendor's short name if the ID list has one.
std::string SubsystemText (uint32_t SsidSvid, const PciIds &Ids) {
  const uint16_t Vendor = SsidSvid & 0xFFFF, Device = uint16_t (SsidSvid >> 16);
  const std::string V = ShortVendor (Ids, Vendor);
  return fmt::format ("{:04x}:{:04x}{}{}", Vendor, Device, V.empty () ? "" : " ", V);
}

// Sorts the chosen value by comparison, own IDs first, so a fixed choice equal to the function's
// own IDs counts as own. What matches neither is put down to the build setting by elimination.
std::string_view ValueRule (const FunctionOutcome &F) {
  const uint32_t Own = (uint32_t (F.DeviceId) << 16) | F.VendorId;
  if (F.SsidSvid == Own) return "own IDs";
  if (F.SsidSvid == ChosenSsidSvid (F.VendorId, F.DeviceId)) return "fixed replacement";
  return "build setting";
}

// Differences come after all the reasons and are indented two columns further, so they read as
// details of them.
std::vector<std::string> ReasonLines (const RunOutcome &O, std::string_view Who) {
  std::vector<std::string> Out;
  for (const std::string &R : O.Reasons) Out.push_back (fmt::format ("{}: {}", Who, R));
  for (const std::string &D : O.Differences) Out.push_back (fmt::format ("{}:   {}", Who, D));
  return Out;
}

std::string FormatTextReport (const SimulationResult &R, const PciIds &Ids) { return FormatTextReport (OutcomeOf (R), Ids); }

// Uses the streaming writer with a sink that appends, so both forms of the report have the same
// text.
std::string FormatTextReport (const RunOutcome &O, const PciIds &Ids, TextStyle Style) {
  std::string Out;
  WriteTextReport (O, Ids, [&] (std::string_view Piece) { Out += Piece; }, Style);
  return Out;
}

void WriteTextReport (const RunOutcome &O, const PciIds &Ids, const TextSink &Sink, TextStyle Style) {
  const SimulationResult &R = O.Run;
  const Paint Colour{Style.Colour};
  // Lines gather into pieces of about 64 KiB on their way to the sink.
  std::string T;
  // Sends the buffer once it has reached Mark bytes. The buffer is cleared right after the call,
  // so a sink that needs the bytes later has to copy them.
  auto Spill = [&] (size_t Mark) {
    if (T.size () < Mark) return;
    Sink (T);
    T.clear ();
  };
  auto Line = [&] (const std::string &S = "") {
    T += S;
    T += '\n';
    Spill (64 * 1024);
  };
  const OutcomeCounts C = CountsOf (O);
  // Counts visits, not distinct functions. Reading a kind that did not occur gives 0, since the
  // index operator creates it.
  std::map<SsidChange, size_t> Changes;
  for (const FunctionOutcome &F : R.Functions) ++Changes[ChangeOf (F)];

  // The summary block: what a reader needs before any table, 80 columns wide.
  auto Summary = [&] (std::string_view Key, const std::string &Text) {
    // Two columns of margin, ten for the key and 68 of text make up the 80.
    Line (fmt::format ("  {:<10}{}", Key, CutToColumns (Text, 68)));
  };
  // A board name may hold line breaks or terminal codes; escaped, it stays on the first line.
  Line (CutToColumns ("kelvane-sim: " + (R.BoardName.empty () ? std::string ("(unnamed board)") : ControlEscaped (R.BoardName)), 80));
  Summary ("verdict", O.ExitCode == kExitOk ? Colour.Good ("PASS") : Colour.Bad ("FAIL") + fmt::format (" (exit {})", O.ExitCode));
  for (const std::string &Why : O.Reasons) Summary ("failed", Why);
  // Outcomes are in walk order, so the last one shows whether there was more than one walk. If so,
  // the number counts visits.
  Summary ("functions", fmt::format ("{} {}: {} generic, {} chipset, {} hook, {} none", C.Functions,
                                     !R.Functions.empty () && R.Functions.back ().Walk > 1 ? "visits" : "programmed",
                                     C.Generic, C.Chipset, C.Hook, C.None));
  Summary ("", fmt::format ("{} change, {} keep their value, {} unprogrammed{}", Changes[SsidChange::Changes],
                            Changes[SsidChange::Keeps], Changes[SsidChange::Unprogrammed],
                            Changes[SsidChange::Unknown] ? fmt::format (", {} unknown before", Changes[SsidChange::Unknown]) : ""));
  if (R.S3) Summary ("S3", R.S3->Ok () ? Colour.Good ("ok") + fmt::format (": {} of {} registers came back", R.S3->Programmed - R.S3->LeftToPlatform.size () - R.S3->Mismatches.size (), R.S3->Programmed)
                                       : Colour.Bad ("FAILED") + fmt::format (": {} checks failed", R.S3->Mismatches.size () + R.S3->Errors.size ()));
  else Summary ("S3", "not checked (--s3 runs a resume)");
  Summary ("findings", C.Findings ? Colour.Bad (fmt::format ("{} failing", C.Findings)) + fmt::format (", {} known", C.KnownFindings)
                                  : fmt::format ("none failing, {} known", C.KnownFindings));
  // Shown only when the run was compared with something, so a missing line does not pass for a
  // match.
  if (O.Expected ())
    Summary ("expect", O.Differences.empty () ? Colour.Good ("as expected") : Colour.Bad (fmt::format ("{} differences", O.Differences.size ())));
  if (R.TscFrequencyHz)
    Summary ("TSC", fmt::format ("{} Hz published, error {:+.1f} ppm", *R.TscFrequencyHz, R.TscErrorPpm ().value_or (0.0)));
  else {
    // The why in short; the details below have it whole.
    std::string Why = R.TscFailure.substr (0, R.TscFailure.find (" ("));
    // The text was already cut at its first " (", and here the five characters of "ACPI " go as
    // well: "ACPI timer missing (no table)" becomes "timer missing".
    if (Why.starts_with ("ACPI ")) Why.erase (0, 5);
    Summary ("TSC", "not published: " + Why);
  }

  // The run's particulars, wrapped at 80 columns under their key.
  auto Detail = [&] (std::string_view Key, const std::string &Text) {
    // Continuation rows are indented by the length of the lead, ten columns for keys of up to
    // eight characters.
    const std::string Lead = fmt::format ("  {:<8}", Key);
    for (const std::string &Row : WrapWords (Lead, std::string (Lead.size (), ' '), Text, 80)) Line (Row);
  };
  Line ();
  Detail ("board", R.BoardSource);
  Detail ("module", R.Module + ", entry returned " + StatusName (R.EntryStatus));
  Detail ("SMM", fmt::format ("lock order {}; SMM library module {}", SmmLockOrderName (R.LockOrder),
                               R.SmmLibraryEntryStatus ? fmt::format ("{} loaded, entry returned {}", kSmmLibraryName,
                                                                      StatusName (*R.SmmLibraryEntryStatus))
                                                       : std::string ("absent")));
  std::string Flow;
  for (BootEvent E : R.Flow) Flow += (Flow.empty () ? "" : ", ") + std::string (BootEventName (E));
  Detail ("flow", Flow);
  if (R.TscFrequencyHz)
    Detail ("TSC", fmt::format ("{} Hz published, reference {} Hz, error {:+.1f} ppm", *R.TscFrequencyHz, R.TscReferenceHz,
                                *R.TscErrorPpm ()));
  else Detail ("TSC", fmt::format ("no frequency published (reference {} Hz): {}", R.TscReferenceHz, R.TscFailure));

  Line ();
  Line (fmt::format ("PCI tree ({} functions)", R.FinalConfig.size ()));
  // Added without Line because the tree's rows carry their own line ends; hence the explicit
  // Spill, which Line would otherwise have done.
  T += FormatPciTree (R.FinalConfig, Ids);
  Spill (64 * 1024);

  Line ();
  const bool SeveralWalks = !R.Functions.empty () && R.Functions.back ().Walk > 1;
  Line ("Subsystem IDs, in walk order, vendor first as lspci shows them (* not the function's own IDs)");
  const std::string Walk = SeveralWalks ? "walk  " : "";
  // These widths must match the rows below. The single space before "writer" stands over the
  // asterisk column, and "walk" with its two spaces over the four-column walk number and its gap.
  std::string Head = fmt::format ("  {}{:<12}  {:<9}  {} → {} {:<7}  {:<5}  {}", Walk, "function", "IDs", Pad ("before", 16),
                                  Pad ("after", 16), "writer", "reg", "name");
  Line (Head);
  bool AnyReplaced = false;
  const Labels BoardLabels = LabelsOf (R);
  for (const FunctionOutcome &F : R.Functions) {
    const std::string Before = F.SsidSvidBefore ? SubsystemText (*F.SsidSvidBefore, Ids) : std::string ("-");
    const std::string Reg = F.Register ? fmt::format ("{:#x}", *F.Register) : std::string ("-");
    // Judged by the value the driver chose; a register that reads back differently gets a note of
    // its own further down.
    const bool Replaced = ValueRule (F) != "own IDs";
    AnyReplaced |= Replaced;
    std::string Row = fmt::format ("  {}{:<12}  {:04x}:{:04x}  {} → {}{}{:<7}  {:<5}  ",
                                   SeveralWalks ? fmt::format ("{:<4}  ", F.Walk) : "", Bdf (F.Location), F.VendorId,
                                   F.DeviceId, Pad (CutToColumns (Before, 16), 16), Pad (CutToColumns (SubsystemText (F.SsidSvid, Ids), 16), 16),
                                   Replaced ? "*" : " ", WriterName (F.WrittenBy), Reg);
    // The name gets what is left of 100 columns: 21 after the usual 79, or 15 with the walk
    // number. The byte length is at least the column count, so testing it keeps the unsigned
    // subtraction from wrapping. The fallback is 1 because 0 would mean no limit.
    Row += CutToColumns (FunctionName (BoardLabels, Ids, F.Location, F.VendorId, F.DeviceId), Row.size () < 100 ? 100 - TextColumns (Row) : 1);
    Line (Row);
    // What else is true of the row, on lines of its own below it.
    std::vector<std::string> Notes;
    // A write-once register that kept its value says so; that explains the read-back too.
    const bool KeptExplains = F.WriteIgnored && F.ReadBack && F.WriteIgnored->Register == F.Register &&
                              F.WriteIgnored->Bytes == 4 && F.WriteIgnored->Kept == *F.ReadBack;
    if (Replaced) Notes.push_back (fmt::format ("{}: its own IDs are {}", ValueRule (F),
                                                SubsystemText ((uint32_t (F.DeviceId) << 16) | F.VendorId, Ids)));
    // Left out when the write-once note below already accounts for the different value.
    if (F.Register && F.ReadBack && *F.ReadBack != F.SsidSvid && !KeptExplains)
      Notes.push_back ("reads back " + SubsystemText (*F.ReadBack, Ids));
    if (F.WriteIgnored) Notes.push_back (KeptText (*F.WriteIgnored));
    // Widened to 64 bits before adding so that a large offset cannot wrap. A 4-byte register at
    // 0xfe ends at 258 and so lies beyond a 256-byte space. A size of 0 skips the test.
    if (F.Register && F.ConfigSize && uint64_t (*F.Register) + 4 > F.ConfigSize)
      Notes.push_back (fmt::format ("beyond its {}-byte configuration space", F.ConfigSize));
    // The chipset services gave a result although nobody wrote the register, so their status is
    // shown as part of the reason.
    if (F.WrittenBy == Writer::None && F.ChipsetResult)
      Notes.push_back ("chipset services: " + StatusName (*F.ChipsetResult) + "; no subsystem ID register");
    else if (F.WrittenBy == Writer::None)
      Notes.push_back ("no subsystem ID register");
    for (const std::string &N : Notes) Line (CutToColumns ("      ↳ " + N, 100));
  }
  Line (fmt::format ("  {} {}: {} generic, {} chipset, {} hook, {} none", R.Functions.size (),
                     SeveralWalks ? "visits" : "functions", C.Generic, C.Chipset, C.Hook, C.None));
  Line (fmt::format ("  before and after: {} change, {} keep their value, {} stay unprogrammed{}",
                     Changes[SsidChange::Changes], Changes[SsidChange::Keeps], Changes[SsidChange::Unprogrammed],
                     Changes[SsidChange::Unknown] ? fmt::format (", {} not readable before", Changes[SsidChange::Unknown]) : ""));
  if (AnyReplaced)
    Line ("  * the driver's choice is not the function's own IDs: a fixed replacement or a build setting");
  if (!R.Notes.empty ()) {
    Line ();
    Line ("Notes");
    for (const std::string &N : R.Notes) Line ("  note    " + N);
  }
  if (!R.Unreached.empty ()) {
    Line (fmt::format ("  {} functions of the board were never walked:", R.Unreached.size ()));
    for (const UnreachedFunction &U : R.Unreached)
      Line (CutToColumns (fmt::format ("  {:<12}  {:04x}:{:04x}  {}", Bdf (U.Location), U.VendorId, U.DeviceId, U.Reason), 100));
  }

  Line ();
  const BootScriptSnapshot &S = R.BootScript;
  if (!S.Present) {
    Line ("Boot script: none (the driver created no table)");
  } else {
    // The subsystem ID registers the walk programmed, to show their entries' values so.
    std::set<std::pair<PciLocation, uint32_t>> SsidRegisters;
    // Location and offset together, so that another 4-byte write to the same function is not taken
    // for a subsystem ID.
    for (const FunctionOutcome &F : R.Functions)
      if (F.Register) SsidRegisters.insert ({F.Location, *F.Register});
    Line (fmt::format ("Boot script at {:#x}: {} bytes in use, {} pages, {}", S.Base, S.ScriptLength, S.PageCount,
                       S.Locked ? "closed and locked at ready to lock" : "still open"));
    Line (fmt::format ("  {:<6}  {:<16}  {:<5}  {:<5}  {:<16}  {}", "offset", "opcode", "width", "count", "address",
                       "data"));
    for (const BootScriptEntry &E : S.Decoded.Entries) {
      const bool Pci = E.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
      // Script entries have no segment, so the lookup is made for segment 0 and registers in other
      // segments do not match.
      const bool Ssid = Pci && SsidRegisters.count ({PciLocation{0, uint8_t (E.Bus ()), uint8_t (E.Device ()), uint8_t (E.Function ())}, E.Register ()});
      Line (CutToColumns (fmt::format ("  {:#06x}  {:<16}  {:<5}  {:<5}  {:<16}  {}", E.Offset, BootScriptOpCodeName (E.OpCode),
                                       Pci ? std::to_string (E.Width) : "", Pci ? std::to_string (E.Count) : "",
                                       Pci ? ScriptAddress (E) : "", Pci ? EntryData (E, Ssid, Ids) : ""), 100));
    }
    // Comes after the entries, so those decoded before the error can still be read above it.
    if (!S.Decoded.Ok ()) Line ("  does not decode: " + S.Decoded.Error);
  }

  Line ();
  std::vector<std::string> Log;
  std::string              Console;
  // Debug messages are joined as they came, since one line may arrive in several pieces. An
  // assertion gets exactly one line end, so that the next message does not run on behind it.
  for (const StatusCodeEntry &C : R.StatusCodes)
    if (C.Kind != StatusCodeKind::Other) Console += C.Kind == StatusCodeKind::Assertion ? Trim (C.Text) + "\n" : C.Text;
  size_t Start = 0;
  // Splits the joined text and drops blank lines; a last line without a line end still counts.
  // "a", then "b", two line ends and "c" give the two lines "ab" and "c".
  while (Start < Console.size ()) {
    size_t End = Console.find ('\n', Start);
    if (End == std::string::npos) End = Console.size ();
    if (End > Start) Log.push_back (Console.substr (Start, End - Start));
    Start = End + 1;
  }
  Line (fmt::format ("Debug log ({} lines from {} status codes)", Log.size (), R.StatusCodes.size ()));
  for (const std::string &L : Log) Line ("  " + L);

  Line ();
  Line (fmt::format ("Lock boxes ({})", R.LockBoxes.size ()));
  // Takes two rows for each box, as the format string holds a line break. Bit 0 of the attributes
  // marks a box restored in place.
  for (const LockBoxEntry &L : R.LockBoxes)
    Line (fmt::format ("  {}  {}\n        {} bytes from {:#x}{}", Guid::FromEfi (L.Guid).ToString (), GuidName (L.Guid),
                       L.Length, L.Home, (L.Attributes & 1) ? ", restore in place" : ""));

  Line ();
  // A finding's line and a known kind's reason are sentences: wrapped at 100
  // columns, each continuation under the text it continues.
  auto Wrapped = [&] (const std::string &Lead, std::string_view Text) {
    // Two columns further in than the lead's first visible character. A lead of spaces alone
    // counts with its whole length, so "  " gives an indent of 4.
    const size_t Text0 = Lead.find_first_not_of (' ');
    const std::string Indent ((Text0 == std::string::npos ? Lead.size () : Text0) + 2, ' ');
    for (const std::string &Row : WrapWords (Lead, Indent, Text, 100)) Line (Row);
  };
  const std::vector<Finding> Failing = FailingFindings (R.Findings);
  if (R.Findings.empty ()) Line ("Platform findings: none (no call broke a rule of the platform)");
  else if (Failing.empty ()) Line ("Platform findings: none that fail the run");
  else Line (fmt::format ("Platform findings ({}): calls a board would refuse or leave undefined", Failing.size ()));
  // Grouping happens after the filter, so findings that had a known one between them can still
  // share a line.
  for (const std::string &L : FindingLines (Failing)) Wrapped ("  ", L);
  if (Failing.size () != R.Findings.size ()) {
    // Each kind with its reason once, then its findings.
    Line (fmt::format ("  Known ({}): what the driver's design does at a point the platform flags; they do not fail the run",
                       R.Findings.size () - Failing.size ()));
    for (const KnownFinding &K : KnownFindings ()) {
      std::vector<Finding> Taken;
      // Compared by address: this relies on KnownFindingOf returning a pointer into the list that
      // KnownFindings gives, not to a copy. A kind without findings is skipped.
      for (const Finding &F : R.Findings)
        if (KnownFindingOf (F) == &K) Taken.push_back (F);
      if (Taken.empty ()) continue;
      Wrapped (fmt::format ("    {} ({}): ", K.Name, Taken.size ()), K.Reason);
      for (const std::string &L : FindingLines (Taken)) Wrapped ("      ", L);
    }
  }

  if (R.S3) {
    Line ();
    for (const std::string &L : S3Lines (*R.S3, R.StatusCodes)) Line (L);
  }
  // Last, as on standard error: why the findings fail the run.
  if (const std::optional<std::string> Verdict = FindingsVerdict (R)) {
    Line ();
    Line ("kelvane-sim: " + *Verdict);
  }
  for (const ResumeIgnoredWrite &W : R.ResumeWritesIgnored)
    Line (fmt::format ("  {} {:#x}: the replayed write was ignored: {}", Bdf (W.Location), W.Write.Register,
                       KeptText (W.Write)));
  // Sends what is left below the 64 KiB mark, without which the end of the report would be lost.
  // With an empty buffer the sink is not called.
  Spill (1);
}

// Keeps text on one line and terminal codes without effect: a line end becomes a backslash and n,
// the escape character \x1b. Backslashes already in the text are not doubled, so the result is
// meant for reading and cannot be turned back reliably.
std::string ControlEscaped (std::string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size (); ++I) {
    const auto C = static_cast<unsigned char> (Text[I]);
    if (C == '\n') Out += "\\n";
    else if (C == '\t') Out += "\\t";
    else if (C == '\r') Out += "\\r";
    else if (C < 0x20 || C == 0x7f) Out += fmt::format ("\\x{:02x}", C);
    else if (C == 0xc2 && I + 1 < Text.size () && static_cast<unsigned char> (Text[I + 1]) >= 0x80 &&
             static_cast<unsigned char> (Text[I + 1]) <= 0x9f)
      Out += fmt::format ("\\u{:04x}", static_cast<unsigned char> (Text[++I]));
    else Out += Text[I];
  }
  return Out;
}

// Each file is replaced whole, but the set is not: if a write throws, the files before it are
// already new and those after it are still from an earlier run. Who is the prefix of the lines in
// differences.txt.
void WriteReportFiles (const OutputFolder &Dir, const RunOutcome &O, const PciIds &Ids, std::string_view Who) {
  const SimulationResult &R = O.Run;
  auto Write = [&] (std::string_view Name, const std::string &Bytes) { Dir.Write (Name, Bytes); };
  Dir.Write ("report.json", [&] (const TextSink &Sink) { WriteJsonReport (O, Ids, Sink); });
  // This run's results in the form of an expectation, whether or not the run passed.
  Write ("expected.json", ExpectationJson (ExpectationOf (R)));
  // Passed with its length, as the table is binary and may hold zero bytes; without a table the
  // file is empty.
  Dir.Write ("bootscript.bin", std::string_view (reinterpret_cast<const char *> (R.BootScript.Table.data ()),
                                                 R.BootScript.Table.size ()));
  // One function at a time: the dump of a whole segment takes several times
  // the bytes it shows.
  Dir.Write ("config-after.txt", [&] (const TextSink &Sink) {
    // One element, reused for each function, because the formatter takes a vector.
    std::vector<BoardFunction> One (1);
    std::string                Piece;
    for (const BoardFunction &F : R.FinalConfig) {
      One[0].Location = F.Location;
      One[0].Config = F.Config;
      // The dump shows the name from the ID list here, in place of the label the board gave the
      // function.
      One[0].Label = Name (Ids, F.VendorId (), F.DeviceId ());
      Piece += FormatLspciDump (One);
      if (Piece.size () >= 64 * 1024) {
        Sink (Piece);
        Piece.clear ();
      }
    }
    // The remainder below 64 KiB, possibly empty.
    Sink (Piece);
  });
  Write ("report.html", HtmlPage (O, Ids));
  // A run that matched its expectation gets an empty file, which shows that the comparison took
  // place. With neither an expectation nor a reason to fail, the file is removed, so that one left
  // by an earlier run is not read as belonging to this one.
  if (O.Expected () || !O.Reasons.empty ()) {
    std::string Lines;
    for (const std::string &L : ReasonLines (O, Who)) Lines += L + "\n";
    Write ("differences.txt", Lines);
  } else {
    Dir.Remove ("differences.txt");
  }
}

}  // namespace kelvane::host
