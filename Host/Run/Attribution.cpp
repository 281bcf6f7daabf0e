#include "Run/Attribution.h"

#include "Board/Board.h"
#include "Devices/AcpiDescriptors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace kelvane::host {

namespace {

// The subsystem ID register the chipset stand-in programs: 0x2C of a type 0
// header, else the subsystem ID capability + 4 (the list followed at most 64
// steps, as a looping list never ends).
template <typename Bytes> std::optional<uint32_t> SubsystemRegister (const Bytes &S) {
  auto Read = [&] (uint32_t Offset, unsigned Width) { return uint32_t (ReadState (S, Offset, Width)); };
  const uint8_t Layout = Read (0x0E, 1) & 0x7F;
  if (Layout == 0) return 0x2C;
  if ((Read (0x06, 2) & 0x10) == 0) return std::nullopt;
  uint8_t Ptr = static_cast<uint8_t> (Read (Layout == 2 ? 0x14 : 0x34, 1));
  for (int I = 0; I < 64 && Ptr != 0 && Ptr != 0xFF; ++I) {
    Ptr &= 0xFC;
    if (Read (Ptr, 1) == 0x0D) return uint32_t (Ptr) + 4;
    Ptr = static_cast<uint8_t> (Read (Ptr + 1u, 1));
  }
  return std::nullopt;
}

bool HookMatches (const std::optional<std::vector<HookEntry>> &Hooks, uint16_t VendorId, uint16_t DeviceId) {
  if (!Hooks) return false;
  for (const HookEntry &H : *Hooks)
    if (H.VendorId == VendorId && (H.DeviceId == 0xFFFF || H.DeviceId == DeviceId)) return true;
  return false;
}

bool SameFunction (const PciAccess &A, const PciAccess &B) {
  return A.Segment == B.Segment && A.Bus == B.Bus && A.Device == B.Device && A.Function == B.Function;
}

// Why the walk passes a root bridge by, or nullopt when it walks it: the
// walk takes the first QWORD descriptor of the bus number type before the end
// tag, and refuses a start bus of 0xff.
std::optional<std::string> WhyTheWalkSkips (std::span<const uint8_t> Bytes) {
  if (!Bytes.empty () && Bytes[0] == ACPI_END_TAG_DESCRIPTOR)
    return "its descriptor list is only an end tag: it gives no bus range";
  const DescriptorList List = WalkDescriptors (Bytes);
  for (const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR &D : List.Qwords)
    if (D.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS) {
      if ((D.AddrRangeMin & 0xFF) == 0xFF)
        return std::string ("its bus number descriptor starts at bus 0xff, which the walk passes by");
      return std::nullopt;
    }
  if (!List.Ok ()) return "its descriptors cannot be walked: " + *List.Error;
  if (List.OtherBusRange)
    return fmt::format ("its bus range is in a {} descriptor (type {:#04x}); the walk reads only a QWORD one (0x8a)",
                        *List.OtherBusRange == 0x87 ? "DWORD" : "WORD", *List.OtherBusRange);
  return std::string ("its descriptors hold no QWORD bus number descriptor (type 0x8a, resource type 2) before the end tag");
}

}  // namespace

std::span<const uint8_t> InputBytes (const Board &B, const PciLocation &L, const ConfigState &BootState,
                                     std::vector<uint8_t> &Buffer) {
  if (const BoardFunction *F = B.FindFunction (L); F && !F->Config.empty ()) return F->Config;
  const std::optional<ConfigState::View> V = BootState.Find (L);
  if (!V) return {};
  if (V->Space ()) V->Space ()->BootBytes (Buffer);
  else Buffer = V->Bytes ();
  return Buffer;
}

