// The boot flow events a board (Board.h) runs after the module's entry.
#ifndef KELVANE_HOST_BOARD_BOOT_EVENT_H_
#define KELVANE_HOST_BOARD_BOOT_EVENT_H_

#include <optional>
#include <string_view>
#include <vector>

namespace kelvane::host {

// Events of the boot flow, run in order after the module's entry.
enum class BootEvent {
  PciEnumerationComplete,  // install the PCI enumeration-complete protocol
  DxeSmmReadyToLock,       // install the DXE SMM ready-to-lock protocol
  ExitBootServices,        // signal the exit-boot-services event group
  S3Resume,                // power-cycle the devices and replay the saved boot script
};
std::string_view BootEventName (BootEvent Event);             // "pci_enumeration_complete", ...
std::optional<BootEvent> ParseBootEvent (std::string_view Name);
const std::vector<BootEvent> &DefaultBootFlow ();

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOOT_EVENT_H_
