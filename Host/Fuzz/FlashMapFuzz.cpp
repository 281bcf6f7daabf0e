// The firmware's flash device map reader (host build of the module): a map
// from the input in platform pages, behind PcdFlashDeviceMapAddress, with
// any header (signature, sizes, entry geometry, digest algorithm, checksum)
// and any entries; then the module's own consumer (the variable set-up of
// the constructor list) and lookups of every kind, by type, instance, SKU and
// selector, also after exit boot services.
//
// The map's memory always covers its header and its declared entry area, as
// the platform that publishes a map guarantees. Most inputs place every
// region inside the flash pages, with FlashBase at their start, and may ask
// for true digests; the rest keep the input's raw base, offsets and sizes and
// have every region verified, so only the hash protocol looks at them.
#include "Fuzz/FuzzSupport.h"
#include "Devices/HashProtocol.h"

#include <Guid/Guids.h>
#include <Library/FlashMapLib.h>
#include <Library/PcdLib.h>
#include <Protocol/Pcd.h>
#include "../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kelvane::host;

namespace {

constexpr size_t FlashSize = 0x4000;
constexpr UINT32 MaxMapSize = 0x10000;

EFI_PHYSICAL_ADDRESS Pages (Platform &P, size_t Bytes)
{
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (P.BootServices ()->AllocatePages (AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES (Bytes), &Address) != EFI_SUCCESS) {
    fuzz::Fail ("no pages for the map");
  }
  return Address;
}

EFI_GUID RegionType (fuzz::FuzzInput &In)
{
  switch (In.Below (3)) {
    case 0:
      return gVariableRegionTypeGuid;
    case 1:
      return gFlashMapSkuRegionTypeGuid;
    default:
      return EFI_GUID{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
  }
}

// Shapes the map the way the input's flags ask; returns the bytes to publish.
std::vector<uint8_t> ShapeMap (fuzz::FuzzInput &In, uint8_t Flags, EFI_PHYSICAL_ADDRESS Flash)
{
  std::vector<uint8_t> Map = In.Bytes (In.U16 () % 0x1000);
  Map.resize (std::max<size_t> (Map.size (), sizeof (FLASH_DEVICE_MAP_HEADER)), 0);
  FLASH_DEVICE_MAP_HEADER H;
  std::memcpy (&H, Map.data (), sizeof (H));
  if ((Flags & 0x01) != 0) {
    std::memcpy (H.Signature, FLASH_DEVICE_MAP_SIGNATURE, FLASH_DEVICE_MAP_SIGNATURE_SIZE);
  }
  H.Size %= MaxMapSize;
  const bool Inside = (Flags & 0x02) != 0;
  if (Inside) {
    H.FlashBase = Flash;
  }
  Map.resize (std::max<size_t> (Map.size (), H.Size), 0);

  if (H.EntrySize >= sizeof (FLASH_DEVICE_MAP_ENTRY) && H.Size >= H.Offset) {
    UINT32 Count = (H.Size - H.Offset) / H.EntrySize;
    for (UINT32 Index = 0; Index < Count; Index++) {
      FLASH_DEVICE_MAP_ENTRY E;
      uint8_t *At = Map.data () + H.Offset + size_t (Index) * H.EntrySize;
      std::memcpy (&E, At, sizeof (E));
      if (Inside) {
        E.RegionOffset %= FlashSize;
        E.RegionSize %= FlashSize - E.RegionOffset + 1;
        if ((Flags & 0x04) != 0) {
          const Sha256Digest D = Sha256 (std::span<const uint8_t> (reinterpret_cast<const uint8_t *> (Flash + E.RegionOffset), E.RegionSize));
          std::memcpy (E.Digest, D.data (), sizeof E.Digest);
        }
      } else {
        E.Attributes &= ~UINT32 (FLASH_DEVICE_MAP_ATTRIBUTE_NO_VERIFY);
      }
      std::memcpy (At, &E, sizeof (E));
    }
  }
  std::memcpy (Map.data (), &H, sizeof (H));
  if ((Flags & 0x08) != 0) {  // a checksum that holds: Reserved[0] balances the sum
    Map[17] = 0;
    uint8_t Sum = 0;
    for (size_t K = 0; K < sizeof (H); K++) {
      Sum = uint8_t (Sum + Map[K]);
    }
    Map[17] = uint8_t (0 - Sum);
  }
  return Map;
}

}  // namespace

KELVANE_FUZZ_MAP_FIRMWARE_FIRST

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  const uint8_t Flags = In.U8 ();
  Platform P;
  if ((Flags & 0x10) == 0) {
    HashProtocol::Install (P);
  }
  P.SetSkuId (In.Below (4));

  EFI_PHYSICAL_ADDRESS Flash = Pages (P, FlashSize);
  std::vector<uint8_t> Fill = In.Bytes (In.U8 ());
  for (size_t K = 0; K < FlashSize; K++) {
    reinterpret_cast<uint8_t *> (Flash)[K] = Fill.empty () ? 0xFF : Fill[K % Fill.size ()];
  }
  std::vector<uint8_t> Map = ShapeMap (In, Flags, Flash);
  EFI_PHYSICAL_ADDRESS MapAddress = Pages (P, Map.size ());
  std::memcpy (reinterpret_cast<void *> (MapAddress), Map.data (), Map.size ());
  P.SetPcd64 (gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress, (Flags & 0x20) != 0 ? 0 : MapAddress);

  fuzz::Attached Module (P);
  // What the lookups rely on, then the module's own consumer of the map.
  fuzz::Firmware::Get ().Construct ({"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
                                     "HobLibConstructor", "FlashMapLibConstructor", "VrelRegistrationLibConstructor",
                                     "DxeVariableLibConstructor"});

  for (unsigned Step = 0; Step < 16 && !In.Empty (); Step++) {
    uint8_t Op = In.U8 ();
    EFI_GUID Type = RegionType (In);
    UINT8 Instance = (Op & 0x80) != 0 ? In.U8 () : In.Below (4);
    UINT8 Id[16];
    UINT64 Offset = 0, RegionSize = 0, Address = 0;
    UINT32 Attributes = 0;
    UINT8 Count = 0;
    switch (Op & 7) {
      case 0:
        FW_CALL (FlashMapGetRegion, &Type, Instance, Id, &Offset, &RegionSize, &Attributes);
        break;
      case 1:
        FW_CALL (FlashMapGetEntryCount, &Count);
        break;
      case 2:
        FW_CALL (FlashMapGetRegionAddress, &Type, Instance);
        FW_CALL (FlashMapGetRegionSize, &Type, Instance);
        break;
      case 3:
        FW_CALL (FlashMapGetSkuRegionAddressSize, (Op & 0x40) != 0 ? In.U16 () : UINT16 (0xFFFF), Instance, &Address, &RegionSize);
        break;
      case 4:
        FW_CALL (FlashMapGetSkuRegionAddress, In.U16 (), Instance);
        break;
      case 5:
        P.SetSkuId (In.U16 ());
        break;
      case 6:
        FW_CALL (FlashMapGetFlashBase);
        break;
      default:
        // After exit boot services every lookup refuses, whatever the map holds.
        P.ExitBootServices ();
        if (FW_CALL (FlashMapGetRegion, &Type, 1, Id, &Offset, &RegionSize, &Attributes) != EFI_UNSUPPORTED ||
            FW_CALL (FlashMapGetEntryCount, &Count) != EFI_UNSUPPORTED) {
          fuzz::Fail ("a lookup answered after exit boot services");
        }
        return 0;
    }
  }
  return 0;
}
