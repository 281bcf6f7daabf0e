/*
 * Holds the board format's keys as one constant table, each row tagged with the kind of object it
 * belongs to, and derives key lists and Markdown documentation from it. A second constant table
 * gives each kind of object its printed name and sets the order of the generated sections. Every
 * lookup is a linear scan that filters rows by place, so a key added to the first table reaches
 * the lists and the documentation without further edits. The value, default and meaning columns
 * are plain text here: these functions print them but neither parse nor enforce them. Nothing is
 * modified after compilation, so calls may come in any order.
 */
#include "Board/BoardKeys.h"

#include <fmt/format.h>

namespace kelvane::host {

namespace {

using enum KeyPlace;

// Within a place, the order is the writer's and the unknown-key error's.
constexpr BoardKey kKeys[] = {
    {TopLevel, "name", "text", "`\"\"`", "free text shown in reports"},
    {TopLevel, "import", "object", "none", "start from a real machine: `{\"lspci\": FILE}` or `{\"sysfs\": DIR}`"},
    {TopLevel, "root_bridges", "array of root bridges", "one per root bus of the functions",
     "the PCI root bridges and the buses each decodes"},
    {TopLevel, "functions", "array of functions", "none", "the PCI functions that exist"},
    {TopLevel, "chipset_services", "object or `null`", "absent (not installed)", "the chipset services stand-in"},
    {TopLevel, "variables", "array of variables", "none", "firmware variables"},
    {TopLevel, "hobs", "array of HOBs", "none", "GUID extension HOBs"},
    {TopLevel, "flash_map", "object or `null`", "none (the address setting stays 0)", "the flash device map"},
    {TopLevel, "protocols", "object: protocol name to true or false", "every one present",
     "which standard protocols exist (see \"Protocols\")"},
    {TopLevel, "boot_flow", "array of event names",
     "`pci_enumeration_complete`, `dxe_smm_ready_to_lock`, `exit_boot_services`",
     "the events run after the module's entry (see \"Boot flow\")"},
    {TopLevel, "cpu", "object", "2400000000 Hz, 24 bits", "the TSC frequency and the PM timer's width"},

    {Import, "lspci", "path", "none", "an `lspci -xxx` dump, relative to the board file"},
    {Import, "sysfs", "path", "none", "a tree laid out like /sys/bus/pci/devices, relative to the board file"},

    {RootBridge, "segment", "number 0..0xffff", "0", "the PCI segment"},
    {RootBridge, "bus_start", "number 0..0xff", "required", "the first bus it decodes"},
    {RootBridge, "bus_end", "number 0..0xff", "0xff", "the last bus it decodes"},
    {RootBridge, "resources", "array of resources", "one bus descriptor bus_start..bus_end",
     "the QWORD descriptors `Configuration` returns, in order, then an end tag"},
    {RootBridge, "descriptors", "hex bytes", "none",
     "instead of `resources`: the exact bytes `Configuration` returns"},
    {RootBridge, "label", "text", "`\"\"`", "free text for reports"},

    {Resource, "type", "`mem`, `io` or `bus`", "required", "the descriptor's resource type"},
    {Resource, "min", "number", "required", "the range's minimum"},
    {Resource, "max", "number", "required", "the range's maximum"},
    {Resource, "granularity", "number", "0", "the address granularity"},
    {Resource, "translation", "number", "0", "the translation offset"},
    {Resource, "general_flags", "number 0..0xff", "0", "the general flags"},
    {Resource, "type_flags", "number 0..0xff", "0", "the type-specific flags"},

    {Function, "address", "PCI address", "required", "`BB:DD.F` or `SSSS:BB:DD.F`"},
    {Function, "label", "text", "`\"\"`", "free text for reports"},
    {Function, "config", "hex bytes", "none",
     "the whole configuration space: exactly 256 or 4096 bytes"},
    {Function, "size", "256 or 4096", "256", "the size of a zero-filled space when there is no `config`"},
    {Function, "vendor_id", "number 0..0xffff", "required without `config`", "register 0x00"},
    {Function, "device_id", "number 0..0xffff", "required without `config`", "register 0x02"},
    {Function, "command", "number 0..0xffff", "from `config`, else 0", "register 0x04"},
    {Function, "status", "number 0..0xffff", "from `config`, else 0", "register 0x06"},
    {Function, "revision", "number 0..0xff", "from `config`, else 0", "register 0x08"},
    {Function, "class", "number 0..0xffffff", "from `config`, else 0",
     "24-bit class code (base class, sub-class, programming interface) at 0x09..0x0b"},
    {Function, "header_type", "number 0..0xff", "from `config`, else 0",
     "register 0x0e, multi-function bit (0x80) included: layout 0 device, 1 PCI-to-PCI bridge, 2 CardBus bridge"},
    {Function, "bridge", "object", "from `config`, else 0",
     "`primary`, `secondary`, `subordinate` bus numbers (0x18..0x1a) of a layout 1 or 2 header"},
    {Function, "subsystem_vendor_id", "number 0..0xffff", "from `config`, else 0",
     "initial subsystem vendor ID: 0x2c of a layout 0 header, 0x40 of a CardBus header"},
    {Function, "subsystem_id", "number 0..0xffff", "from `config`, else 0",
     "initial subsystem ID: 0x2e of a layout 0 header, 0x42 of a CardBus header"},
    {Function, "capabilities", "array of capabilities", "none",
     "the capability list, linked in order from the first pointer (see below)"},
    {Function, "capability_pointer", "number 0..0xff", "the first entry's offset",
     "overrides the first pointer (e.g. 0x83, or 0xff)"},
    {Function, "bytes", "object: offset to hex bytes", "none",
     "patched last (e.g. `{\"0x06\": \"00 00\"}` clears the capability bit again)"},
    {Function, "read_only", "array of ranges", "none", "bytes that writes do not change"},
    {Function, "reset", "object: offset to hex bytes", "none",
     "the values those bytes take at a power cycle (see \"Power-on state\")"},
    {Function, "write_once", "array of ranges", "none", "write-once registers (see \"Power-on state\")"},

    {Bridge, "primary", "number 0..0xff", "from `config`, else 0", "register 0x18"},
    {Bridge, "secondary", "number 0..0xff", "from `config`, else 0", "register 0x19"},
    {Bridge, "subordinate", "number 0..0xff", "from `config`, else 0", "register 0x1a"},

    {Capability, "offset", "number 0x40..0xfc, a multiple of 4", "required", "where the capability sits"},
    {Capability, "id", "number 0..0xff", "required", "the capability ID"},
    {Capability, "next", "number 0..0xff", "the next entry's offset, 0 after the last",
     "the next pointer (a list may loop or point anywhere)"},
    {Capability, "data", "hex bytes", "none", "the bytes after the ID and the next pointer"},

    {ReadOnly, "offset", "number 0..0xfff", "required", "the first byte"},
    {ReadOnly, "length", "number", "1", "the number of bytes"},

    {WriteOnce, "offset", "number 0..0xfff", "required", "the first byte"},
    {WriteOnce, "length", "number", "required", "the number of bytes"},
    {WriteOnce, "written_before_boot", "true or false", "false",
     "firmware writes the range before the driver at every power-on"},

    {ChipsetServices, "size", "number", "48", "the interface's `Size` field (below 48 the driver treats it as absent)"},
    {ChipsetServices, "program_chipset_ssid", "true or false", "true", "whether the member exists"},
    {ChipsetServices, "default_result", "status", "`EFI_UNSUPPORTED`",
     "what `ProgramChipsetSsid` returns for a function no rule matches"},
    {ChipsetServices, "default_write", "true or false", "true", "whether a successful default writes the register"},
    {ChipsetServices, "default_boot_script", "true or false", "false",
     "whether that write is recorded in the boot script"},
    {ChipsetServices, "rules", "array of rules", "none", "the first rule that matches a function decides"},

    {Rule, "address", "PCI address of segment 0", "any", "`BB:DD.F`, instead of `bus`, `device`, `function`"},
    {Rule, "bus", "number 0..0xff", "any", "matches the function's bus"},
    {Rule, "device", "number 0..31", "any", "matches the function's device"},
    {Rule, "function", "number 0..7", "any", "matches the function's function number"},
    {Rule, "vendor_id", "number 0..0xffff", "any", "matches the function's vendor ID"},
    {Rule, "device_id", "number 0..0xffff", "any", "matches the function's device ID"},
    {Rule, "result", "status", "`EFI_SUCCESS`", "what `ProgramChipsetSsid` returns"},
    {Rule, "write", "true or false", "true", "on success the stand-in writes the function's subsystem register"},
    {Rule, "boot_script", "true or false", "false", "the stand-in's write is appended to the boot script"},

    {Variable, "name", "text", "required", "the variable's name"},
    {Variable, "guid", "GUID", "required but for `DebugMessageConfig`", "the vendor GUID"},
    {Variable, "attributes", "number 0..0xffffffff", "7", "the variable's attributes"},
    {Variable, "data", "hex bytes", "required", "the variable's data (at most 64 KiB)"},

    {Hob, "guid", "GUID", "required", "the HOB's name"},
    {Hob, "data", "hex bytes", "required", "the HOB's data (at most 65504 bytes)"},

    {FlashMap, "digest_algorithm", "number 0..0xff", "0", "the map header's digest algorithm (0 SHA-256)"},
    {FlashMap, "corrupt_checksum", "true or false", "false", "the header bytes do not sum to 0"},
    {FlashMap, "current_sku", "number 0..0xffff", "0", "what the PCD information protocol's `GetSku` answers"},
    {FlashMap, "regions", "array of regions", "none", "the map's regions (at most 255)"},

    {Region, "type", "GUID", "required", "the region's type"},
    {Region, "id", "hex bytes, up to 16", "zeros", "the region's id"},
    {Region, "sku", "object", "none", "instead of `id`: its first three 16-bit words"},
    {Region, "size", "number", "required", "the region's size (at most 16 MiB)"},
    {Region, "attributes", "number 0..0xffffffff", "0", "the region's attributes (bit 0: not verified)"},
    {Region, "contents", "hex bytes", "none", "the region's first bytes"},
    {Region, "fill", "number 0..0xff", "0xff", "the bytes after `contents`"},
    {Region, "corrupt_digest", "true or false", "false", "store a digest that does not match"},

    {Sku, "sku_id", "number 0..0xffff", "required", "the id's first word"},
    {Sku, "selector", "number 0..0xffff", "required", "the id's second word"},
    {Sku, "flags", "number 0..0xffff", "0", "the id's third word"},

    {Cpu, "tsc_frequency_hz", "number above 0", "2400000000", "the TSC's frequency"},
    {Cpu, "pm_timer_bits", "24 or 32", "24", "the ACPI PM timer's width"},
};

// Pairs a place with its printed name. The link to the key rows is the place value alone, so the
// two tables need not line up by index.
struct PlaceEntry {
  KeyPlace         Place;
  // Used both as the answer of KeyPlaceName and as the text after the begin marker in
  // BoardKeyTables. Renaming a place therefore also changes the marker line of its generated
  // block.
  std::string_view Name;
};
// One row for each place that occurs in kKeys, in the order in which the places first appear
// there. The order here decides the order of the generated blocks. A new place needs a row here as
// well as its keys: without one, KeysAt and BoardKeyTable still find the keys, but KeyPlaceName
// answers "?" and BoardKeyTables leaves the whole place out. A second row for the same place would
// print its block twice, while KeyPlaceName would use the first.
constexpr PlaceEntry kPlaces[] = {
    {TopLevel, "top level"},
    {Import, "import"},
    {RootBridge, "root bridge"},
    {Resource, "root bridge resource"},
    {Function, "function"},
    {Bridge, "function bridge"},
    {Capability, "function capability"},
    {ReadOnly, "function read-only range"},
    {WriteOnce, "function write-once range"},
    {ChipsetServices, "chipset services"},
    {Rule, "chipset services rule"},
    {Variable, "variable"},
    {Hob, "HOB"},
    {FlashMap, "flash map"},
    {Region, "flash region"},
    {Sku, "flash region sku"},
    {Cpu, "cpu"},
};

}  // namespace

// The span views the static table itself and copies nothing, so it stays valid for the life of the
// program. It covers the rows of all places together; a caller that wants one kind of object must
// filter by Place, because names such as "offset" and "size" occur under several places.
std::span<const BoardKey> BoardKeys () { return kKeys; }

// Collects the key names of one place in table order, which callers can rely on for output order.
// The vector belongs to the caller, but its elements view string literals and so outlive it. A
// place without rows gives an empty vector, not an error.
std::vector<std::string_view> KeysAt (KeyPlace P) {
  std::vector<std::string_view> Out;
  // The whole table is scanned without stopping at the end of a group, so rows of one place would
  // be found even if they were not adjacent. For ReadOnly the result is "offset", "length"; the
  // same two names under WriteOnce are skipped because their place differs.
  for (const BoardKey &K : kKeys)
    if (K.Place == P) Out.push_back (K.Name);
  return Out;
}

// Looks the name up by value instead of indexing kPlaces with the enumerator, so the enum's
// numbering and the table's order can change independently. For example, Sku gives "flash region
// sku". The returned view points at static text.
std::string_view KeyPlaceName (KeyPlace P) {
  for (const PlaceEntry &E : kPlaces)
    if (E.Place == P) return E.Name;
  // Reached only for a value that has no row in kPlaces. The visible placeholder keeps the
  // function total, so a message built from it still has text where the name belongs.
  return "?";
}

// Builds a Markdown table for one place: the fixed heading, then one row for each matching key in
// table order. A place without keys still yields the two heading lines. The result ends in a
// newline, which BoardKeyTables depends on to put its end marker on a line of its own.
std::string BoardKeyTable (KeyPlace P) {
  // The second line is the Markdown separator that turns the first into a heading. Its four
  // columns must match the four cells of the row format below, in number and order.
  std::string Out = "| Key | Value | Default | Meaning |\n|---|---|---|---|\n";
  // The table's texts are passed as arguments and never as the format string, so braces in them,
  // as in the "import" row, come out literally. Only the name is put in backticks here; the other
  // columns carry their own where they need them. Nothing is escaped, so a "|" in a text would
  // split its cell. Bridge's first row becomes "| `primary` | number 0..0xff | from `config`, else
  // 0 | register 0x18 |".
  for (const BoardKey &K : kKeys)
    if (K.Place == P) Out += fmt::format ("| `{}` | {} | {} | {} |\n", K.Name, K.Type, K.Default, K.What);
  return Out;
}

// Joins the tables of all places in kPlaces into one text, each enclosed in a begin marker that
// carries the place's name and a common end marker. The markers let a reader of the text find the
// block of a given place.
std::string BoardKeyTables () {
  std::string Out;
  // The begin constant is completed here by the name and " -->", so it must be the unclosed start
  // of an HTML comment, while the end constant is written as it stands. For Cpu the block is the
  // marker line with "cpu", two heading lines, two key rows and the end marker. The two closing
  // newlines leave an empty line after every block, the last included, so a text compared with
  // this output must match that too.
  for (const PlaceEntry &E : kPlaces)
    Out += fmt::format ("{}{} -->\n{}{}\n\n", kBoardKeysBegin, E.Name, BoardKeyTable (E.Place), kBoardKeysEnd);
  return Out;
}

}  // namespace kelvane::host
