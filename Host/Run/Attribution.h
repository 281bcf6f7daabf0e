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
  PciAccessSpan                    Log;
  std::span<const WalkSpan>        Walks;
  std::span<const ChipsetSsidCall> ChipsetCalls;
  const std::optional<std::vector<HookEntry>> &Hooks;  // empty optional: the build does not expose it
  bool               ChipsetUsable = false;
  const Board       &Input;      // the subsystem IDs before the boot come from here (InputBytes)
  const ConfigState &BootState;  // read-backs come from here
  const ConfigState &EndState;   // where the chipset stand-in's register is looked for
  std::span<const IgnoredWrite> Ignored = {};  // writes a write-once register ignored, in log order
};

// A function's bytes as the boot started: the board's own while it holds
// them, else those of the function BootState holds: the boot bytes of the
// machine's function it was captured from (the board handed its bytes over:
// BuildBoardPlatformTakingBytes), or the bytes a state made without a
// machine holds. Copied into Buffer unless they are the board's; empty when
// the function is in neither.
std::span<const uint8_t> InputBytes (const Board &B, const PciLocation &L, const ConfigState &BootState,
                                     std::vector<uint8_t> &Buffer);

// Every visit of every walk, in walk order.
std::vector<FunctionOutcome> AttributeWriters (const AttributionInput &In);

// The functions of the machine (every one BootState holds) no walk visited
// (none when no walk ran), in location order, each with the walk's rule that
// passed it by, read from their bytes as the boot started (InputBytes) and
// the board's root bridges.
std::vector<UnreachedFunction> FindUnreached (const Board &B, const ConfigState &BootState,
                                              std::span<const FunctionOutcome> Visited, bool Walked);

// Every configuration write among the first Count accesses.
std::vector<ConfigWriteRecord> ConfigWrites (PciAccessSpan Log, size_t Count);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_ATTRIBUTION_H_
