// A board: everything kelvane-sim needs to build a simulated platform that
// looks like one real machine: its PCI root bridges and functions (each with
// its configuration space), the chipset services stand-in, firmware
// variables, GUID HOBs, the flash device map, which standard protocols exist
// and which boot flow events to run.
//
// Boards come from a JSON board file (BoardJson.h, docs/board-format.md), an
// `lspci -xxx` dump or a sysfs tree (Import.h), or the built-in default board
// (DefaultBoard.h). Every source produces this same model, and every loader
// either returns a complete, consistent board or throws BoardError: nothing
// half-read is ever handed on.
//
// The plain pieces of the model live in their own headers, so that code
// that only names a location, a function or an event needs no more:
// PciLocation.h, BoardFunction.h, BootEvent.h, BoardError.h, BoardLimits.h,
// Guid.h.
#ifndef KELVANE_HOST_BOARD_BOARD_H_
#define KELVANE_HOST_BOARD_BOARD_H_

#include "Board/BoardError.h"
#include "Board/BoardFunction.h"
#include "Board/BoardLimits.h"
#include "Board/BootEvent.h"
#include "Board/Guid.h"
#include "Board/PciLocation.h"

#include <Uefi.h>

#include "Io/InputFile.h"

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// The files a board is read from, each with the most it can be. A sysfs
// config file is 256 or 4096 bytes; one a little larger is still read, so the
// import can say what it holds.
inline constexpr InputKind kBoardFileInput{"a board file", kMaxInputBytes};
inline constexpr InputKind kDumpInput{"an lspci dump", kMaxDumpBytes};
inline constexpr InputKind kSysfsConfigInput{"a sysfs config file", 8192};

// Runs Read, handing on a file that cannot be read as the BoardError it is
// for a board: bad input, named by its path.
template <class Read>
auto AsBoardInput (Read &&R) -> decltype (R ()) {
  try {
    return R ();
  } catch (const InputError &E) {
    throw BoardError (E.what ());
  }
}

// One QWORD address space descriptor as a root bridge reports it.
struct AddressSpace {
  uint8_t  ResType = 2;            // 0 memory, 1 I/O, 2 bus numbers
  uint8_t  GeneralFlags = 0;
  uint8_t  TypeSpecificFlags = 0;
  uint64_t Granularity = 0;
  uint64_t Min = 0;
  uint64_t Max = 0;
  uint64_t Translation = 0;
  bool operator== (const AddressSpace &) const = default;
};

struct BoardRootBridge {
  uint16_t Segment = 0;
  // The buses this root bridge decodes: the board's functions on these buses
  // of its segment are reached through it.
  uint8_t  BusStart = 0;
  uint8_t  BusEnd = 0xFF;
  // The descriptors its Configuration returns, in order. Empty: one bus
  // descriptor BusStart..BusEnd. Each is a QWORD descriptor; the list ends
  // with an end tag.
  std::vector<AddressSpace> Resources;
  // When set, Configuration returns exactly these bytes instead (for boards
  // that model a broken or unusual descriptor list).
  std::optional<std::vector<uint8_t>> RawDescriptors;
  std::string Label;

  bool operator== (const BoardRootBridge &) const = default;
};

// The bytes a root bridge's Configuration returns (descriptors + end tag).
std::vector<uint8_t> EncodeDescriptors (const BoardRootBridge &Bridge);

// What the chipset services stand-in does for one function. A rule matches
// when every field it sets equals the function's; the first match decides.
struct ChipsetRule {
  std::optional<uint8_t>  Bus;
  std::optional<uint8_t>  Device;
  std::optional<uint8_t>  Function;
  std::optional<uint16_t> VendorId;
  std::optional<uint16_t> DeviceId;
  EFI_STATUS Result = EFI_SUCCESS;   // what ProgramChipsetSsid returns
  // On success, the stand-in writes the value into the function's subsystem
  // register itself (0x2C, or the subsystem ID capability + 4), as a chipset
  // would; false models a chipset that claims success without writing.
  bool Write = true;
  // With Write, the stand-in also records that write in the S3 boot script,
  // as chipset code carrying its own copy of the boot script library does;
  // false models chipset code that leaves its write out of the script.
  bool BootScript = false;
  bool operator== (const ChipsetRule &) const = default;
};

struct ChipsetServicesDesc {
  uint32_t Size = 48;                // the interface's Size field
  bool     HasProgramChipsetSsid = true;
  EFI_STATUS DefaultResult = EFI_UNSUPPORTED;  // for functions no rule matches
  bool       DefaultWrite = true;              // and whether a successful default writes
  bool       DefaultBootScript = false;        // and records that write in the boot script
  std::vector<ChipsetRule> Rules;
  bool operator== (const ChipsetServicesDesc &) const = default;
};

