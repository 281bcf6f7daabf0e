/*
 * Passes each port-based configuration access to the root bridge that the machine gives for the
 * bus, looked up anew each time.
 */
#include "Devices/PciCf8Backend.h"

namespace kelvane::host {

uint32_t PciCf8Backend::ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width)
{
  PciRootBridge *Rb = Machine_.RootBridgeFor (Segment_, Bus);
  if (Rb == nullptr) {
    // Width 1 gives 0xFF; width 4 is apart because shifting by 32 is undefined.
    return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1);
  }
  return Rb->ConfigRead (Bus, Device, Function, Register, Width);
}

void PciCf8Backend::ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                                 uint32_t Value)
{
  PciRootBridge *Rb = Machine_.RootBridgeFor (Segment_, Bus);
  if (Rb != nullptr) {
    Rb->ConfigWrite (Bus, Device, Function, Register, Width, Value);
  }
}

}  // namespace kelvane::host
