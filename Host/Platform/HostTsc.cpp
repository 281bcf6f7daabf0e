/*
 * Pairs a clock time with a TSC reading at both ends of a busy-wait, then divides the tick
 * difference by the time elapsed.
 */
#include "Platform/HostTsc.h"

#include <ctime>

#include <x86intrin.h>

namespace kelvane::host {

namespace {

uint64_t RawNs ()
{
  timespec T{};
  clock_gettime (CLOCK_MONOTONIC_RAW, &T);
  return static_cast<uint64_t>(T.tv_sec) * 1000000000u + static_cast<uint64_t>(T.tv_nsec);
}

struct Sample {
  uint64_t Ns = 0, Tsc = 0;
};

// The TSC with the clock's time at the middle of the tightest bracket.
Sample Take ()
{
  Sample   Best;
  uint64_t BestSpan = UINT64_MAX;
  for (int Try = 0; Try < 8; ++Try) {
    const uint64_t Before = RawNs ();
    const uint64_t Tsc = __rdtsc ();
    const uint64_t After = RawNs ();
    // Clock reads of 1000 and 1040 ns give 1020, at most 20 ns off.
    if (After - Before < BestSpan) {
      BestSpan = After - Before;
      Best = {Before + (After - Before) / 2, Tsc};
    }
  }
  return Best;
}

}  // namespace

uint64_t MeasureHostTscHz (std::chrono::nanoseconds Window)
{
  const Sample Start = Take ();
  const uint64_t Wanted = static_cast<uint64_t>(Window.count ());
  while (RawNs () - Start.Ns < Wanted) {
  }
  const Sample End = Take ();
  const uint64_t Ns = End.Ns - Start.Ns;
  // The product needs 128 bits: past about 18.4e9 ticks, some 6 s at 3 GHz, 64 would overflow. A
  // zero span gives 0, not a division by zero.
  return Ns == 0 ? 0
                 : static_cast<uint64_t>(static_cast<unsigned __int128>(End.Tsc - Start.Tsc) * 1000000000u / Ns);
}

}  // namespace kelvane::host
