// This machine's TSC rate, for runs that put the platform's virtual TSC at
// the host's rate (kelvane-sim --host-tsc).
#ifndef KELVANE_HOST_PLATFORM_HOST_TSC_H_
#define KELVANE_HOST_PLATFORM_HOST_TSC_H_

#include <chrono>
#include <cstdint>

namespace kelvane::host {

// Counts the processor's TSC against CLOCK_MONOTONIC_RAW (the clock the
// kernel does not slew) over at least Window and returns ticks per second.
// Each end of the window is the TSC read between two clock reads, taken
// from the closest of a few tries, so a preemption there costs nothing.
// Call it on a thread whose TSC is not trapped (Loader/TscTrap.h).
uint64_t MeasureHostTscHz (std::chrono::nanoseconds Window = std::chrono::milliseconds (50));

}  // namespace kelvane::host

#endif  // KELVANE_HOST_PLATFORM_HOST_TSC_H_
