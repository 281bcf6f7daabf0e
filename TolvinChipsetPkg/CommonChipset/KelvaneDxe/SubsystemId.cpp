// The subsystem ID value of each function and who writes it.
//
// The value is the function's own IDs (device ID in the upper half, vendor ID
// in the lower, laid out like register 0x2C) unless PcdDefaultSsidSvid gives
// one value for all; two values have fixed replacements. The writers are
// tried in a fixed order and the first that reports success ends the matter:
// the built-in hook table, the platform's DXE chipset services, and last the
// generic register write, which alone records a boot script entry.
#include "KelvaneDxe.h"
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

struct SSID_REPLACEMENT {
  UINT32 Chosen;
  UINT32 Replacement;
};

// Tested in this order against the chosen value, whatever its source. A
// replaced value is never a key of the other row, so nothing is replaced twice.
CONST SSID_REPLACEMENT mSsidReplacements[] = {
  { 0x1DB410DE, 0x121410DE },  // 10DE:1DB4 -> SVID 10DE, SSID 1214
  { 0x10F710DE, 0x2777107D },  // 10DE:10F7 -> SVID 107D, SSID 2777
};

// ProgramChipsetSsid is usable only when the producer's structure reaches
// past it: its offset plus its 8 bytes.
constexpr UINT32 ChipsetServicesMinimumSize =
  (UINT32) (OFFSET_OF (DXE_CHIPSET_SERVICES_PROTOCOL, ProgramChipsetSsid) + sizeof (CHIPSET_PROGRAM_CHIPSET_SSID));
static_assert (ChipsetServicesMinimumSize == 48, "ProgramChipsetSsid ends at byte 48");

}  // namespace

// Set once by the constructor, before the walk is armed; null when the
// chipset services were not found then. Never looked up again.
DXE_CHIPSET_SERVICES_PROTOCOL *mDxeChipsetServices = nullptr;

// The last library constructor. Returns EFI_SUCCESS whether or not the
// chipset services are there: their absence only sends every function on to
// the generic write.
EFI_STATUS
EFIAPI
LocateChipsetServices (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_STATUS Status = gBS->LocateProtocol (&gDxeChipsetServicesProtocolGuid, NULL, (VOID **) &mDxeChipsetServices);
  if (EFI_ERROR (Status)) {
    mDxeChipsetServices = nullptr;
    DEBUG ((DEBUG_ERROR, "Q7X DXE Chipset Services can not be found!\n"));
  }
  return EFI_SUCCESS;
}

// Offers the function to the hook table, then to the chipset services, and
// last writes the register itself. The generic write's status is ignored: a
// failure there is the walk's to survive, not to report.
VOID
EFIAPI
ProgramFunctionSubsystemId (
  IN EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo,
  IN UINT8                           Bus,
  IN UINT8                           Device,
  IN UINT8                           Function,
  IN UINT16                          VendorId,
  IN UINT16                          DeviceId
  )
{
  UINT32 SsidSvid = FixedPcdGet32 (PcdDefaultSsidSvid);
  if (SsidSvid == 0) {
    SsidSvid = ((UINT32) DeviceId << 16) + VendorId;
  }

  for (UINTN Index = 0; Index < ARRAY_SIZE (mSsidReplacements); Index++) {
    if (SsidSvid == mSsidReplacements[Index].Chosen) {
      SsidSvid = mSsidReplacements[Index].Replacement;
    }
  }

  EFI_STATUS Status = CallSubsystemIdHook (Bus, Device, Function, VendorId, DeviceId, &SsidSvid);
  if (!EFI_ERROR (Status)) {
    return;
  }

  // A hook that failed may have changed the value; the later writers get it.
  Status = ChipsetProgramSubsystemId (Bus, Device, Function, VendorId, DeviceId, SsidSvid);
  if (!EFI_ERROR (Status)) {
    return;
  }

  WriteSubsystemId (RootBridgeIo, Bus, Device, Function, SsidSvid);
}

// Runs the first hook whose entry matches (same vendor, and the same device or
// SUBSYSTEM_ID_ANY_DEVICE) and returns its status unchanged; a failing first
// match still hides every later entry. Returns EFI_UNSUPPORTED when no entry
// matches. The terminator's IDs are never compared.
//
// The index is 8 bits wide: a table holds at most 255 hooks before its
// terminator. The search stops at the last index it can name rather than
// wrap around to the first entry.
EFI_STATUS
EFIAPI
CallSubsystemIdHook (
  IN     UINT8  Bus,
  IN     UINT8  Device,
  IN     UINT8  Function,
  IN     UINT16 VendorId,
  IN     UINT16 DeviceId,
  IN OUT UINT32 *SsidSvid
  )
{
  if (mSubsystemIdHookTable[0].Hook == nullptr) {
    return EFI_UNSUPPORTED;
  }

  for (UINT8 Index = 0;; Index++) {
    CONST SUBSYSTEM_ID_HOOK_ENTRY *Entry = &mSubsystemIdHookTable[Index];
    if (Entry->VendorId == VendorId && (Entry->DeviceId == SUBSYSTEM_ID_ANY_DEVICE || Entry->DeviceId == DeviceId)) {
      return Entry->Hook (Bus, Device, Function, SsidSvid);
    }
    if (Index == MAX_UINT8 || mSubsystemIdHookTable[Index + 1].Hook == nullptr) {
      return EFI_UNSUPPORTED;
    }
  }
}

// Returns EFI_UNSUPPORTED, with a message for every such function, when the
// chipset services are absent, too small to hold ProgramChipsetSsid or leave
// it null; else the member's status (success: programmed).
EFI_STATUS
EFIAPI
ChipsetProgramSubsystemId (
  IN UINT8  Bus,
  IN UINT8  Device,
  IN UINT8  Function,
  IN UINT16 VendorId,
  IN UINT16 DeviceId,
  IN UINT32 SsidSvid
  )
{
  if (mDxeChipsetServices == nullptr ||
      mDxeChipsetServices->Size < ChipsetServicesMinimumSize ||
      mDxeChipsetServices->ProgramChipsetSsid == nullptr)
  {
    DEBUG ((DEBUG_ERROR, "Q7X DXE Chipset Services can not be found or member ProgramChipsetSsid() isn't implement!\n"));
    return EFI_UNSUPPORTED;
  }

  return mDxeChipsetServices->ProgramChipsetSsid (Bus, Device, Function, VendorId, DeviceId, SsidSvid);
}
