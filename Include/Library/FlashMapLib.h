// The flash device map: a table in memory that names each region of the flash
// device by a region-type GUID, with its offset, size, attributes and the
// SHA-256 digest of its contents. The map is found through the dynamic
// setting PcdFlashDeviceMapAddress and re-read and re-validated on every call.
#ifndef KELVANE_LIBRARY_FLASH_MAP_LIB_H_
#define KELVANE_LIBRARY_FLASH_MAP_LIB_H_

#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/Hash.h>

#define FLASH_DEVICE_MAP_SIGNATURE        "WKMP"   // compared bytewise
#define FLASH_DEVICE_MAP_SIGNATURE_SIZE   4
#define FLASH_DEVICE_MAP_DIGEST_SHA256    0        // the only DigestAlgorithm a check can pass
#define FLASH_DEVICE_MAP_DIGEST_SIZE      32

// Attributes bit 0: the region's contents are not checked against Digest.
#define FLASH_DEVICE_MAP_ATTRIBUTE_NO_VERIFY  BIT0

#pragma pack(push, 1)

// The 28 header bytes add up to 0 modulo 256; which byte balances the sum is
// the writer's business. All integers little-endian, no alignment required.
typedef struct {
  UINT8  Signature[FLASH_DEVICE_MAP_SIGNATURE_SIZE];
  UINT32 Size;             // offset from the map's start at which the entry area ends
  UINT32 Offset;           // offset from the map's start of the first entry
  UINT32 EntrySize;        // distance from one entry to the next
  UINT8  DigestAlgorithm;  // FLASH_DEVICE_MAP_DIGEST_SHA256, else every digest check fails
  UINT8  Reserved[3];      // covered by the checksum only
  UINT64 FlashBase;        // memory address of the flash device's first byte
} FLASH_DEVICE_MAP_HEADER;
static_assert (sizeof (FLASH_DEVICE_MAP_HEADER) == 28, "the checksum covers 28 header bytes");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Size) == 4, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Offset) == 8, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, EntrySize) == 12, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, DigestAlgorithm) == 16, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, FlashBase) == 20, "FlashBase is not 8-byte aligned");

typedef struct {
  EFI_GUID RegionType;
  UINT8    RegionId[16];   // raw bytes; FLASH_MAP_SKU_REGION_ID for SKU regions
  UINT64   RegionOffset;   // from FlashBase
  UINT64   RegionSize;
  UINT32   Attributes;
  UINT8    Digest[FLASH_DEVICE_MAP_DIGEST_SIZE];
} FLASH_DEVICE_MAP_ENTRY;
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionId) == 16, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionOffset) == 32, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionSize) == 40, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Attributes) == 48, "");
static_assert (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Digest) == 52, "");
static_assert (sizeof (FLASH_DEVICE_MAP_ENTRY) == 84, "the smallest EntrySize a map may have");

// RegionId of a region of type gFlashMapSkuRegionTypeGuid.
typedef struct {
  UINT16 SkuId;      // 0 is the default SKU
  UINT16 Selector;   // which of the SKU's regions this is
  UINT16 SkuFlags;   // takes part in SKU matching only while bit 15 is clear
  UINT8  Reserved[10];
} FLASH_MAP_SKU_REGION_ID;
static_assert (sizeof (FLASH_MAP_SKU_REGION_ID) == 16, "");
static_assert (OFFSET_OF (FLASH_MAP_SKU_REGION_ID, Selector) == 2, "");
static_assert (OFFSET_OF (FLASH_MAP_SKU_REGION_ID, SkuFlags) == 4, "");

#pragma pack(pop)

#define FLASH_MAP_SKU_FLAGS_EXCLUDED  0x8000u
#define FLASH_MAP_DEFAULT_SKU         0

KELVANE_EXTERN_C_BEGIN

extern BOOLEAN                mFlashMapInSmm;
extern BOOLEAN                mFlashMapAtRuntime;
extern EFI_EVENT              mFlashMapExitBootServicesEvent;
extern EFI_SMM_SYSTEM_TABLE2 *mFlashMapSmst;

EFI_STATUS EFIAPI FlashMapLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashMapLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI FlashMapExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);

// Instances count from 1, in map order. Every lookup refuses with
// EFI_UNSUPPORTED (or answers 0) once boot services have ended in DXE.
EFI_STATUS EFIAPI FlashMapGetRegion (IN EFI_GUID *RegionType, IN UINT8 Instance, OUT VOID *RegionId, OUT UINT64 *RegionOffset, OUT UINT64 *RegionSize, OUT UINT32 *Attributes);
EFI_STATUS EFIAPI FlashMapGetEntryCount (OUT UINT8 *Count);
UINT64     EFIAPI FlashMapGetFlashBase (VOID);
EFI_STATUS EFIAPI FlashMapGetRegionAddressSize (IN EFI_GUID *RegionType, IN UINT8 Instance, OUT UINT64 *RegionAddress, OUT UINT64 *RegionSize);
UINT64     EFIAPI FlashMapGetRegionAddress (IN EFI_GUID *RegionType, IN UINT8 Instance);
UINT64     EFIAPI FlashMapGetRegionSize (IN EFI_GUID *RegionType, IN UINT8 Instance);
EFI_STATUS EFIAPI FlashMapGetSkuRegionAddressSize (IN UINT16 Selector, IN UINT8 Instance, OUT UINT64 *RegionAddress, OUT UINT64 *RegionSize);
UINT64     EFIAPI FlashMapGetSkuRegionAddress (IN UINT16 Selector, IN UINT8 Instance);

// Internal operations, with C linkage so the host can reach them.
EFI_STATUS EFIAPI FlashMapLocateProtocol (IN EFI_GUID *Protocol, OUT VOID **Interface);
EFI_STATUS EFIAPI FlashMapVerifyDigest (IN EFI_HASH_PROTOCOL *Hash, IN UINT8 DigestAlgorithm, IN CONST UINT8 *ExpectedDigest, IN UINT64 Address, IN UINT64 Length);

KELVANE_EXTERN_C_END

#endif
