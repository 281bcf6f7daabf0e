// The checkpoint list protocol: its interface is the list head itself.
#ifndef KELVANE_PROTOCOL_CP_LIST_H_
#define KELVANE_PROTOCOL_CP_LIST_H_

#include <Uefi.h>

inline EFI_GUID gCpListProtocolGuid = {0xF4540D21, 0x18C6, 0x4E74, {0xBC, 0x2D, 0x3C, 0x6F, 0xA0, 0x8D, 0x8B, 0xC6}};

#endif
