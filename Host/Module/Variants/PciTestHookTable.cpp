// The hook table of the KelvaneDxeHookTable test build (see PciTestHookTable.h).
#include "../../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"
#include "PciTestHookTable.h"

// Counts every hook call, including those that no longer fit in mPciTestHookCalls, so a reader
// must stop at the smaller of this count and PCI_TEST_HOOK_CALLS_MAX.
UINT32             mPciTestHookCallCount = 0;
PCI_TEST_HOOK_CALL mPciTestHookCalls[PCI_TEST_HOOK_CALLS_MAX];

namespace {

VOID
Record (
  IN UINT32 Hook,
  IN UINT8  Bus,
  IN UINT8  Device,
  IN UINT8  Function,
  IN UINT32 SsidSvid
  )
{
  if (mPciTestHookCallCount < PCI_TEST_HOOK_CALLS_MAX) {
    PCI_TEST_HOOK_CALL *Call = &mPciTestHookCalls[mPciTestHookCallCount];
    Call->Hook     = Hook;
    Call->Bus      = Bus;
    Call->Device   = Device;
    Call->Function = Function;
    Call->SsidSvid = SsidSvid;
  }
  // Outside the test on purpose of the count: a full log keeps its first calls, and a count above
  // the maximum shows that later ones were dropped.
  mPciTestHookCallCount++;
}

EFI_STATUS EFIAPI HookProgram (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN OUT UINT32 *SsidSvid)
{
  Record (PCI_TEST_HOOK_PROGRAM, Bus, Device, Function, *SsidSvid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HookFailChanging (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN OUT UINT32 *SsidSvid)
{
  // Recorded before the store below, so the log holds the value the caller passed in. The caller's
  // variable then holds PCI_TEST_CHANGED_SSID although the call fails.
  Record (PCI_TEST_HOOK_FAIL_CHANGING, Bus, Device, Function, *SsidSvid);
  *SsidSvid = PCI_TEST_CHANGED_SSID;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI HookHidden (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN OUT UINT32 *SsidSvid)
{
  Record (PCI_TEST_HOOK_HIDDEN, Bus, Device, Function, *SsidSvid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HookFail (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN OUT UINT32 *SsidSvid)
{
  // Fails like HookFailChanging but leaves the caller's value as it was.
  Record (PCI_TEST_HOOK_FAIL, Bus, Device, Function, *SsidSvid);
  return EFI_DEVICE_ERROR;
}

}  // namespace

// Row order matters to a lookup that takes the first match: 0x8086/0x1533 would then stop at the
// any-device row and never reach HookHidden. The last row has no hook, so a caller must test for
// null.
CONST SUBSYSTEM_ID_HOOK_ENTRY mSubsystemIdHookTable[] = {
  { 0x8086, 0x10D3,                  HookProgram      },
  { 0x8086, SUBSYSTEM_ID_ANY_DEVICE, HookFailChanging },
  { 0x8086, 0x1533,                  HookHidden       },
  { 0x15B3, 0x1017,                  HookFail         },
  { 0x15B3, SUBSYSTEM_ID_ANY_DEVICE, HookProgram      },
  { 0x1AF4, SUBSYSTEM_ID_ANY_DEVICE, nullptr          }
};
