#include "Board/WalkMinimum.h"

#include "Board/BoardPlatform.h"
#include "Board/DefaultBoard.h"
#include "Board/Writers.h"
#include "Devices/PciConfigSpace.h"

#include <algorithm>
#include <bitset>
#include <cstdint>

namespace kelvane::host {
namespace {

using Builder = PciFunctionBuilder;

// The function as the walk sees it through root bridge R: one that R decodes
// and whose class word answers; else nothing (the bus reads all ones).
const BoardFunction *Answering (const Board &B, const BoardRootBridge &R, unsigned Bus, uint8_t Device, uint8_t Function)
{
  if (Bus < R.BusStart || Bus > R.BusEnd) {
    return nullptr;
  }
  const BoardFunction *F = B.FindFunction ({R.Segment, uint8_t (Bus), Device, Function});
  return F != nullptr && F->ClassWord () != 0xFFFF ? F : nullptr;
}

// Whether the chipset services report the function programmed. The stand-in
// answers by bus, device and function (the member carries no segment), as
// the platform set it up from the segment 0 function at that place.
bool ChipsetPrograms (const Board &B, const BoardFunction &F)
{
  if (!B.ChipsetServices) {
    return false;
  }
  const ChipsetServicesDesc &D = *B.ChipsetServices;
  if (D.Size < 48 || !D.HasProgramChipsetSsid) {
    return false;
  }
  const BoardFunction *AtPlace = B.FindFunction ({0, F.Location.Bus, F.Location.Device, F.Location.Function});
  const ChipsetRule   *Rule = AtPlace != nullptr ? ChipsetRuleFor (D, *AtPlace) : nullptr;
  return !EFI_ERROR (Rule != nullptr ? Rule->Result : D.DefaultResult);
}

// The start bus the walk takes from the root bridge's descriptors, scanned as
// the walk scans them; nullopt when the walk skips the root bridge.
std::optional<uint8_t> StartBus (const BoardRootBridge &R)
{
  const std::vector<uint8_t> Bytes = EncodeDescriptors (R);
  for (size_t At = 0; At + 15 <= Bytes.size ();) {
    if (Bytes[At] == 0x79) {
      return std::nullopt;
    }
    if (Bytes[At] == 0x8A && Bytes[At + 3] == 2) {
      return Bytes[At + 14] == 0xFF ? std::nullopt : std::optional<uint8_t> (Bytes[At + 14]);
    }
    At += 3 + size_t (Bytes[At + 1] | Bytes[At + 2] << 8);
  }
  return std::nullopt;
}

// The generic write's accesses for one function.
size_t GenericWriteAccesses (const BoardFunction &F, std::optional<unsigned> GiveUpAfter)
{
  auto Byte = [&F] (unsigned Offset) { return Offset < F.Config.size () ? F.Config[Offset] : uint8_t (0xFF); };
  const uint8_t Layout = F.HeaderType () & 0x7F;
  // The header type decides between register 0x2C and the capability.
  size_t N = 1;
  if (Layout == 0) {
    return N + 1;  // the write at 0x2C
  }
  // The Status register tells whether there is a list to search.
  N += 1;
  if ((F.Read16 (0x06) & 0x10) == 0) {
    return N;
  }
  // The search reads the header type again for the list's first pointer
  // register, then that pointer.
  N += 2;
  unsigned Offset = Byte (Layout == 2 ? 0x14 : 0x34);
  if (Offset == 0xFF || Offset == 0) {
    return N;
  }
  std::bitset<256> Seen;
  for (unsigned Entry = 0;; Entry++) {
    Offset &= 0xFC;
    // A list that loops: the search must stop somewhere; at the least,
    // when it comes back to an entry it has read.
    if (GiveUpAfter ? Entry == *GiveUpAfter : Seen[Offset]) {
      return N;
    }
    Seen[Offset] = true;
    // The entry's ID, and the write four bytes in when it is the subsystem
    // ID capability.
    N += 1;
    if (Byte (Offset) == 0x0D) {
      return N + 1;
    }
    // Its next pointer; 0 ends the list.
    N += 1;
    Offset = Byte (Offset + 1);
    if (Offset == 0) {
      return N;
    }
  }
}

}  // namespace

size_t WalkMinimumAccesses (const Board &B, std::optional<unsigned> GiveUpAfter)
{
  size_t N = 0;
  // Root bridges in the order they are installed, which is the order the
  // walk finds their handles in.
  for (const BoardRootBridge &R : B.RootBridges) {
    const std::optional<uint8_t> Start = StartBus (R);
    if (!Start) {
      continue;  // no bus range the walk can use
    }
    // Bus start + 1 is always probed; bridges met on the way widen the range.
    unsigned End = *Start + 1u;
    for (unsigned Bus = *Start; Bus <= End; Bus++) {
      for (uint8_t Device = 0; Device < 32; Device++) {
        // Function 0's class word: whether anything answers in the slot.
        N += 1;
        const BoardFunction *F0 = Answering (B, R, Bus, Device, 0);
        if (F0 == nullptr) {
          continue;
        }
        // Its header type: whether functions 1 to 7 are probed too.
        N += 1;
        const uint8_t MaxFunction = (F0->HeaderType () & 0x80) != 0 ? 7 : 0;
        for (uint8_t Function = 0; Function <= MaxFunction; Function++) {
          // The function's own class word, function 0's again included: its
          // presence, and whether it is a PCI-to-PCI bridge.
          N += 1;
          const BoardFunction *F = Answering (B, R, Bus, Device, Function);
          if (F == nullptr) {
            continue;
          }
          // A PCI-to-PCI bridge's subordinate bus, which may widen the range.
          if (F->ClassWord () == 0x0604) {
            N += 1;
            End = std::max<unsigned> (End, F->Config[0x1A]);
          }
          // Vendor and device ID, the value's source.
          N += 2;
          // This build's hook table is empty, and the chipset services make
          // no access through the root bridge; the rest get the generic write.
          if (WriterOf ({false, ChipsetPrograms (B, *F), true}) == Writer::Generic) {
            N += GenericWriteAccesses (*F, GiveUpAfter);
          }
        }
      }
    }
  }
  return N;
}

namespace {

BoardFunction Fn (uint8_t Bus, uint8_t Device, uint8_t Function, const Builder &Fields)
{
  PciConfigSpace Space = Fields.Build ();
  return {{0, Bus, Device, Function}, Space.Bytes (), {}, {}, {}, {}};
}

Board Finish (std::string Name, std::vector<BoardFunction> Functions, std::vector<BoardRootBridge> RootBridges)
{
  Board B;
  B.Name = std::move (Name);
  B.Source = "built-in";
  B.Functions = std::move (Functions);
  B.RootBridges = std::move (RootBridges);
  ValidateBoard (B, B.Name);
  return B;
}

// A chain of PCI-to-PCI bridges 16 buses deep, each bus found only through
// the bridge above it; the bridges' capability lists take every turn of the
// search (subsystem ID capability found, list without it, no list at all),
// and a subtractive-decode bridge on bus 0 claims buses it does not widen.
Board DeepBridges ()
{
  constexpr uint8_t Depth = 16;
  std::vector<BoardFunction> F;
  F.push_back (Fn (0, 0, 0, Builder::Endpoint (0x8086, 0x09A2, 0x0600)));
  F.push_back (Fn (0, 0x1E, 0, Builder::Bridge (0x8086, 0x244E, 0, 0x30, 0x3F).Class (0x0609)));
  for (uint8_t Bus = 0; Bus < Depth; Bus++) {
    Builder Port = Builder::Bridge (0x10B5, 0x8747, Bus, uint8_t (Bus + 1), Depth);
    switch (Bus % 3) {
      case 0: Port.Capability (0x40, 0x01).Capability (0x50, 0x10).Capability (0x90, 0x0D); break;
      case 1: Port.Capability (0x40, 0x01).Capability (0x48, 0x05); break;
      default: break;  // no capability list
    }
    F.push_back (Fn (Bus, Bus == 0 ? 1 : 0, 0, Port));
    if (Bus > 0) {
      F.push_back (Fn (Bus, 1, 0, Builder::Endpoint (0x144D, 0xA808, 0x0108)));
    }
  }
  for (uint8_t Function = 0; Function < 4; Function++) {
    F.push_back (Fn (Depth, 0, Function, Builder::Endpoint (0x15B3, 0x1017).MultiFunction (Function == 0)));
  }
  return Finish ("deep_bridges", std::move (F), {BoardRootBridge {0, 0x00, 0x3F, {}, {}, ""}});
}

// One bus, every slot used or left empty on purpose: eight-function devices,
// multi-function devices with gaps, a function 0 that says single-function
// while function 2 answers, a device without function 0, a CardBus bridge;
// chipset services that program some functions and refuse others.
Board WideFlat ()
{
  std::vector<BoardFunction> F;
  F.push_back (Fn (0, 0, 0, Builder::Endpoint (0x8086, 0x2020, 0x0600)));
  for (uint8_t Device = 1; Device < 30; Device++) {
    switch (Device % 4) {
      case 0:
        for (uint8_t Function = 0; Function < 8; Function++) {
          F.push_back (Fn (0, Device, Function, Builder::Endpoint (0x15B3, 0x1017).MultiFunction (Function == 0)));
        }
        break;
      case 1:
        for (uint8_t Function : {0, 3, 5}) {
          F.push_back (Fn (0, Device, Function, Builder::Endpoint (0x8086, 0x1533).MultiFunction (Function == 0)));
        }
        break;
      case 2:
        F.push_back (Fn (0, Device, 0, Builder::Endpoint (0x10DE, 0x1DB4, 0x0302)));
        F.push_back (Fn (0, Device, 2, Builder::Endpoint (0x10DE, 0x10F7, 0x0403)));
        break;
      default:
        if (Device % 8 == 7) {
          F.push_back (Fn (0, Device, 1, Builder::Endpoint (0x8086, 0xA0A3, 0x0C05)));
        }
        break;
    }
  }
  F.push_back (Fn (0, 30, 0, Builder::CardBus (0x1217, 0x7135).Capability (0x80, 0x01).Capability (0xA0, 0x0D)));
  Board B = Finish ("wide_flat", std::move (F), {BoardRootBridge {0, 0x00, 0x00, {}, {}, ""}});
  ChipsetServicesDesc Cs;
  ChipsetRule Programs;
  Programs.Device = 4;
  ChipsetRule Refuses;
  Refuses.VendorId = 0x8086;
  Refuses.Result = EFI_DEVICE_ERROR;
  Cs.Rules = {Programs, Refuses};
  Cs.DefaultResult = EFI_UNSUPPORTED;
  B.ChipsetServices = Cs;
  return B;
}

}  // namespace

std::vector<WalkShape> WalkShapes ()
{
  std::vector<WalkShape> Out;
  Out.push_back ({"default", DefaultBoard ()});
  Out.push_back ({"deep_bridges", DeepBridges ()});
  Out.push_back ({"wide_flat", WideFlat ()});
  return Out;
}

}  // namespace kelvane::host
