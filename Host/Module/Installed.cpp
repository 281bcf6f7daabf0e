/*
 * Looks files up from the running executable's own path; the three path functions fall back to
 * compile-time paths when that finds nothing.
 */
#include "Module/Installed.h"

#include <system_error>

namespace kelvane::host {

std::optional<std::filesystem::path> InstalledFile (std::string_view Relative) {
  std::error_code Ec;
  const std::filesystem::path Self = std::filesystem::read_symlink ("/proc/self/exe", Ec);
  if (Ec || Self.parent_path ().filename () != "bin") return std::nullopt;
  // For /opt/k/bin/sim the prefix is /opt/k; an absolute Relative would replace it.
  std::filesystem::path P = Self.parent_path ().parent_path () / Relative;
  if (!std::filesystem::exists (P, Ec)) return std::nullopt;
  return P;
}

std::filesystem::path DefaultImagePath () {
  return InstalledFile ("lib/kelvane/KelvaneDxe.efi").value_or (KELVANE_EFI_IMAGE_PATH);
}

std::filesystem::path SmmLibraryImagePath () {
  return InstalledFile ("lib/kelvane/KelvaneSmmLib.efi")
      .value_or (std::filesystem::path (KELVANE_EFI_IMAGE_PATH).parent_path () / "KelvaneSmmLib.efi");
}

std::filesystem::path NativeModuleDir () {
  // One library serves as the probe; its folder is the answer.
  if (auto Dir = InstalledFile ("lib/kelvane/libKelvaneDxeNative.so")) return Dir->parent_path ();
  return KELVANE_NATIVE_MODULE_DIR;
}

}  // namespace kelvane::host
