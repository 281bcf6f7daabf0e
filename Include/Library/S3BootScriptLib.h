#ifndef KELVANE_LIBRARY_S3_BOOT_SCRIPT_LIB_H_
#define KELVANE_LIBRARY_S3_BOOT_SCRIPT_LIB_H_

#include <Uefi.h>

// Width codes are stored as given; the resume code gives them their meaning.
typedef enum {
  S3BootScriptWidthUint8,
  S3BootScriptWidthUint16,
  S3BootScriptWidthUint32,
  S3BootScriptWidthUint64,
  S3BootScriptWidthFifoUint8,
  S3BootScriptWidthFifoUint16,
  S3BootScriptWidthFifoUint32,
  S3BootScriptWidthFifoUint64,
  S3BootScriptWidthFillUint8,
  S3BootScriptWidthFillUint16,
  S3BootScriptWidthFillUint32,
  S3BootScriptWidthFillUint64,
  S3BootScriptWidthMaximum
} S3_BOOT_SCRIPT_LIB_WIDTH;

// ---- Table layout ---------------------------------------------------------
// The table is read by the platform's S3 resume code, which is built
// separately, so every entry is packed and little-endian: a table header, the
// recorded entries in call order, and (once closed) a terminator. Each entry
// starts with the common header; the next entry begins Length bytes later.

#define BOOT_SCRIPT_TABLE_OPCODE                 0x00AA
#define BOOT_SCRIPT_TERMINATE_OPCODE             0x00FF
#define EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE  0x0004
#define BOOT_SCRIPT_TABLE_VERSION                0x0001

// An entry's Length is one byte, so no entry is longer than this.
#define BOOT_SCRIPT_MAX_ENTRY_LENGTH             0xFF

#pragma pack(push, 1)

typedef struct {
  UINT16 OpCode;
  UINT8  Length;
} BOOT_SCRIPT_COMMON_HEADER;

typedef struct {
  UINT16 OpCode;       // BOOT_SCRIPT_TABLE_OPCODE
  UINT8  Length;       // 13
  UINT16 Version;      // BOOT_SCRIPT_TABLE_VERSION
  UINT32 TableLength;  // 0 while open; set by each close, terminator included
  UINT32 Reserved;     // never written: holds what the fresh pages held
} BOOT_SCRIPT_TABLE_HEADER;

typedef struct {
  UINT16 OpCode;  // BOOT_SCRIPT_TERMINATE_OPCODE
  UINT8  Length;  // 3
} BOOT_SCRIPT_TERMINATE;

// Followed by Count elements of 1 << (Width & 3) bytes each.
typedef struct {
  UINT16 OpCode;   // EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE
  UINT8  Length;   // 19 + data size
  UINT32 Width;    // the caller's width code, unchanged
  UINT32 Count;
  UINT64 Address;  // EFI PCI address
} BOOT_SCRIPT_PCI_CONFIG_WRITE;

// The record that describes the table. Separately built modules share one
// record (found through PcdBootScriptPrivateDataPtr) and it is saved whole
// into a lock box, so its layout is fixed.
typedef struct {
  UINT64  ScriptBase;      // physical address of the table; 0 while none exists
  UINT32  ScriptLength;    // bytes in use: header and entries, never the terminator
  UINT16  PageCount;       // 4096-byte pages allocated for the table
  BOOLEAN SmmCopy;         // this is the SMM copy; after the lock only it appends
  BOOLEAN BootTimeEnded;   // SMM exit boot services or legacy boot has passed
  UINT32  BootTimeLength;  // ScriptLength + 3 at that point
  BOOLEAN Locked;          // closed at the DXE SMM ready-to-lock point
  BOOLEAN ResumedFromS3;   // 1 only in the lock box copy
  UINT16  Reserved;
} BOOT_SCRIPT_PRIVATE_DATA;

#pragma pack(pop)

static_assert (sizeof (BOOT_SCRIPT_COMMON_HEADER) == 3, "common entry header is 3 bytes");
static_assert (OFFSET_OF (BOOT_SCRIPT_COMMON_HEADER, Length) == 2, "");

static_assert (sizeof (BOOT_SCRIPT_TABLE_HEADER) == 13, "table header is 13 bytes");
static_assert (OFFSET_OF (BOOT_SCRIPT_TABLE_HEADER, Version) == 3, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_TABLE_HEADER, TableLength) == 5, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_TABLE_HEADER, Reserved) == 9, "");

static_assert (sizeof (BOOT_SCRIPT_TERMINATE) == 3, "terminator is 3 bytes");

static_assert (sizeof (BOOT_SCRIPT_PCI_CONFIG_WRITE) == 19, "entry header is 19 bytes");
static_assert (OFFSET_OF (BOOT_SCRIPT_PCI_CONFIG_WRITE, Width) == 3, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PCI_CONFIG_WRITE, Count) == 7, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PCI_CONFIG_WRITE, Address) == 11, "");

static_assert (sizeof (BOOT_SCRIPT_PRIVATE_DATA) == 24, "private data record is 24 bytes");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, ScriptLength) == 8, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, PageCount) == 12, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, SmmCopy) == 14, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, BootTimeEnded) == 15, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, BootTimeLength) == 16, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, Locked) == 20, "");
static_assert (OFFSET_OF (BOOT_SCRIPT_PRIVATE_DATA, ResumedFromS3) == 21, "");

KELVANE_EXTERN_C_BEGIN

// Appends one PCI configuration write entry. Returns:
//   EFI_INVALID_PARAMETER  width code 3, 7 or 11; an entry longer than 255
//                          bytes; Count > 0 with no Buffer. Nothing is appended.
//   EFI_OUT_OF_RESOURCES   no room: no record, a failed allocation, a DXE
//                          append after the lock, or a full locked table.
//   EFI_SUCCESS            the entry is in the table (and, in SMM after the
//                          lock, in the script lock box).
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgWrite (IN UINT32 Width, IN UINT64 Address, IN UINTN Count, IN VOID *Buffer);

EFI_STATUS EFIAPI S3BootScriptLibInitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI S3BootScriptLibDeinitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

KELVANE_EXTERN_C_END

#endif
