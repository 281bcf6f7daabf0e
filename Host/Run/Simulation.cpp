#include "Run/Simulation.h"

#include "Board/Board.h"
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

// The labels a board gave its functions, in location order.
using FunctionLabels = std::vector<std::pair<PciLocation, std::string>>;

// Every function as the boot left it, labelled as on the board. The machine's
// functions hand their bytes over, so the run's end holds no extra copy of
// any configuration space: nothing reads the machine after this.
std::vector<BoardFunction> FinalConfig (FunctionLabels &Labels, const ConfigState &BootState, PciMachine &Machine) {
  std::vector<BoardFunction> Out (BootState.Size ());
  auto                       Label = Labels.begin ();
  for (size_t I = 0; I < BootState.Size (); ++I) {
    BoardFunction &F = Out[I];
    F.Location = BootState.LocationAt (I);
    const ConfigState::View V = BootState.ViewAt (I);
    PciConfigSpace         *Space = Machine.Function (F.Location.Segment, F.Location.Bus, F.Location.Device, F.Location.Function);
    F.Config = Space && Space == V.Space () ? Space->ReleaseBytes (V.Changed ()) : V.Bytes ();
    while (Label != Labels.end () && Label->first < F.Location) ++Label;
    if (Label != Labels.end () && Label->first == F.Location) F.Label = std::move (Label->second);
  }
  return Out;
}

// The same as what the boot changed (SimulationOptions::FinalConfigAsChanges):
// a function of the board (OnBoard, ascending) captured from the machine
// differs from its boot bytes, which are the board's, in just those; any
// other is given whole. The board's bytes the machine took go to Taken,
// unwritten and not freed.
FinalChanges FinalConfigChanges (const ConfigState &BootState, PciMachine &Machine, const std::vector<PciLocation> &OnBoard,
                                 std::vector<std::vector<uint8_t>> &Taken) {
  FinalChanges Out;
  Out.Functions.reserve (BootState.Size ());
  Taken.reserve (BootState.Size ());
  size_t Bytes = 0;
  for (size_t I = 0; I < BootState.Size (); ++I) Bytes += BootState.ViewAt (I).Changed ().size ();
  Out.Bytes.reserve (Bytes);
  for (size_t I = 0; I < BootState.Size (); ++I) {
    FinalChanges::Function F;
    F.Location = BootState.LocationAt (I);
    const ConfigState::View V = BootState.ViewAt (I);
    PciConfigSpace         *Space = Machine.Function (F.Location.Segment, F.Location.Bus, F.Location.Device, F.Location.Function);
    F.Size = uint32_t (V.Size ());
    F.Begin = uint32_t (Out.Bytes.size ());
    if (Space && Space == V.Space () && std::binary_search (OnBoard.begin (), OnBoard.end (), F.Location)) {
      Out.Bytes.insert (Out.Bytes.end (), V.Changed ().begin (), V.Changed ().end ());
      Taken.push_back (Space->ReleaseBytes ({}));
    } else {
      F.Whole = true;
      const std::vector<uint8_t> Whole = V.Bytes ();
      for (size_t At = 0; At < Whole.size (); ++At) Out.Bytes.push_back ({uint16_t (At), Whole[At]});
    }
    F.Count = uint32_t (Out.Bytes.size () - F.Begin);
    Out.Functions.push_back (F);
  }
  return Out;
}

}  // namespace

std::string_view SmmLockOrderName (SmmLockOrder Order) {
  switch (Order) {
    case SmmLockOrder::IplFirst: return "ipl-first";
    case SmmLockOrder::AfterDxe: return "after-dxe";
    case SmmLockOrder::BeforeDxe: return "before-dxe";
  }
  return "?";
}

std::optional<SmmLockOrder> SmmLockOrderNamed (std::string_view Name) {
  for (SmmLockOrder Order : {SmmLockOrder::IplFirst, SmmLockOrder::AfterDxe, SmmLockOrder::BeforeDxe})
    if (SmmLockOrderName (Order) == Name) return Order;
  return std::nullopt;
}


