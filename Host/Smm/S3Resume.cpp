#include "Smm/S3Resume.h"

#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <IndustryStandard/Acpi.h>
#include <Library/S3BootScriptLib.h>
#include <Protocol/PciRootBridgeIo.h>

#include <cstring>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

struct BridgeRange {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge;
  unsigned                        BusMin;
  unsigned                        BusMax;
};

// Bus ranges from each bridge's address space descriptors. A bridge that
// reports none decodes no bus here.
std::vector<BridgeRange> RootBridges (Platform &P) {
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
    const auto *D = static_cast<const uint8_t *> (Resources);
    for (int Guard = 0; Guard < 64 && *D == ACPI_ADDRESS_SPACE_DESCRIPTOR; ++Guard) {
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Desc;
      std::memcpy (&Desc, D, sizeof (Desc));
      const UINT64 Min = Desc.AddrRangeMin;
      const UINT64 Max = Desc.AddrRangeMax;
      if (Desc.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && Min <= Max && Min <= 255) {
        Out.push_back ({Bridge, unsigned (Min), unsigned (std::min<UINT64> (Max, 255))});
      }
      D += 3 + size_t (Desc.Len);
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

  const auto Bridges = RootBridges (Smm.Owner ());
  for (const auto &Entry : Report.Script.Entries) {
    if (Entry.OpCode != EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) {
      continue;
    }
    ReplayedWrite W;
    W.Entry = Entry;
    const BridgeRange *Match = nullptr;
    for (const auto &B : Bridges) {
      if (Entry.Bus () >= B.BusMin && Entry.Bus () <= B.BusMax) {
        Match = &B;
        break;
      }
    }
    if (Match == nullptr) {
      W.Status = EFI_NOT_FOUND;
      Report.Errors.push_back (fmt::format ("offset 0x{:X}: no root bridge decodes bus {}", Entry.Offset, Entry.Bus ()));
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
