// The JSON board format (docs/board-format.md): reading with positions in
// every error, and writing a board back so that reading it again gives the
// same board.
#ifndef KELVANE_HOST_BOARD_BOARD_JSON_H_
#define KELVANE_HOST_BOARD_BOARD_JSON_H_

#include "Board/Board.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::host {

// Reads a board file. Relative paths inside it ("import") are taken from the
// file's directory. Throws BoardError "file:line:col: field: what was expected".
Board LoadBoardFile (const std::filesystem::path &Path);

// Reads board JSON from Text; Source names it in messages, BaseDir resolves
// relative import paths.
Board ParseBoardJson (std::string_view Text, const std::string &Source,
                      const std::filesystem::path &BaseDir = std::filesystem::path ("."));

// Writes B as a board file: every function as raw config rows, root bridges
// explicit. ParseBoardJson (BoardToJson (B)) == B, apart from Source.
std::string BoardToJson (const Board &B);

// Reads a whole file of its kind (Io/InputFile.h); throws BoardError naming
// the path when it cannot be read, is no regular file or is larger.
std::string ReadBoundedFile (const std::filesystem::path &Path, const InputKind &Kind = kBoardFileInput);

// EFI status values by name ("EFI_UNSUPPORTED"), for board files and reports.
std::optional<EFI_STATUS> ParseBoardStatus (std::string_view Name);
std::string BoardStatusName (EFI_STATUS Status);  // the name when known, else 0x...

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_JSON_H_
