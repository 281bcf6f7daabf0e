// The subsystem ID programming driver: its entry, the PCI walk, the choice of
// value and writer, and the generic register write.
#ifndef KELVANE_DXE_H_
#define KELVANE_DXE_H_

#include <PiDxe.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/DxeChipsetServices.h>

// A device-specific hook: may change *SsidSvid; success means the function
// has been programmed.
typedef EFI_STATUS (EFIAPI *SUBSYSTEM_ID_HOOK)(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN OUT UINT32 *SsidSvid);

typedef struct {
  UINT16            VendorId;
  UINT16            DeviceId;  // 0xFFFF: every device of VendorId
  SUBSYSTEM_ID_HOOK Hook;      // null ends the table
} SUBSYSTEM_ID_HOOK_ENTRY;

#define SUBSYSTEM_ID_ANY_DEVICE  0xFFFF

KELVANE_EXTERN_C_BEGIN

// Build constants of the module (fixed at build time).
extern CONST UINT32 _gUefiDriverRevision;
extern CONST UINT8  _gDriverUnloadImageCount;

EFI_STATUS EFIAPI _ModuleEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI ProcessLibraryConstructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI ProcessLibraryDestructorList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ProcessModuleEntryPointList (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ProcessModuleUnloadList (IN EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI _DriverUnloadHandler (IN EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI KelvaneEntryPoint (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

VOID       EFIAPI PciEnumerationCompleteNotify (IN EFI_EVENT Event, IN VOID *Context);
// Every configuration read of the driver: count 1 into a preset buffer, which
// a failed read leaves as it was. Returns the read's status.
EFI_STATUS EFIAPI ReadPciConfig (IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, IN UINT64 Address, IN OUT VOID *Buffer);

extern DXE_CHIPSET_SERVICES_PROTOCOL *mDxeChipsetServices;
extern CONST SUBSYSTEM_ID_HOOK_ENTRY  mSubsystemIdHookTable[];

EFI_STATUS EFIAPI LocateChipsetServices (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI ProgramFunctionSubsystemId (IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 VendorId, IN UINT16 DeviceId);
EFI_STATUS EFIAPI CallSubsystemIdHook (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 VendorId, IN UINT16 DeviceId, IN OUT UINT32 *SsidSvid);
EFI_STATUS EFIAPI ChipsetProgramSubsystemId (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 VendorId, IN UINT16 DeviceId, IN UINT32 SsidSvid);
EFI_STATUS EFIAPI WriteSubsystemId (IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT32 SsidSvid);
EFI_STATUS EFIAPI FindPciCapability (IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT8 CapabilityId, OUT UINT8 *CapabilityPtr);

KELVANE_EXTERN_C_END

#endif
