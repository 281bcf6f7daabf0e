// Stage: who programmed each function's subsystem ID, read from the access
// log of each walk, the chipset services' calls and the hook table; and
// which functions of the board no walk visited, and why.
#ifndef KELVANE_HOST_RUN_ATTRIBUTION_H_
#define KELVANE_HOST_RUN_ATTRIBUTION_H_

#include "Run/BootFlow.h"
#include "Run/Module.h"

#include <optional>
#include <span>
#include <vector>

namespace kelvane::host {

struct AttributionInput {
  std::span<const PciAccess>       Log;
  std::span<const WalkSpan>        Walks;
  std::span<const ChipsetSsidCall> ChipsetCalls;
  const std::optional<std::vector<HookEntry>> &Hooks;  // empty optional: the build does not expose it
  bool               ChipsetUsable = false;
  const Board       &Input;      // the subsystem IDs before the boot come from here (InputBytes)
  const ConfigState &BootState;  // read-backs come from here
  const ConfigState &EndState;   // where the chipset stand-in's register is looked for
  std::span<const IgnoredWrite> Ignored = {};  // writes a write-once register ignored, in log order
};

// A board function's bytes as the boot started: its own, or, once the board
// handed them to the machine (BuildBoardPlatform), the boot bytes of the
// machine's function that BootState captured, copied into Buffer. Empty when
// neither holds them.
std::span<const uint8_t> InputBytes (const BoardFunction &F, const ConfigState &BootState, std::vector<uint8_t> &Buffer);

// Every visit of every walk, in walk order.
std::vector<FunctionOutcome> AttributeWriters (const AttributionInput &In);

// The board's functions no walk visited (none when no walk ran), in location
// order, each with the walk's rule that passed it by.
std::vector<UnreachedFunction> FindUnreached (const Board &B, const ConfigState &BootState,
                                              std::span<const FunctionOutcome> Visited, bool Walked);

// Every configuration write among the first Count accesses.
std::vector<ConfigWriteRecord> ConfigWrites (std::span<const PciAccess> Log, size_t Count);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_ATTRIBUTION_H_
