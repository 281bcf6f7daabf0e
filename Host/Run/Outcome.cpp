/*
 * Judges a finished simulation, tallies it for a fleet row, and rebuilds the same value from JSON
 * report text. OutcomeOf takes the result over, collects reasons from the entry statuses, the S3
 * check, the findings and the expectation, and sets the exit code by whether it collected one.
 * CountsOf reads nothing but such an outcome, so it can also take one that ParseOutcomeJson
 * produced. The parser copies the stored exit code, reasons and differences and does not judge the
 * run again; its keys must match those the report is written with.
 */
#include "Run/Outcome.h"

#include "Board/Guid.h"
#include "Run/Findings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kelvane::host {

// Builds the line from optional pieces: Kept and By are empty strings when they have nothing to
// say, so each case can append them without a test.
std::string S3CheckText (const S3Check &C) {
  const std::string Where = fmt::format ("{} {:#x}: ", C.Location.ToString (), C.Register);
  // The width counts the "0x" prefix, then two digits per byte: 0x2c in a 2-byte register prints
  // as 0x002c.
  const auto Value = [&] (uint64_t V) { return fmt::format ("{:#0{}x}", V, 2 + 2 * C.Bytes); };
  // The programmed value is shown only beside a named writer; without one, Kept stays empty even
  // if the value is set.
  const std::string Kept = C.Programmed && C.Writer.size () ? fmt::format (", programmed {}", Value (*C.Programmed)) : "";
  const std::string By = C.Writer.empty () ? "" : " (" + C.Writer + ")";
  switch (C.Verdict) {
    case S3Verdict::CameBack:
      return Where + Value (C.Actual) + " " + C.Reason + By + Kept;
    case S3Verdict::DidNotComeBack:
    case S3Verdict::NotInScript:
      // This reason stands alone with the writer: the line ends before the expected, found and
      // programmed values.
      if (C.Reason == kBeyondConfigSpace) return Where + C.Reason + By;
      return Where + C.Reason + fmt::format (": expected {}, found {}", Value (C.Expected), Value (C.Actual)) +
             (C.Verdict == S3Verdict::NotInScript ? "" : By) + Kept;
    case S3Verdict::LeftToPlatform:
      return Where + C.Reason + fmt::format (": {} after the boot, {} after the resume", Value (C.Expected), Value (C.Actual)) + By;
    // These two leave the switch for the plain return below. Listing them instead of using a
    // default lets a compiler warn when a new verdict is not handled.
    case S3Verdict::StrayWrite:
    case S3Verdict::NoFunction:
      break;
  }
  return Where + C.Reason + By;
}

// Picks the first mismatch, else the first error, else the first register left to the platform.
// That last return calls front (), so it relies on Ok () being false with both other lists empty
// only when LeftToPlatform has an entry.
std::optional<std::string> S3FailureReason (const S3Outcome &S3) {
  if (S3.Ok ()) return std::nullopt;
  // Counts what the line does not name: 2 mismatches and 1 error give " (and 2 more)". With both
  // lists empty the unsigned subtraction wraps, which is why the last return does not use Tail.
  const size_t More = S3.Mismatches.size () + S3.Errors.size () - 1;
  const std::string Tail = More ? fmt::format (" (and {} more)", More) : "";
  if (!S3.Mismatches.empty ()) return "S3 check failed: " + S3CheckText (S3.Mismatches.front ()) + Tail;
  if (!S3.Errors.empty ()) return "S3 check failed: " + S3.Errors.front () + Tail;
  // --strict-s3 with registers left to the platform.
  return fmt::format ("S3 check failed: {} registers left to the platform (--strict-s3), the first {}",
                      S3.LeftToPlatform.size (), S3CheckText (S3.LeftToPlatform.front ()));
}

