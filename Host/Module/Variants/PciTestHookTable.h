// The hook table of the KelvaneDxeHookTable test build, shared with its tests:
//   8086:10D3   HOOK_PROGRAM         success
//   8086:any    HOOK_FAIL_CHANGING   sets the value to PCI_TEST_CHANGED_SSID, fails
//   8086:1533   HOOK_HIDDEN          never reached: the entry above matches first
//   15B3:1017   HOOK_FAIL            fails, value unchanged
//   15B3:any    HOOK_PROGRAM         success
//   terminator  1AF4:any, null hook: its IDs must never be compared
// Every call is recorded in mPciTestHookCalls (the first 64).
#ifndef KELVANE_PCI_TEST_HOOK_TABLE_H_
#define KELVANE_PCI_TEST_HOOK_TABLE_H_

#include <Base.h>

#define PCI_TEST_HOOK_PROGRAM        1u
#define PCI_TEST_HOOK_FAIL_CHANGING  2u
#define PCI_TEST_HOOK_HIDDEN         3u
#define PCI_TEST_HOOK_FAIL           4u
#define PCI_TEST_CHANGED_SSID        0xC0DE8086u
#define PCI_TEST_HOOK_CALLS_MAX      64

typedef struct {
  UINT32 Hook;
  UINT8  Bus;
  UINT8  Device;
  UINT8  Function;
  UINT32 SsidSvid;  // the value the hook was given
} PCI_TEST_HOOK_CALL;

KELVANE_EXTERN_C_BEGIN
extern UINT32             mPciTestHookCallCount;
extern PCI_TEST_HOOK_CALL mPciTestHookCalls[PCI_TEST_HOOK_CALLS_MAX];
KELVANE_EXTERN_C_END

#endif
