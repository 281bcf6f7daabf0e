// JSON parsing for board files whose errors name the line and column of the
// offending value, not only the syntax errors the parser itself finds.
//
// Positions are not kept for every value (a large board has millions): the
// document keeps its text, and a position is found when an error is
// reported, by scanning the text again for that one value's JSON pointer.
#ifndef KELVANE_HOST_BOARD_POSITIONED_JSON_H_
#define KELVANE_HOST_BOARD_POSITIONED_JSON_H_

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::host {

struct JsonPosition {
  size_t Line = 0;    // 1-based; 0 when unknown
  size_t Column = 0;  // 1-based
};

struct PositionedJson {
  nlohmann::json   Value;
  std::string_view Text;  // what Value was parsed from; must outlive the document

  // Line and column of the value at Pointer ("/functions/3/vendor_id", the
  // root is ""); {0, 0} when there is none. Each call scans the text.
  JsonPosition At (const std::string &Pointer) const;
  // The same for the key of the object member at Pointer.
  JsonPosition KeyAt (const std::string &Pointer) const;
};

// Parses Text (named Source in messages). Throws BoardError
// "Source:line:col: <what the parser expected>" on a syntax error, a
// duplicate key, or nesting deeper than kMaxJsonDepth.
PositionedJson ParsePositionedJson (std::string_view Text, const std::string &Source);

// Line and column (1-based) of a byte offset of Text.
JsonPosition PositionOf (std::string_view Text, size_t Offset);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_POSITIONED_JSON_H_
