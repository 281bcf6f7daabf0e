#include "Smm/S3Resume.h"

#include "Smm/SmmEnvironment.h"

#include "Devices/AcpiDescriptors.h"
#include "Devices/PciRootBridge.h"

#include <Guid/Guids.h>
#include <IndustryStandard/Acpi.h>
#include <Library/S3BootScriptLib.h>
#include <Protocol/PciRootBridgeIo.h>

#include <cstring>
#include <span>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

struct BridgeRange {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge;
  unsigned                        BusMin;
  unsigned                        BusMax;
};

// The bytes of a descriptor list whose size nobody told us (a root bridge
// that is not one of the platform's): up to and including its end tag, as
// its headers step there, at most 64 descriptors. Such a bridge is trusted
// to end its list; the platform's own are walked within the bytes they hold.
std::span<const uint8_t> ForeignDescriptorBytes (const uint8_t *D) {
  size_t Pos = 0;
  for (int Guard = 0; Guard < 64 && D[Pos] != ACPI_END_TAG_DESCRIPTOR; ++Guard) {
    Pos += 3 + size_t (D[Pos + 1] | (D[Pos + 2] << 8));
  }
  return {D, D[Pos] == ACPI_END_TAG_DESCRIPTOR ? Pos + 2 : Pos};
}

// Bus ranges from each bridge's QWORD bus descriptors, found by the one
// bounded walk the board check makes too. A bridge that reports none decodes
// no bus here; one whose list cannot be walked is an error.
std::vector<BridgeRange> RootBridges (Platform &P, std::vector<std::string> &Errors) {
  std::vector<BridgeRange> Out;
  for (EFI_HANDLE H : P.HandlesWith (gEfiPciRootBridgeIoProtocolGuid)) {
    auto *Bridge = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *> (P.HandleInterface (H, gEfiPciRootBridgeIoProtocolGuid));
    if (Bridge == nullptr || Bridge->Configuration == nullptr) {
      continue;
    }
    VOID *Resources = nullptr;
    if (EFI_ERROR (Bridge->Configuration (Bridge, &Resources)) || Resources == nullptr) {
      continue;
    }
    const PciRootBridge *Ours = PciRootBridge::FromProtocol (Bridge);
    std::span<const uint8_t> Bytes;
    if (Ours != nullptr && Resources == Ours->Descriptors ().data ()) {
      Bytes = Ours->Descriptors ();
    } else {
      Bytes = ForeignDescriptorBytes (static_cast<const uint8_t *> (Resources));
    }
    DescriptorList List = WalkDescriptors (Bytes);
    if (!List.Ok ()) {
      Errors.push_back (fmt::format ("root bridge of segment {:04x}: descriptors: {}", Bridge->SegmentNumber, *List.Error));
    }
    for (const EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR &Desc : List.Qwords) {
      const UINT64 Min = Desc.AddrRangeMin;
      const UINT64 Max = Desc.AddrRangeMax;
      if (Desc.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && Min <= Max && Min <= 255) {
        Out.push_back ({Bridge, unsigned (Min), unsigned (std::min<UINT64> (Max, 255))});
      }
    }
  }
  return Out;
}

}  // namespace

S3ResumeReport RunS3Resume (SmmEnvironment &Smm, const std::function<void ()> &PowerCycle) {
  S3ResumeReport Report;
  if (PowerCycle) {
    PowerCycle ();
  }

  LockBoxService &Boxes = Smm.LockBoxes ();
  Report.RestoredInPlace = Boxes.RestoreAllInPlace (Report.Errors);

  const LockBox *Base = Boxes.Find (gBootScriptTableBaseLockBoxGuid);
  if (Base == nullptr || Base->Data.size () != sizeof (UINT64)) {
    Report.Errors.push_back ("no table base lock box of 8 bytes: the resume path cannot find the boot script");
  } else {
    std::memcpy (&Report.ScriptBase, Base->Data.data (), sizeof (UINT64));
  }
  const LockBox *Data = Boxes.Find (gBootScriptDataLockBoxGuid);
  if (Data == nullptr) {
    Report.Errors.push_back ("no boot script lock box: nothing to replay");
    return Report;
  }
  if (Base != nullptr && Report.ScriptBase != Data->Home) {
    Report.Errors.push_back (fmt::format ("table base lock box holds 0x{:X}, but the boot script lock box was saved from 0x{:X}",
                                          Report.ScriptBase, Data->Home));
  }

  Report.Script = DecodeBootScript (Data->Data);
  if (!Report.Script.Ok ()) {
    Report.Errors.push_back ("boot script refused, nothing replayed: " + Report.Script.Error);
    return Report;
  }

  const auto Bridges = RootBridges (Smm.Owner (), Report.Errors);
  for (const auto &Entry : Report.Script.Entries) {
    if (Entry.OpCode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
      continue;
    }
    ReplayedWrite W;
    W.Entry = Entry;
    // The entry has no segment field, and a board's resume code executes
    // it on segment 0: a root bridge of another segment that decodes the
    // same bus never sees it.
    const BridgeRange *Match = nullptr;
    for (const auto &B : Bridges) {
      if (B.Bridge->SegmentNumber == 0 && Entry.Bus () >= B.BusMin && Entry.Bus () <= B.BusMax) {
        Match = &B;
        break;
      }
    }
    if (Match == nullptr) {
      W.Status = EFI_NOT_FOUND;
      Report.Errors.push_back (
          fmt::format ("offset 0x{:X}: no root bridge of segment 0 decodes bus {}", Entry.Offset, Entry.Bus ()));
    } else if (Entry.Width >= EfiPciWidthMaximum) {
      W.Segment = Match->Bridge->SegmentNumber;
      W.Status = EFI_INVALID_PARAMETER;
      Report.Errors.push_back (fmt::format ("offset 0x{:X}: width code {} has no root bridge access", Entry.Offset, Entry.Width));
    } else {
      W.Segment = Match->Bridge->SegmentNumber;
      std::vector<uint8_t> Buffer = Entry.Data;
      W.Status = Match->Bridge->Pci.Write (Match->Bridge, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH (Entry.Width), Entry.Address,
                                           Entry.Count, Buffer.data ());
      if (EFI_ERROR (W.Status)) {
        Report.Errors.push_back (fmt::format ("offset 0x{:X}: Pci.Write of {:02X}:{:02X}.{:X} register 0x{:X} returned {}",
                                              Entry.Offset, Entry.Bus (), Entry.Device (), Entry.Function (), Entry.Register (),
                                              StatusName (W.Status)));
      }
    }
    Report.Writes.push_back (std::move (W));
  }
  return Report;
}

}  // namespace kelvane::host
