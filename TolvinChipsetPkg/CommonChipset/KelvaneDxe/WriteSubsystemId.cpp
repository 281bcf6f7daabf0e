// The generic subsystem ID write: the value goes into register 0x2C of a
// type 0 header, or four bytes into the subsystem ID capability (ID 0x0D) of
// any other header layout, in one 32-bit access (SVID at the lower address),
// and the same write is recorded in the S3 resume boot script when the
// script can address the function (segment 0 only).
#include "KelvaneDxe.h"
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/S3BootScriptLib.h>
#include <Guid/StatusCodeDataTypeDebug.h>

namespace {

// Offsets within a capability: its ID, then the pointer to the next one.
constexpr UINT8 CapabilityIdOffset   = 0;
constexpr UINT8 CapabilityNextOffset = 1;
// The subsystem ID capability holds SVID and SSID at its start plus 4.
constexpr UINT16 SsidCapabilityValueOffset = 4;

// Pointers are 8 bits wide and 4-byte aligned, and 0 ends a list, so a list
// that ends visits at most the 63 offsets 0x04..0xFC. A list that has not
// ended after that many entries points back into itself.
constexpr UINTN MaxCapabilityEntries = 63;

// Preset of the byte that receives a capability ID: no capability is defined
// with ID 0xFF, so a failed read never looks like the capability searched for.
constexpr UINT8 CapabilityIdNone = 0xFF;

// Segment, bus, device, function, segment. A debug message carries at most
// 103 characters of format; a longer one would be dropped without a word.
constexpr CHAR8 NotRestoredFormat[] =
  "PCI %04x:%02x:%02x.%x: subsystem ID not restored after S3: the boot script cannot address segment %04x\n";
static_assert (sizeof (NotRestoredFormat) <= DEBUG_INFO_MAX_FORMAT_SIZE, "the message must fit its record");

}  // namespace

// Writes SsidSvid into the function's subsystem ID register through
// RootBridgeIo and, on segment 0, records the same write in the boot script.
// A boot script configuration write entry carries no segment and a resume
// replays it on segment 0, so an entry for a function of another segment
// would give its value to the segment 0 function at the same bus, device and
// function. Off segment 0 the register is written all the same, no entry is
// made, and an error message names the function whose value the platform
// must restore after S3 itself.
//
// A failed header type read is not taken for layout 0 (its preset): 0x2C of
// a type 1 header holds the prefetchable base's upper 32 bits and that of a
// CardBus header its I/O base, and the boot script would repeat the damage on
// every resume.
//
// Returns:
//   the read's error  the header type read failed (the function's own or the
//                     capability search's): nothing written, nothing
//                     recorded, no message.
//   EFI_UNSUPPORTED  the root bridge's segment is not 0: the register has
//                    been written, nothing recorded.
//   EFI_UNSUPPORTED, EFI_NOT_FOUND
//                    from the capability search, for a header layout other
//                    than 0 without a subsystem ID capability: nothing
//                    written, nothing recorded, no message, on any segment.
//   otherwise        the status of the boot script record of the write, made
//                    whatever Pci.Write returned.
EFI_STATUS
EFIAPI
WriteSubsystemId (
  IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo,
  IN UINT8                           Bus,
  IN UINT8                           Device,
  IN UINT8                           Function,
  IN UINT32                          SsidSvid
  )
{
  UINT64 Base = EFI_PCI_ADDRESS (Bus, Device, Function, 0);

  UINT8 HeaderType = 0;
  EFI_STATUS Status = ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, Base | PCI_HEADER_TYPE_OFFSET, &HeaderType);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINT64 Address;
  if ((HeaderType & HEADER_LAYOUT_CODE) == HEADER_TYPE_DEVICE) {
    Address = Base | PCI_SUBSYSTEM_VENDOR_ID_OFFSET;
  } else {
    UINT8 CapabilityPtr = 0;
    Status = FindPciCapability (RootBridgeIo, Bus, Device, Function, EFI_PCI_CAPABILITY_ID_SSID, &CapabilityPtr);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // Only a capability at 0xFC reaches 0x100, which the address can carry
    // only in its extended form: bits 63..32, with bits 7..0 left 0.
    UINT16 Register = (UINT16) (CapabilityPtr + SsidCapabilityValueOffset);
    if (Register < 0x100) {
      Address = Base | Register;
    } else {
      Address = Base | LShiftU64 (Register, 32);
    }
  }

  RootBridgeIo->Pci.Write (RootBridgeIo, EfiPciWidthUint32, Address, 1, &SsidSvid);
  if (RootBridgeIo->SegmentNumber != 0) {
    DEBUG ((
      DEBUG_ERROR,
      NotRestoredFormat,
      RootBridgeIo->SegmentNumber,
      (UINT32) Bus,
      (UINT32) Device,
      (UINT32) Function,
      RootBridgeIo->SegmentNumber
      ));
    return EFI_UNSUPPORTED;
  }
  return S3BootScriptSavePciCfgWrite (S3BootScriptWidthUint32, Address, 1, &SsidSvid);
}

