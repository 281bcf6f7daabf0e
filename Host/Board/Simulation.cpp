/*
 * Plays a board's boot against one build of the driver and reports which code set each PCI
 * function's subsystem ID. RunSimulation builds the platform, starts the module and fires the boot
 * events in the board's order. The PCI machine logs each configuration access meanwhile, and most
 * of the result is worked out from that log afterwards. Each enumeration event marks a stretch of
 * the log, which is split into visits and matched with the recorded chipset calls and, where
 * readable, the hook table. An S3 resume changes the live machine, so the boot's state is copied
 * before the first one and later steps use the copy.
 */
#include "Board/Simulation.h"

#include "Board/BoardPlatform.h"
#include "Loader/LoadedImage.h"
#include "Loader/PeImage.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "Smm/S3Resume.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Library/S3BootScriptLib.h>
#include <Protocol/EventProtocols.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <memory>

namespace kelvane::host {

namespace {

// The value under this token is used as the address of the boot script library's private data; 0
// means that no script exists.
constexpr UINTN kBootScriptPrivateDataToken = 0x30000;

// The driver's hook table entry, as the module lays it out.
struct HookEntry {
  UINT16 VendorId;
  // 0xFFFF matches any device of the vendor.
  UINT16 DeviceId;
  // A null Hook ends the table.
  void  *Hook;
};
// Entries are read straight from the module's memory. Two 16-bit IDs fill 4 bytes, padding takes 4
// more and the pointer 8, which makes 16; any other layout would misread every entry after the
// first.
static_assert (sizeof (HookEntry) == 16 && offsetof (HookEntry, Hook) == 8, "SUBSYSTEM_ID_HOOK_ENTRY layout");

// Either build of the module behind one face.
class Module {
 public:
  // RunSimulation owns the module through a pointer to this base, so the destructor must be
  // virtual for the derived class to release its module.
  virtual ~Module () = default;
  virtual EFI_STATUS Start () = 0;
  // The hook table when the build exposes it (the native build); empty
  // optional when it cannot be read.
  virtual std::optional<std::vector<HookEntry>> HookTable () const = 0;
};

class NativeFace : public Module {
 public:
  NativeFace (Platform &P, const std::string &Variant) {
    NativeModuleOptions O;
    O.Variant = Variant;
    M_ = NativeModule::Load (P, O);
  }
  EFI_STATUS Start () override { return M_->Start (); }
  std::optional<std::vector<HookEntry>> HookTable () const override {
    const HookEntry *T = M_->Sym<const HookEntry> ("mSubsystemIdHookTable");
    if (!T) return std::nullopt;
    std::vector<HookEntry> Out;
    // The copy stops at the first null Hook, or after 256 entries if no terminator turns up.
    for (size_t I = 0; I < 256 && T[I].Hook; ++I) Out.push_back (T[I]);
    return Out;
  }

 private:
  std::unique_ptr<NativeModule> M_;
};

class ImageFace : public Module {
 public:
  // An ImageError from the load passes through to RunSimulation, which adds advice on what to do.
  ImageFace (Platform &P, const std::filesystem::path &Path) { I_ = LoadedImage::Load (P, Path); }
  EFI_STATUS Start () override { return I_->Start (); }
  // With no table to consult, RunSimulation infers a hook from the chipset services not having
  // been asked.
  std::optional<std::vector<HookEntry>> HookTable () const override { return std::nullopt; }

