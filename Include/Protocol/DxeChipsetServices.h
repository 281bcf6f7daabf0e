// The platform's DXE chipset services, produced by another module. Only the
// size field and the ProgramChipsetSsid member are relied on.
#ifndef KELVANE_PROTOCOL_DXE_CHIPSET_SERVICES_H_
#define KELVANE_PROTOCOL_DXE_CHIPSET_SERVICES_H_

#include <Uefi.h>

inline EFI_GUID gDxeChipsetServicesProtocolGuid = {0x14AFC99E, 0xE23E, 0x11E1, {0xA2, 0x34, 0xD0, 0xDF, 0x9A, 0x35, 0xC1, 0x06}};

// Success: the function has been programmed. Error: it has not, and the
// caller goes on to the next writer. There is no pointer to the protocol.
typedef EFI_STATUS (EFIAPI *CHIPSET_PROGRAM_CHIPSET_SSID)(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 VendorId, IN UINT16 DeviceId, IN UINT32 SsidSvid);

typedef struct {
  UINT32                       Size;      // bytes of this structure its producer provides
  UINT8                        Unused[36];
  CHIPSET_PROGRAM_CHIPSET_SSID ProgramChipsetSsid;
} DXE_CHIPSET_SERVICES_PROTOCOL;
static_assert (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, ProgramChipsetSsid) == 40, "ProgramChipsetSsid at 40");
static_assert (sizeof (DXE_CHIPSET_SERVICES_PROTOCOL) == 48, "");

#endif
