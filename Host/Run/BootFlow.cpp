/*
 * Runs a board's boot events one by one on a started module and gathers what the platform saw into
 * one record. Each event installs a protocol, ends boot services or simulates an S3 resume, while
 * positions in the machine's access log mark which stretch belongs to which walk or resume.
 * ConfigState holds the configuration bytes at a chosen moment as differences from the boot bytes,
 * so several captures stay small. What no event settled on the way, such as the boot state or the
 * script snapshot, is filled in after the last event.
 */
#include "Run/BootFlow.h"

#include "Board/BoardPlatform.h"
#include "Platform/Platform.h"

#include <Guid/Guids.h>
#include <Library/S3BootScriptLib.h>
#include <Protocol/EventProtocols.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

constexpr UINTN kBootScriptPrivateDataToken = 0x30000;

// Decode: false leaves the table undecoded (Decoded empty, no error), for a
// reader of the snapshot that decodes it itself (DecodeSnapshotIfUndecoded).
BootScriptSnapshot SnapshotBootScript (Platform &P, bool Decode) {
  BootScriptSnapshot S;
  UINT64 Record = P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, kBootScriptPrivateDataToken);
  // A zero PCD means no private data record was made, so Present stays false. The failures below
  // set Present with an error instead, which lets a reader tell a bad script from none.
  if (Record == 0) return S;
  // The record's address and the table's come from the module: they are read
  // only where the platform gave memory out.
  if (!P.GaveOut (Record, sizeof (BOOT_SCRIPT_PRIVATE_DATA))) {
    S.Present = true;
    S.Decoded.Error = fmt::format ("the private data record at {:#x} lies outside memory the platform gave out", Record);
    return S;
  }
  const auto *D = reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA *> (static_cast<uintptr_t> (Record));
  S.Base = D->ScriptBase;
  S.ScriptLength = D->ScriptLength;
  S.PageCount = D->PageCount;
  S.Locked = D->Locked != 0;
  if (S.Base == 0) return S;
  S.Present = true;
  const auto *Table = reinterpret_cast<const uint8_t *> (static_cast<uintptr_t> (S.Base));
  // Widened before multiplying, so a large page count cannot wrap. Two pages give 8192.
  const uint64_t Capacity = uint64_t (S.PageCount) * 4096;
  if (Capacity < sizeof (BOOT_SCRIPT_TABLE_HEADER) || !P.GaveOut (S.Base, Capacity)) {
    S.Decoded.Error = fmt::format ("the table at {:#x} ({} pages) lies outside memory the platform gave out", S.Base,
                                   S.PageCount);
    return S;
  }
  uint32_t TableLength = 0;
  // The length field lies at byte 5 of the packed header, which is not aligned for a 32-bit load,
  // hence the copy.
  std::memcpy (&TableLength, Table + 5, sizeof TableLength);
  // Closed: the header's length covers the terminator. Open: only what is in use.
  uint64_t N = (TableLength != 0 && TableLength <= Capacity) ? TableLength : std::min<uint64_t> (S.ScriptLength, Capacity);
  // N never exceeds Capacity, so the copy stays inside the range checked above. With one page, a
  // header length of 0 or 5000 is not taken, and a ScriptLength of 300 gives 300 bytes.
  S.Table.assign (Table, Table + N);
  if (Decode) S.Decoded = DecodeBootScript (S.Table);
  return S;
}

// Packs a location so that numeric order is location order, which the binary searches rely on.
// Device must be below 32 and function below 8, or the fields overlap. Bus 2, device 0x1F,
// function 3 of segment 0 gives 0x02FB.
uint64_t KeyOf (const PciLocation &L) {
  return uint64_t (L.Segment) << 16 | uint64_t (L.Bus) << 8 | uint64_t (L.Device) << 3 | L.Function;
}

// The machine's own function keys carry bus, device and function but no segment, which comes from
// the root bridge. The result points into the machine's functions.
ConfigState Capture (const PciMachine &Machine) {
  ConfigState Out;
  // Sized once: a whole segment's state would otherwise grow to room for twice its functions.
  size_t Changed = 0;
  for (const auto &Rb : Machine.RootBridges ())
    for (const auto &[Key, Space] : Rb->Functions ()) Changed += Space.ChangedSinceBootCount ();
  Out.Reserve (Machine.FunctionCount (), Changed);
  for (const auto &Rb : Machine.RootBridges ())
    for (const auto &[Key, Space] : Rb->Functions ())
      Out.Capture ({uint16_t (Rb->Segment ()), uint8_t (Key >> 8), uint8_t ((Key >> 3) & 0x1F), uint8_t (Key & 7)}, Space);
  return Out;
}

