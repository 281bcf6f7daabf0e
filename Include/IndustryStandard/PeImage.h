// PE/COFF and TE image headers (Microsoft PE/COFF and PI TE layouts).
#ifndef KELVANE_INDUSTRY_STANDARD_PE_IMAGE_H_
#define KELVANE_INDUSTRY_STANDARD_PE_IMAGE_H_

#include <Base.h>

#define EFI_IMAGE_DOS_SIGNATURE    SIGNATURE_16 ('M', 'Z')
#define EFI_IMAGE_NT_SIGNATURE     SIGNATURE_32 ('P', 'E', '\0', '\0')
#define EFI_TE_IMAGE_HEADER_SIGNATURE SIGNATURE_16 ('V', 'Z')

#define IMAGE_FILE_MACHINE_I386    0x014C
#define IMAGE_FILE_MACHINE_IA64    0x0200
#define IMAGE_FILE_MACHINE_X64     0x8664

// Magic must be read before anything behind it is trusted to a layout: it selects the 32-bit or
// the 64-bit optional header, whose directories start at different offsets.
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC  0x010B
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC  0x020B

#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION          10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER  11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER       12

#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES   16
// Indexes into DataDirectory. An entry exists only when NumberOfRvaAndSizes is greater than its
// index, so the debug entry needs a count of at least 7.
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC     5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG         6

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW  2
#define CODEVIEW_SIGNATURE_NB10  SIGNATURE_32 ('N', 'B', '1', '0')
#define CODEVIEW_SIGNATURE_RSDS  SIGNATURE_32 ('R', 'S', 'D', 'S')
#define CODEVIEW_SIGNATURE_MTOC  SIGNATURE_32 ('M', 'T', 'O', 'C')

// A relocation entry is 16 bits: the type in the top 4, the offset within the block's page in the
// low 12. 0xA008 is thus type 10 at offset 8. ABSOLUTE entries are padding and change nothing;
// HIGHLOW adds the load delta to a 32-bit value, DIR64 to a 64-bit one.
#define EFI_IMAGE_REL_BASED_ABSOLUTE  0
#define EFI_IMAGE_REL_BASED_HIGHLOW   3
#define EFI_IMAGE_REL_BASED_DIR64     10

#define EFI_IMAGE_SCN_CNT_CODE        0x00000020u
#define EFI_IMAGE_SCN_MEM_EXECUTE     0x20000000u
#define EFI_IMAGE_SCN_MEM_READ        0x40000000u
#define EFI_IMAGE_SCN_MEM_WRITE       0x80000000u

typedef struct {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  // Offset of the PE signature from the start of this header. With e_magic it is all that is
  // needed to get from the DOS header to the NT headers.
  UINT32 e_lfanew;
} EFI_IMAGE_DOS_HEADER;
static_assert (sizeof (EFI_IMAGE_DOS_HEADER) == 64, "");
static_assert (OFFSET_OF (EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C, "");

typedef struct {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table starts this many bytes behind the file header, so use this field and not the
  // sizeof of an optional header, which assumes all 16 directories. With 240 here the table is at
  // 4 + 20 + 240 = 264 from the PE signature.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
} EFI_IMAGE_FILE_HEADER;
static_assert (sizeof (EFI_IMAGE_FILE_HEADER) == 20, "");

typedef struct {
  // Relative to the image base, not a file offset; the two differ when sections are placed in
  // memory at other offsets than in the file.
  UINT32 VirtualAddress;
  UINT32 Size;
} EFI_IMAGE_DATA_DIRECTORY;

typedef struct {
  UINT16 Magic;
  UINT8  MajorLinkerVersion;
  UINT8  MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;

// The 64-bit form drops BaseOfData and widens ImageBase into its place, so the fields from
// SectionAlignment to DllCharacteristics keep their 32-bit offsets. The four stack and heap sizes
// then grow by 4 bytes each, which moves everything behind them by 16.
typedef struct {
  UINT16 Magic;
  UINT8  MajorLinkerVersion;
  UINT8  MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER64;

typedef struct {
  UINT32                      Signature;
  EFI_IMAGE_FILE_HEADER       FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;

typedef struct {
  UINT32                      Signature;
  EFI_IMAGE_FILE_HEADER       FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
} EFI_IMAGE_NT_HEADERS64;

// Offsets from the "PE\0\0" signature that the debug-path lookup relies on.
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, FileHeader.Machine) == 4, "");
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic) == 0x18, "");
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes) == 0x74, "");
// 0x18 to the optional header, 96 bytes to its directories, then 6 entries of 8 bytes: 24 + 96 +
// 48 = 168. The 64-bit form comes out 16 higher, at 0xB8.
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG]) == 0xA8, "");
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) == 0x84, "");
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG]) == 0xB8, "");
static_assert (sizeof (EFI_IMAGE_NT_HEADERS64) == 264, "");
static_assert (sizeof (EFI_IMAGE_NT_HEADERS32) == 248, "");

