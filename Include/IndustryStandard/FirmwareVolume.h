/*
 * Lays out the header at the start of a firmware volume, ending in a block map that describes the
 * volume as runs of equal-sized blocks.
 */
#ifndef KELVANE_INDUSTRY_STANDARD_FIRMWARE_VOLUME_H_
#define KELVANE_INDUSTRY_STANDARD_FIRMWARE_VOLUME_H_

#include <Uefi.h>

typedef struct {
  UINT32 NumBlocks;
  UINT32 Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8                  ZeroVector[16];
  EFI_GUID               FileSystemGuid;
  UINT64                 FvLength;
  UINT32                 Signature;
  UINT32                 Attributes;
  UINT16                 HeaderLength;
  UINT16                 Checksum;
  UINT16                 ExtHeaderOffset;
  UINT8                  Reserved[1];
  UINT8                  Revision;
  /* Variable in length, ended by an entry of two zeros. sizeof counts one entry (56 + 8), so take
     the real size from HeaderLength. */
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength at 48");
static_assert (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 64, "");

#define EFI_FVH_SIGNATURE SIGNATURE_32 ('_', 'F', 'V', 'H')

#endif
