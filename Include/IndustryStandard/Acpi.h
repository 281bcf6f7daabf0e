// ACPI resource descriptors as a PCI root bridge reports them.
#ifndef KELVANE_INDUSTRY_STANDARD_ACPI_H_
#define KELVANE_INDUSTRY_STANDARD_ACPI_H_

#include <Base.h>

#define ACPI_ADDRESS_SPACE_DESCRIPTOR  0x8A  // QWORD address space descriptor
#define ACPI_END_TAG_DESCRIPTOR        0x79
#define ACPI_ADDRESS_SPACE_TYPE_MEM    0x00
#define ACPI_ADDRESS_SPACE_TYPE_IO     0x01
#define ACPI_ADDRESS_SPACE_TYPE_BUS    0x02

#pragma pack(push, 1)
// Byte packing keeps Len at offset 1; natural alignment would push it to 2 and move the fields
// behind it. A full descriptor has Len 43, the 46 bytes less the 3-byte header, so the next one
// starts Len + 3 bytes on.
typedef struct {
  UINT8  Desc;
  UINT16 Len;  // bytes behind the 3-byte header
  UINT8  ResType;
  UINT8  GenFlag;
  UINT8  SpecificFlag;
  UINT64 AddrSpaceGranularity;
  UINT64 AddrRangeMin;
  UINT64 AddrRangeMax;
  UINT64 AddrTranslationOffset;
  UINT64 AddrLen;
} EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR;

// Closes a descriptor list. Bit 7 of 0x79 is clear, so no 16-bit length follows: its low three
// bits give one byte, the checksum.
typedef struct {
  UINT8 Desc;
  UINT8 Checksum;
} EFI_ACPI_END_TAG_DESCRIPTOR;
#pragma pack(pop)
static_assert (sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) == 46, "");
static_assert (OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, Len) == 1, "");
static_assert (OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, ResType) == 3, "");
static_assert (OFFSET_OF (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR, AddrRangeMin) == 14, "");
static_assert (sizeof (EFI_ACPI_END_TAG_DESCRIPTOR) == 2, "");

#endif