// Searches the function's capability list for CapabilityId; *CapabilityPtr
// holds the current offset throughout and the capability's start on success.
// The list starts at 0x14 for a CardBus header (layout 2), else at 0x34; only
// that first pointer is tested for 0xFF, and every pointer has its low two
// bits cleared before use. Only the header type read's status is looked at:
// the layout it gives chooses the pointer register, and none is guessed.
//
// Returns:
//   EFI_SUCCESS      found; *CapabilityPtr is its offset.
//   EFI_UNSUPPORTED  the Status register has no capability-list bit, or the
//                    first pointer reads 0xFF.
//   EFI_NOT_FOUND    the list is empty or ends without CapabilityId, or it
//                    points back into itself (*CapabilityPtr is then 0).
//   the header type read's error, when that read fails (*CapabilityPtr is
//                    left as it was).
EFI_STATUS
EFIAPI
FindPciCapability (
  IN  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo,
  IN  UINT8                           Bus,
  IN  UINT8                           Device,
  IN  UINT8                           Function,
  IN  UINT8                           CapabilityId,
  OUT UINT8                           *CapabilityPtr
  )
{
  UINT64 Base = EFI_PCI_ADDRESS (Bus, Device, Function, 0);

  UINT16 PciStatus = 0;
  ReadPciConfig (RootBridgeIo, EfiPciWidthUint16, Base | PCI_PRIMARY_STATUS_OFFSET, &PciStatus);
  if ((PciStatus & EFI_PCI_STATUS_CAPABILITY) == 0) {
    return EFI_UNSUPPORTED;
  }

  UINT8 HeaderType = 0;
  EFI_STATUS Status = ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, Base | PCI_HEADER_TYPE_OFFSET, &HeaderType);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UINT8 PointerRegister = (HeaderType & HEADER_LAYOUT_CODE) == HEADER_TYPE_CARDBUS_BRIDGE
                            ? PCI_CARDBUS_CAPABILITY_POINTER_OFFSET
                            : PCI_CAPBILITY_POINTER_OFFSET;

  *CapabilityPtr = 0xFF;
  ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, Base | PointerRegister, CapabilityPtr);
  if (*CapabilityPtr == 0xFF) {
    return EFI_UNSUPPORTED;
  }
  if (*CapabilityPtr == 0) {
    return EFI_NOT_FOUND;
  }

  for (UINTN Entry = 0; Entry < MaxCapabilityEntries; Entry++) {
    *CapabilityPtr &= 0xFC;

    UINT8 Id = CapabilityIdNone;
    ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, Base | (UINT8) (*CapabilityPtr + CapabilityIdOffset), &Id);
    if (Id == CapabilityId) {
      return EFI_SUCCESS;
    }

    ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, Base | (UINT8) (*CapabilityPtr + CapabilityNextOffset), CapabilityPtr);
    if (*CapabilityPtr == 0) {
      return EFI_NOT_FOUND;
    }
  }

  *CapabilityPtr = 0;
  return EFI_NOT_FOUND;
}
