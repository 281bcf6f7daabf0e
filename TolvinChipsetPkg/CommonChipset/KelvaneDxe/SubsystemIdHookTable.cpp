// The device-specific hook table. This build has no hooks: only the
// terminator, so every function goes on to the chipset services.
#include "KelvaneDxe.h"

CONST SUBSYSTEM_ID_HOOK_ENTRY mSubsystemIdHookTable[] = {
  { 0xFFFF, 0xFFFF, nullptr }
};

// The search index is 8 bits wide: 255 hooks and the terminator at most.
static_assert (ARRAY_SIZE (mSubsystemIdHookTable) <= 256, "the hook table outgrows its 8-bit index");
