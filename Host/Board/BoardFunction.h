// One PCI function of a board (Board.h): its configuration space as the
// machine's firmware left it and what its registers do on writes and resets.
#ifndef KELVANE_HOST_BOARD_BOARD_FUNCTION_H_
#define KELVANE_HOST_BOARD_BOARD_FUNCTION_H_

#include "Board/PciLocation.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::host {

// Configuration bytes that writes do not change (hard-wired registers).
struct ReadOnlyRange {
  uint16_t Offset = 0;
  uint16_t Length = 0;
  auto operator<=> (const ReadOnlyRange &) const = default;
};

// Configuration bytes that take only the first bus write after a reset
// (write-once registers). WrittenBeforeBoot: firmware writes them with the
// board's bytes before the driver at every power-on.
struct WriteOnceRange {
  uint16_t Offset = 0;
  uint16_t Length = 0;
  bool     WrittenBeforeBoot = false;
  auto operator<=> (const WriteOnceRange &) const = default;
};

// Bytes at an offset of a function's configuration space.
struct ConfigBytes {
  uint16_t             Offset = 0;
  std::vector<uint8_t> Bytes;
  auto operator<=> (const ConfigBytes &) const = default;
};

struct BoardFunction {
  PciLocation          Location;
  // The whole configuration space, 256 or 4096 bytes, as the machine's
  // firmware left it: what the boot starts from.
  std::vector<uint8_t> Config;
  std::vector<ReadOnlyRange> ReadOnly;
  std::string          Label;     // free text for people ("PCH SATA controller")
  // What a power cycle puts back, where the board says; every other byte
  // resets to Config, but for a subsystem ID register writable from the bus,
  // which resets to 0 (BoardPlatform.h, FunctionSpace). Ascending, not
  // overlapping.
  std::vector<ConfigBytes>    Reset;
  std::vector<WriteOnceRange> WriteOnce;  // ascending, not overlapping

  uint16_t Read16 (size_t Offset) const;
  uint16_t VendorId () const { return Read16 (0x00); }
  uint16_t DeviceId () const { return Read16 (0x02); }
  uint16_t ClassWord () const { return Read16 (0x0A); }  // base class high byte, sub-class low
  uint8_t  HeaderType () const { return Config.size () > 0x0E ? Config[0x0E] : 0; }
  // Secondary and subordinate bus of a PCI-to-PCI or CardBus bridge header;
  // nullopt for other header layouts.
  std::optional<std::pair<uint8_t, uint8_t>> BridgeBuses () const;

  bool operator== (const BoardFunction &) const = default;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_FUNCTION_H_
