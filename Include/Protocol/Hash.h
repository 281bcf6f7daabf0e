/*
 * Declares the UEFI hash protocol, a table of two functions that select the algorithm by GUID. A
 * caller can ask for the digest size first, then pass the message with a union that points to its
 * own buffer.
 */
#ifndef KELVANE_PROTOCOL_HASH_H_
#define KELVANE_PROTOCOL_HASH_H_

#include <Uefi.h>

inline EFI_GUID gEfiHashProtocolGuid          = {0xC5184932, 0xDBA5, 0x46DB, {0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35}};
inline EFI_GUID gEfiHashAlgorithmSha256Guid   = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};

typedef UINT8 EFI_SHA256_HASH[32];

// The output is a pointer to a caller-provided buffer of the digest's size.
typedef union {
  VOID            *Buffer;
  EFI_SHA256_HASH *Sha256Hash;
} EFI_HASH_OUTPUT;
static_assert (sizeof (EFI_HASH_OUTPUT) == 8, "");

typedef struct _EFI_HASH_PROTOCOL EFI_HASH_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_HASH_GET_HASH_SIZE)(IN CONST EFI_HASH_PROTOCOL *This, IN CONST EFI_GUID *HashAlgorithm, OUT UINTN *HashSize);
// With Extend true the hash continues from the digest already in the buffer, so that buffer is
// input as well as output.
typedef EFI_STATUS (EFIAPI *EFI_HASH_HASH)(IN CONST EFI_HASH_PROTOCOL *This, IN CONST EFI_GUID *HashAlgorithm, IN BOOLEAN Extend, IN CONST UINT8 *Message, IN UINT64 MessageSize, IN OUT EFI_HASH_OUTPUT *Hash);

struct _EFI_HASH_PROTOCOL {
  EFI_HASH_GET_HASH_SIZE GetHashSize;
  EFI_HASH_HASH          Hash;
};

#endif
