// The lspci importer on any text. What it accepts must survive the round
// trip: written back as lspci text and as a board file, each read again gives
// the same board.
#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "Fuzz/FuzzSupport.h"

#include <sstream>
#include <string>

using namespace kelvane::host;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  Board B;
  try {
    std::istringstream In (std::string (reinterpret_cast<const char *> (Data), Size));
    B = ImportLspci (In, "dump.txt");
  } catch (const BoardError &) {
    return 0;
  }

  Board Again;
  try {
    std::istringstream Dump (FormatLspciDump (B.Functions));
    Again = ImportLspci (Dump, "dump.txt");
  } catch (const BoardError &E) {
    fuzz::Fail (std::string ("the written dump does not read back: ") + E.what ());
  }
  if (!(Again == B)) {
    fuzz::Fail ("the written dump reads back as another board");
  }

  Board FromJson;
  try {
    FromJson = ParseBoardJson (BoardToJson (B), "dump.json");
  } catch (const BoardError &E) {
    fuzz::Fail (std::string ("the written board file does not read back: ") + E.what ());
  }
  FromJson.Source = B.Source;
  if (!(FromJson == B)) {
    fuzz::Fail ("the written board file reads back as another board");
  }
  return 0;
}
