// Hand-off block layouts, as PI defines them for the DXE phase.
#ifndef KELVANE_PI_HOB_H_
#define KELVANE_PI_HOB_H_

#include <Uefi.h>

#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
#define EFI_HOB_TYPE_MEMORY_POOL          0x0007
#define EFI_HOB_TYPE_UNUSED               0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

// HobLength counts this header as well as the body, because GET_NEXT_HOB adds it to the HOB's own
// start. A bare header therefore has length 8, and the 16-bit field caps one HOB at 65535 bytes.
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;
static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "");

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32                 Version;
  UINT32                 BootMode;
  EFI_PHYSICAL_ADDRESS   EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS   EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS   EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;
// 8 header bytes, two UINT32 fields and five 8-byte addresses: 8 + 8 + 40 = 56.
static_assert (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "");

// A GUID extension HOB: the 24-byte header, then HobLength - 24 data bytes.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID               Name;
} EFI_HOB_GUID_TYPE;
static_assert (sizeof (EFI_HOB_GUID_TYPE) == 24, "");
static_assert (OFFSET_OF (EFI_HOB_GUID_TYPE, Name) == 8, "");

#define GET_HOB_TYPE(Hob)     (((EFI_HOB_GENERIC_HEADER *)(Hob))->HobType)
#define GET_HOB_LENGTH(Hob)   (((EFI_HOB_GENERIC_HEADER *)(Hob))->HobLength)
// Takes the step from the HOB itself and checks no bound, so test END_OF_HOB_LIST before stepping.
// A length of 0 would give the same HOB again.
#define GET_NEXT_HOB(Hob)     ((VOID *)((UINT8 *)(Hob) + GET_HOB_LENGTH (Hob)))
#define END_OF_HOB_LIST(Hob)  (GET_HOB_TYPE (Hob) == (UINT16) EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart)       ((VOID *)((UINT8 *)(HobStart) + sizeof (EFI_HOB_GUID_TYPE)))
// Meant for a GUID extension HOB, whose length is at least 24: a HobLength of 40 gives 16 data
// bytes.
#define GET_GUID_HOB_DATA_SIZE(HobStart)  ((UINT16)(GET_HOB_LENGTH (HobStart) - sizeof (EFI_HOB_GUID_TYPE)))

#endif  // KELVANE_PI_HOB_H_
