// The board file reader on any text. A board it accepts, written back as a
// board file and read again, is the same board.
//
// Imports inside the text resolve against an empty directory, so only
// absolute paths reach files; the reader refuses what is not a regular file.
#include "Board/BoardJson.h"
#include "Fuzz/FuzzSupport.h"

#include <filesystem>
#include <string>
#include <string_view>

using namespace kelvane::host;

namespace {

const std::filesystem::path &EmptyDir ()
{
  static const std::filesystem::path Dir = [] {
    std::filesystem::path P = std::filesystem::temp_directory_path () / "kelvane-fuzz-empty";
    std::filesystem::create_directories (P);
    return P;
  }();
  return Dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  std::string_view Text (reinterpret_cast<const char *> (Data), Size);
  Board B;
  try {
    B = ParseBoardJson (Text, "board.json", EmptyDir ());
  } catch (const BoardError &) {
    return 0;
  }

  std::string Written = BoardToJson (B);
  Board Again;
  try {
    Again = ParseBoardJson (Written, "again.json", EmptyDir ());
  } catch (const BoardError &E) {
    fuzz::Fail (std::string ("the written board file does not read back: ") + E.what () + "\n" + Written);
  }
  Again.Source = B.Source;
  if (!(Again == B)) {
    fuzz::Fail ("the written board file reads back as another board:\n" + Written);
  }
  return 0;
}