 private:
  std::unique_ptr<LoadedImage> I_;
};

uint32_t Width (const PciAccess &A) { return static_cast<uint32_t> (A.Width); }

// The subsystem ID register the chipset stand-in programs: 0x2C of a type 0
// header, else the subsystem ID capability + 4 (the list followed at most 64
// steps, as a looping list never ends).
std::optional<uint32_t> SubsystemRegister (const PciConfigSpace &S) {
  // Bit 7 of the header type is the multi-function flag, so it is masked off: 0x80 is still a type
  // 0 header.
  if ((S.HeaderType () & 0x7F) == 0) return 0x2C;
  // Bit 4 of the status register says whether there is a capability list; without it the pointer
  // below means nothing.
  if ((S.Read (0x06, 2) & 0x10) == 0) return std::nullopt;
  // A CardBus bridge (type 2) keeps the list's head at 0x14, other headers at 0x34.
  uint8_t Ptr = static_cast<uint8_t> (S.Read ((S.HeaderType () & 0x7F) == 2 ? 0x14 : 0x34, 1));
  for (int I = 0; I < 64 && Ptr != 0 && Ptr != 0xFF; ++I) {
    // The two low bits of a capability pointer are reserved and may be set, so 0x41 means 0x40. A
    // subsystem ID capability found at 0x40 gives register 0x44.
    Ptr &= 0xFC;
    if (S.Read (Ptr, 1) == 0x0D) return uint32_t (Ptr) + 4;
    Ptr = static_cast<uint8_t> (S.Read (Ptr + 1u, 1));
  }
  return std::nullopt;
}

// Copies the boot script out of the platform's memory and decodes the copy, so later events cannot
// change what is reported.
BootScriptSnapshot SnapshotBootScript (Platform &P) {
  BootScriptSnapshot S;
  UINT64 Record = P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, kBootScriptPrivateDataToken);
  if (Record == 0) return S;
  const auto *D = reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA *> (static_cast<uintptr_t> (Record));
  S.Base = D->ScriptBase;
  S.ScriptLength = D->ScriptLength;
  S.PageCount = D->PageCount;
  S.Locked = D->Locked != 0;
  // The private data can exist without a table: the lengths and the lock flag are kept, but
  // Present stays false.
  if (S.Base == 0) return S;
  S.Present = true;
  const auto *Table = reinterpret_cast<const uint8_t *> (static_cast<uintptr_t> (S.Base));
  const uint64_t Capacity = uint64_t (S.PageCount) * 4096;
  uint32_t TableLength = 0;
  // Offset 5 is not a multiple of four, so the length is copied out rather than read through a
  // uint32_t pointer.
  std::memcpy (&TableLength, Table + 5, sizeof TableLength);
  // Closed: the header's length covers the terminator. Open: only what is in use.
  uint64_t N = (TableLength != 0 && TableLength <= Capacity) ? TableLength : std::min<uint64_t> (S.ScriptLength, Capacity);
  // N never exceeds Capacity, so the copy stays within the script's pages. With 2 pages (8192
  // bytes), a table length of 300 copies 300 bytes; a length of 0 or 9000 falls back to
  // ScriptLength, itself capped at 8192.
  S.Table.assign (Table, Table + N);
  S.Decoded = DecodeBootScript (S.Table);
  return S;
}

// Every function's bytes, by segment, bus, device and function (so in
// location order).
using StateMap = std::map<std::tuple<uint32_t, uint8_t, uint8_t, uint8_t>, std::vector<uint8_t>>;
// Makes deep copies, since the machine's own bytes change with later writes and power cycles. A
// key packs bus, device and function: 0x0118 is bus 1, device 3, function 0.
StateMap Capture (const PciMachine &Machine) {
  StateMap Out;
  for (const auto &Rb : Machine.RootBridges ())
    for (const auto &[Key, Space] : Rb->Functions ())
      Out[{Rb->Segment (), uint8_t (Key >> 8), uint8_t ((Key >> 3) & 0x1F), uint8_t (Key & 7)}] =
          std::vector<uint8_t> (Space.Bytes ().begin (), Space.Bytes ().end ());
  return Out;
}

void InstallMarker (Platform &P, const EFI_GUID &Protocol) {
  // Static, because the platform is handed its address and the protocol stays installed after this
  // function returns.
  static UINT8 Interface;  // only the installation matters; the interface is not used
  P.InstallProtocol (Protocol, &Interface);
}

}  // namespace

