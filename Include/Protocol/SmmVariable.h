/*
 * Gives callers the four UEFI variable services as one protocol interface, with the same function
 * types that the runtime services table uses.
 */
#ifndef KELVANE_PROTOCOL_SMM_VARIABLE_H_
#define KELVANE_PROTOCOL_SMM_VARIABLE_H_

#include <Uefi.h>

inline EFI_GUID gEfiSmmVariableProtocolGuid = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

typedef struct {
  EFI_GET_VARIABLE           SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE           SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO    SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;

#endif
