// The firmware's PCI walk and capability search (host build of the module)
// on a board made from the input: root bridges with any descriptor lists
// (QWORD resources or raw bytes), functions with any config bytes (bridges
// that widen the walk, capability lists that loop, run off the end or sit at
// 0xFC), any chipset services. The module starts, the enumeration-complete
// point runs the walk (twice, as a second installation does), and the
// capability search runs for every function on its root bridge.
#include "Board/Board.h"
#include "Board/BoardPlatform.h"
#include "Fuzz/FuzzSupport.h"

#include <IndustryStandard/Pci.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/PciRootBridgeIo.h>
#include "../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

using namespace kelvane::host;

KELVANE_FUZZ_MAP_FIRMWARE_FIRST

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  const uint8_t Walks = 1 + In.Below (2);
  const uint8_t CapabilityId = In.Bool () ? EFI_PCI_CAPABILITY_ID_SSID : In.U8 ();
  Board B = fuzz::DecodeBoard (In);
  try {
    ValidateBoard (B, "fuzz");
  } catch (const BoardError &) {
    return 0;
  }

  Platform P;
  try {
    BuildBoardPlatform (P, B);
  } catch (const BoardError &) {
    return 0;
  }
  fuzz::Attached Module (P);
  FW_CALL (_ModuleEntryPoint, Module.ImageHandle (), P.SystemTable ());
  static UINT8 Marker;
  for (unsigned N = 0; N < Walks; N++) {
    P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, &Marker);
  }

  std::vector<EFI_HANDLE> Bridges = P.HandlesWith (gEfiPciRootBridgeIoProtocolGuid);
  for (const BoardFunction &F : B.Functions) {
    for (EFI_HANDLE H : Bridges) {
      auto *Io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *> (P.HandleInterface (H, gEfiPciRootBridgeIoProtocolGuid));
      if (Io == nullptr || Io->SegmentNumber != F.Location.Segment) {
        continue;
      }
      UINT8 Pointer = 0;
      FW_CALL (FindPciCapability, Io, F.Location.Bus, F.Location.Device, F.Location.Function, CapabilityId, &Pointer);
    }
  }
  return 0;
}
