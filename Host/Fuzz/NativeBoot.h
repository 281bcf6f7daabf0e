// A whole boot of the host build of the module (mapped once, Firmware) on a
// board decoded from the input: the module's entry, the board's boot flow or
// one the input chooses, SMM locked before or after the DXE ready-to-lock
// notifications, and an S3 resume at the end, judged as kelvane-sim judges
// one (Run/S3Check). The native boot targets share it.
#ifndef KELVANE_HOST_FUZZ_NATIVE_BOOT_H_
#define KELVANE_HOST_FUZZ_NATIVE_BOOT_H_

#include "Fuzz/FuzzSupport.h"

namespace kelvane::host::fuzz {

// Boots as above with up to MaxFaults service calls failed (which ones, the
// how-manieth and with what status come from the input; the services are
// those a default-board boot calls). A boot with no failed call must come
// through its resume clean: every register it programmed on segment 0 comes
// back, when the flow reached ready to lock before the resume, SMM locked
// after the driver's saves and the driver asserted nothing (a refused save
// asserts). With a failed call any outcome but a crash, a sanitizer report or a
// hang is the driver's answer to it.
void NativeBoot (FuzzInput &In, unsigned MaxFaults);

}  // namespace kelvane::host::fuzz

#endif  // KELVANE_HOST_FUZZ_NATIVE_BOOT_H_
