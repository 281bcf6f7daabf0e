#include "Run/Simulation.h"

#include "Board/BoardPlatform.h"
#include "Platform/Platform.h"
#include "Run/Attribution.h"
#include "Run/BootFlow.h"
#include "Run/Module.h"
#include "Run/S3Check.h"

#include <Guid/Guids.h>

#include <algorithm>

#include <fmt/format.h>

namespace kelvane::host {

namespace {


std::vector<BootEvent> FlowOf (const Board &B, const SimulationOptions &Options) {
  std::vector<BootEvent> Flow = B.BootFlow;
  if (Options.S3 && std::find (Flow.begin (), Flow.end (), BootEvent::S3Resume) == Flow.end ())
    Flow.push_back (BootEvent::S3Resume);
  return Flow;
}

// Every function as the boot left it, labelled as on the board. The machine's
// functions hand their bytes over, so the run's end holds no extra copy of
// every configuration space: nothing reads the machine after this.
std::vector<BoardFunction> FinalConfig (const Board &B, const ConfigState &BootState, PciMachine &Machine) {
  std::vector<BoardFunction> Out;
  Out.reserve (BootState.Size ());
  for (size_t I = 0; I < BootState.Size (); ++I) {
    BoardFunction F;
    F.Location = BootState.LocationAt (I);
    const ConfigState::View V = BootState.ViewAt (I);
    PciRootBridge  *Rb = Machine.RootBridgeFor (F.Location.Segment, F.Location.Bus);
    PciConfigSpace *Space = Rb ? Rb->Function (F.Location.Bus, F.Location.Device, F.Location.Function) : nullptr;
    F.Config = Space && Space == V.Space () ? Space->ReleaseBytes (V.Changed ()) : V.Bytes ();
    if (const BoardFunction *Orig = B.FindFunction (F.Location)) F.Label = Orig->Label;
    Out.push_back (std::move (F));
  }
  return Out;
}

}  // namespace

std::string_view WriterName (Writer W) {
  switch (W) {
    case Writer::Hook: return "hook";
    case Writer::Chipset: return "chipset";
    case Writer::Generic: return "generic";
    case Writer::None: return "none";
  }
  return "?";
}

uint32_t ChosenSsidSvid (uint16_t VendorId, uint16_t DeviceId) {
  uint32_t V = (uint32_t (DeviceId) << 16) | VendorId;
  if (V == 0x1DB410DE) V = 0x121410DE;
  if (V == 0x10F710DE) V = 0x2777107D;
  return V;
}

SsidChange ChangeOf (const FunctionOutcome &F) {
  if (F.WrittenBy == Writer::None) return SsidChange::Unprogrammed;
  if (!F.SsidSvidBefore) return SsidChange::Unknown;
  // A read-only register keeps its value whatever was written.
  const uint32_t After = F.ReadBack ? *F.ReadBack : F.SsidSvid;
  return After == *F.SsidSvidBefore ? SsidChange::Keeps : SsidChange::Changes;
}

std::optional<double> SimulationResult::TscErrorPpm () const {
  if (!TscFrequencyHz || TscReferenceHz == 0) return std::nullopt;
  return (double (*TscFrequencyHz) - double (TscReferenceHz)) / double (TscReferenceHz) * 1e6;
}

SimulationResult RunSimulation (const Board &B, const SimulationOptions &Options) {
  SimulationResult R;
  R.BoardName = B.Name;
  R.BoardSource = B.Source;
  R.Flow = FlowOf (B, Options);

  // The platform the board describes, on one virtual clock for both faces.
  Platform P;
  R.TscReferenceHz = Options.TscHz.value_or (B.TscFrequencyHz);
  P.SetTscFrequency (R.TscReferenceHz);
  OneClockForBothFaces (P);
  BoardPlatform BP = BuildBoardPlatform (P, B);
  R.Notes.insert (R.Notes.end (), BP.Notes.begin (), BP.Notes.end ());
  if (Options.DebugMessageConfig) P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, *Options.DebugMessageConfig);

