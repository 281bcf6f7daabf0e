// What a sandboxed child (Run/Sandbox.h) hands its parent for a simulation:
// every part of its result in a compact binary form (the child is a fork of
// the parent, so both hold the same layouts), then each final configuration
// space as the runs of bytes that differ from the board's own. The parent
// holds the board, so a run that changed a few registers of 16,384
// functions hands over a few bytes each, not 4 KiB each; and nothing is
// printed and parsed again as JSON on the way.
#ifndef KELVANE_HOST_RUN_HANDOVER_H_
#define KELVANE_HOST_RUN_HANDOVER_H_

#include "Board/Board.h"
#include "Run/Sandbox.h"
#include "Run/Simulation.h"

#include <memory>
#include <string>
#include <string_view>

namespace kelvane::host {

// Empties R.FinalConfig as it goes (the child has no more use for it). A
// result with Changes (SimulationOptions::FinalConfigAsChanges) goes over as
// those, and B is not read: the run may have taken its bytes.
std::string EncodeHandover (SimulationResult &R, const Board &B);
// The same handover, sized now and written in pieces when the result's
// Write is called (for RunInChildStreamed): R and B must outlive that.
StreamedResult StreamHandover (SimulationResult &R, const Board &B);
// The result EncodeHandover was given, against the same board. Throws
// std::runtime_error for bytes that are not such a handover.
SimulationResult DecodeHandover (std::string_view Bytes, const Board &B);
// The same, taking the board's configuration bytes over (the board keeps
// everything else): for a parent that reports from the result alone.
SimulationResult DecodeHandover (std::string_view Bytes, Board &&B);
// What a parent keeps of its board's functions to read a handover: where
// each is, its bytes and its label (the rest of a function is the child's
// to use). A board's function list is most of its memory besides the bytes.
struct KeptFunction {
  PciLocation          Location;
  std::vector<uint8_t> Config;
  std::unique_ptr<std::string> Label;  // null for none: most functions have none
};
// Takes B's functions over as those, in location order; B is left without.
std::vector<KeptFunction> KeepFunctions (Board &B);
// The same, read from a streamed handover as it comes, taking the kept
// functions' bytes and labels over.
SimulationResult DecodeHandover (ByteSource &In, std::vector<KeptFunction> &&Kept);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_HANDOVER_H_
