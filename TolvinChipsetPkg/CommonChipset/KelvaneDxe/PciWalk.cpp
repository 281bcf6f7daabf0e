// The PCI walk: once enumeration has completed, every function below every
// root bridge is handed to the subsystem ID step.
//
// The walk talks only to each root bridge's own configuration access and
// never to the PCI bus driver's handles. Its bus range starts at the first bus
// of the root bridge's bus-number descriptor with an upper bound one above it,
// and grows only by the subordinate bus numbers of the PCI-to-PCI bridges it
// meets; the end of the root bridge's own range is never read. Every read is
// made into a preset buffer and its status is ignored, so a failed read
// counts as "nothing there" (class word 0xFFFF), single-function (header type
// 0), widening nothing (subordinate 0) or ID 0.
#include "KelvaneDxe.h"
#include <IndustryStandard/Acpi.h>
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/EventProtocols.h>

namespace {

// Byte offsets into a resource descriptor that the scan relies on: every
// descriptor other than the end tag is taken to have a 3-byte header (type,
// 16-bit length of what follows).
constexpr UINTN DescriptorTypeOffset   = OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, Desc);
constexpr UINTN DescriptorLengthOffset = OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, Len);
constexpr UINTN DescriptorResTypeOffset = OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, ResType);
constexpr UINTN DescriptorMinOffset    = OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin);
constexpr UINTN DescriptorHeaderSize   = 3;

constexpr UINT16 ClassWordNone = 0xFFFF;

// Finds the first QWORD bus-number descriptor before the end tag. Returns
// TRUE with *StartBus set to the low byte of its AddrRangeMin, FALSE when the
// list ends first.
BOOLEAN
FindStartBus (
  IN  CONST UINT8 *Descriptor,
  OUT UINT8       *StartBus
  )
{
  for (;;) {
    UINT8 Type = Descriptor[DescriptorTypeOffset];
    if (Type == ACPI_END_TAG_DESCRIPTOR) {
      return FALSE;
    }
    if (Type == ACPI_ADDRESS_SPACE_DESCRIPTOR && Descriptor[DescriptorResTypeOffset] == ACPI_ADDRESS_SPACE_TYPE_BUS) {
      *StartBus = Descriptor[DescriptorMinOffset];
      return TRUE;
    }
    Descriptor += DescriptorHeaderSize + ReadUnaligned16 ((CONST UINT16 *) (Descriptor + DescriptorLengthOffset));
  }
}

// Walks one root bridge from StartBus; EndBus grows with every PCI-to-PCI
// bridge whose subordinate bus lies above it.
VOID
WalkRootBridge (
  IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo,
  IN UINT8                           StartBus
  )
{
  UINT16 EndBus = (UINT16) (StartBus + 1);

  for (UINT16 Bus = StartBus; Bus <= EndBus; Bus++) {
    for (UINT8 Device = 0; Device <= PCI_MAX_DEVICE; Device++) {
      UINT16 ClassWord = ClassWordNone;
      ReadPciConfig (RootBridgeIo, EfiPciWidthUint16, EFI_PCI_ADDRESS (Bus, Device, 0, PCI_CLASS_WORD_OFFSET), &ClassWord);
      if (ClassWord == ClassWordNone) {
        continue;
      }

      UINT8 HeaderType = 0;
      ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, EFI_PCI_ADDRESS (Bus, Device, 0, PCI_HEADER_TYPE_OFFSET), &HeaderType);
      UINT8 MaxFunction = (HeaderType & HEADER_TYPE_MULTI_FUNCTION) != 0 ? PCI_MAX_FUNC : 0;

      for (UINT8 Function = 0; Function <= MaxFunction; Function++) {
        ClassWord = ClassWordNone;
        ReadPciConfig (RootBridgeIo, EfiPciWidthUint16, EFI_PCI_ADDRESS (Bus, Device, Function, PCI_CLASS_WORD_OFFSET), &ClassWord);
        if (ClassWord == ClassWordNone) {
          continue;
        }

        if (ClassWord == PCI_CLASS_WORD_P2P_BRIDGE) {
          UINT8 SubordinateBus = 0;
          ReadPciConfig (RootBridgeIo, EfiPciWidthUint8, EFI_PCI_ADDRESS (Bus, Device, Function, PCI_BRIDGE_SUBORDINATE_BUS_OFFSET), &SubordinateBus);
          if (SubordinateBus > EndBus) {
            EndBus = SubordinateBus;
          }
        }

        UINT16 VendorId = 0;
        UINT16 DeviceId = 0;
        ReadPciConfig (RootBridgeIo, EfiPciWidthUint16, EFI_PCI_ADDRESS (Bus, Device, Function, PCI_VENDOR_ID_OFFSET), &VendorId);
        ReadPciConfig (RootBridgeIo, EfiPciWidthUint16, EFI_PCI_ADDRESS (Bus, Device, Function, PCI_DEVICE_ID_OFFSET), &DeviceId);

        ProgramFunctionSubsystemId (RootBridgeIo, (UINT8) Bus, Device, Function, VendorId, DeviceId);
      }
    }
  }
}

}  // namespace

// One configuration read of Width at Address with count 1 into Buffer, which
// the caller has preset, so a failed read leaves the preset. Returns what
// Pci.Read returned: the walk does not look at it on purpose; the generic
// write does where a preset would send its value to the wrong register.
EFI_STATUS
EFIAPI
ReadPciConfig (
  IN     EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL       *RootBridgeIo,
  IN     EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
  IN     UINT64                                Address,
  IN OUT VOID                                  *Buffer
  )
{
  return RootBridgeIo->Pci.Read (RootBridgeIo, Width, Address, 1, Buffer);
}

// Runs once when registered and after every installation of the PCI
// enumeration-complete protocol. Each run that finds that protocol installed
// makes a complete walk; nothing is kept from one run to the next. Ends
// silently on every failure.
VOID
EFIAPI
PciEnumerationCompleteNotify (
  IN EFI_EVENT Event,
  IN VOID      *Context
  )
{
  VOID *Interface = NULL;
  EFI_STATUS Status = gBS->LocateProtocol (&gEfiPciEnumerationCompleteProtocolGuid, NULL, &Interface);
  if (EFI_ERROR (Status)) {
    return;  // enumeration has not completed yet
  }

  UINTN      HandleCount  = 0;
  EFI_HANDLE *HandleBuffer = nullptr;
  Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, NULL, &HandleCount, &HandleBuffer);
  if (EFI_ERROR (Status)) {
    return;
  }

  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = nullptr;
    Status = gBS->HandleProtocol (HandleBuffer[Index], &gEfiPciRootBridgeIoProtocolGuid, (VOID **) &RootBridgeIo);
    if (EFI_ERROR (Status) || RootBridgeIo == NULL) {
      continue;
    }

    VOID *Descriptors = NULL;
    Status = RootBridgeIo->Configuration (RootBridgeIo, &Descriptors);
    if (EFI_ERROR (Status) || Descriptors == NULL) {
      continue;  // a list that was not handed over is no list
    }

    UINT8 StartBus = 0;
    if (!FindStartBus ((CONST UINT8 *) Descriptors, &StartBus)) {
      continue;
    }
    if (StartBus == 0xFF) {
      continue;
    }

    WalkRootBridge (RootBridgeIo, StartBus);
  }

  if (HandleBuffer != NULL) {
    FreePool (HandleBuffer);
  }
}
