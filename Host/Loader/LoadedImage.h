// Runs a real PE32+ firmware image (KelvaneDxe.efi) on a Platform, the way
// a DXE dispatcher would: in-process, below 4 GB, relocated, with section
// protections, its own image handle and its entry point called through the
// UEFI calling convention. The counterpart of NativeModule for the image.
//
//   Platform P;
//   auto Image = LoadedImage::Load (P, KELVANE_EFI_IMAGE_PATH);
//   EFI_STATUS S = Image->Start ();
//
// Every Load maps a fresh copy, so each loaded image has its own globals.
// Port I/O, cli/sti, int3 and rdtsc/rdtscp executed by the image are
// emulated against P (Loader/FaultHandler.h): while a LoadedImage lives, its
// thread runs with the TSC trapped (Loader/TscTrap.h), so the image's TSC is
// Platform::ReadTsc, the same clock the host build of the module reads. pause
// runs on the processor and does not move the platform's clock; port accesses
// do, by Platform::SetIoCostNs each, so a spin-wait on a platform timer (the
// TSC calibration) sees time pass when that cost is set (or under
// Platform::UseHostClock). pushfq shows IF=1 whatever the virtual interrupt
// flag says. Any other fault inside the image (or out of it: a call through
// null, running off its end) ends the process naming the image and the
// offset (Loader/FaultHandler.h); its entry point, like every host call into
// a module, returns through the calling convention check of
// Module/ModuleCall.h. Destroying a LoadedImage while its platform lives
// closes the image's events and uninstalls the interfaces inside it
// (Platform::ForgetModule) before its pages are freed.
#ifndef KELVANE_HOST_LOADER_LOADED_IMAGE_H_
#define KELVANE_HOST_LOADER_LOADED_IMAGE_H_

#include "Loader/PeImage.h"
#include "Loader/TscTrap.h"
#include "Loader/Watchdog.h"
#include "Platform/Platform.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace kelvane::host {

struct LoadedImageOptions {
  std::string     Name = "KelvaneDxe";             // the module's name in the platform's call log
  bool            InSmm = false;                   // EFI_SMM_BASE2_PROTOCOL.InSmm answer for this image
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;  // memory type of the image and its ImageCodeType
  // How long Start waits for the entry point to return before the process
  // ends naming where the image was (Loader/Watchdog.h); 0: no limit.
  std::chrono::milliseconds Watchdog = DefaultWatchdogTimeout;
};

class LoadedImage {
 public:
  // Validates, maps and relocates the image and creates its image handle;
  // the entry point does not run yet. The image's pages come from the
  // platform's AllocatePages (AllocateMaxAddress 0xFFFFFFFF, CodeType),
  // requested by the platform itself, not by a module.
  // Throws ImageError for a malformed image, a file that cannot be read or
  // memory the platform refuses; the text names the file and the fault.
  static std::unique_ptr<LoadedImage> Load (Platform &P, const std::filesystem::path &Path,
                                            LoadedImageOptions Options = {});
  static std::unique_ptr<LoadedImage> Load (Platform &P, std::span<const uint8_t> File, LoadedImageOptions Options = {},
                                            const std::string &FileName = "image");
  ~LoadedImage ();
  LoadedImage (const LoadedImage &) = delete;
  LoadedImage &operator= (const LoadedImage &) = delete;

  // Calls the entry point with the image handle and the system table, with
  // this image's module current, and returns its status.
  EFI_STATUS Start ();

  EFI_HANDLE ImageHandle () const { return ImageHandle_; }
  uint64_t   Base () const { return Base_; }   // where the image runs (below 4 GB)
  uint64_t   Size () const { return Layout_.SizeOfImage; }
  const PeLayout &Layout () const { return Layout_; }
  const LoadedImageOptions &Options () const { return Options_; }
  // Address of an RVA of the image (for tests that look at its data).
  void *Address (uint32_t Rva) const { return reinterpret_cast<void *>(Base_ + Rva); }

 private:
  LoadedImage (Platform &P, LoadedImageOptions Options);
  void Map (std::span<const uint8_t> File, const std::string &FileName);
  void Protect ();

  Platform             &P_;
  LoadedImageOptions    Options_;
  PeLayout              Layout_;
  EFI_PHYSICAL_ADDRESS  Allocation_ = 0;  // what AllocatePages returned
  UINTN                 Pages_ = 0;
  uint64_t              Base_ = 0;
  int                   Range_ = -1;      // fault handler registration
  std::unique_ptr<TscTrapScope> TscTrap_;  // set once the range is registered
  EFI_HANDLE            ImageHandle_ = nullptr;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_LOADED_IMAGE_H_