void InstallMarker (Platform &P, const EFI_GUID &Protocol) {
  static UINT8 Interface;  // only the installation matters; the interface is not used
  P.InstallProtocol (Protocol, &Interface);
}

}  // namespace

// A changed byte wins over the base byte. The search needs the changed bytes in ascending offset
// order; a raw view has none and goes straight to Raw_. Offset is not checked here: ReadState does
// that for its callers.
uint8_t ConfigState::View::At (size_t Offset) const {
  auto It = std::lower_bound (Changed_, Changed_ + ChangedCount_, Offset,
                              [] (const PciConfigSpace::ConfigByte &B, size_t Where) { return B.Offset < Where; });
  if (It != Changed_ + ChangedCount_ && It->Offset == Offset) return It->Value;
  return Space_ ? Space_->BootByte (uint32_t (Offset)) : Raw_[Offset];
}

std::vector<uint8_t> ConfigState::View::Bytes () const {
  std::vector<uint8_t> Out (Size_);
  for (size_t I = 0; I < Size_; ++I) Out[I] = Space_ ? Space_->BootByte (uint32_t (I)) : Raw_[I];
  for (size_t I = 0; I < ChangedCount_; ++I) Out[Changed_[I].Offset] = Changed_[I].Value;
  return Out;
}

// Copy on write: every method that changes the state goes through here, so a copy sharing the data
// keeps its own contents. Changing D_ directly would alter each state that shares it.
ConfigState::Data &ConfigState::Own () {
  if (!D_) D_ = std::make_shared<Data> ();  // moved from
  else if (D_.use_count () > 1) D_ = std::make_shared<Data> (*D_);
  return *D_;
}

void ConfigState::Insert (const Entry &E) {
  // Captures come in location order; anything else is put in its place, and a
  // function captured again replaces its entry.
  std::vector<Entry> &Entries = Own ().Entries;
  if (Entries.empty () || Entries.back ().Key < E.Key) {
    Entries.push_back (E);
    return;
  }
  auto It = std::lower_bound (Entries.begin (), Entries.end (), E.Key,
                              [] (const Entry &X, uint64_t K) { return X.Key < K; });
  // The bytes the replaced entry referred to stay in their array, so the Begin of the other
  // entries still holds.
  if (It != Entries.end () && It->Key == E.Key) *It = E;
  else Entries.insert (It, E);
}

void ConfigState::Reserve (size_t Functions, size_t Changed) {
  Data &D = Own ();
  D.Entries.reserve (Functions);
  D.Changed.reserve (Changed);
}

// Begin is an index and not a pointer, because the shared array may move as later functions are
// appended. With 40 bytes already stored and 3 differences here, the entry gets Begin 40 and Count
// 3.
void ConfigState::Capture (const PciLocation &L, const PciConfigSpace &Space) {
  std::vector<PciConfigSpace::ConfigByte> &Changed = Own ().Changed;
  const size_t                             Begin = Changed.size ();
  Space.AppendChangedSinceBoot (Changed);
  Insert ({KeyOf (L), &Space, uint32_t (Begin), uint32_t (Changed.size () - Begin)});
}

void ConfigState::Add (const PciLocation &L, std::span<const uint8_t> Bytes) {
  std::vector<uint8_t> &Raw = Own ().Raw;
  const size_t          Begin = Raw.size ();
  Raw.insert (Raw.end (), Bytes.begin (), Bytes.end ());
  // The null Space marks the entry as raw, and Count is then the function's full size rather than
  // a number of changed bytes.
  Insert ({KeyOf (L), nullptr, uint32_t (Begin), uint32_t (Bytes.size ())});
}

ConfigState::View ConfigState::ViewAt (size_t I) const {
  const Entry &E = D_->Entries[I];
  View V;
  if (E.Space) {
    V.Space_ = E.Space;
    V.Changed_ = D_->Changed.data () + E.Begin;
    V.ChangedCount_ = E.Count;
    V.Size_ = E.Space->Size ();
  } else {
    V.Raw_ = D_->Raw.data () + E.Begin;
    V.Size_ = E.Count;
  }
  return V;
}

// The inverse of KeyOf: 0x02FB gives back bus 2, device 0x1F, function 3.
PciLocation ConfigState::LocationAt (size_t I) const {
  const uint64_t K = D_->Entries[I].Key;
  return {uint16_t (K >> 16), uint8_t (K >> 8), uint8_t ((K >> 3) & 0x1F), uint8_t (K & 7)};
}

std::optional<ConfigState::View> ConfigState::Find (const PciLocation &L) const {
  const uint64_t K = KeyOf (L);
  if (!D_) return std::nullopt;
  const std::vector<Entry> &Entries = D_->Entries;
  auto It = std::lower_bound (Entries.begin (), Entries.end (), K, [] (const Entry &X, uint64_t Key) { return X.Key < Key; });
  if (It == Entries.end () || It->Key != K) return std::nullopt;
  return ViewAt (size_t (It - Entries.begin ()));
}

