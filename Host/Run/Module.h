// Either build of the driver behind one face: the built KelvaneDxe.efi
// loaded as a PE/COFF image, or the native host build.
#ifndef KELVANE_HOST_RUN_MODULE_H_
#define KELVANE_HOST_RUN_MODULE_H_

#include "Run/Simulation.h"

#include <Uefi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::host {

class Platform;

// The driver's hook table entry, as the module lays it out.
struct HookEntry {
  UINT16 VendorId;
  UINT16 DeviceId;
  void  *Hook;
};
static_assert (sizeof (HookEntry) == 16 && offsetof (HookEntry, Hook) == 8, "SUBSYSTEM_ID_HOOK_ENTRY layout");

class Module {
 public:
  virtual ~Module () = default;
  // Calls the entry point: the constructors run in order.
  virtual EFI_STATUS Start () = 0;
  // The hook table when the build exposes it (the native build); empty
  // optional when it cannot be read.
  virtual std::optional<std::vector<HookEntry>> HookTable () const = 0;
  // "KelvaneDxe.efi (PATH)" or "native build (VARIANT)".
  virtual std::string Describe () const = 0;
};

// Loads the module Options name onto P. Throws std::runtime_error when it
// cannot be loaded.
std::unique_ptr<Module> LoadModule (Platform &P, const SimulationOptions &Options);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_MODULE_H_
