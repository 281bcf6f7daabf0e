/*
 * Lays out a simulated flash device and the map that describes it. BuildFlashMap first places the
 * regions and checks the limits from the layout alone, then allocates the flash and map blocks and
 * fills them, so a refused layout takes no platform pages. The header goes in before the entries,
 * because Entry reads the start and stride of the entry area back from it. The remaining functions
 * prepare input for a layout or reach into a finished map.
 */
#include "Devices/FlashMapBuilder.h"

#include <Guid/Guids.h>
#include <IndustryStandard/FirmwareVolume.h>
#include <Library/PcdLib.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace kelvane::host {

namespace {

constexpr uint64_t MaxFlashSize = 256ull << 20;
constexpr uint64_t PageSize = 4096;
constexpr size_t   BalanceByte = OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Reserved) + 2;

// Pages below 4 GB from the platform's allocator, zeroed.
uint8_t *AllocateLow (Platform &P, uint64_t Bytes, const char *What)
{
  // AllocateMaxAddress takes this as the highest address allowed, and the call replaces it with
  // the start of the block.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFFu;
  // Rounds up to whole pages: 4096 bytes take 1 page, 4097 take 2.
  UINTN Pages = (UINTN) ((Bytes + PageSize - 1) / PageSize);
  EFI_STATUS Status = P.BootServices ()->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, Pages, &Address);
  if (EFI_ERROR (Status)) {
    throw std::runtime_error (fmt::format ("flash map: no {} pages below 4 GB for the {} ({})", Pages, What, StatusName (Status)));
  }
  auto *Bytes8 = reinterpret_cast<uint8_t *> (Address);
  std::memset (Bytes8, 0, Pages * PageSize);
  return Bytes8;
}

std::string Describe (size_t Index, const FlashRegion &R)
{
  return fmt::format ("region {} (type {})", Index, GuidToString (R.Type));
}

}  // namespace

// Start and stride come from the header in memory, so a change to its Offset or EntrySize moves
// the result. With offset 28 and entry size 84, entry 2 lies at Address + 196. The caller keeps
// Index below the number of entries.
FLASH_DEVICE_MAP_ENTRY *FlashMap::Entry (size_t Index) const
{
  const FLASH_DEVICE_MAP_HEADER *H = Header ();
  uint32_t EntrySize, Offset;
  std::memcpy (&EntrySize, &H->EntrySize, sizeof EntrySize);
  std::memcpy (&Offset, &H->Offset, sizeof Offset);
  return reinterpret_cast<FLASH_DEVICE_MAP_ENTRY *> (Address + Offset + Index * EntrySize);
}

uint8_t *FlashMap::Region (size_t Index) const
{
  // Unlike Entry, at () throws std::out_of_range for an index past the last region.
  return reinterpret_cast<uint8_t *> (RegionAddresses.at (Index));
}

void FlashMap::Reseal () const
{
  auto *Bytes = reinterpret_cast<uint8_t *> (Address);
  // The old balance has to leave the sum first, or it would be counted into the new one.
  Bytes[BalanceByte] = 0;
  uint8_t Sum = 0;
  for (size_t I = 0; I < sizeof (FLASH_DEVICE_MAP_HEADER); I++) {
    Sum = (uint8_t) (Sum + Bytes[I]);
  }
  // The cast wraps to one byte: a sum of 0x30 gives 0xD0, and a sum of 0 gives 0x100, stored as 0.
  Bytes[BalanceByte] = (uint8_t) (0x100 - Sum);
}

FlashRegionId SkuRegionId (uint16_t SkuId, uint16_t Selector, uint16_t SkuFlags)
{
  FlashRegionId Id{};
  FLASH_MAP_SKU_REGION_ID Fields{};
  Fields.SkuId = SkuId;
  Fields.Selector = Selector;
  Fields.SkuFlags = SkuFlags;
  // Copies the struct as it lies in memory, so it must not outgrow the 16 bytes of Id.
  std::memcpy (Id.data (), &Fields, sizeof Fields);
  return Id;
}

std::vector<uint8_t> FirmwareVolumeBytes (size_t Size, uint16_t HeaderLength)
{
  if (Size < sizeof (EFI_FIRMWARE_VOLUME_HEADER)) {
    throw std::invalid_argument (fmt::format ("firmware volume: {} bytes cannot hold its {}-byte header", Size,
                                              sizeof (EFI_FIRMWARE_VOLUME_HEADER)));
  }
  std::vector<uint8_t> Bytes (Size, 0xFF);
  EFI_FIRMWARE_VOLUME_HEADER H{};
  H.FvLength = Size;
  H.Signature = EFI_FVH_SIGNATURE;
  H.HeaderLength = HeaderLength;
  H.Revision = 2;
  // One block spans the volume, so NumBlocks times Length matches FvLength: 1 * 0x1000 for 0x1000
  // bytes.
  H.BlockMap[0].NumBlocks = 1;
  H.BlockMap[0].Length = (UINT32) Size;
  std::memcpy (Bytes.data (), &H, sizeof H);
  return Bytes;
}