// The order of the checks is the order of Reasons, so moving one changes which reason is listed
// first.
RunOutcome OutcomeOf (SimulationResult R, const std::optional<Expectation> &Expected, std::string ExpectSource) {
  RunOutcome O;
  O.Run = std::move (R);
  // R has been moved from, so everything below must read the result through O.Run.
  const SimulationResult &Run = O.Run;
  // EFI_ERROR tests the status's top bit, so a warning status adds no reason.
  if (EFI_ERROR (Run.EntryStatus)) O.Reasons.push_back ("the driver's entry returned " + StatusName (Run.EntryStatus));
  // An empty optional adds no reason here or for the SMM library module; only a status that is
  // present and an error does.
  if (Run.SmmCopyEntryStatus && EFI_ERROR (*Run.SmmCopyEntryStatus))
    O.Reasons.push_back ("the SMM copy's entry returned " + StatusName (*Run.SmmCopyEntryStatus));
  if (Run.SmmLibraryEntryStatus && EFI_ERROR (*Run.SmmLibraryEntryStatus))
    O.Reasons.push_back ("the SMM library module's entry returned " + StatusName (*Run.SmmLibraryEntryStatus));
  if (Run.S3)
    if (std::optional<std::string> Why = S3FailureReason (*Run.S3)) O.Reasons.push_back (*Why);
  // A platform finding fails the run as a board would fail it; known ones do not (Findings.h).
  if (std::optional<std::string> Why = FindingsVerdict (Run)) O.Reasons.push_back (*Why);
  if (Expected) {
    O.ExpectSource = ExpectSource.empty () ? std::string ("the expected results") : std::move (ExpectSource);
    O.Differences = CompareExpectation (*Expected, ExpectationOf (Run));
    if (!O.Differences.empty ())
      O.Reasons.push_back (fmt::format ("{} difference{} from {}", O.Differences.size (), O.Differences.size () == 1 ? "" : "s",
                                        O.ExpectSource));
  }
  // Reasons alone decide the code, so a new check has only to push its line. kExitBadInput is not
  // produced here.
  O.ExitCode = O.Reasons.empty () ? kExitOk : kExitFailure;
  return O;
}

OutcomeCounts CountsOf (const RunOutcome &O) {
  const SimulationResult &R = O.Run;
  OutcomeCounts C;
  C.Functions = R.Functions.size ();
  for (const FunctionOutcome &F : R.Functions) {
    // The conditional yields a reference to one counter and the increment lands there. Each visit
    // counts once, so Generic, Chipset, Hook and None add up to Functions.
    ++(F.WrittenBy == Writer::Generic ? C.Generic : F.WrittenBy == Writer::Chipset ? C.Chipset
                                                  : F.WrittenBy == Writer::Hook    ? C.Hook
                                                                                   : C.None);
    // The comparison adds 0 or 1.
    C.Changed += ChangeOf (F) == SsidChange::Changes;
  }
  if (R.S3) C.S3Ok = R.S3->Ok ();
  C.Findings = FailingFindingCount (R);
  // Known findings are the remainder, so FailingFindingCount must count entries of this same list
  // or the subtraction would wrap.
  C.KnownFindings = R.Findings.size () - C.Findings;
  // Differences is also empty when nothing was compared; testing Expected () first keeps ExpectOk
  // null in that case instead of true.
  if (O.Expected ()) C.ExpectOk = O.Differences.empty ();
  return C;
}

// ---- Reading the JSON report back ----------------------------------------------------

