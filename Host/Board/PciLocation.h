// Where a PCI function is: the one piece of the board model that nearly
// every part of the host names.
#ifndef KELVANE_HOST_BOARD_PCI_LOCATION_H_
#define KELVANE_HOST_BOARD_PCI_LOCATION_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::host {

// Segment, bus, device and function of one PCI function.
struct PciLocation {
  uint16_t Segment = 0;
  uint8_t  Bus = 0;
  uint8_t  Device = 0;    // 0..31
  uint8_t  Function = 0;  // 0..7

  // "SSSS:BB:DD.F", lower-case hex, the form `lspci -D` prints.
  std::string ToString () const;
  // "BB:DD.F" or "SSSS:BB:DD.F"; the device must be 0..0x1F and the function 0..7.
  static std::optional<PciLocation> Parse (std::string_view Text);

  auto operator<=> (const PciLocation &) const = default;
};

struct PciLocationHash {
  size_t operator() (const PciLocation &L) const {
    return (size_t (L.Segment) << 16) | (size_t (L.Bus) << 8) | (size_t (L.Device) << 3) | L.Function;
  }
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_PCI_LOCATION_H_