std::vector<FunctionOutcome> AttributeWriters (const AttributionInput &In) {
  const PciAccessSpan Log = In.Log;
  // A visit begins with the walk's read of the device ID (register 0x02, 16
  // bits) and runs until the next visit. Counted first: the outcomes of a
  // whole segment's visits, grown by doubling, would hold half as many again
  // while they move.
  auto IsVisit = [&] (size_t I) {
    const PciAccess A = Log[I];
    return !A.Write && A.Register == 0x02 && A.Bytes == 2;
  };
  size_t VisitCount = 0;
  for (const WalkSpan &Walk : In.Walks)
    for (size_t I = Walk.First; I < Walk.Last; ++I) VisitCount += IsVisit (I);
  std::vector<FunctionOutcome> Out;
  Out.reserve (VisitCount);
  std::vector<uint8_t> Buffer;
  size_t NextCall = 0;
  size_t NextIgnored = 0;  // both the visits and the ignored writes are in log order
  for (size_t W = 0; W < In.Walks.size (); ++W) {
    std::vector<size_t> Visits;
    for (size_t I = In.Walks[W].First; I < In.Walks[W].Last; ++I)
      if (IsVisit (I)) Visits.push_back (I);
    for (size_t V = 0; V < Visits.size (); ++V) {
      const PciAccess Id = Log[Visits[V]];
      size_t End = V + 1 < Visits.size () ? Visits[V + 1] : In.Walks[W].Last;
      FunctionOutcome F;
      F.Walk = unsigned (W + 1);
      F.Location = {uint16_t (Id.Segment), Id.Bus, Id.Device, Id.Function};
      F.DeviceId = uint16_t (Id.Value);
      if (Visits[V] > 0)
        if (const PciAccess Before = Log[Visits[V] - 1]; Before.Register == 0x00 && !Before.Write)
          F.VendorId = uint16_t (Before.Value);
      F.SsidSvid = ChosenSsidSvid (F.VendorId, F.DeviceId);

      std::optional<size_t> Generic;
      for (size_t I = Visits[V] + 1; I < End; ++I)
        if (const PciAccess A = Log[I]; A.Write && SameFunction (A, Id) && A.Bytes == 4) {
          Generic = I;
          break;
        }
      const ChipsetSsidCall *Call = nullptr;
      if (NextCall < In.ChipsetCalls.size ()) {
        const ChipsetSsidCall &C = In.ChipsetCalls[NextCall];
        if (C.Bus == Id.Bus && C.Device == Id.Device && C.Function == Id.Function) Call = &In.ChipsetCalls[NextCall++];
      }

      if (Call) {
        F.ChipsetResult = Call->Result;
        F.SsidSvid = Call->SsidSvid;
      }
      // A hook's success leaves no trace of its own: the chipset services
      // would have been asked (or the generic write made) unless one succeeded.
      const bool ChipsetTook = Call && !EFI_ERROR (Call->Result);
      const bool HookTook = !Call && !Generic && (In.ChipsetUsable || HookMatches (In.Hooks, F.VendorId, F.DeviceId));
      F.WrittenBy = WriterOf ({HookTook, ChipsetTook, Generic.has_value ()});
      if (F.WrittenBy == Writer::Chipset && Call->Programmed) {
        if (const auto S = FindState (In.EndState, F.Location)) F.Register = SubsystemRegister (*S);
      } else if (F.WrittenBy == Writer::Generic) {
        const PciAccess Write = Log[*Generic];
        F.Register = Write.Register;
        F.SsidSvid = uint32_t (Write.Value);
      }
      if (const std::span<const uint8_t> Bytes = InputBytes (In.Input, F.Location, In.BootState, Buffer); !Bytes.empty ()) {
        if (std::optional<uint32_t> Reg = F.Register ? F.Register : SubsystemRegister (Bytes); Reg && *Reg + 4 <= Bytes.size ())
          F.SsidSvidBefore = uint32_t (ReadState (Bytes, *Reg, 4));
      }
      for (; NextIgnored < In.Ignored.size (); ++NextIgnored) {
        const IgnoredWrite &Ignored = In.Ignored[NextIgnored];
        if (!Ignored.Access || *Ignored.Access < Visits[V]) continue;
        if (*Ignored.Access >= End) break;
        if (!F.WriteIgnored && SameFunction (Log[*Ignored.Access], Id))
          F.WriteIgnored = IgnoredWriteOutcome{Ignored.Register, Ignored.Bytes, Ignored.Offered, Ignored.Kept};
      }
      if (const auto S = FindState (In.BootState, F.Location)) {
        F.ConfigSize = uint32_t (S->Size ());
        if (F.Register && *F.Register + 4 <= S->Size ()) F.ReadBack = uint32_t (ReadState (*S, *F.Register, 4));
      }
      Out.push_back (F);
    }
  }
  return Out;
}