std::optional<ConfigState::View> FindState (const ConfigState &State, const PciLocation &L) { return State.Find (L); }

// The position is computed in 64 bits so that an offset near the top of the 32-bit range does not
// wrap to the start. Two bytes at 0xFF of a 256-byte function whose last byte is 0x12 read 0xFF12.
uint64_t ReadState (const ConfigState::View &Bytes, uint32_t Offset, unsigned Width) {
  uint64_t V = 0;
  for (unsigned I = 0; I < Width; ++I) {
    uint64_t At = uint64_t (Offset) + I;
    V |= uint64_t (At < Bytes.Size () ? Bytes.At (At) : 0xFF) << (8 * I);
  }
  return V;
}

// An empty span reads as all ones, so a 16-bit read of an absent function gives 0xFFFF.
uint64_t ReadState (std::span<const uint8_t> Bytes, uint32_t Offset, unsigned Width) {
  uint64_t V = 0;
  for (unsigned I = 0; I < Width; ++I) {
    uint64_t At = uint64_t (Offset) + I;
    V |= uint64_t (At < Bytes.size () ? Bytes[At] : 0xFF) << (8 * I);
  }
  return V;
}

namespace {

// Leaves the frequency unset when the table is missing or its address is outside memory the
// platform gave out.
void ReadTscTable (Platform &P, BootFlowRecord &R) {
  const auto *Tsc = static_cast<const uint64_t *> (P.ConfigurationTable (gTscFrequencyGuid));
  if (Tsc != nullptr && P.GaveOut (reinterpret_cast<uintptr_t> (Tsc), sizeof *Tsc)) R.TscFrequencyHz = *Tsc;
}

}  // namespace

