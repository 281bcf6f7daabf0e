// The DXE services table. This module only captures its address, so members
// it never calls are kept as untyped pointers; the layout is still exact.
#ifndef KELVANE_PI_DXE_CIS_H_
#define KELVANE_PI_DXE_CIS_H_

#include <Uefi.h>

#define DXE_SERVICES_SIGNATURE  0x565245535f455844ull  // "DXE_SERV"

typedef struct {
  EFI_TABLE_HEADER Hdr;
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  VOID *GetMemorySpaceDescriptor;
  VOID *SetMemorySpaceAttributes;
  VOID *GetMemorySpaceMap;
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  VOID *Dispatch;
  VOID *Schedule;
  VOID *Trust;
  VOID *ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
} EFI_DXE_SERVICES;
static_assert (sizeof (EFI_DXE_SERVICES) == 24 + 18 * 8, "");

#endif  // KELVANE_PI_DXE_CIS_H_
