// Where a run that cannot go on says why. The fault handler, the watchdog
// and the calling convention check each end the process with one line
// naming the module; by default the line goes to standard error and the exit
// status is 1. A run in a sandboxed child (Run/Sandbox.h) sends the line to
// its parent instead, behind a tag byte, and ends with the one status its
// system call filter lets through.
#ifndef KELVANE_HOST_LOADER_RUN_END_H_
#define KELVANE_HOST_LOADER_RUN_END_H_

#include <cstddef>

namespace kelvane::host {

// Sends later lines to Fd, each preceded by Tag (0: no tag byte), and ends
// with ExitStatus. Call it before any module code runs: the handlers read
// it without a lock.
void SetRunEnding (int Fd, char Tag, int ExitStatus);

// Writes Line (Length bytes, its newline included) in one write and ends the
// process with _exit. Async-signal-safe.
[[noreturn]] void EndRunWithLine (const char *Line, size_t Length);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_RUN_END_H_