BootFlowRecord RunBootFlow (Platform &P, const BoardPlatform &BP, const std::vector<BootEvent> &Flow,
                            const std::function<void (SmmEnvironment &)> &BeforeS3,
                            std::chrono::milliseconds Watchdog, const std::string &WalkOf, SmmLockOrder LockOrder,
                            bool DecodeScript) {
  BootFlowRecord R;
  // SMM ready to lock is signalled once; an SMM side that follows the DXE
  // points may already have signalled it from its own notification.
  auto LockSmm = [&] {
    // The lock test makes repeated calls harmless, and a board without SMM does nothing here.
    if (BP.Smm && !BP.Smm->LockBoxes ().Locked ()) BP.Smm->InstallSmmReadyToLock ();
  };
  PciMachine &Machine = *BP.Machine;
  // These keep first-time values from being overwritten when an event occurs more than once in the
  // flow.
  bool Snapshotted = false, Resumed = false, Counted = false;
  std::vector<std::pair<size_t, size_t>> OthersChipsetCalls;  // chipset service calls of other modules' walks
  for (BootEvent E : Flow) {
    WatchdogScope Watch (fmt::format ("the {} event", BootEventName (E)), Watchdog);
    switch (E) {
      case BootEvent::PciEnumerationComplete: {
        // Every copy of the driver walks from its own TPL_NOTIFY event; the
        // dispatches mark where one module's walk ends and the next begins.
        struct Start {
          std::string Module;
          size_t      Access, ChipsetCall;
        };
        auto Here = [&] (const std::string &Module) {
          return Start{Module, Machine.Accesses ().size (), BP.Chipset ? BP.Chipset->Calls ().size () : 0};
        };
        // Accesses made before another module's notification count as WalkOf's. If the log stands
        // at 0 here, another module is notified at 400 and the event ends at 900, WalkOf gets 0 to
        // 400 and the other module 400 to 900.
        std::vector<Start> Starts{Here (WalkOf)};
        P.SetCallObserver ([&] (const CallRecord &C) {
          if (C.Service == "Notify" && C.Tpl == TPL_NOTIFY && C.Module != Starts.back ().Module) Starts.push_back (Here (C.Module));
        });
        // The notifications must run while the observer is set. It is cleared right after because
        // it refers to Starts, which ends with this case.
        InstallMarker (P, gEfiPciEnumerationCompleteProtocolGuid);
        P.SetCallObserver (nullptr);
        // A closing mark: each start's stretch ends where the next one begins, and the loop below
        // stops before this one.
        Starts.push_back (Here (""));
        for (size_t I = 0; I + 1 < Starts.size (); ++I) {
          if (Starts[I].Module == WalkOf) {
            // Recorded even when empty, unlike another module's stretch, which counts only if it
            // made accesses.
            R.Walks.push_back ({Starts[I].Access, Starts[I + 1].Access});
          } else if (Starts[I + 1].Access > Starts[I].Access) {
            ++R.OtherWalks;
            R.OtherWalkSpans.push_back ({{Starts[I].Access, Starts[I + 1].Access}, Starts[I].Module});
            OthersChipsetCalls.emplace_back (Starts[I].ChipsetCall, Starts[I + 1].ChipsetCall);
          }
        }
        break;
      }
      case BootEvent::DxeSmmReadyToLock:
        if (LockOrder == SmmLockOrder::BeforeDxe) LockSmm ();
        InstallMarker (P, gEfiDxeSmmReadyToLockProtocolGuid);
        LockSmm ();
        // An unlocked snapshot is taken again at the next such event, or at the end of the flow.
        // Once a locked one is held, it stays.
        if (!Snapshotted) {
          R.BootScript = SnapshotBootScript (P, DecodeScript);
          Snapshotted = R.BootScript.Locked;
        }
        break;
      case BootEvent::ExitBootServices:
        // Boot-services memory is retired as boot services end: read what
        // the report takes from it first.
        P.OnBootServicesEnd ([&] { ReadTscTable (P, R); });
        P.ExitBootServices ();
        // The callback refers to R, so it must not stay registered after this call returns.
        P.OnBootServicesEnd (nullptr);
        break;
      case BootEvent::S3Resume: {
        // BootAccesses keeps the first resume's count, while LastResumeAccesses moves on with each
        // resume.
        if (!Counted) R.BootAccesses = Machine.Accesses ().size ();
        Counted = true;
        R.LastResumeAccesses = Machine.Accesses ().size ();
        S3Replay Replay;
        if (!BP.Smm) {
          // BootState is not captured on this path, so without another resume it becomes the end
          // state.
          Replay.HasSmm = false;
          R.LastS3 = std::move (Replay);
          break;
        }
        if (BeforeS3) BeforeS3 (*BP.Smm);
        // Taken after BeforeS3, so its changes are part of the state before the power cycle.
        Replay.Before = Capture (Machine);
        if (!Resumed) R.BootState = Replay.Before;
        Resumed = true;
        // The machine's list covers the whole flow; this index separates the writes ignored during
        // this resume from the earlier ones.
        const size_t IgnoredBefore = Machine.IgnoredWrites ().size ();
        Replay.Report = BP.Smm->SimulateS3Resume ([&] {
          Machine.PowerCycle ();
          if (BP.Cf8) BP.Cf8->Redecode ();
        });
        Replay.After = Capture (Machine);
        R.Resumes.push_back ({R.LastResumeAccesses, Machine.Accesses ().size ()});
        Replay.Ignored.assign (Machine.IgnoredWrites ().begin () + IgnoredBefore, Machine.IgnoredWrites ().end ());
        R.LastS3 = std::move (Replay);
        break;
      }
    }
  }
  // Ignored is a view of the machine's list, and the captured states refer to its functions, so
  // the machine must outlive the record.
  R.Log = Machine.Accesses ();
  R.Ignored = Machine.IgnoredWrites ();
  R.EndState = Capture (Machine);
  if (!Counted) R.BootAccesses = R.LastResumeAccesses = R.Log.size ();
  if (!Resumed) R.BootState = R.EndState;
  if (!Snapshotted) R.BootScript = SnapshotBootScript (P, DecodeScript);
  if (BP.Chipset) {
    const auto &Calls = BP.Chipset->Calls ();
    // Drops the calls made during other modules' walks. Both lists are in call order, so one pass
    // is enough. With five calls and another module's range 2 to 4, end excluded, calls 0, 1 and 4
    // are kept.
    for (size_t I = 0, Other = 0; I < Calls.size (); ++I) {
      while (Other < OthersChipsetCalls.size () && OthersChipsetCalls[Other].second <= I) ++Other;
      if (Other == OthersChipsetCalls.size () || I < OthersChipsetCalls[Other].first) R.ChipsetCalls.push_back (Calls[I]);
    }
  }
  if (BP.Listener)
    for (const StatusCodeRecord &S : BP.Listener->Records ())
      R.StatusCodes.push_back ({S.Type, S.Value, S.Kind, S.Text, S.Module});
  if (BP.Smm)
    for (const LockBox &L : BP.Smm->LockBoxes ().All ())
      R.LockBoxes.push_back ({L.Guid, L.Home, L.Data.size (), L.Attributes});
  // If boot services ended, the table was read in the callback above, before its memory was
  // retired.
  if (!P.BootServicesEnded ()) ReadTscTable (P, R);
  // A write into boot-services memory since ExitBootServices, into freed
  // pool, past a pool buffer, or into the service tables.
  P.CheckRetiredMemory ();
  P.CheckPool ();
  return R;
}

}  // namespace kelvane::host
