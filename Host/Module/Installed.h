// Where an installed kelvane-sim finds its files: relative to the program,
// so a prefix can be moved or unpacked anywhere. <prefix>/bin/kelvane-sim
// reads <prefix>/lib/kelvane/ (the image, its .pdb, the host module) and
// <prefix>/share/kelvane/ (pci.ids). A program in the build tree finds none
// of these and uses the build's own paths.
#ifndef KELVANE_HOST_MODULE_INSTALLED_H_
#define KELVANE_HOST_MODULE_INSTALLED_H_

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane::host {

// <prefix>/Relative when the running program is <prefix>/bin/NAME and that
// file exists; else nullopt.
std::optional<std::filesystem::path> InstalledFile (std::string_view Relative);

// The installed KelvaneDxe.efi, else the one this build made.
std::filesystem::path DefaultImagePath ();
// The installed KelvaneSmmLib.efi (the SMM library module), else this build's.
std::filesystem::path SmmLibraryImagePath ();
// The folder holding the host builds of the module (lib<variant>.so).
std::filesystem::path NativeModuleDir ();

}  // namespace kelvane::host

#endif  // KELVANE_HOST_MODULE_INSTALLED_H_
