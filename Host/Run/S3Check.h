// Stage: did every value the boot script restores come back after the S3
// resume, and what the registers programmed outside the script hold then.
#ifndef KELVANE_HOST_RUN_S3_CHECK_H_
#define KELVANE_HOST_RUN_S3_CHECK_H_

#include "Run/BootFlow.h"

#include <span>

namespace kelvane::host {

// Replay: the last resume. Functions: the attributed walk. EndState: every
// function after the whole flow.
S3Outcome CheckS3Resume (const S3Replay &Replay, std::span<const FunctionOutcome> Functions, const ConfigState &EndState);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_S3_CHECK_H_
