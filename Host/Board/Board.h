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
#ifndef KELVANE_HOST_BOARD_BOARD_H_
#define KELVANE_HOST_BOARD_BOARD_H_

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

// Caps that keep hostile or runaway inputs from exhausting the host. Anything
// beyond them is refused with a BoardError naming the cap.
inline constexpr size_t kMaxBoardFunctions   = 65536;              // functions on one board
inline constexpr size_t kMaxRootBridges      = 1024;
inline constexpr size_t kMaxInputBytes       = 256u * 1024 * 1024; // a board file (read whole)
// A dump is read a line at a time: a whole segment of 4096-byte functions,
// 65536 of them, is about 900 MB of `lspci -xxxx` text, more with -vvv lines.
inline constexpr uint64_t kMaxDumpBytes      = 2ull * 1024 * 1024 * 1024;
inline constexpr size_t kMaxLineLength       = 64u * 1024;         // one line of a dump
inline constexpr size_t kMaxSysfsEntries     = 65536;              // entries of a sysfs devices directory
inline constexpr size_t kMaxJsonDepth        = 64;
inline constexpr size_t kMaxVariables        = 1024;
inline constexpr size_t kMaxVariableBytes    = 64u * 1024;
inline constexpr size_t kMaxHobs             = 1024;
inline constexpr size_t kHobHeaderBytes      = 24;                 // a GUID HOB's header: type, length, GUID
inline constexpr size_t kMaxHobDataBytes     = 0xFFF8 - kHobHeaderBytes;  // a HOB's length is 16 bits and a multiple of 8
inline constexpr size_t kMaxHobListBytes     = 512u * 1024;        // the board's HOBs together, headers included
inline constexpr size_t kMaxFlashRegions     = 255;                // the map's entry count is read as 8 bits
inline constexpr uint64_t kMaxFlashRegionBytes = 16u * 1024 * 1024;
inline constexpr uint64_t kMaxFlashBytes     = 256u * 1024 * 1024;  // all regions together
inline constexpr size_t kMaxChipsetRules     = 1024;
inline constexpr size_t kMaxBootEvents       = 64;

// A bad board, dump or tree. The message names the source, where in it (line,
// column, field) and what was expected, e.g.
//   "board.json:12:7: functions[3].vendor_id: expected a number 0..0xFFFF, got "zz""
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// A GUID in the UEFI byte layout (UINT32, UINT16, UINT16, 8 bytes). Boards
// keep their own value type so that the model compares and orders as a value.
struct Guid {
  std::array<uint8_t, 16> Bytes{};

  static Guid FromEfi (const EFI_GUID &G);
  EFI_GUID ToEfi () const;
  // Registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
  std::string ToString () const;
  // Accepts the registry form, with or without braces, in either case.
  static std::optional<Guid> Parse (std::string_view Text);

  auto operator<=> (const Guid &) const = default;
};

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

// What a board check error is about, so that the reader of a board file can
// place the error at it in the file.
struct BoardErrorSubject {
  enum class Kind { Board, Function, RootBridge, Variable, Hob, FlashMap, FlashRegion, Member };
  Kind        Subject = Kind::Board;
  size_t      Index = 0;     // root bridge, variable, HOB, flash region: its place in the board as given
  PciLocation Location;      // function
  std::string Field;         // the member of the item the error is about ("descriptors"); "": the item
  std::string Member;        // Kind::Member: the board's key ("chipset_services", "cpu", ...)
};
class BoardCheckError : public BoardError {
 public:
  BoardCheckError (const std::string &Where, BoardErrorSubject S, std::string N, std::string W)
      : BoardError (Where + ": " + (N.empty () ? W : N + ": " + W)),
        Subject (std::move (S)), Name (std::move (N)), What (std::move (W)) {}
  BoardErrorSubject Subject;
  std::string Name;  // "function 0000:10:00.0", "root bridge 0000:00"; "" for the board as a whole
  std::string What;
  std::string Named () const { return Name.empty () ? What : Name + ": " + What; }
};

struct PciLocationHash {
  size_t operator() (const PciLocation &L) const {
    return (size_t (L.Segment) << 16) | (size_t (L.Bus) << 8) | (size_t (L.Device) << 3) | L.Function;
  }
};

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
