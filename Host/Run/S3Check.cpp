/*
 * Judges whether an S3 resume brought back the PCI registers that the boot had programmed.
 * S3CheckInputOf cuts a boot flow record down to what the check needs, and CheckS3Resume works on
 * that. It rebuilds the programmed registers from the access log, pairs each with the last
 * replayed boot script write to the same address, and compares the configuration space snapshots
 * from before and after. Replayed writes that match no programmed register are then examined as
 * possible strays. Results gather in one S3Outcome, where a failed check is also listed as a
 * mismatch.
 */
#include "Run/S3Check.h"

#include "Platform/Platform.h"

#include <Library/S3BootScriptLib.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace kelvane::host {

namespace {

// A register the boot programmed, with the last value written to it.
struct ProgrammedRegister {
  unsigned    Bytes = 4;
  uint64_t    Value = 0;
  std::string Writer;
};

using RegisterKey = std::tuple<PciLocation, uint32_t>;

std::string WriterOfVisit (Writer W) { return std::string (WriterPhrase (W == Writer::None ? Writer::Generic : W)); }

// Every register written before the first resume: the root bridge writes of
// every walk (each copy of the driver, a hook's own writes) and the
// registers the chipset services programmed through their own path.
std::map<RegisterKey, ProgrammedRegister> ProgrammedRegisters (const S3CheckInput &In) {
  // Keyed by walk number and location; emplace keeps the first outcome when a pair occurs twice.
  std::map<std::pair<unsigned, PciLocation>, Writer> VisitWriter;
  for (const FunctionOutcome &F : In.Functions) VisitWriter.emplace (std::pair{F.Walk, F.Location}, F.WrittenBy);

  // Names the writer of a log entry by the span its index falls in. Spans are half-open, so with
  // First 10 and Last 20 index 19 belongs and 20 does not. In.Walks is searched before
  // In.OtherWalks.
  auto WriterAt = [&] (size_t Index, const PciLocation &L) -> std::string {
    for (size_t W = 0; W < In.Walks.size (); ++W)
      if (Index >= In.Walks[W].First && Index < In.Walks[W].Last) {
        // Walk numbers count from 1 while the vector index counts from 0, hence W + 1.
        auto It = VisitWriter.find ({unsigned (W + 1), L});
        return WriterOfVisit (It == VisitWriter.end () ? Writer::Generic : It->second);
      }
    for (const OtherWalk &O : In.OtherWalks)
      if (Index >= O.Span.First && Index < O.Span.Last) return "generic (" + O.Module + ")";
    return "a write outside the walks";
  };

  // Accesses made by an earlier resume's replay are the script's work, not the boot's, so they
  // must not count as programming.
  auto Replayed = [&] (size_t Index) {
    return std::any_of (In.Replays.begin (), In.Replays.end (),
                        [&] (const WalkSpan &R) { return Index >= R.First && Index < R.Last; });
  };
  std::map<RegisterKey, ProgrammedRegister> Out;
  for (size_t I = 0; I < In.BootLog.size (); ++I) {
    const PciAccess A = In.BootLog[I];
    if (!A.Write || Replayed (I)) continue;
    const PciLocation L{uint16_t (A.Segment), A.Bus, A.Device, A.Function};
    // The key is the exact starting register: writes at 0x2c and 0x2e make two records even if
    // they overlap. A later write replaces width and value, while Writer stays that of the first.
    auto [It, New] = Out.try_emplace ({L, A.Register});
    It->second.Bytes = A.Bytes;
    It->second.Value = A.Value;
    if (New) It->second.Writer = WriterAt (I, L);
  }
  for (const FunctionOutcome &F : In.Functions)
    if (F.WrittenBy == Writer::Chipset && F.Register) {
      // A register already found in the log keeps its logged record; this only fills gaps, always
      // 4 bytes wide.
      auto [It, New] = Out.try_emplace ({F.Location, *F.Register});
      if (New) It->second = {4, F.SsidSvid, std::string (WriterPhrase (Writer::Chipset))};
    }
  return Out;
}

// Assembles the data little-endian: bytes 86 80 94 a1 give 0xa1948086. Data shorter than Bytes
// leaves the high bytes zero. Bytes must not exceed 8, or the shift would pass the width of V.
uint64_t EntryValue (const BootScriptEntry &E, unsigned Bytes) {
  uint64_t V = 0;
  for (unsigned I = 0; I < Bytes && I < E.Data.size (); ++I) V |= uint64_t (E.Data[I]) << (8 * I);
  return V;
}

// The width counts the "0x" prefix: 4 bytes ask for 10 characters, so 0x2c prints as 0x0000002c.
std::string HexValue (uint64_t V, unsigned Bytes) { return fmt::format ("{:#0{}x}", V, 2 + 2 * Bytes); }

S3Check CheckProgrammed (const PciLocation &L, uint32_t Register, const ProgrammedRegister &P, const S3Replay &Replay,
                         const ReplayedWrite *Entry, bool Strict) {
  S3Check C;
  C.Location = L;
  C.Register = Register;
  C.Bytes = P.Bytes;
  C.Writer = P.Writer;
  if (Entry) C.EntryOffset = Entry->Entry.Offset;
  const auto Was = FindState (Replay.Before, L), Is = FindState (Replay.After, L);
  // The sum is taken in 64 bits so a huge register number cannot wrap. With 256 bytes of space, 4
  // bytes at 0xfe end at 258 and are beyond it.
  const bool Beyond = Is && uint64_t (Register) + P.Bytes > Is->Size ();
  if (Was && Is && !Beyond) {
    C.Expected = ReadState (*Was, Register, P.Bytes);
    C.Actual = ReadState (*Is, Register, P.Bytes);
    // The comparison uses what the register held before the resume, not what was written, since a
    // register may not keep every bit. The written value is recorded only when the two differ.
    if (P.Value != C.Expected) C.Programmed = P.Value;
  }
  // The order of these cases matters: a register outside segment 0 gets this verdict even if its
  // value matches, and passes only when Strict is off.
  if (L.Segment != 0) {
    // Boot script entries carry no segment: nothing this driver records can
    // restore it, and an entry would have landed in segment 0's function.
    C.Verdict = S3Verdict::LeftToPlatform;
    C.Ok = !Strict;
    C.Reason = fmt::format ("left to the platform: segment {} has no boot script entry", L.Segment);
  } else if (!Was || !Is) {
    C.Verdict = S3Verdict::NoFunction;
    C.Reason = "no function answers at this address after the resume";
  } else if (Beyond) {
    // Nothing holds such a register, so nothing can come back, whatever the
    // root bridge said of the writes.
    C.Verdict = Entry ? S3Verdict::DidNotComeBack : S3Verdict::NotInScript;
    C.Reason = std::string (kBeyondConfigSpace);
  } else if (C.Expected == C.Actual) {
    // Equal values pass whatever the entry's status, and even with no entry at all.
    C.Verdict = S3Verdict::CameBack;
    C.Ok = true;
    C.Reason = Entry ? "came back" : "came back without an entry: the power cycle left the value the boot did";
  } else if (Entry) {
    C.Verdict = S3Verdict::DidNotComeBack;
    C.Reason = EFI_ERROR (Entry->Status) ? fmt::format ("did not come back: the replayed write failed: {}", StatusName (Entry->Status))
                                         : std::string ("did not come back");
  } else {
    C.Verdict = S3Verdict::NotInScript;
    C.Reason = fmt::format ("never in the boot script: programmed by the {}", C.Writer);
  }
  return C;
}

// A replayed write to no register the boot programmed: a failure when it
// reaches no function, lands in a function the boot did not program, or
// changes a register the boot left otherwise.
std::optional<S3Check> CheckStray (const ReplayedWrite &W, const S3Replay &Replay, const std::set<PciLocation> &ProgrammedFunctions) {
  const BootScriptEntry &E = W.Entry;
  const PciLocation L{uint16_t (W.Segment), uint8_t (E.Bus ()), uint8_t (E.Device ()), uint8_t (E.Function ())};
  // A count of 0 is taken as 1 and the total is capped at the 8 bytes a uint64_t holds: 2-byte
  // elements with count 3 give 6, 4-byte elements with count 4 give 8.
  const unsigned N = std::min<unsigned> (8, E.ElementSize () * std::max<uint32_t> (E.Count, 1));
  S3Check C;
  C.Location = L;
  C.Register = E.Register ();
  C.Bytes = N;
  C.EntryOffset = E.Offset;
  C.Programmed = EntryValue (E, N);
  const auto Was = FindState (Replay.Before, L), Is = FindState (Replay.After, L);
  if (!Was || !Is) {
    C.Verdict = S3Verdict::NoFunction;
    C.Reason = fmt::format ("entry at offset {:#x} wrote {} into {}: no function answers at this address", E.Offset,
                            HexValue (*C.Programmed, N), L.ToString ());
    return C;
  }
  C.Expected = ReadState (*Was, C.Register, N);
  C.Actual = ReadState (*Is, C.Register, N);
  // Only a write that changed nothing in a function the boot programmed is dropped. In another
  // function it is reported even when the value is the same.
  if (ProgrammedFunctions.count (L) && C.Actual == C.Expected) return std::nullopt;
  C.Verdict = S3Verdict::StrayWrite;
  C.Reason = fmt::format ("entry at offset {:#x} wrote {} into {}, which the boot left at {}", E.Offset,
                          HexValue (*C.Programmed, N), L.ToString (), HexValue (C.Expected, N));
  return C;
}

}  // namespace