namespace {

using nlohmann::json;

// A missing key and a null value both come back as nullopt. A value of the wrong type still throws
// a json exception, which ParseOutcomeJson converts.
template <typename T>
std::optional<T> Opt (const json &J, const char *Key) {
  auto It = J.find (Key);
  if (It == J.end () || It->is_null ()) return std::nullopt;
  return It->get<T> ();
}

// Takes two digits per byte and expects hex digits only. An empty string gives an empty vector.
std::vector<uint8_t> FromHex (const std::string &H) {
  // Setting bit 0x20 folds upper case to lower: "2C" gives 2 and 12, so the byte is 2 * 16 + 12 =
  // 44.
  auto Digit = [] (char C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  if (H.size () % 2) throw std::runtime_error ("odd hex string");
  std::vector<uint8_t> Out (H.size () / 2);
  for (size_t I = 0; I < Out.size (); ++I) Out[I] = uint8_t (Digit (H[2 * I]) * 16 + Digit (H[2 * I + 1]));
  return Out;
}

// Reads four keys and ignores others, so callers pass the whole check, function or unreached
// object.
PciLocation LocationOf (const json &J) {
  return {J.at ("segment").get<uint16_t> (), J.at ("bus").get<uint8_t> (), J.at ("device").get<uint8_t> (),
          J.at ("function").get<uint8_t> ()};
}

// The values are positional and must stay in the order of IgnoredWriteOutcome's members.
IgnoredWriteOutcome IgnoredOf (const json &J) {
  return {J.at ("register").get<uint32_t> (), J.at ("bytes").get<unsigned> (), J.at ("offered").get<uint32_t> (),
          J.at ("kept").get<uint32_t> ()};
}

// Inverts S3VerdictName by trying each listed verdict. A new verdict must join this list, or a
// report that holds it is refused.
S3Verdict VerdictOf (const std::string &Name) {
  for (S3Verdict V : {S3Verdict::CameBack, S3Verdict::DidNotComeBack, S3Verdict::NotInScript, S3Verdict::LeftToPlatform,
                      S3Verdict::StrayWrite, S3Verdict::NoFunction})
    if (S3VerdictName (V) == Name) return V;
  throw std::runtime_error ("unknown S3 verdict " + Name);
}

std::vector<S3Check> ChecksOf (const json &A) {
  std::vector<S3Check> Out;
  for (const json &C : A) {
    S3Check K;
    K.Location = LocationOf (C);
    K.Register = C.at ("register").get<uint32_t> ();
    K.Bytes = C.at ("bytes").get<unsigned> ();
    K.Expected = C.at ("expected").get<uint64_t> ();
    K.Actual = C.at ("actual").get<uint64_t> ();
    K.Ok = C.at ("ok").get<bool> ();
    K.Verdict = VerdictOf (C.at ("verdict").get<std::string> ());
    K.Writer = C.at ("writer").get<std::string> ();
    // Opt keeps "no value" apart from a programmed value of 0; S3CheckText prints the two
    // differently.
    K.Programmed = Opt<uint64_t> (C, "programmed");
    K.EntryOffset = Opt<uint32_t> (C, "entry_offset");
    K.Reason = C.at ("reason").get<std::string> ();
    Out.push_back (std::move (K));
  }
  return Out;
}

// An unknown word becomes Other, where VerdictOf would throw.
StatusCodeKind KindOf (const std::string &K) {
  return K == "debug" ? StatusCodeKind::DebugMessage : K == "assertion" ? StatusCodeKind::Assertion : StatusCodeKind::Other;
}

}  // namespace

// Keys read with at () are required and throw when missing; those read through Opt may be absent
// or null. Nothing partial is returned: O leaves the function only after the last key has been
// read.
RunOutcome ParseOutcomeJson (std::string_view Text) {
  try {
    const json J = json::parse (Text);
    RunOutcome O;
    SimulationResult &R = O.Run;
    R.BoardName = J.at ("board").at ("name").get<std::string> ();
    R.BoardSource = J.at ("board").at ("source").get<std::string> ();
    R.Module = J.at ("module").get<std::string> ();
    R.EntryStatus = J.at ("entry_status").get<uint64_t> ();
    R.SmmCopyEntryStatus = Opt<uint64_t> (J, "smm_copy_entry_status");
    // An order name that is not recognised leaves LockOrder at its default.
    if (const std::optional<std::string> Order = Opt<std::string> (J, "smm_lock_order"))
      R.LockOrder = SmmLockOrderNamed (*Order).value_or (R.LockOrder);
    if (J.contains ("smm_library") && !J.at ("smm_library").is_null ())
      R.SmmLibraryEntryStatus = J.at ("smm_library").at ("entry_status").get<uint64_t> ();
    // Events that ParseBootEvent does not know are dropped, so Flow can be shorter than the list
    // in the report.
    for (const json &E : J.at ("boot_flow"))
      if (auto Ev = ParseBootEvent (E.get<std::string> ())) R.Flow.push_back (*Ev);
    for (const json &F : J.at ("functions")) {
      FunctionOutcome X;
      X.Walk = F.at ("walk").get<unsigned> ();
      X.Location = LocationOf (F);
      X.VendorId = F.at ("vendor_id").get<uint16_t> ();
      X.DeviceId = F.at ("device_id").get<uint16_t> ();
      X.SsidSvidBefore = Opt<uint32_t> (F, "ssid_svid_before");
      X.SsidSvid = F.at ("ssid_svid").get<uint32_t> ();
      // An unknown writer name reads as None and is then counted there by CountsOf.
      X.WrittenBy = ParseWriterName (F.at ("writer").get<std::string> ()).value_or (Writer::None);
      X.Register = Opt<uint32_t> (F, "register");
      X.ReadBack = Opt<uint32_t> (F, "readback");
      X.ChipsetResult = Opt<uint64_t> (F, "chipset_result");
      X.ConfigSize = Opt<uint32_t> (F, "config_size").value_or (0);
      if (F.contains ("write_ignored") && !F.at ("write_ignored").is_null ()) X.WriteIgnored = IgnoredOf (F.at ("write_ignored"));
      R.Functions.push_back (X);
      // The report carries a function's label, not its configuration space.
      if (const std::string Label = Opt<std::string> (F, "label").value_or (""); !Label.empty ()) {
        // Added once per labelled visit, without a search for an earlier entry: a function visited
        // in two walks gets two.
        BoardFunction Named;
        Named.Location = X.Location;
        Named.Label = Label;
        R.FinalConfig.push_back (std::move (Named));
      }
    }
    for (const json &U : J.at ("unreached"))
      R.Unreached.push_back ({LocationOf (U), U.at ("vendor_id").get<uint16_t> (), U.at ("device_id").get<uint16_t> (),
                              U.at ("reason").get<std::string> ()});
    for (const json &W : J.at ("config_writes"))
      R.ConfigWrites.push_back ({W.at ("segment").get<uint32_t> (), W.at ("address").get<uint64_t> (),
                                 W.at ("width").get<uint32_t> (), W.at ("value").get<uint64_t> ()});
    const json &S = J.at ("boot_script");
    R.BootScript.Present = S.at ("present").get<bool> ();
    R.BootScript.Locked = S.at ("locked").get<bool> ();
    R.BootScript.Base = S.at ("base").get<uint64_t> ();
    R.BootScript.Table = FromHex (S.at ("table_hex").get<std::string> ());
    R.BootScript.ScriptLength = S.at ("script_length").get<uint32_t> ();
    R.BootScript.PageCount = S.at ("page_count").get<uint16_t> ();
    for (const json &E : S.at ("entries")) {
      BootScriptEntry X;
      X.Offset = E.at ("offset").get<uint32_t> ();
      X.OpCode = E.at ("opcode").get<uint16_t> ();
      X.Length = E.at ("length").get<uint8_t> ();
      X.Width = E.at ("width").get<uint32_t> ();
      X.Count = E.at ("count").get<uint32_t> ();
      X.Address = E.at ("address").get<uint64_t> ();
      X.Data = FromHex (E.at ("data_hex").get<std::string> ());
      R.BootScript.Decoded.Entries.push_back (std::move (X));
    }
    R.BootScript.Decoded.Error = Opt<std::string> (S, "error").value_or ("");
    for (const json &C : J.at ("status_codes"))
      R.StatusCodes.push_back ({C.at ("type").get<uint32_t> (), C.at ("value").get<uint32_t> (),
                                KindOf (C.at ("kind").get<std::string> ()), C.at ("text").get<std::string> (),
                                C.at ("module").get<std::string> ()});
    for (const json &L : J.at ("lock_boxes")) {
      // Text that does not parse as a GUID yields a zero GUID, so the lock box keeps its place in
      // the list.
      const std::optional<Guid> G = Guid::Parse (L.at ("guid").get<std::string> ());
      R.LockBoxes.push_back ({G ? G->ToEfi () : EFI_GUID{}, L.at ("home").get<uint64_t> (), L.at ("length").get<uint64_t> (),
                              L.at ("attributes").get<uint64_t> ()});
    }
    R.TscFrequencyHz = Opt<uint64_t> (J, "tsc_frequency_hz");
    R.TscReferenceHz = J.at ("tsc_reference_hz").get<uint64_t> ();
    R.TscFailure = Opt<std::string> (J, "tsc_failure").value_or ("");
    // The key's presence decides whether R.S3 is set. Unlike "smm_library", a null value here is
    // not taken as absent: the reads below throw on it. With the key present,
    // "resume_writes_ignored" is required too.
    if (J.contains ("s3")) {
      const json &X = J.at ("s3");
      S3Outcome S3;
      S3.Replayed = X.at ("replayed").get<size_t> ();
      S3.Programmed = X.at ("programmed").get<size_t> ();
      S3.NothingProgrammed = X.at ("nothing_programmed").get<bool> ();
      S3.Strict = X.at ("strict").get<bool> ();
      // The three lists are read separately; Mismatches and LeftToPlatform are not derived again
      // from Checks.
      S3.Mismatches = ChecksOf (X.at ("mismatches"));
      S3.LeftToPlatform = ChecksOf (X.at ("left_to_platform"));
      S3.Checks = ChecksOf (X.at ("checks"));
      S3.Errors = X.at ("errors").get<std::vector<std::string>> ();
      R.S3 = std::move (S3);
      for (const json &W : J.at ("resume_writes_ignored"))
        R.ResumeWritesIgnored.push_back ({LocationOf (W), IgnoredOf (W.at ("write"))});
    }
    for (const json &F : J.at ("findings"))
      R.Findings.push_back ({F.at ("service").get<std::string> (), F.at ("module").get<std::string> (),
                             F.at ("tpl").get<EFI_TPL> (), F.at ("what").get<std::string> (),
                             Opt<uint64_t> (F, "return_address").value_or (0), Opt<std::string> (F, "where").value_or ("")});
    R.Notes = J.at ("notes").get<std::vector<std::string>> ();
    // Copied as stored, so a fleet shows the verdict the board's own process reached, even where
    // OutcomeOf would now judge otherwise.
    const json &Run = J.at ("outcome");
    O.ExitCode = Run.at ("exit_code").get<int> ();
    O.Reasons = Run.at ("reasons").get<std::vector<std::string>> ();
    O.ExpectSource = Opt<std::string> (Run, "expect").value_or ("");
    O.Differences = Run.at ("differences").get<std::vector<std::string>> ();
    return O;
  } catch (const json::exception &E) {
    // Only json exceptions get this prefix. The runtime_errors of FromHex and VerdictOf pass
    // through with their own text.
    throw std::runtime_error (std::string ("a board's outcome does not read back: ") + E.what ());
  }
}

}  // namespace kelvane::host
