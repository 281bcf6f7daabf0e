// Flash device map reader. Nothing is cached: every call reads the setting,
// re-validates the header, locates the hash protocol and hashes the region it
// returns, so a map that changes or breaks is seen at once. Nothing here
// prints or asserts; every failure is a status (or a 0) to the caller.
#include <PiDxe.h>
#include <Guid/Guids.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FlashMapLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Hash.h>
#include <Protocol/Pcd.h>
#include <Protocol/SmmBase2.h>

BOOLEAN                mFlashMapInSmm                 = FALSE;
BOOLEAN                mFlashMapAtRuntime             = FALSE;
EFI_EVENT              mFlashMapExitBootServicesEvent = nullptr;
EFI_SMM_SYSTEM_TABLE2 *mFlashMapSmst                  = nullptr;

namespace {

// The map behind PcdFlashDeviceMapAddress when its signature is right, else
// null. The header is not otherwise checked here.
CONST UINT8 *
FlashMapFind ()
{
  UINT64 Address = LibPcdGetEx64 (&gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress);
  if (Address == 0) {
    return nullptr;
  }
  CONST UINT8 *Map = (CONST UINT8 *) (UINTN) Address;
  if (CompareMem (Map, FLASH_DEVICE_MAP_SIGNATURE, FLASH_DEVICE_MAP_SIGNATURE_SIZE) != 0) {
    return nullptr;
  }
  return Map;
}

// The validation every walk starts with. On success *Map is the map and *Header
// a copy of its header whose geometry can be walked: at least one byte
// between entries' starts (no endless walk), entries no smaller than the
// fixed entry layout (no read past an entry's digest), and an entry area that
// does not end before it starts (no division of a negative size).
//
// Returns EFI_UNSUPPORTED after exit boot services, EFI_NOT_FOUND without a
// map, with a bad signature or with such a geometry, EFI_SECURITY_VIOLATION
// when the header bytes do not sum to 0.
EFI_STATUS
FlashMapValidate (
  OUT CONST UINT8             **Map,
  OUT FLASH_DEVICE_MAP_HEADER *Header
  )
{
  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  *Map = FlashMapFind ();
  if (*Map == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < sizeof (FLASH_DEVICE_MAP_HEADER); Index++) {
    Sum = (UINT8) (Sum + (*Map)[Index]);
  }
  if (Sum != 0) {
    return EFI_SECURITY_VIOLATION;
  }

  CopyMem (Header, *Map, sizeof (*Header));
  if (Header->EntrySize < sizeof (FLASH_DEVICE_MAP_ENTRY) || Header->Size < Header->Offset) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// What both address-and-size lookups answer for the entry they found: its
// memory address (FlashBase plus the entry's RegionOffset) and its size.
// FlashBase is the one of the header that found and verified the entry: a
// second read of the map could meet another map, or none (a base of 0 would
// turn the region's offset into an address nothing was validated at).
EFI_STATUS
FlashMapStoreRegion (
  IN  UINT64 FlashBase,
  IN  UINT64 RegionOffset,
  IN  UINT64 Size,
  OUT UINT64 *RegionAddress,
  OUT UINT64 *RegionSize
  )
{
  *RegionAddress = FlashBase + RegionOffset;
  *RegionSize    = Size;
  return EFI_SUCCESS;
}

// The single-value lookups of a region type: the address or the size, or 0
// when the lookup fails (indistinguishable from a region at address 0 or of
// size 0).
UINT64
FlashMapGetRegionValue (
  IN EFI_GUID *RegionType,
  IN UINT8    Instance,
  IN BOOLEAN  WantSize
  )
{
  UINT64 Address = 0;
  UINT64 Size = 0;
  if (EFI_ERROR (FlashMapGetRegionAddressSize (RegionType, Instance, &Address, &Size))) {
    return 0;
  }
  return WantSize ? Size : Address;
}

}  // namespace

// Locates Protocol through the SMM system table when the library serves SMM,
// else through boot services. On failure *Interface is null.
EFI_STATUS
EFIAPI
FlashMapLocateProtocol (
  IN  EFI_GUID *Protocol,
  OUT VOID     **Interface
  )
{
  EFI_STATUS Status;

  if (mFlashMapSmst != NULL) {
    Status = mFlashMapSmst->SmmLocateProtocol (Protocol, nullptr, Interface);
  } else {
    Status = gBS->LocateProtocol (Protocol, nullptr, Interface);
  }
  if (EFI_ERROR (Status)) {
    *Interface = nullptr;
    return Status;
  }
  return EFI_SUCCESS;
}

// Hashes Length bytes at Address with SHA-256 and compares the result with
// ExpectedDigest over the digest size the protocol reports.
//
// Returns EFI_SUCCESS on a match, EFI_SECURITY_VIOLATION on a mismatch,
// EFI_INVALID_PARAMETER for a null protocol, digest or address,
// EFI_UNSUPPORTED for an algorithm other than SHA-256 or a digest size that
// does not fit the entry's digest field (a size of 0 would match anything),
// EFI_OUT_OF_RESOURCES when the result buffer cannot be allocated, and the
// protocol's own error when GetHashSize or Hash fails.
EFI_STATUS
EFIAPI
FlashMapVerifyDigest (
  IN EFI_HASH_PROTOCOL *Hash,
  IN UINT8             DigestAlgorithm,
  IN CONST UINT8       *ExpectedDigest,
  IN UINT64            Address,
  IN UINT64            Length
  )
{
  EFI_STATUS Status;
  UINTN      HashSize = 0;

  if (Hash == NULL || ExpectedDigest == NULL || Address == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (DigestAlgorithm != FLASH_DEVICE_MAP_DIGEST_SHA256) {
    return EFI_UNSUPPORTED;
  }

  Status = Hash->GetHashSize (Hash, &gEfiHashAlgorithmSha256Guid, &HashSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (HashSize == 0 || HashSize > FLASH_DEVICE_MAP_DIGEST_SIZE) {
    return EFI_UNSUPPORTED;
  }

  UINT8 *Digest = (UINT8 *) AllocatePool (HashSize);
  if (Digest == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_HASH_OUTPUT Output;
  Output.Buffer = Digest;
  Status = Hash->Hash (Hash, &gEfiHashAlgorithmSha256Guid, FALSE, (CONST UINT8 *) (UINTN) Address, Length, &Output);
  if (EFI_ERROR (Status)) {
    FreePool (Digest);
    return Status;
  }

  Status = CompareMem (Digest, ExpectedDigest, HashSize) == 0 ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
  FreePool (Digest);
  return Status;
}

namespace {

// FlashMapGetRegion, also giving FlashBase of the header copy that found and
// verified the entry, for the lookups that turn its offset into an address.
EFI_STATUS
FlashMapFindRegion (
  IN  EFI_GUID *RegionType,
  IN  UINT8    Instance,
  OUT VOID     *RegionId,
  OUT UINT64   *RegionOffset,
  OUT UINT64   *RegionSize,
  OUT UINT32   *Attributes,
  OUT UINT64   *FlashBase
  )
{
  CONST UINT8             *Map = nullptr;
  FLASH_DEVICE_MAP_HEADER Header;
  EFI_HASH_PROTOCOL       *Hash = nullptr;
  EFI_STATUS              Status;

  Status = FlashMapValidate (&Map, &Header);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (EFI_ERROR (FlashMapLocateProtocol (&gEfiHashProtocolGuid, (VOID **) &Hash))) {
    return EFI_NOT_READY;
  }

  if (Instance == 0 || RegionType == NULL || RegionId == NULL || RegionOffset == NULL || RegionSize == NULL ||
      Attributes == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Only whole entries are walked: an entry that would run past the end of
  // the entry area is not part of the map.
  UINT32                 Count = (Header.Size - Header.Offset) / Header.EntrySize;
  FLASH_DEVICE_MAP_ENTRY Entry;
  UINT8                  Matches = 0;
  for (UINT32 Index = 0; Index < Count && Matches != Instance; Index++) {
    CopyMem (&Entry, Map + Header.Offset + (UINTN) Index * Header.EntrySize, sizeof (Entry));
    if (CompareMem (&Entry.RegionType, RegionType, sizeof (EFI_GUID)) == 0) {
      Matches++;
    }
  }
  if (Matches != Instance) {
    return EFI_NOT_FOUND;
  }

  if ((Entry.Attributes & FLASH_DEVICE_MAP_ATTRIBUTE_NO_VERIFY) == 0) {
    Status = FlashMapVerifyDigest (Hash, Header.DigestAlgorithm, Entry.Digest, Header.FlashBase + Entry.RegionOffset,
                                   Entry.RegionSize);
    if (EFI_ERROR (Status)) {
      return EFI_SECURITY_VIOLATION;
    }
  }

  CopyMem (RegionId, Entry.RegionId, sizeof (Entry.RegionId));
  *RegionOffset = Entry.RegionOffset;
  *RegionSize   = Entry.RegionSize;
  *Attributes   = Entry.Attributes;
  *FlashBase    = Header.FlashBase;
  return EFI_SUCCESS;
}

}  // namespace

// Finds the Instance-th entry of RegionType in map order and, unless its
// Attributes bit 0 is set, checks the region's contents against its digest.
// The outputs are written only on success.
//
// Returns EFI_SUCCESS; EFI_UNSUPPORTED after exit boot services; EFI_NOT_FOUND
// without a valid map or with fewer than Instance entries of the type;
// EFI_SECURITY_VIOLATION for a bad header checksum or a failed digest check;
// EFI_NOT_READY without a hash protocol (also for unverified regions);
// EFI_INVALID_PARAMETER for Instance 0 or a null argument.
EFI_STATUS
EFIAPI
FlashMapGetRegion (
  IN  EFI_GUID *RegionType,
  IN  UINT8    Instance,
  OUT VOID     *RegionId,
  OUT UINT64   *RegionOffset,
  OUT UINT64   *RegionSize,
  OUT UINT32   *Attributes
  )
{
  UINT64 FlashBase = 0;
  return FlashMapFindRegion (RegionType, Instance, RegionId, RegionOffset, RegionSize, Attributes, &FlashBase);
}

// The number of entries of all types, cut to 8 bits.
//
// Returns EFI_SUCCESS; otherwise the validation's status (EFI_UNSUPPORTED,
// EFI_NOT_FOUND, EFI_SECURITY_VIOLATION), or EFI_INVALID_PARAMETER for a
// null Count.
EFI_STATUS
EFIAPI
FlashMapGetEntryCount (
  OUT UINT8 *Count
  )
{
  CONST UINT8             *Map = nullptr;
  FLASH_DEVICE_MAP_HEADER Header;
  EFI_STATUS              Status;

  Status = FlashMapValidate (&Map, &Header);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Count == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = (UINT8) ((Header.Size - Header.Offset) / Header.EntrySize);
  return EFI_SUCCESS;
}

// FlashBase of a map with the right signature, 0 without one. The checksum is
// not examined: callers have validated the map already.
UINT64
EFIAPI
FlashMapGetFlashBase (
  VOID
  )
{
  CONST UINT8 *Map = FlashMapFind ();
  if (Map == NULL) {
    return 0;
  }
  return ReadUnaligned64 ((CONST UINT64 *) (Map + OFFSET_OF (FLASH_DEVICE_MAP_HEADER, FlashBase)));
}

// The Instance-th region of RegionType as a memory address and a size.
//
// Returns EFI_SUCCESS, EFI_UNSUPPORTED after exit boot services, and
// EFI_NOT_FOUND for every failure of the lookup.
EFI_STATUS
EFIAPI
FlashMapGetRegionAddressSize (
  IN  EFI_GUID *RegionType,
  IN  UINT8    Instance,
  OUT UINT64   *RegionAddress,
  OUT UINT64   *RegionSize
  )
{
  UINT8  RegionId[16];
  UINT64 Offset = 0;
  UINT64 Size = 0;
  UINT32 Attributes = 0;
  UINT64 FlashBase = 0;

  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if (RegionAddress == NULL || RegionSize == NULL) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR (FlashMapFindRegion (RegionType, Instance, RegionId, &Offset, &Size, &Attributes, &FlashBase))) {
    return EFI_NOT_FOUND;
  }
  return FlashMapStoreRegion (FlashBase, Offset, Size, RegionAddress, RegionSize);
}

// The region's address, or 0 when the lookup fails.
UINT64
EFIAPI
FlashMapGetRegionAddress (
  IN EFI_GUID *RegionType,
  IN UINT8    Instance
  )
{
  return FlashMapGetRegionValue (RegionType, Instance, FALSE);
}

// The region's size, or 0 when the lookup fails.
UINT64
EFIAPI
FlashMapGetRegionSize (
  IN EFI_GUID *RegionType,
  IN UINT8    Instance
  )
{
  return FlashMapGetRegionValue (RegionType, Instance, TRUE);
}

// The Instance-th region of type gFlashMapSkuRegionTypeGuid that belongs to
// the current SKU (GetSku of the PCD information protocol, 0 without it) and
// carries Selector, falling back once to the default SKU 0. Regions whose
// SkuFlags has bit 15 set take no part. Every visit re-runs the region lookup,
// so each region seen is digest-checked; a failing lookup ends a pass.
//
// Returns EFI_SUCCESS, EFI_UNSUPPORTED after exit boot services, and
// EFI_NOT_FOUND otherwise, also for Instance 0, which names no region.
EFI_STATUS
EFIAPI
FlashMapGetSkuRegionAddressSize (
  IN  UINT16 Selector,
  IN  UINT8  Instance,
  OUT UINT64 *RegionAddress,
  OUT UINT64 *RegionSize
  )
{
  GET_PCD_INFO_PROTOCOL *PcdInfo = nullptr;
  UINT8                 Count = 0;

  if (mFlashMapAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if (Instance == 0 || RegionAddress == NULL || RegionSize == NULL) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR (FlashMapGetEntryCount (&Count))) {
    return EFI_NOT_FOUND;
  }

  UINT16 Sku = FLASH_MAP_DEFAULT_SKU;
  if (!EFI_ERROR (FlashMapLocateProtocol (&gGetPcdInfoProtocolGuid, (VOID **) &PcdInfo))) {
    Sku = (UINT16) PcdInfo->GetSku ();
  }

  // At most two passes: the current SKU, then SKU 0 unless that was the first.
  for (;;) {
    UINT8 Matches = 0;
    for (UINTN Index = 1; Index <= Count; Index++) {
      FLASH_MAP_SKU_REGION_ID Id;
      UINT64                  Offset = 0;
      UINT64                  Size = 0;
      UINT32                  Attributes = 0;
      UINT64                  FlashBase = 0;

      if (EFI_ERROR (FlashMapFindRegion (&gFlashMapSkuRegionTypeGuid, (UINT8) Index, &Id, &Offset, &Size, &Attributes,
                                         &FlashBase))) {
        break;
      }
      if (Id.SkuFlags < FLASH_MAP_SKU_FLAGS_EXCLUDED && Id.SkuId == Sku && Id.Selector == Selector) {
        Matches++;
      }
      if (Matches == Instance) {
        return FlashMapStoreRegion (FlashBase, Offset, Size, RegionAddress, RegionSize);
      }
    }
    if (Sku == FLASH_MAP_DEFAULT_SKU) {
      return EFI_NOT_FOUND;
    }
    Sku = FLASH_MAP_DEFAULT_SKU;
  }
}

// The SKU region's address, or 0 when the lookup fails.
UINT64
EFIAPI
FlashMapGetSkuRegionAddress (
  IN UINT16 Selector,
  IN UINT8  Instance
  )
{
  UINT64 Address = 0;
  UINT64 Size = 0;
  return EFI_ERROR (FlashMapGetSkuRegionAddressSize (Selector, Instance, &Address, &Size)) ? 0 : Address;
}

// Closes its own event, so the destructor finds nothing left to close.
VOID
EFIAPI
FlashMapExitBootServicesNotify (
  IN EFI_EVENT Event,
  IN VOID      *Context
  )
{
  gBS->CloseEvent (mFlashMapExitBootServicesEvent);
  mFlashMapExitBootServicesEvent = nullptr;
  mFlashMapAtRuntime = TRUE;
}

// Start-up step 8: decides once whether the library serves DXE or SMM. In DXE
// it arms the exit-boot-services notification after which every lookup
// refuses; in SMM lookups locate protocols through the SMM system table.
//
// Returns EFI_SUCCESS, or in SMM the error of GetSmstLocation.
EFI_STATUS
EFIAPI
FlashMapLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS             Status;

  mFlashMapInSmm = FALSE;
  Status = gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **) &SmmBase2);
  if (!EFI_ERROR (Status) && SmmBase2 != NULL) {
    SmmBase2->InSmm (SmmBase2, &mFlashMapInSmm);
  }

  if (!mFlashMapInSmm) {
    // Without the event lookups simply stay allowed; that is not worth
    // failing the module's start for.
    gBS->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, FlashMapExitBootServicesNotify, nullptr,
                        &gEfiEventExitBootServicesGuid, &mFlashMapExitBootServicesEvent);
    return EFI_SUCCESS;
  }

  Status = SmmBase2->GetSmstLocation (SmmBase2, &mFlashMapSmst);
  if (EFI_ERROR (Status)) {
    mFlashMapSmst = nullptr;
    return Status;
  }
  return EFI_SUCCESS;
}

// Tear-down step 4: closes the exit-boot-services event if it is still armed.
EFI_STATUS
EFIAPI
FlashMapLibDestructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  if (mFlashMapExitBootServicesEvent != NULL) {
    gBS->CloseEvent (mFlashMapExitBootServicesEvent);
    mFlashMapExitBootServicesEvent = nullptr;
  }
  return EFI_SUCCESS;
}