typedef struct {
  // Padded with zeros, but a name of exactly 8 characters has no NUL, so it can't be handled as a
  // string.
  UINT8  Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  // May be smaller than VirtualSize; the rest of the section in memory is then zero-filled.
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
} EFI_IMAGE_SECTION_HEADER;
static_assert (sizeof (EFI_IMAGE_SECTION_HEADER) == 40, "");

typedef struct {
  UINT32 VirtualAddress;
  // Counts this 8-byte header as well as the 16-bit entries behind it, so a block of 12 bytes
  // holds (12 - 8) / 2 = 2 entries. The next block starts SizeOfBlock bytes after this one.
  UINT32 SizeOfBlock;
} EFI_IMAGE_BASE_RELOCATION;
static_assert (sizeof (EFI_IMAGE_BASE_RELOCATION) == 8, "");

// The debug data directory points to an array of these, and its Size is in bytes: 56 means two
// entries. A search for CodeView data has to check Type in each.
typedef struct {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // Locates the data in a loaded image; FileOffset locates the same data in the file as stored.
  UINT32 RVA;
  UINT32 FileOffset;
} EFI_IMAGE_DEBUG_DIRECTORY_ENTRY;
static_assert (sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28, "");
static_assert (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, Type) == 12, "");
static_assert (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData) == 16, "");
static_assert (OFFSET_OF (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20, "");

// CodeView records: the path follows each fixed header.
typedef struct { UINT32 Signature; UINT32 Unknown; UINT32 Unknown2; UINT32 Unknown3; } EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY;
// The five fields behind the signature cover a 16-byte GUID and a 4-byte age, which puts the path
// at offset 24.
typedef struct { UINT32 Signature; UINT32 Unknown; UINT32 Unknown2; UINT32 Unknown3; UINT32 Unknown4; UINT32 Unknown5; } EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY;
typedef struct { UINT32 Signature; UINT8 MachOUuid[16]; } EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY;
static_assert (sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY) == 16, "");
static_assert (sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY) == 24, "");
static_assert (sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY) == 20, "");

// Replaces the DOS and NT headers of a stripped image. Addresses in it still count from the start
// of the unstripped image, so an RVA is found at header + 40 + RVA - StrippedSize. With
// StrippedSize 0x200, RVA 0x1000 lies 0xE28 bytes from this header.
typedef struct {
  UINT16                   Signature;
  UINT16                   Machine;
  UINT8                    NumberOfSections;
  UINT8                    Subsystem;
  UINT16                   StrippedSize;
  UINT32                   AddressOfEntryPoint;
  UINT32                   BaseOfCode;
  UINT64                   ImageBase;
  // Has its own numbering: the debug directory is index 1 here, so the EFI_IMAGE_DIRECTORY_ENTRY_
  // constants would run past the array.
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocations, debug
} EFI_TE_IMAGE_HEADER;
static_assert (sizeof (EFI_TE_IMAGE_HEADER) == 40, "");
static_assert (OFFSET_OF (EFI_TE_IMAGE_HEADER, StrippedSize) == 6, "");
static_assert (OFFSET_OF (EFI_TE_IMAGE_HEADER, DataDirectory[1]) == 0x20, "");

#endif
