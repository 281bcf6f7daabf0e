// The platform's runtime pointer registration service.
#ifndef KELVANE_PROTOCOL_VREL_REGISTRATION_H_
#define KELVANE_PROTOCOL_VREL_REGISTRATION_H_

#include <Uefi.h>

inline EFI_GUID gVrelRegistrationProtocolGuid = {0x1C2E4602, 0xE3BA, 0x4B07, {0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A}};

typedef EFI_STATUS (EFIAPI *VREL_REGISTER_POINTER)(IN VOID **Pointer);
typedef EFI_STATUS (EFIAPI *VREL_UNREGISTER_POINTER)(IN VOID **Pointer);

typedef struct {
  VOID                    *Reserved0;  // not used by this module
  VOID                    *Reserved1;  // not used by this module
  VREL_REGISTER_POINTER    RegisterPointer;
  VREL_UNREGISTER_POINTER  UnregisterPointer;
} VREL_REGISTRATION_PROTOCOL;
static_assert (OFFSET_OF (VREL_REGISTRATION_PROTOCOL, RegisterPointer) == 16, "");
static_assert (OFFSET_OF (VREL_REGISTRATION_PROTOCOL, UnregisterPointer) == 24, "");

#endif
