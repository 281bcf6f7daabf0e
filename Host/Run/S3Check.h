// Stage: what an S3 resume did to the registers the boot programmed, judged
// function by function as a board would leave them: every register the boot
// programmed (whoever wrote it) came back, did not come back, was never in
// the boot script, or lies on a segment no entry can address; and every
// replayed write that landed where the boot programmed nothing.
#ifndef KELVANE_HOST_RUN_S3_CHECK_H_
#define KELVANE_HOST_RUN_S3_CHECK_H_

#include "Run/BootFlow.h"

#include <span>

namespace kelvane::host {

struct S3CheckInput {
  const S3Replay                   &Replay;     // the last resume
  std::span<const FunctionOutcome> Functions;   // the attributed walks of the DXE copy
  PciAccessSpan                    BootLog;     // the accesses before the resume judged
  std::span<const WalkSpan>        Walks;       // the DXE copy's walks in that log
  std::span<const OtherWalk>       OtherWalks;  // other copies' walks (an SMM copy)
  bool                             Strict = false;  // a register left to the platform fails
  // Earlier resumes in BootLog (power cycle and replay): what they wrote is
  // the boot script's, not the boot's, so a stray entry stays stray.
  std::span<const WalkSpan>        Replays = {};
};

S3Outcome CheckS3Resume (const S3CheckInput &In);

// The input that judges a flow's last resume (Flow.LastS3 set): every write
// the boot made before it, whichever events came first (a flow may resume
// before the driver walks). Functions are the flow's attributed walks.
S3CheckInput S3CheckInputOf (const BootFlowRecord &Flow, std::span<const FunctionOutcome> Functions, bool Strict);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_S3_CHECK_H_
