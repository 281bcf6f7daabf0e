// The built-in board kelvane-sim runs when no board is given: a two-socket
// Xeon Scalable server with a C620-series PCH, laid out so that one run shows
// every path the driver takes: type 0 functions, PCI-to-PCI bridges with and
// without the subsystem ID capability (one at 0xFC, in a 4096-byte config
// space), a CardBus bridge, a PCIe switch, multi-function devices with gaps,
// the two NVIDIA IDs with fixed replacements, functions the chipset services
// program (and one they refuse), a looping capability list and a read-only
// subsystem register.
#ifndef KELVANE_HOST_BOARD_DEFAULT_BOARD_H_
#define KELVANE_HOST_BOARD_DEFAULT_BOARD_H_

#include "Board/Board.h"

namespace kelvane::host {

Board DefaultBoard ();

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_DEFAULT_BOARD_H_
