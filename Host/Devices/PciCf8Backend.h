// Puts one segment of a PciMachine behind the legacy 0xCF8/0xCFC mechanism
// (Devices/Cf8Mechanism.h), so port-based configuration accesses reach the
// same functions as the root bridges' protocol. These accesses take the bus
// view (write masks apply) and do not appear in the root bridges' logs.
//
//   PciCf8Backend Backend (Machine);          // segment 0
//   Cf8Mechanism  Cf8 (P, Backend);
//   Cf8.Attach ();
#ifndef KELVANE_HOST_DEVICES_PCI_CF8_BACKEND_H_
#define KELVANE_HOST_DEVICES_PCI_CF8_BACKEND_H_

#include "Devices/Cf8Mechanism.h"
#include "Devices/PciRootBridge.h"

namespace kelvane::host {

class PciCf8Backend : public ConfigSpaceBackend {
 public:
  explicit PciCf8Backend (PciMachine &Machine, uint32_t Segment = 0) : Machine_ (Machine), Segment_ (Segment) {}

  // The first root bridge of the segment that decodes Bus answers; where
  // none does, reads are all ones and writes are dropped.
  uint32_t ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width) override;
  void     ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                        uint32_t Value) override;

 private:
  PciMachine &Machine_;
  uint32_t    Segment_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_PCI_CF8_BACKEND_H_
