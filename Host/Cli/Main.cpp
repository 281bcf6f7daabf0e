// kelvane-sim, minimal form: runs the module on a fresh platform through its
// entry and one PCI enumeration-complete installation, then prints the
// service calls it saw. The full tool (boards, reports, S3) replaces this.
#include "Module/NativeModule.h"
#include "Platform/Platform.h"

#include <Protocol/EventProtocols.h>

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <string>

int main (int argc, char **argv)
{
  using namespace kelvane::host;
  if (argc > 1 && std::string (argv[1]) != "run") {
    fmt::print (stderr, "usage: kelvane-sim [run]\n");
    return 2;
  }
  try {
    Platform P;
    auto M = NativeModule::Load (P);
    EFI_STATUS Entry = M->Start ();
    fmt::print ("entry: {}\n", StatusName (Entry));
    P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
    for (const CallRecord &R : P.Calls ()) {
      fmt::print ("  {:<12} {:<34} {:<24} {}\n", R.Module.empty () ? "platform" : R.Module, R.Service,
                  StatusName (R.Result), R.Detail);
    }
    fmt::print ("{} calls, {} events open, {} pool buffers outstanding\n", P.Calls ().size (), P.OpenEventCount (),
                P.PoolAllocations ().size ());
    std::error_code Ec;
    auto Size = std::filesystem::file_size (KELVANE_EFI_IMAGE_PATH, Ec);
    if (Ec) {
      fmt::print ("KelvaneDxe.efi: not built ({})\n", KELVANE_EFI_IMAGE_PATH);
    } else {
      fmt::print ("KelvaneDxe.efi: {} bytes\n", Size);
    }
    return EFI_ERROR (Entry) ? 1 : 0;
  } catch (const std::exception &E) {
    fmt::print (stderr, "kelvane-sim: {}\n", E.what ());
    return 1;
  }
}