void DecodeSnapshotIfUndecoded (BootScriptSnapshot &S) {
  // A decoding always lists the header or says why not.
  if (S.Present && S.Decoded.Entries.empty () && S.Decoded.Error.empty ()) S.Decoded = DecodeBootScript (S.Table);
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

namespace {

// Why the TSC calibration published nothing, read from what it reads: the
// ACPI I/O range of 00:1f.0 (base at 0x40, enable bit 7 of 0x44) and the
// copy of the base at 00:1f.2's 0x40 that the timer is read through.
// BootState: every function as the boot left it.
std::string TscFailureOf (const SimulationResult &R, const ConfigState &BootState) {
  for (const StatusCodeEntry &C : R.StatusCodes)
    if (C.Text.find ("TSC calibration: TSC did not advance") != std::string::npos) return "the TSC did not advance";
  auto Found = [&] (uint8_t Function) -> std::optional<BoardFunction> {
    const std::optional<ConfigState::View> V = BootState.Find ({0, 0, 0x1f, Function});
    if (!V) return std::nullopt;
    BoardFunction F;
    F.Config = V->Bytes ();
    return F;
  };
  const std::optional<BoardFunction> Function0 = Found (0), Function2 = Found (2);
  const BoardFunction *F0 = Function0 ? &*Function0 : nullptr, *F2 = Function2 ? &*Function2 : nullptr;
  // An absent function reads all ones: base 0xfffc, plus 8, is port 0x4.
  const uint16_t Port = uint16_t (((F2 ? F2->Read16 (0x40) : 0xFFFF) & ~0x3u) + 8);
  const std::string Head = fmt::format ("ACPI PM timer at port {:#x} did not advance", Port);
  if (!F2) return Head + ": 00:1f.2 absent (its register 0x40 holds the ACPI I/O base the timer is read at)";
  if (!F0) return Head + ": 00:1f.0 absent (its registers 0x40 and 0x44 set and enable the ACPI I/O range)";
  if (F0->Config.size () > 0x44 && (F0->Config[0x44] & 0x80) == 0)
    return Head + ": the ACPI enable bit (00:1f.0 register 0x44 bit 7) stayed clear";
  if ((F0->Read16 (0x40) & ~0x3u) != (F2->Read16 (0x40) & ~0x3u))
    return Head + fmt::format (": 00:1f.2 register 0x40 ({:#06x}) is not 00:1f.0's ACPI base ({:#06x})", F2->Read16 (0x40),
                               F0->Read16 (0x40));
  return Head + ": no running timer decodes that port on this board";
}

}  // namespace

SimulationResult RunSimulation (const Board &B, const SimulationOptions &Options) {
  // The copy's bytes become the machine's: the caller's board and one copy
  // of each space, as a run that copied them into the machine held.
  return RunSimulation (Board (B), Options);
}

SimulationResult RunSimulation (Board &&B, const SimulationOptions &Options) {
  SimulationResult R;
  R.BoardName = B.Name;
  R.BoardSource = B.Source;
  R.Flow = FlowOf (B, Options);

  // The platform the board describes, on one virtual clock for both faces.
  Platform P;
  R.TscReferenceHz = Options.TscHz.value_or (B.TscFrequencyHz);
  P.SetTscFrequency (R.TscReferenceHz);
  OneClockForBothFaces (P);
  // The machine takes the board's bytes over: from here on they are its
  // functions' boot bytes, and the machine's functions the board's
  // (Attribution.h, InputBytes).
  BoardPlatform BP = BuildBoardPlatformTakingBytes (P, B);
  // What is left of the board's functions, but for their labels, is in the
  // machine too: the list (a whole segment's is several MiB) goes now.
  FunctionLabels Labels;
  std::vector<PciLocation> OnBoard;
  if (Options.FinalConfigAsChanges) OnBoard.reserve (B.Functions.size ());
  for (BoardFunction &F : B.Functions) {
    if (!F.Label.empty ()) Labels.emplace_back (F.Location, std::move (F.Label));
    if (Options.FinalConfigAsChanges) OnBoard.push_back (F.Location);
  }
  std::sort (OnBoard.begin (), OnBoard.end ());
  std::vector<BoardFunction> ().swap (B.Functions);
  // A board read from a file is in location order already (ValidateBoard);
  // one built by hand may not be.
  std::sort (Labels.begin (), Labels.end (), [] (const auto &A, const auto &L) { return A.first < L.first; });
  R.Notes.insert (R.Notes.end (), BP.Notes.begin (), BP.Notes.end ());
  if (Options.DebugMessageConfig) P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, *Options.DebugMessageConfig);

  // A board's SMM IPL registered its DXE ready-to-lock notification before
  // this driver loaded: at the same TPL it runs first.
  R.LockOrder = Options.LockOrder;
  if (BP.Smm && Options.LockOrder == SmmLockOrder::IplFirst) BP.Smm->FollowDxePoints ();

  // The module's entry, then the SMM modules beside it, then the boot flow.
  std::unique_ptr<Module> M = LoadModule (P, Options);
  // Found now: finding it looks at the file system, which the module's run may not.
  const std::filesystem::path SmmLibraryImage = SmmLibraryImagePath ();
  R.Module = M->Describe ();
  {
    WatchdogScope Watch ("the module's entry", Options.Watchdog);
    if (Options.BeforeEntry) {
      OpenModulesAhead (Options, BP.Smm != nullptr);
      Options.BeforeEntry ();
    }
    R.EntryStatus = M->Start ();
  }
  auto LoadIntoSmm = [&] (std::string_view Name, const std::string &Variant, const std::filesystem::path &Image) {
    // Whatever the order, the SMM points follow the DXE ones once SMM code
    // waits for them (exit boot services ends SMM boot time).
    BP.Smm->FollowDxePoints ();
    ModuleLoadOptions O;
    O.Which = M->Which ();
    O.Name = std::string (Name);
    O.InSmm = true;
    O.CodeType = EfiRuntimeServicesCode;
    O.Variant = Variant;
    O.Image = Image;
    O.Watchdog = Options.Watchdog;
    std::unique_ptr<Module> Loaded = LoadModule (P, O);
    WatchdogScope    Watch (fmt::format ("the entry of {}", Name), Options.Watchdog);
    const EFI_STATUS Status = Loaded->Start ();
    return std::make_pair (std::move (Loaded), Status);
  };
  std::unique_ptr<Module> SmmLibrary;
  if (Options.SmmLibrary && BP.Smm) {
    auto [Loaded, Status] = LoadIntoSmm (kSmmLibraryName, std::string (kSmmLibraryName), SmmLibraryImage);
    SmmLibrary = std::move (Loaded);
    R.SmmLibraryEntryStatus = Status;
  }
  std::unique_ptr<Module> SmmCopy;
  if (Options.SmmCopy) {
    if (!BP.Smm) throw BoardError ("--smm-copy: the board has no SMM to load the SMM copy into");
    auto [Loaded, Status] = LoadIntoSmm (kSmmCopyName, Options.NativeVariant, Options.Image);
    SmmCopy = std::move (Loaded);
    R.SmmCopyEntryStatus = Status;
  }
  BootFlowRecord Flow =
      RunBootFlow (P, BP, R.Flow, Options.BeforeS3, Options.Watchdog, std::string (kDriverName), Options.LockOrder,
                   !Options.LeaveBootScriptUndecoded);
  if (Options.LockOrder == SmmLockOrder::BeforeDxe && BP.Smm)
    R.Notes.push_back ("SMM lock first: SMM ready to lock was signalled before the DXE ready-to-lock notifications ran; "
                       "the lock box service refused saves and attribute changes from outside SMM from then on");
  if (Options.SmmLibrary && !BP.Smm) R.Notes.push_back ("SMM library module: not loaded, the board has no SMM");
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
  R.Unreached = FindUnreached (B, Flow.BootState, R.Functions, !Flow.Walks.empty ());
  if (!Hooks && std::any_of (R.Functions.begin (), R.Functions.end (),
                             [] (const FunctionOutcome &F) { return F.WrittenBy == Writer::Hook; }))
    R.Notes.push_back ("\"hook\" is inferred: the chipset services were not asked for those functions");
  R.ConfigWrites = ConfigWrites (Flow.Log, Flow.BootAccesses);

  // The S3 check, and what the platform kept.
  if (Flow.LastS3) {
    R.S3 = CheckS3Resume (S3CheckInputOf (Flow, R.Functions, Options.StrictS3));
    for (const IgnoredWrite &W : Flow.LastS3->Ignored)
      R.ResumeWritesIgnored.push_back ({{uint16_t (W.Segment), W.Bus, W.Device, W.Function},
                                        {W.Register, W.Bytes, W.Offered, W.Kept}});
  }
  R.BootScript = std::move (Flow.BootScript);
  R.StatusCodes = std::move (Flow.StatusCodes);
  R.LockBoxes = std::move (Flow.LockBoxes);
  R.TscFrequencyHz = Flow.TscFrequencyHz;
  // Everything that reads the access log has read it.
  BP.Machine->ReleaseAccesses ();
  if (!R.TscFrequencyHz) R.TscFailure = TscFailureOf (R, Flow.BootState);
  if (Options.FinalConfigAsChanges) R.Changes = FinalConfigChanges (Flow.BootState, *BP.Machine, OnBoard, R.TakenBytes);
  else R.FinalConfig = FinalConfig (Labels, Flow.BootState, *BP.Machine);
  R.Findings = P.Findings ();
  return R;
}

}  // namespace kelvane::host
