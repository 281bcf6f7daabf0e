// The configuration accesses one enumeration-complete walk must make on a
// board, counted from the board itself: which root bridges and buses the
// walk reaches, which device slots and functions answer, the header types,
// bridges and capability lists, and who programs each function. The driver
// can make no fewer, so a walk whose access log holds more than this count
// does work its algorithm does not call for.
//
// And three board shapes to hold a walk against the count: the built-in
// default board, a deep bridge tree and a wide flat bus.
#ifndef KELVANE_HOST_BOARD_WALK_MINIMUM_H_
#define KELVANE_HOST_BOARD_WALK_MINIMUM_H_

#include "Board/Board.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::host {

// How many capability-list entries the driver's search visits before it
// gives up a list that points back into itself.
inline constexpr unsigned kDriverCapabilitySearchEntries = 63;

// The accesses of one walk (every root bridge) with the generic write for
// each function the chipset services do not program. GiveUpAfter: the
// entries a capability search visits on a list that loops; nullopt stops at
// the first entry seen before, the least any search can read there (a list
// that ends is read to its end either way).
size_t WalkMinimumAccesses (const Board &B, std::optional<unsigned> GiveUpAfter = std::nullopt);

struct WalkShape {
  std::string Name;  // "default", "deep_bridges", "wide_flat": a benchmark argument's name
  Board       Input;
};
std::vector<WalkShape> WalkShapes ();

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_WALK_MINIMUM_H_
