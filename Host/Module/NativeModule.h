// Runs the host build of the firmware module on a Platform. Each Load maps a
// fresh private copy of the module's shared object, so every instance has its
// own globals, as two separately loaded images would: two instances can share
// one boot script table through the platform's PCDs, each with its own state.
#ifndef KELVANE_HOST_MODULE_NATIVE_MODULE_H_
#define KELVANE_HOST_MODULE_NATIVE_MODULE_H_

#include "Module/Shim/HostPrimitives.h"
#include "Platform/Platform.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kelvane::host {

struct NativeModuleOptions {
  // Which build of the module: "KelvaneDxeNative" (the product) or a test
  // variant built by Host/Module/Variants/<Area>.cmake.
  std::string Variant = "KelvaneDxeNative";
  std::string Name = "KelvaneDxe";
  bool        InSmm = false;                       // EFI_SMM_BASE2_PROTOCOL.InSmm answer for this module
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;  // the loaded image's ImageCodeType
};

class NativeModule {
 public:
  // Maps the module and attaches it to the platform's simulated processor.
  // Throws std::runtime_error naming the file when it cannot be loaded.
  static std::unique_ptr<NativeModule> Load (Platform &P, NativeModuleOptions Options = {});
  // For a run that may open no file once module code runs (Run/Sandbox.h):
  // ReadAhead keeps the variant's file in memory for every later copy, and
  // OpenAhead opens one copy now (a memory file and the dynamic loader) that
  // the next Load of the variant takes. Throw as Load does.
  static void ReadAhead (const std::string &Variant);
  static void OpenAhead (const std::string &Variant);
  ~NativeModule ();

  // Calls _ModuleEntryPoint with this module's image handle and the system
  // table, with the module current for the call.
  EFI_STATUS Start ();

  EFI_HANDLE ImageHandle () const;
  const NativeModuleOptions &Options () const;
  // Where the object's segments lie; also in its loaded image protocol.
  void    *ImageBase () const;
  uint64_t ImageSize () const;

  // A symbol of this instance (functions and globals have C linkage), or null.
  void *Symbol (const char *Name) const;
  template <typename T>
  T *Sym (const char *Name) const { return reinterpret_cast<T *>(Symbol (Name)); }

  // Calls a function of the module with the module current, as a call from
  // inside the module would run. Throws std::runtime_error for a missing name.
  template <typename F, typename... Args>
  auto Call (const char *Name, Args... A) {
    F *Function = Sym<F> (Name);
    if (Function == nullptr) {
      throw std::runtime_error (std::string ("native module has no function ") + Name);
    }
    Platform::ModuleScope Scope (P_, ImageHandle_);
    return Function (A...);
  }

 private:
  NativeModule (Platform &P, NativeModuleOptions Options);
  Platform           &P_;
  NativeModuleOptions Options_;
  void               *Dl_ = nullptr;
  int                 Fd_ = -1;
  EFI_HANDLE          ImageHandle_ = nullptr;
  void               *ImageBase_ = nullptr;
  uint64_t            ImageSize_ = 0;
  std::unique_ptr<struct NativeModulePrimitives> Prims_;
};

// The primitives table that points a host module at P's simulated processor
// (port I/O, TSC, pause, breakpoint, interrupt flag), with P as its context.
KELVANE_HOST_PRIMITIVES PlatformPrimitives (Platform &P);

// Convenience: KV_SYM(Module, S3BootScriptSavePciCfgWrite) gives a typed
// pointer to that function of the instance (the firmware header must be included).
#define KV_SYM(Module, Name) ((Module).Sym<std::remove_pointer_t<decltype (&Name)>> (#Name))

}  // namespace kelvane::host

#endif  // KELVANE_HOST_MODULE_NATIVE_MODULE_H_
