// What every board loader (Board.h) throws for bad input.
#ifndef KELVANE_HOST_BOARD_BOARD_ERROR_H_
#define KELVANE_HOST_BOARD_BOARD_ERROR_H_

#include "Board/PciLocation.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane::host {

// A bad board, dump or tree. The message names the source, where in it (line,
// column, field) and what was expected, e.g.
//   "board.json:12:7: functions[3].vendor_id: expected a number 0..0xFFFF, got "zz""
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_ERROR_H_
