// The device-specific hook table. This build has no hooks: only the
// terminator, so every function goes on to the chipset services.
#include "KelvaneDxe.h"

CONST SUBSYSTEM_ID_HOOK_ENTRY mSubsystemIdHookTable[] = {
  { 0xFFFF, 0xFFFF, nullptr }
};