std::vector<UnreachedFunction> FindUnreached (const Board &B, const ConfigState &BootState,
                                              std::span<const FunctionOutcome> Visited, bool Walked) {
  // The walk's rules: presence by the class word alone, functions 1..7 only
  // behind a multi-function function 0, buses only up to the subordinate
  // buses of 0x0604 bridges.
  std::vector<UnreachedFunction> Out;
  if (!Walked) return Out;
  // Sorted locations, not a set: a whole segment's walk visits 65,536.
  std::vector<PciLocation> Seen;
  Seen.reserve (Visited.size ());
  for (const FunctionOutcome &F : Visited) Seen.push_back (F.Location);
  std::sort (Seen.begin (), Seen.end ());
  // A root bridge the walk passes by hides every function below it, whatever
  // their registers say.
  std::map<const BoardRootBridge *, std::optional<std::string>> Skipped;
  auto SkipReason = [&] (const BoardRootBridge &Rb) -> const std::optional<std::string> & {
    auto [It, New] = Skipped.try_emplace (&Rb);
    if (New)
      if (std::optional<std::string> Why = WhyTheWalkSkips (EncodeDescriptors (Rb)))
        It->second = fmt::format ("the walk skipped its root bridge {:04x}:{:02x}-{:02x}: {}", Rb.Segment, Rb.BusStart,
                                  Rb.BusEnd, *Why);
    return It->second;
  };
  // A function's registers as the boot started, read as a config read reads
  // them (all ones past the end, and for a function that is not there).
  std::vector<uint8_t> Buffer;
  auto Read = [&] (const PciLocation &L, size_t Offset, unsigned Width) {
    return uint32_t (ReadState (InputBytes (B, L, BootState, Buffer), uint32_t (Offset), Width));
  };
  for (size_t I = 0; I < BootState.Size (); ++I) {
    const PciLocation L = BootState.LocationAt (I);
    if (std::binary_search (Seen.begin (), Seen.end (), L)) continue;
    UnreachedFunction U{L, uint16_t (Read (L, 0x00, 2)), uint16_t (Read (L, 0x02, 2)), ""};
    const PciLocation      F0{L.Segment, L.Bus, L.Device, 0};
    const BoardRootBridge *Rb = B.RootBridgeOf (L);
    if (!Rb) U.Reason = "no root bridge decodes its bus";
    else if (const std::optional<std::string> &Why = SkipReason (*Rb)) U.Reason = *Why;
    else if (Read (L, 0x0A, 2) == 0xFFFF) U.Reason = "its class word reads 0xFFFF, which the walk takes for no function";
    else if (!BootState.Find (F0) || Read (F0, 0x0A, 2) == 0xFFFF) U.Reason = "function 0 of its device is absent";
    else if (L.Function != 0 && !(Read (F0, 0x0E, 1) & 0x80))
      U.Reason = "function 0 of its device is not multi-function (header type bit 7 clear)";
    else U.Reason = "its bus lies beyond the walk's range (no 0x0604 bridge's subordinate bus reaches it)";
    Out.push_back (U);
  }
  return Out;
}

std::vector<ConfigWriteRecord> ConfigWrites (PciAccessSpan Log, size_t Count) {
  // Counted first, as the visits are: a whole segment's writes, grown by
  // doubling, would hold half as many again while they move.
  const PciAccessSpan Boot = Log.first (Count);
  std::vector<ConfigWriteRecord> Out;
  Out.reserve (size_t (std::count_if (Boot.begin (), Boot.end (), [] (const PciAccess &A) { return A.Write; })));
  for (const PciAccess &A : Boot)
    if (A.Write) Out.push_back ({A.Segment, A.Address, static_cast<uint32_t> (A.Width), A.Value});
  return Out;
}

}  // namespace kelvane::host
