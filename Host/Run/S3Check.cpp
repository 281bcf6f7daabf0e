#include "Run/S3Check.h"

#include "Platform/Platform.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelvane::host {

namespace {

// Bytes past the end of a function read as 0 here: the check compares what
// is there.
uint64_t Value (std::span<const uint8_t> Bytes, uint32_t Reg, unsigned N) {
  uint64_t V = 0;
  for (unsigned I = 0; I < N && Reg + I < Bytes.size (); ++I) V |= uint64_t (Bytes[Reg + I]) << (8 * I);
  return V;
}

S3Check CheckWrite (const ReplayedWrite &W, const ConfigState &Before, const ConfigState &After) {
  const BootScriptEntry &En = W.Entry;
  PciLocation L{uint16_t (W.Segment), uint8_t (En.Bus ()), uint8_t (En.Device ()), uint8_t (En.Function ())};
  unsigned N = std::min<unsigned> (8, En.ElementSize () * std::max<uint32_t> (En.Count, 1));
  S3Check C{L, En.Register (), N, 0, 0, false, ""};
  const std::vector<uint8_t> *Was = FindState (Before, L), *Is = FindState (After, L);
  if (Was && Is && uint64_t (En.Register ()) + N > Is->size ()) {
    // Nothing holds such a register, so nothing can come back, whatever the
    // root bridge said of the replayed write (it refuses one).
    C.Reason = std::string (kBeyondConfigSpace);
  } else if (W.Status != EFI_SUCCESS) {
    C.Reason = fmt::format ("the replayed write failed: {}", StatusName (W.Status));
  } else if (!Was || !Is) {
    C.Reason = "no function answers at this address";
  } else {
    C.Expected = Value (*Was, En.Register (), N);
    C.Actual = Value (*Is, En.Register (), N);
    C.Ok = C.Expected == C.Actual;
    C.Reason = C.Ok ? "came back" : "the value did not come back";
  }
  return C;
}

}  // namespace

S3Outcome CheckS3Resume (const S3Replay &Replay, std::span<const FunctionOutcome> Functions, const ConfigState &EndState) {
  S3Outcome Out;
  if (!Replay.HasSmm) {
    Out.Errors.push_back ("the board has no SMM: there are no lock boxes to resume from");
    return Out;
  }
  Out.Errors = Replay.Report.Errors;
  for (const ReplayedWrite &W : Replay.Report.Writes) {
    S3Check C = CheckWrite (W, Replay.Before, Replay.After);
    if (W.Status == EFI_SUCCESS) ++Out.Replayed;
    Out.Checks.push_back (C);
    if (!C.Ok) Out.Mismatches.push_back (C);
  }
  // Registers a hook or the chipset services programmed have no entry: after
  // a resume they hold what the power cycle left.
  for (const FunctionOutcome &F : Functions) {
    if ((F.WrittenBy != Writer::Chipset && F.WrittenBy != Writer::Hook) || !F.Register) continue;
    const std::vector<uint8_t> *S = FindState (EndState, F.Location);
    if (!S) continue;
    uint32_t After = uint32_t (ReadState (*S, *F.Register, 4));
    const bool Beyond = uint64_t (*F.Register) + 4 > S->size ();
    Out.NotInScript.push_back ({F.Location, *F.Register, 4, F.SsidSvid, After, After == F.SsidSvid && !Beyond,
                                std::string ("programmed by the ") + (F.WrittenBy == Writer::Hook ? "hook" : "chipset services") +
                                    ", not in the boot script" + (Beyond ? "; " + std::string (kBeyondConfigSpace) : "")});
  }
  return Out;
}

}  // namespace kelvane::host
