#ifndef KELVANE_PROTOCOL_SMM_COMMUNICATION_H_
#define KELVANE_PROTOCOL_SMM_COMMUNICATION_H_

#include <Uefi.h>

inline EFI_GUID gEfiSmmCommunicationProtocolGuid = {0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_COMMUNICATE2)(IN CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, IN OUT VOID *CommBuffer, IN OUT UINTN *CommSize OPTIONAL);

struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// The communication buffer: a GUID naming the handler, the size of the
// message, then the message itself.
typedef struct {
  EFI_GUID HeaderGuid;
  UINTN    MessageLength;
  UINT8    Data[1];
} EFI_SMM_COMMUNICATE_HEADER;
static_assert (OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "");
static_assert (OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data) == 24, "");

#endif