std::string_view WriterName (Writer W) {
  switch (W) {
    case Writer::Hook: return "hook";
    case Writer::Chipset: return "chipset";
    case Writer::Generic: return "generic";
    case Writer::None: return "none";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// The device ID goes in the upper half and the vendor ID in the lower, so device 0x1DB4 of vendor
// 0x10DE gives 0x1DB410DE, which is then replaced by 0x121410DE. RunSimulation uses the result as
// a default, until a chipset call or a logged write shows the actual value.
uint32_t ChosenSsidSvid (uint16_t VendorId, uint16_t DeviceId) {
  uint32_t V = (uint32_t (DeviceId) << 16) | VendorId;
  if (V == 0x1DB410DE) V = 0x121410DE;
  if (V == 0x10F710DE) V = 0x2777107D;
  return V;
}

SimulationResult RunSimulation (const Board &B, const SimulationOptions &Options) {
  SimulationResult R;
  R.BoardName = B.Name;
  R.BoardSource = B.Source;
  R.Flow = B.BootFlow;
  // A resume is appended only if the board's flow has none, so the option never adds a second one.
  // R.Flow is a copy, and the board keeps its own list.
  if (Options.S3 && std::find (R.Flow.begin (), R.Flow.end (), BootEvent::S3Resume) == R.Flow.end ())
    R.Flow.push_back (BootEvent::S3Resume);

  // Declared before BP and M, so it is destroyed after both; each of them is built on this
  // platform.
  Platform P;
  P.SetTscFrequency (B.TscFrequencyHz);
  if (!Options.Native) {
    // The image executes the processor's own pause and TSC instructions,
    // which do not move the virtual clock: its TSC calibration measures the
    // host's clock instead.
    P.UseHostClock (true);
    R.Notes.push_back ("the image reads the host processor's TSC: the published frequency is the host's");
  }
  BoardPlatform BP = BuildBoardPlatform (P, B);
  R.Notes.insert (R.Notes.end (), BP.Notes.begin (), BP.Notes.end ());
  // Set before the module is loaded and started, so the variable is already there when its entry
  // point runs.
  if (Options.DebugMessageConfig) P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, *Options.DebugMessageConfig);

  std::unique_ptr<Module> M;
  if (Options.Native) {
    M = std::make_unique<NativeFace> (P, Options.NativeVariant);
    R.Module = "native build (" + Options.NativeVariant + ")";
  } else {
    try {
      M = std::make_unique<ImageFace> (P, Options.Image);
    } catch (const ImageError &E) {
      throw std::runtime_error (std::string (E.what ()) + " (build it, or run the native build with --native)");
    }
    R.Module = "KelvaneDxe.efi (" + Options.Image.string () + ")";
  }
  // The status is only recorded: the events below run even if the entry point failed.
  R.EntryStatus = M->Start ();

  // The events, remembering which stretch of the access log each walk made.
  PciMachine &Machine = *BP.Machine;
  struct WalkSpan {
    // Indexes into the access log, Last excluded. Indexes stay good while the log grows.
    size_t First, Last;
  };
  std::vector<WalkSpan> Walks;
  // 0 means not fixed yet; the first S3 resume or the end of the flow sets it.
  size_t BootAccesses = 0;
  bool   Snapshotted = false;
  std::optional<StateMap> BootState;  // every function as the boot left it, before any S3 resume
  for (BootEvent E : R.Flow) {
    switch (E) {
      case BootEvent::PciEnumerationComplete: {
        // Whatever is logged while the marker is being installed counts as this walk: 120 entries
        // before and 500 after give the span 120 to 499.
        size_t Before = Machine.Accesses ().size ();
        InstallMarker (P, gEfiPciEnumerationCompleteProtocolGuid);
        Walks.push_back ({Before, Machine.Accesses ().size ()});
        break;
      }
      case BootEvent::DxeSmmReadyToLock:
        InstallMarker (P, gEfiDxeSmmReadyToLockProtocolGuid);
        if (!Snapshotted) {
          R.BootScript = SnapshotBootScript (P);
          // Only a locked script ends the search; until then each further ready-to-lock event
          // takes a new snapshot over the old one.
          Snapshotted = R.BootScript.Locked;
        }
        break;
      case BootEvent::ExitBootServices:
        P.ExitBootServices ();
        break;
      case BootEvent::S3Resume: {
        if (!BootAccesses) BootAccesses = Machine.Accesses ().size ();
        S3Outcome Out;
        if (!BP.Smm) {
          Out.Errors.push_back ("the board has no SMM: there are no lock boxes to resume from");
          R.S3 = Out;
          break;
        }
        // Runs ahead of the capture, so changes the callback makes to configuration space count as
        // the state the resume should restore.
        if (Options.BeforeS3) Options.BeforeS3 (*BP.Smm);
        // What every function holds before the power cycle.
        const StateMap Before = Capture (Machine);
        // Before is taken anew for each resume, BootState only at the first.
        if (!BootState) BootState = Before;
        S3ResumeReport Rep = BP.Smm->SimulateS3Resume ([&] {
          Machine.PowerCycle ();
          // Must follow the power cycle, so that it works on the configuration space the cycle
          // left.
          if (BP.Cf8) BP.Cf8->Redecode ();
        });
        Out.Errors = Rep.Errors;
        auto Value = [] (std::span<const uint8_t> Bytes, uint32_t Reg, unsigned N) {
          uint64_t V = 0;
          // Assembles the bytes little-endian, so 86 80 gives 0x8086; bytes past the end of the
          // space count as zero.
          for (unsigned I = 0; I < N && Reg + I < Bytes.size (); ++I) V |= uint64_t (Bytes[Reg + I]) << (8 * I);
          return V;
        };
        for (const ReplayedWrite &W : Rep.Writes) {
          const BootScriptEntry &En = W.Entry;
          PciLocation L{uint16_t (W.Segment), uint8_t (En.Bus ()), uint8_t (En.Device ()), uint8_t (En.Function ())};
          // Value packs at most 8 bytes, so a longer write is checked by its first 8 only: 3
          // elements of 4 bytes make 12, cut to 8. A count of 0 is taken as 1.
          unsigned N = std::min<unsigned> (8, En.ElementSize () * std::max<uint32_t> (En.Count, 1));
          // Ok starts false, so the two branches that cannot compare values end up among the
          // mismatches with just a reason.
          S3Check C{L, En.Register (), N, 0, 0, false, ""};
          const PciConfigSpace *S = Machine.Function (W.Segment, L.Bus, L.Device, L.Function);
          auto It = Before.find ({W.Segment, L.Bus, L.Device, L.Function});
          if (W.Status != EFI_SUCCESS) {
            C.Reason = fmt::format ("the replayed write failed: {}", StatusName (W.Status));
          } else if (!S || It == Before.end ()) {
            ++Out.Replayed;
            C.Reason = "no function answers at this address";
          } else {
            ++Out.Replayed;
            // Expected is what the function held before the power cycle, not the value in the
            // script entry. Both sides are read after the whole replay, so when several entries
            // write one register, its final value decides for each of them.
            C.Expected = Value (It->second, En.Register (), N);
            C.Actual = Value (S->Bytes (), En.Register (), N);
            C.Ok = C.Expected == C.Actual;
            C.Reason = C.Ok ? "came back" : "the value did not come back";
          }
          Out.Checks.push_back (C);
          if (!C.Ok) Out.Mismatches.push_back (C);
        }
        R.S3 = Out;
        break;
      }
    }
  }
  // Without a resume the whole log belongs to the boot.
  if (!BootAccesses) BootAccesses = Machine.Accesses ().size ();
  // No locked script was seen, so the one found at the end of the flow is reported.
  if (!Snapshotted) R.BootScript = SnapshotBootScript (P);
  if (!BootState) BootState = Capture (Machine);
  // Reads the boot's copy rather than the live machine, so a resume does not alter the read-back
  // values. Gives nothing for an unknown function or a register whose 4 bytes run past the space.
  auto BootValue = [&] (const PciLocation &L, uint32_t Reg) -> std::optional<uint32_t> {
    auto It = BootState->find ({L.Segment, L.Bus, L.Device, L.Function});
    if (It == BootState->end () || Reg + 4 > It->second.size ()) return std::nullopt;
    uint32_t V;
    std::memcpy (&V, It->second.data () + Reg, 4);
    return V;
  };

  // ---- The walk, function by function ------------------------------------------------
  const std::vector<PciAccess> &Log = Machine.Accesses ();
  std::optional<std::vector<HookEntry>> Hooks = M->HookTable ();
  const std::vector<ChipsetSsidCall> NoCalls;
  const std::vector<ChipsetSsidCall> &Calls = BP.Chipset ? BP.Chipset->Calls () : NoCalls;
  // Carries on from one walk to the next. A call is used up only by a visit to its function, so
  // the matching relies on calls and visits being in the same order.
  size_t NextCall = 0;
  for (size_t W = 0; W < Walks.size (); ++W) {
    // A visit begins with the walk's read of the device ID (register 0x02,
    // 16 bits) and runs until the next visit.
    std::vector<size_t> Visits;
    for (size_t I = Walks[W].First; I < Walks[W].Last; ++I)
      if (!Log[I].Write && Log[I].Register == 0x02 && Log[I].Bytes == 2) Visits.push_back (I);
    for (size_t V = 0; V < Visits.size (); ++V) {
      const PciAccess &Id = Log[Visits[V]];
      // The last visit runs to the end of its walk.
      size_t End = V + 1 < Visits.size () ? Visits[V + 1] : Walks[W].Last;
      FunctionOutcome F;
      F.Walk = unsigned (W + 1);
      F.Location = {uint16_t (Id.Segment), Id.Bus, Id.Device, Id.Function};
      F.DeviceId = uint16_t (Id.Value);
      // The vendor ID comes from the log entry just before the device ID's, if that is a read of
      // register 0x00; otherwise VendorId keeps its default.
      if (Visits[V] > 0 && Log[Visits[V] - 1].Register == 0x00 && !Log[Visits[V] - 1].Write)
        F.VendorId = uint16_t (Log[Visits[V] - 1].Value);
      F.SsidSvid = ChosenSsidSvid (F.VendorId, F.DeviceId);

      std::optional<size_t> Generic;
      for (size_t I = Visits[V] + 1; I < End; ++I)
        if (Log[I].Write && Log[I].Bus == Id.Bus && Log[I].Device == Id.Device && Log[I].Function == Id.Function &&
            Log[I].Segment == Id.Segment && Log[I].Bytes == 4) {
          // The first 4-byte write to the visited function is taken as the subsystem ID write;
          // narrower writes and writes to other functions do not count.
          Generic = I;
          break;
        }
      const ChipsetSsidCall *Call = nullptr;
      if (NextCall < Calls.size () && Calls[NextCall].Bus == Id.Bus && Calls[NextCall].Device == Id.Device &&
          Calls[NextCall].Function == Id.Function)
        Call = &Calls[NextCall++];

      bool HookMatches = false;
      if (Hooks)
        for (const HookEntry &H : *Hooks)
          if (H.VendorId == F.VendorId && (H.DeviceId == 0xFFFF || H.DeviceId == F.DeviceId)) {
            HookMatches = true;
            break;
          }

      if (Call) {
        // Taken even from a failed call, to record what the services were asked to program; a
        // generic write below then replaces the value.
        F.ChipsetResult = Call->Result;
        F.SsidSvid = Call->SsidSvid;
      }
      if (Call && !EFI_ERROR (Call->Result)) {
        // A successful call is tested before the generic write, so a 4-byte write in the same
        // visit is not credited to the generic path. After a failed call that write does count.
        F.WrittenBy = Writer::Chipset;
        if (Call->Programmed)
          if (const PciConfigSpace *S = Machine.Function (Id.Segment, Id.Bus, Id.Device, Id.Function))
            F.Register = SubsystemRegister (*S);
      } else if (Generic) {
        F.WrittenBy = Writer::Generic;
        F.Register = Log[*Generic].Register;
        F.SsidSvid = uint32_t (Log[*Generic].Value);
      } else if (!Call && (BP.ChipsetUsable || HookMatches)) {
        // The chipset services would have been asked unless a hook succeeded.
        F.WrittenBy = Writer::Hook;
      }
      // Without a register there is no place to read back from, as when the services succeed but
      // report nothing programmed.
      if (F.Register) F.ReadBack = BootValue (F.Location, *F.Register);
      R.Functions.push_back (F);
    }
  }
  // The functions the walk passed by, and why, as its rules decide: presence
  // by the class word alone, functions 1..7 only behind a multi-function
  // function 0, buses only up to the subordinate buses of 0x0604 bridges.
  if (!Walks.empty ()) {
    // A set, since several walks may visit the same function.
    std::set<PciLocation> Visited;
    for (const FunctionOutcome &F : R.Functions) Visited.insert (F.Location);
    for (const BoardFunction &F : B.Functions) {
      if (Visited.count (F.Location)) continue;
      UnreachedFunction U{F.Location, F.VendorId (), F.DeviceId (), ""};
      // May be null, when the board lists no function 0 for this device. For a function 0 this is
      // F itself.
      const BoardFunction *F0 = B.FindFunction ({F.Location.Segment, F.Location.Bus, F.Location.Device, 0});
      // The first reason that fits is given. Function 1 behind a function 0 of header type 0x00 is
      // reported as not multi-function; with 0x80 only the bus range is left to explain it.
      if (F.ClassWord () == 0xFFFF) U.Reason = "its class word reads 0xFFFF, which the walk takes for no function";
      else if (!F0 || F0->ClassWord () == 0xFFFF) U.Reason = "function 0 of its device is absent";
      else if (F.Location.Function != 0 && !(F0->HeaderType () & 0x80))
        U.Reason = "function 0 of its device is not multi-function (header type bit 7 clear)";
      else U.Reason = "its bus lies beyond the walk's range (no 0x0604 bridge's subordinate bus reaches it)";
      R.Unreached.push_back (U);
    }
  }
  if (!Hooks && std::any_of (R.Functions.begin (), R.Functions.end (),
                             [] (const FunctionOutcome &F) { return F.WrittenBy == Writer::Hook; }))
    R.Notes.push_back ("\"hook\" is inferred: the chipset services were not asked for those functions");

  // Stops at the first resume, so replayed writes are not listed as the boot's.
  for (size_t I = 0; I < BootAccesses && I < Log.size (); ++I) {
    const PciAccess &A = Log[I];
    if (A.Write) R.ConfigWrites.push_back ({A.Segment, A.Address, Width (A), A.Value});
  }

  // Registers a hook or the chipset services programmed have no entry: after
  // a resume they hold what the power cycle left.
  if (R.S3) {
    for (const FunctionOutcome &F : R.Functions) {
      if ((F.WrittenBy != Writer::Chipset && F.WrittenBy != Writer::Hook) || !F.Register) continue;
      const PciConfigSpace *S = Machine.Function (F.Location.Segment, F.Location.Bus, F.Location.Device, F.Location.Function);
      if (!S) continue;
      // Read from the live machine as the whole flow left it, and compared with the value recorded
      // for the boot.
      uint32_t After = S->Read (*F.Register, 4);
      R.S3->NotInScript.push_back ({F.Location, *F.Register, 4, F.SsidSvid, After, After == F.SsidSvid,
                                    std::string ("programmed by the ") + (F.WrittenBy == Writer::Hook ? "hook" : "chipset services") +
                                        ", not in the boot script"});
    }
  }

  if (BP.Listener)
    for (const StatusCodeRecord &S : BP.Listener->Records ())
      R.StatusCodes.push_back ({S.Type, S.Value, S.Kind, S.Text, S.Module});
  if (BP.Smm)
    for (const LockBox &L : BP.Smm->LockBoxes ().All ())
      R.LockBoxes.push_back ({L.Guid, L.Home, L.Data.size (), L.Attributes});
  // If the module published no table, the result keeps its default frequency.
  if (const auto *Tsc = static_cast<const uint64_t *> (P.ConfigurationTable (gTscFrequencyGuid))) R.TscFrequencyHz = *Tsc;

  // The reported configuration is the one before the first resume, in location order because the
  // map is sorted by its key.
  for (const auto &[Key, Bytes] : *BootState) {
    BoardFunction F;
    F.Location = {uint16_t (std::get<0> (Key)), std::get<1> (Key), std::get<2> (Key), std::get<3> (Key)};
    F.Config = Bytes;
    // The captured bytes carry no label, so it is looked up in the board; a function the board
    // does not list goes without.
    if (const BoardFunction *Orig = B.FindFunction (F.Location)) F.Label = Orig->Label;
    R.FinalConfig.push_back (std::move (F));
  }
  return R;
}

}  // namespace kelvane::host
