// Builds a flash device map in platform memory for tests and board files.
//
// The flash device is one block of pages below 4 GB holding every region's
// bytes; the map is a second block: the "WKMP" header (checksum balanced in
// header byte 19) followed by one entry per region, in the order given, with
// the SHA-256 digest of the region's bytes. By default the map's address is
// published through PcdFlashDeviceMapAddress (token 0x30000017 in
// gFlashMapTokenSpaceGuid).
//
//   FlashRegion Store;
//   Store.Type = gFlashMapSkuRegionTypeGuid;
//   Store.Id = SkuRegionId (3, 0xFFFF);
//   Store.Contents = FirmwareVolumeBytes (0x1000, 0x48);
//   FlashMapLayout L;
//   L.Regions.push_back (Store);
//   FlashMap M = BuildFlashMap (P, L);
//
// A layout that cannot be built (regions that overlap or run past the flash,
// contents larger than the region, an entry size below 84 bytes, a flash
// beyond 256 MiB) is refused with std::invalid_argument naming the region.
// Tests that need a broken map build a good one and change it through the
// returned views (Reseal rebalances the checksum after a header change).
#ifndef KELVANE_HOST_DEVICES_FLASH_MAP_BUILDER_H_
#define KELVANE_HOST_DEVICES_FLASH_MAP_BUILDER_H_

#include "Devices/HashProtocol.h"
#include <Protocol/LoadedImage.h>  // ahead of Platform.h, which uses it
#include "Platform/Platform.h"

#include <Library/FlashMapLib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelvane::host {

using FlashRegionId = std::array<uint8_t, 16>;

struct FlashRegion {
  EFI_GUID                    Type{};
  FlashRegionId               Id{};
  std::vector<uint8_t>        Contents;    // the region's first bytes
  std::optional<uint64_t>     Size;        // none: Contents' size; the rest reads 0xFF (erased flash)
  std::optional<uint64_t>     Offset;      // from the flash base; none: behind the previous region, 16-byte aligned
  uint32_t                    Attributes = 0;  // bit 0: not verified
  std::optional<Sha256Digest> Digest;      // stored digest; none: SHA-256 of the region's bytes
};

struct FlashMapLayout {
  std::vector<FlashRegion> Regions;
  uint8_t                  DigestAlgorithm = FLASH_DEVICE_MAP_DIGEST_SHA256;
  uint32_t                 EntrySize = sizeof (FLASH_DEVICE_MAP_ENTRY);
  std::optional<uint64_t>  FlashSize;      // none: just what the regions need
  bool                     Publish = true; // set PcdFlashDeviceMapAddress
};

struct FlashMap {
  uint64_t              Address = 0;    // the map's first byte
  uint32_t              Size = 0;       // the header's Size: end of the entry area
  uint64_t              FlashBase = 0;
  uint64_t              FlashSize = 0;
  std::vector<uint64_t> RegionAddresses;  // in map order

  FLASH_DEVICE_MAP_HEADER *Header () const { return reinterpret_cast<FLASH_DEVICE_MAP_HEADER *> (Address); }
  FLASH_DEVICE_MAP_ENTRY  *Entry (size_t Index) const;
  uint8_t                 *Region (size_t Index) const;
  // Sets the balancing byte so the 28 header bytes sum to 0 again.
  void Reseal () const;
};

// RegionId of a SKU region: SkuId, Selector, SkuFlags, then ten zero bytes.
FlashRegionId SkuRegionId (uint16_t SkuId, uint16_t Selector, uint16_t SkuFlags = 0);
// Size bytes starting with a firmware volume header ("_FVH") whose
// HeaderLength is the given value; the rest reads 0xFF.
std::vector<uint8_t> FirmwareVolumeBytes (size_t Size, uint16_t HeaderLength);

FlashMap BuildFlashMap (Platform &P, const FlashMapLayout &Layout);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_FLASH_MAP_BUILDER_H_
