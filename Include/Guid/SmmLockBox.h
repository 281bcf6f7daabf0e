// The request layout of the SMM lock box service: the contract between the
// lock box client, which packs one request per call into a communication
// buffer, and the SMM side, which reads it there and writes ReturnStatus (and
// for a restore the Length field) back into it. Little-endian, GUIDs in the
// UEFI byte layout. The handler is named by gEfiSmmLockBoxCommunicationGuid.
#ifndef KELVANE_GUID_SMM_LOCK_BOX_H_
#define KELVANE_GUID_SMM_LOCK_BOX_H_

#include <Uefi.h>

#define LOCK_BOX_COMMAND_SAVE            1
#define LOCK_BOX_COMMAND_UPDATE          2
#define LOCK_BOX_COMMAND_RESTORE         3
#define LOCK_BOX_COMMAND_SET_ATTRIBUTES  4

// The only attribute: on the S3 resume path the kept bytes go back to the
// address they were saved from.
#define LOCK_BOX_RESTORE_IN_PLACE  0x1ull

// What the client writes into ReturnStatus; a request the SMM side never
// answered keeps it.
#define LOCK_BOX_STATUS_UNANSWERED  0xFFFFFFFFFFFFFFFFull

#pragma pack(push, 1)

typedef struct {
  UINT32 Command;
  UINT32 DataLength;    // the whole parameter block; equals MessageLength
  UINT64 ReturnStatus;  // EFI_STATUS written by the SMM side
} LOCK_BOX_PARAMETER_HEADER;

typedef struct {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID                  Guid;
  UINT64                    Buffer;  // physical address of the data
  UINT64                    Length;
} LOCK_BOX_PARAMETER_SAVE;

typedef struct {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID                  Guid;
  UINT64                    Offset;  // where in the kept data to write
  UINT64                    Buffer;
  UINT64                    Length;
} LOCK_BOX_PARAMETER_UPDATE;

typedef struct {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID                  Guid;
  UINT64                    Buffer;  // 0: back to the address it was saved from
  UINT64                    Length;  // in: the buffer's size; out: as the SMM side leaves it
} LOCK_BOX_PARAMETER_RESTORE;

typedef struct {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID                  Guid;
  UINT64                    Attributes;
} LOCK_BOX_PARAMETER_SET_ATTRIBUTES;

#pragma pack(pop)

// The communication header in front of every parameter block: 16-byte GUID,
// 8-byte MessageLength, then the block at offset 24.
#define LOCK_BOX_COMMUNICATE_HEADER_SIZE  24

static_assert (sizeof (LOCK_BOX_PARAMETER_HEADER) == 16, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_HEADER, DataLength) == 4, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_HEADER, ReturnStatus) == 8, "");
static_assert (sizeof (LOCK_BOX_PARAMETER_SAVE) == 48, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_SAVE, Guid) == 16, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_SAVE, Buffer) == 32, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_SAVE, Length) == 40, "");
static_assert (sizeof (LOCK_BOX_PARAMETER_UPDATE) == 56, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_UPDATE, Offset) == 32, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_UPDATE, Buffer) == 40, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_UPDATE, Length) == 48, "");
static_assert (sizeof (LOCK_BOX_PARAMETER_RESTORE) == 48, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_RESTORE, Buffer) == 32, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_RESTORE, Length) == 40, "");
static_assert (sizeof (LOCK_BOX_PARAMETER_SET_ATTRIBUTES) == 40, "");
static_assert (OFFSET_OF (LOCK_BOX_PARAMETER_SET_ATTRIBUTES, Attributes) == 32, "");

#endif  // KELVANE_GUID_SMM_LOCK_BOX_H_