std::string_view S3VerdictName (S3Verdict V) {
  switch (V) {
    case S3Verdict::CameBack: return "came_back";
    case S3Verdict::DidNotComeBack: return "did_not_come_back";
    case S3Verdict::NotInScript: return "not_in_script";
    case S3Verdict::LeftToPlatform: return "left_to_platform";
    case S3Verdict::StrayWrite: return "stray_write";
    case S3Verdict::NoFunction: return "no_function";
  }
  return "unknown";
}

S3CheckInput S3CheckInputOf (const BootFlowRecord &Flow, std::span<const FunctionOutcome> Functions, bool Strict) {
  // Every resume but the last: three resumes give the first two. The empty case is handled apart
  // because size () - 1 would wrap.
  const std::span<const WalkSpan> Earlier = std::span (Flow.Resumes).first (Flow.Resumes.empty () ? 0 : Flow.Resumes.size () - 1);
  // Flow.LastS3 must be set, as it is dereferenced unchecked. The log is cut at the last resume,
  // and the spans view the record's data, so Flow must outlive the result.
  return {*Flow.LastS3, Functions, Flow.Log.first (Flow.LastResumeAccesses),
          Flow.Walks, Flow.OtherWalkSpans, Strict, Earlier};
}

S3Outcome CheckS3Resume (const S3CheckInput &In) {
  S3Outcome Out;
  Out.Strict = In.Strict;
  const S3Replay &Replay = In.Replay;
  // Returns before any comparison, so the outcome holds just this error and no checks.
  if (!Replay.HasSmm) {
    Out.Errors.push_back ("the board has no SMM: there are no lock boxes to resume from");
    return Out;
  }
  Out.Errors = Replay.Report.Errors;

  // The last replayed write of each register: what the resume left there.
  std::map<std::tuple<uint32_t, uint8_t, uint8_t, uint8_t, uint32_t>, const ReplayedWrite *> Restores;
  for (const ReplayedWrite &W : Replay.Report.Writes) {
    if (W.Status == EFI_SUCCESS) ++Out.Replayed;
    const BootScriptEntry &E = W.Entry;
    // A later write to the same register replaces the earlier one, even if the later one failed;
    // only successful writes are counted above.
    Restores[{W.Segment, uint8_t (E.Bus ()), uint8_t (E.Device ()), uint8_t (E.Function ()), E.Register ()}] = &W;
  }

  const std::map<RegisterKey, ProgrammedRegister> Programmed = ProgrammedRegisters (In);
  Out.Programmed = Programmed.size ();
  Out.NothingProgrammed = Programmed.empty ();
  std::set<PciLocation> ProgrammedFunctions;
  // A strict check outside segment 0 lands in both lists. The move comes last because the copies
  // above still need C.
  auto Add = [&] (S3Check C) {
    if (!C.Ok) Out.Mismatches.push_back (C);
    if (C.Verdict == S3Verdict::LeftToPlatform) Out.LeftToPlatform.push_back (C);
    Out.Checks.push_back (std::move (C));
  };
  // This loop must finish before the stray pass, which relies on the complete ProgrammedFunctions
  // set.
  for (const auto &[Key, P] : Programmed) {
    const auto &[L, Register] = Key;
    ProgrammedFunctions.insert (L);
    auto It = Restores.find ({L.Segment, L.Bus, L.Device, L.Function, Register});
    Add (CheckProgrammed (L, Register, P, Replay, It == Restores.end () ? nullptr : It->second, In.Strict));
  }
  for (const ReplayedWrite &W : Replay.Report.Writes) {
    const BootScriptEntry &E = W.Entry;
    const PciLocation L{uint16_t (W.Segment), uint8_t (E.Bus ()), uint8_t (E.Device ()), uint8_t (E.Function ())};
    // Already judged above. The match is on the starting register alone, so an entry at 0x2e goes
    // on to CheckStray when just 0x2c was programmed.
    if (Programmed.count ({L, E.Register ()})) continue;
    if (std::optional<S3Check> C = CheckStray (W, Replay, ProgrammedFunctions)) Add (std::move (*C));
  }
  return Out;
}

}  // namespace kelvane::host
