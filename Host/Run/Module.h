// Either build of the driver behind one face: the built KelvaneDxe.efi
// loaded as a PE/COFF image, or the native host build. Tests that drive the
// module only through its entry, the platform and the devices load it
// through here, once per face; kelvane-sim loads the face its options name.
#ifndef KELVANE_HOST_RUN_MODULE_H_
#define KELVANE_HOST_RUN_MODULE_H_

#include "Loader/Watchdog.h"
#include "Run/Simulation.h"

#include <Uefi.h>

#include <chrono>
#include <filesystem>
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

enum class Face { Native, Image };
std::string_view FaceName (Face F);  // "Native", "Image"

struct ModuleLoadOptions {
  Face            Which = Face::Image;
  std::string     Name = "KelvaneDxe";             // the module's name in the call logs
  bool            InSmm = false;                   // EFI_SMM_BASE2_PROTOCOL.InSmm answer for this copy
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;  // the loaded image's ImageCodeType
  // A test build: "KelvaneDxeNative" (the product) or a variant's name. The
  // image face has the product and the variants cmake/efi builds
  // (ImageVariantPath).
  std::string           Variant = "KelvaneDxeNative";
  std::filesystem::path Image;                     // the image face's file; empty: the variant's
  std::chrono::milliseconds Watchdog = DefaultWatchdogTimeout;  // the image's entry (Loader/Watchdog.h)
};

// The virtual clock both faces run on alike: a pause costs nothing (the
// image's is the processor's own) and every port access a fixed time, so the
// TSC calibration ends on the same timer read and publishes the same rate.
void OneClockForBothFaces (Platform &P);

// Where cmake/efi puts the image of a build: the product for
// "KelvaneDxeNative", else <variant>.efi beside it.
std::filesystem::path ImageVariantPath (const std::string &Variant);

class Module {
 public:
  virtual ~Module () = default;
  // Calls the entry point: the constructors run in order.
  virtual EFI_STATUS Start () = 0;
  virtual EFI_HANDLE ImageHandle () const = 0;
  virtual Face       Which () const = 0;
  // The hook table when the build exposes it (the native build); empty
  // optional when it cannot be read.
  virtual std::optional<std::vector<HookEntry>> HookTable () const = 0;
  // "KelvaneDxe.efi (PATH)" or "native build (VARIANT)".
  virtual std::string Describe () const = 0;
};

// Loads a copy of the module onto P (its own globals and image handle; the
// entry does not run yet). Throws std::runtime_error when it cannot be
// loaded (BoardError for an image file that is bad input).
std::unique_ptr<Module> LoadModule (Platform &P, const ModuleLoadOptions &Options);
// The module a simulation's options name, as its DXE copy.
std::unique_ptr<Module> LoadModule (Platform &P, const SimulationOptions &Options);

// For a run whose module may not reach any file (Run/Sandbox.h). Reads every
// module file a run with these options loads (the driver, the SMM library
// module) into memory, where later loads take them from; a file that cannot
// be read is left for its load to report. Throws nothing.
void ReadModuleFilesAhead (const SimulationOptions &Options);
// Opens, before the driver's entry, the host build copies the rest of the
// run loads (the SMM library module, the SMM copy): the dynamic loader opens
// files, which the sandbox refuses once module code runs. Nothing for the image.
void OpenModulesAhead (const SimulationOptions &Options, bool BoardHasSmm);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_MODULE_H_