  // The module's entry, then the boot flow.
  std::unique_ptr<Module> M = LoadModule (P, Options);
  R.Module = M->Describe ();
  {
    WatchdogScope Watch ("the module's entry", Options.Watchdog);
    R.EntryStatus = M->Start ();
  }
  std::unique_ptr<Module> SmmCopy;
  if (Options.SmmCopy) {
    if (!BP.Smm) throw BoardError ("--smm-copy: the board has no SMM to load the SMM copy into");
    BP.Smm->FollowDxePoints ();
    ModuleLoadOptions O;
    O.Which = M->Which ();
    O.Name = std::string (kSmmCopyName);
    O.InSmm = true;
    O.CodeType = EfiRuntimeServicesCode;
    O.Variant = Options.NativeVariant;
    O.Image = Options.Image;
    O.Watchdog = Options.Watchdog;
    SmmCopy = LoadModule (P, O);
    WatchdogScope Watch ("the SMM copy's entry", Options.Watchdog);
    R.SmmCopyEntryStatus = SmmCopy->Start ();
  }
  BootFlowRecord Flow = RunBootFlow (P, BP, R.Flow, Options.BeforeS3, Options.Watchdog, std::string (kDriverName), Options.SmmLockFirst);
  if (Options.SmmLockFirst && BP.Smm)
    R.Notes.push_back ("SMM lock first: SMM ready to lock was signalled before the DXE ready-to-lock notifications ran; "
                       "the lock box service refused saves and attribute changes from outside SMM from then on");
  if (SmmCopy)
    R.Notes.push_back (fmt::format ("SMM copy: the same build loaded again into SMM as KelvaneSmm (entry: {}); it walked {} "
                                    "time{} beside the DXE copy, not attributed here; its entries are in the boot script",
                                    StatusName (*R.SmmCopyEntryStatus), Flow.OtherWalks, Flow.OtherWalks == 1 ? "" : "s"));

  // Chipset writes the boot script could not take.
  if (BP.Chipset) R.Notes.insert (R.Notes.end (), BP.Chipset->Notes ().begin (), BP.Chipset->Notes ().end ());

  // Who wrote what, and what the walk passed by.
  const std::optional<std::vector<HookEntry>> Hooks = M->HookTable ();
  R.Functions = AttributeWriters ({Flow.Log, Flow.Walks, Flow.ChipsetCalls, Hooks, BP.ChipsetUsable, B, Flow.BootState,
                                   Flow.EndState, Flow.Ignored});
  R.Unreached = FindUnreached (B, R.Functions, !Flow.Walks.empty ());
  if (!Hooks && std::any_of (R.Functions.begin (), R.Functions.end (),
                             [] (const FunctionOutcome &F) { return F.WrittenBy == Writer::Hook; }))
    R.Notes.push_back ("\"hook\" is inferred: the chipset services were not asked for those functions");
  R.ConfigWrites = ConfigWrites (Flow.Log, Flow.BootAccesses);

  // The S3 check, and what the platform kept.
  if (Flow.LastS3) {
    R.S3 = CheckS3Resume ({*Flow.LastS3, R.Functions, Flow.Log.first (std::min (Flow.BootAccesses, Flow.Log.size ())),
                           Flow.Walks, Flow.OtherWalkSpans, Options.StrictS3});
    for (const IgnoredWrite &W : Flow.LastS3->Ignored)
      R.ResumeWritesIgnored.push_back ({{uint16_t (W.Segment), W.Bus, W.Device, W.Function},
                                        {W.Register, W.Bytes, W.Offered, W.Kept}});
  }
  R.BootScript = std::move (Flow.BootScript);
  R.StatusCodes = std::move (Flow.StatusCodes);
  R.LockBoxes = std::move (Flow.LockBoxes);
  R.TscFrequencyHz = Flow.TscFrequencyHz;
  R.FinalConfig = FinalConfig (B, Flow.BootState, *BP.Machine);
  R.Findings = P.Findings ();
  return R;
}

}  // namespace kelvane::host
