// Every key of a board file, declared once. The reader's unknown-key check
// (and the keys its error lists), the order `kelvane-sim board` writes keys
// in, and the key tables of docs/board-format.md all come from this
// declaration; a test fails when the docs and the declaration disagree.
#ifndef KELVANE_HOST_BOARD_BOARD_KEYS_H_
#define KELVANE_HOST_BOARD_BOARD_KEYS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// Where a key sits in a board file: the object that holds it.
enum class KeyPlace {
  TopLevel,
  Import,           // "import"
  RootBridge,       // an entry of "root_bridges"
  Resource,         // an entry of a root bridge's "resources"
  Function,         // an entry of "functions"
  Bridge,           // a function's "bridge"
  Capability,       // an entry of a function's "capabilities"
  ReadOnly,         // an entry of a function's "read_only"
  WriteOnce,        // an entry of a function's "write_once"
  ChipsetServices,  // "chipset_services"
  Rule,             // an entry of the chipset services' "rules"
  Variable,         // an entry of "variables"
  Hob,              // an entry of "hobs"
  FlashMap,         // "flash_map"
  Region,           // an entry of the flash map's "regions"
  Sku,              // a region's "sku"
  Cpu,              // "cpu"
};

struct BoardKey {
  KeyPlace         Place;
  std::string_view Name;
  std::string_view Type;     // its value, in words
  std::string_view Default;  // what the board is without the key
  std::string_view What;     // one line
};

// Every key, each place's keys in the order the writer writes them (and the
// reader's error lists them).
std::span<const BoardKey> BoardKeys ();

// The names of the keys at P, in declared order.
std::vector<std::string_view> KeysAt (KeyPlace P);

// Where P is, as the docs' markers name it ("function", "root bridge resource").
std::string_view KeyPlaceName (KeyPlace P);

// The docs' table of the keys at P (Markdown, one row per key).
std::string BoardKeyTable (KeyPlace P);

// Every place's table between its markers, as docs/board-format.md carries
// them: "<!-- board keys: NAME -->", the table, "<!-- end of board keys -->".
std::string BoardKeyTables ();
inline constexpr std::string_view kBoardKeysBegin = "<!-- board keys: ";
inline constexpr std::string_view kBoardKeysEnd = "<!-- end of board keys -->";

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_KEYS_H_
