// Builds a function's configuration space from fields (IDs, class, header
// type, bridge buses, capabilities) instead of raw bytes. Board files and the
// built-in default board both describe functions this way.
#ifndef KELVANE_HOST_BOARD_CONFIG_BUILDER_H_
#define KELVANE_HOST_BOARD_CONFIG_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::host {

struct CapabilityEntry {
  uint16_t Offset = 0;               // where the capability starts: 0x40..0xFC, a multiple of 4
  uint8_t  Id = 0;
  // The next pointer as stored; nullopt: the next capability of the list, or
  // 0 after the last. Setting it lets a board model a list that loops or
  // points anywhere.
  std::optional<uint8_t> Next;
  std::vector<uint8_t> Data;         // bytes behind the 2-byte header
};

struct FunctionFields {
  std::optional<std::vector<uint8_t>> Config;  // starting bytes; else zeros of Size
  uint16_t Size = 256;                         // 256 or 4096 when Config is not given
  std::optional<uint16_t> VendorId, DeviceId, Command, Status;
  std::optional<uint8_t>  Revision;
  std::optional<uint32_t> ClassCode;           // 24 bits: base class, sub-class, programming interface
  std::optional<uint8_t>  HeaderType;          // the whole byte, multi-function bit included
  std::optional<uint8_t>  PrimaryBus, SecondaryBus, SubordinateBus;
  // Initial subsystem IDs: 0x2C/0x2E of a type 0 header, 0x40/0x42 of a
  // CardBus header. Not allowed for a PCI-to-PCI bridge (it has no such
  // registers; its IDs live in the subsystem ID capability).
  std::optional<uint16_t> SubsystemVendorId, SubsystemId;
  // Written in order; the first pointer (0x34, or 0x14 for a CardBus header)
  // points at the first one and the Status register's capability bit is set.
  std::vector<CapabilityEntry> Capabilities;
  std::optional<uint8_t> CapabilityPointer;    // overrides the first pointer
  // Raw byte patches applied last, as (offset, bytes).
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Patches;
};

// Throws std::invalid_argument with a message naming the offending field
// (capability out of range or overlapping, patch beyond the config space...).
std::vector<uint8_t> BuildConfig (const FunctionFields &Fields);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_CONFIG_BUILDER_H_
