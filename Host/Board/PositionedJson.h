// JSON parsing that remembers where every value stood, so that a board file's
// errors can name the line and column of the offending value, not only the
// syntax errors the parser itself finds.
#ifndef KELVANE_HOST_BOARD_POSITIONED_JSON_H_
#define KELVANE_HOST_BOARD_POSITIONED_JSON_H_

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane::host {

struct JsonPosition {
  size_t Line = 0;    // 1-based; 0 when unknown
  size_t Column = 0;  // 1-based
};

struct PositionedJson {
  nlohmann::json Value;
  // Byte offset of each value by JSON pointer ("/functions/3/vendor_id");
  // the root is "".
  std::unordered_map<std::string, size_t> Offsets;
  // Byte offset of the key of each object member, by the member's pointer.
  std::unordered_map<std::string, size_t> KeyOffsets;
  std::vector<size_t> LineStarts;  // byte offset of each line's first character

  // Line and column of the value at Pointer; {0, 0} when there is none.
  JsonPosition At (const std::string &Pointer) const;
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
