// What a healthy board gives every module a test starts: the chipset's LPC
// and PMC functions with the ACPI I/O range enabled, so the PM timer decodes
// where the TSC calibration looks for it and advances with the platform
// clock. The calibration then ends after its 3580 timer ticks.
//
// Without it the calibration reads a port that decodes nothing (all ones)
// until its bound of 1,048,576 reads: about 0.35 s natively and close to 4 s
// on the image face, where every port read is a trapped instruction. A test
// about the calibration or a dead timer sets up its own chipset instead and
// says so.
#ifndef KELVANE_HOST_TESTS_HEALTHY_BOARD_H_
#define KELVANE_HOST_TESTS_HEALTHY_BOARD_H_

#include "Devices/Chipset.h"

namespace kelvane::host::test {

// The ACPI I/O base of a board whose firmware has already enabled the range
// (as the default board has), so the calibration finds it as it is.
inline constexpr uint16_t HealthyAcpiBase = 0x1800;

// Installs the chipset on P with its PM timer running at HealthyAcpiBase + 8.
// A chipset a test installs later takes 0xCF8 over; the calibration then
// reads that one's registers.
inline Chipset &InstallRunningPmTimer (Platform &P)
{
  ChipsetOptions Options;
  Options.AcpiBase = HealthyAcpiBase;
  Options.AcpiControl = Chipset::AcpiEnableBit;
  return Chipset::Install (P, Options);
}

}  // namespace kelvane::host::test

#endif  // KELVANE_HOST_TESTS_HEALTHY_BOARD_H_