FlashMap BuildFlashMap (Platform &P, const FlashMapLayout &Layout)
{
  if (Layout.EntrySize < sizeof (FLASH_DEVICE_MAP_ENTRY)) {
    throw std::invalid_argument (fmt::format ("flash map: entry size {} is below the {} bytes of an entry",
                                              Layout.EntrySize, sizeof (FLASH_DEVICE_MAP_ENTRY)));
  }

  // Place the regions and check they fit, one after the other.
  struct Placed {
    uint64_t Offset;
    uint64_t Size;
  };
  std::vector<Placed> Places;
  uint64_t End = 0;
  for (size_t I = 0; I < Layout.Regions.size (); I++) {
    const FlashRegion &R = Layout.Regions[I];
    uint64_t Size = R.Size.value_or (R.Contents.size ());
    if (R.Contents.size () > Size) {
      throw std::invalid_argument (fmt::format ("flash map: {} has {} bytes of contents for a size of {}",
                                                Describe (I, R), R.Contents.size (), Size));
    }
    // A default offset is rounded up to 16: an End of 0x1001 gives 0x1010, while 0x1000 stays. An
    // offset given in the layout is used unrounded.
    uint64_t Offset = R.Offset.value_or ((End + 15) & ~15ull);
    // Testing Offset first keeps the subtraction from wrapping, and the sums below stay small once
    // both tests pass.
    if (Offset > MaxFlashSize || Size > MaxFlashSize - Offset) {
      throw std::invalid_argument (fmt::format ("flash map: {} at offset {:#x}, size {:#x} runs past 256 MiB",
                                                Describe (I, R), Offset, Size));
    }
    for (size_t J = 0; J < Places.size (); J++) {
      // The ranges are half open, so regions that touch do not overlap. Empty regions need the
      // size tests: one at 0x10 inside 0x0 to 0x20 would otherwise count as an overlap.
      if (Size != 0 && Places[J].Size != 0 && Offset < Places[J].Offset + Places[J].Size &&
          Places[J].Offset < Offset + Size) {
        throw std::invalid_argument (fmt::format ("flash map: {} at offset {:#x} overlaps {}", Describe (I, R),
                                                  Offset, Describe (J, Layout.Regions[J])));
      }
    }
    Places.push_back ({Offset, Size});
    // The highest end so far, not the last region's. After regions at 0x2000 to 0x3000 and then
    // 0x0 to 0x1000, a default offset is 0x3000.
    End = std::max (End, Offset + Size);
  }
  // At least 1 byte, so that a layout without regions still asks for one page, not zero.
  uint64_t FlashSize = Layout.FlashSize.value_or (std::max<uint64_t> (End, 1));
  if (FlashSize > MaxFlashSize) {
    throw std::invalid_argument (fmt::format ("flash map: flash size {:#x} is beyond 256 MiB", FlashSize));
  }
  if (End > FlashSize) {
    throw std::invalid_argument (fmt::format ("flash map: the regions need {:#x} bytes, the flash has {:#x}", End, FlashSize));
  }
  // The 64-bit product cannot wrap before the check below. Three entries of 84 bytes behind the
  // 28-byte header give 280.
  uint64_t MapBytes = sizeof (FLASH_DEVICE_MAP_HEADER) + (uint64_t) Layout.EntrySize * Layout.Regions.size ();
  if (MapBytes > 0xFFFFFFFFu) {
    throw std::invalid_argument (fmt::format ("flash map: {} entries of {} bytes do not fit a 32-bit Size",
                                              Layout.Regions.size (), Layout.EntrySize));
  }

  FlashMap M;
  uint8_t *Flash = AllocateLow (P, FlashSize, "flash device");
  // Region bytes behind the contents keep this 0xFF and count in the digest.
  std::memset (Flash, 0xFF, FlashSize);
  uint8_t *Map = AllocateLow (P, MapBytes, "map");
  M.Address = reinterpret_cast<uint64_t> (Map);
  M.Size = (uint32_t) MapBytes;
  M.FlashBase = reinterpret_cast<uint64_t> (Flash);
  M.FlashSize = FlashSize;

  FLASH_DEVICE_MAP_HEADER H{};
  std::memcpy (H.Signature, FLASH_DEVICE_MAP_SIGNATURE, FLASH_DEVICE_MAP_SIGNATURE_SIZE);
  H.Size = M.Size;
  H.Offset = sizeof (FLASH_DEVICE_MAP_HEADER);
  H.EntrySize = Layout.EntrySize;
  H.DigestAlgorithm = Layout.DigestAlgorithm;
  H.FlashBase = M.FlashBase;
  std::memcpy (Map, &H, sizeof H);
  // The checksum covers the header alone, so filling in the entries later does not upset it.
  M.Reseal ();

  for (size_t I = 0; I < Layout.Regions.size (); I++) {
    const FlashRegion &R = Layout.Regions[I];
    uint8_t *Bytes = Flash + Places[I].Offset;
    // An empty vector's data() may be null, which memcpy must never get.
    if (!R.Contents.empty ()) {
      std::memcpy (Bytes, R.Contents.data (), R.Contents.size ());
    }
    M.RegionAddresses.push_back (reinterpret_cast<uint64_t> (Bytes));

    FLASH_DEVICE_MAP_ENTRY E{};
    E.RegionType = R.Type;
    std::memcpy (E.RegionId, R.Id.data (), sizeof E.RegionId);
    E.RegionOffset = Places[I].Offset;
    E.RegionSize = Places[I].Size;
    E.Attributes = R.Attributes;
    // Runs after the contents are copied and covers the whole region size, not just the contents.
    // The argument of value_or is evaluated either way, so SHA-256 is computed even when the
    // layout brings a digest.
    Sha256Digest D = R.Digest.value_or (Sha256 (std::span<const uint8_t> (Bytes, (size_t) Places[I].Size)));
    std::memcpy (E.Digest, D.data (), sizeof E.Digest);
    // Writes the struct's own bytes; with a larger entry size the rest of the slot stays zero from
    // AllocateLow.
    std::memcpy (M.Entry (I), &E, sizeof E);
  }

  // Comes last, so the PCD does not name a map that is still being filled.
  if (Layout.Publish) {
    P.SetPcd64 (gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress, M.Address);
  }
  return M;
}

}  // namespace kelvane::host
