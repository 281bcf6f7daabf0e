// The legacy PCI configuration mechanism: an address register at port 0xCF8
// and a data window at 0xCFC..0xCFF, in front of a configuration-space
// backend (the chipset's own functions by default, or a board's PCI model).
//
// Address register: bit 31 enable, bus 23..16, device 15..11, function
// 10..8, dword register 7..2; only 32-bit accesses to 0xCF8 reach it (as on
// real chipsets, narrower ones are not decoded there). A data access with the
// enable bit clear reads all ones and is dropped on write.
//
// Every data access is logged with the interrupt flag as it was at that
// moment, and accesses of the address register made with interrupts on are
// counted, so a test can check that the whole save/select/restore sequence
// ran with interrupts off.
#ifndef KELVANE_HOST_DEVICES_CF8_MECHANISM_H_
#define KELVANE_HOST_DEVICES_CF8_MECHANISM_H_

#include <Protocol/LoadedImage.h>  // ahead of Platform.h, which uses it
#include "Platform/Platform.h"

#include <cstdint>
#include <vector>

namespace kelvane::host {

// What stands behind the data window: registers 0..255 of any function.
class ConfigSpaceBackend {
 public:
  virtual ~ConfigSpaceBackend () = default;
  // Width 1, 2 or 4; Register + Width stays within 256. A function that is
  // not there reads all ones and ignores writes.
  virtual uint32_t ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width) = 0;
  virtual void     ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                                uint32_t Value) = 0;
};

struct Cf8Access {
  bool     Write = false;
  bool     Enabled = true;    // enable bit of 0xCF8 at the time; false: not forwarded
  uint8_t  Bus = 0;
  uint8_t  Device = 0;
  uint8_t  Function = 0;
  uint32_t Register = 0;      // dword register plus the byte lane of the data port
  unsigned Width = 0;
  uint32_t Value = 0;         // read: the value returned; write: the value offered
  bool     InterruptsEnabled = false;
};

class Cf8Mechanism : public IoPortHandler {
 public:
  static constexpr uint16_t AddressPort = 0xCF8;
  static constexpr uint16_t DataPort    = 0xCFC;

  Cf8Mechanism (Platform &P, ConfigSpaceBackend &Backend);  // neither owned

  // Maps ports 0xCF8..0xCFF to this mechanism.
  void Attach ();

  uint32_t Read (uint16_t Port, unsigned Width) override;
  void     Write (uint16_t Port, unsigned Width, uint32_t Value) override;

  uint32_t AddressRegister () const { return Address_; }
  const std::vector<Cf8Access> &Accesses () const { return Accesses_; }
  // Accesses to 0xCF8 itself: reads and writes of the address register.
  unsigned AddressPortReads () const { return AddressReads_; }
  unsigned AddressPortWrites () const { return AddressWrites_; }
  // Reads and writes of 0xCF8 made while interrupts were enabled.
  unsigned AddressPortAccessesWithInterrupts () const { return AddressWithInterrupts_; }
  void ClearLog ();

 private:
  Cf8Access Decode (uint16_t Port, unsigned Width) const;

  Platform               &P_;
  ConfigSpaceBackend     &Backend_;
  uint32_t                Address_ = 0;
  std::vector<Cf8Access>  Accesses_;
  unsigned                AddressReads_ = 0;
  unsigned                AddressWrites_ = 0;
  unsigned                AddressWithInterrupts_ = 0;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_CF8_MECHANISM_H_