struct BoardVariable {
  std::u16string Name;
  Guid           Vendor;
  uint32_t       Attributes = 0x7;   // non-volatile, boot service and runtime access
  std::vector<uint8_t> Data;
  bool operator== (const BoardVariable &) const = default;
};

struct BoardHob {
  Guid                 Name;
  std::vector<uint8_t> Data;
  bool operator== (const BoardHob &) const = default;
};

struct FlashRegionDesc {
  Guid     Type;
  std::array<uint8_t, 16> Id{};      // RegionId as stored in the map entry
  uint64_t Size = 0;
  uint32_t Attributes = 0;           // bit 0: contents not verified against the digest
  std::vector<uint8_t> Contents;     // the region's bytes; shorter than Size: the rest is Fill
  uint8_t  Fill = 0xFF;
  bool     CorruptDigest = false;    // store a digest that does not match the contents
  bool operator== (const FlashRegionDesc &) const = default;
};

struct FlashMapDesc {
  uint8_t  DigestAlgorithm = 0;      // 0 SHA-256
  bool     CorruptChecksum = false;  // header bytes that do not sum to 0
  uint16_t CurrentSku = 0;           // what the PCD information protocol's GetSku answers
  std::vector<FlashRegionDesc> Regions;
  bool operator== (const FlashMapDesc &) const = default;
};

// Standard protocols a board may leave out, by their board-file names.
struct StandardProtocolInfo {
  std::string_view Name;        // "hii_font"
  const EFI_GUID  *Protocol;
};
const std::vector<StandardProtocolInfo> &StandardProtocols ();

// Notes on how a board was read (lines of a dump that were skipped), for the
// report. Not part of what the board is: two boards compare equal whatever
// their notes say.
struct BoardReadNotes {
  std::vector<std::string> Lines;
  bool operator== (const BoardReadNotes &) const { return true; }
};

struct Board {
  std::string Name;
  std::string Source;                          // "built-in", a file or directory path
  std::vector<BoardRootBridge> RootBridges;    // ascending by segment, then bus
  std::vector<BoardFunction>   Functions;      // ascending by location
  std::optional<ChipsetServicesDesc> ChipsetServices;  // nullopt: not installed
  std::vector<BoardVariable>   Variables;
  std::vector<BoardHob>        Hobs;
  std::optional<FlashMapDesc>  FlashMap;       // nullopt: no map (the address setting stays 0)
  // Standard protocols by name; a protocol not listed is present.
  std::map<std::string, bool>  Protocols;
  std::vector<BootEvent>       BootFlow = DefaultBootFlow ();
  uint64_t TscFrequencyHz = 2'400'000'000;
  unsigned PmTimerBits = 24;                   // 24 or 32
  BoardReadNotes ReadNotes;

  bool ProtocolPresent (std::string_view Name) const;
  const BoardFunction *FindFunction (const PciLocation &Location) const;
  // The root bridge whose bus range holds Location's bus in its segment
  // (root bridges in ascending order, as ValidateBoard leaves them).
  const BoardRootBridge *RootBridgeOf (const PciLocation &Location) const;

  bool operator== (const Board &) const = default;
};

// Checks what every loader relies on: config sizes, unique and ordered
// locations, read-only ranges, reset bytes and write-once ranges inside the
// config (the last two ascending and not overlapping), non-overlapping root bridges
// that hold every function, descriptor lists that walk to their end tag,
// variables unique by name and GUID, the caps above. Sorts functions and root
// bridges. Linear in the functions (after the sort). Throws BoardCheckError
// prefixed with Where (the source's name), naming what it is about.
void ValidateBoard (Board &B, const std::string &Where);

// The bytes a HOB takes in the HOB list: its header and data, rounded up to 8.
size_t HobListBytes (const BoardHob &Hob);

// Root bridges for a set of functions when nothing better is known: one per
// root bus of each segment (a bus holding a function and lying within no
// bridge's secondary..subordinate range), decoding from that bus up to the bus
// before the next root bus of the segment (the last up to 0xFF); in ascending
// order, one segment after the other.
std::vector<BoardRootBridge> DeriveRootBridges (const std::vector<BoardFunction> &Functions);
// The same layout from known root buses per segment (e.g. sysfs pci<domain>:<bus>).
std::vector<BoardRootBridge> RootBridgesFromRootBuses (const std::map<uint16_t, std::vector<uint8_t>> &RootBuses);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_H_
