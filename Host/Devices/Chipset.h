// The chipset functions the firmware reaches through 0xCF8/0xCFC, and the
// ACPI PM timer they decode:
//
//   bus 0, device 31, function 0 (LPC bridge)
//     0x40  16 bits  ACPI I/O base, all bits writable
//     0x44   8 bits  ACPI control; bit 7 enables the ACPI I/O range
//   bus 0, device 31, function 2 (power management controller)
//     0x40  16 bits  ACPI I/O base: function 0's base with bit 0 set (the
//                    I/O-space indicator), unless the board (or a write to
//                    it) gives it a value of its own
//
// While the range is enabled, the PM timer decodes at function 2's base with
// bits 1..0 cleared, plus 8; it moves when the base moves. Every other
// function reads all ones. Both functions carry vendor 0x8086 and read-only
// IDs; other registers are plain storage.
//
// Default backend of the Cf8Mechanism: a board's PCI model can implement
// ConfigSpaceBackend instead and forward these two functions here.
#ifndef KELVANE_HOST_DEVICES_CHIPSET_H_
#define KELVANE_HOST_DEVICES_CHIPSET_H_

#include "Devices/Cf8Mechanism.h"
#include "Devices/PmTimer.h"
#include <Protocol/LoadedImage.h>  // ahead of Platform.h, which uses it
#include "Platform/Platform.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kelvane::host {

struct ChipsetOptions {
  uint16_t AcpiBase = 0;         // function 0, register 0x40 at power-on
  uint8_t  AcpiControl = 0;      // function 0, register 0x44 at power-on
  std::optional<uint16_t> Function2Base;  // function 2's own base; none: it mirrors function 0
  unsigned PmTimerBits = 24;     // 24 or 32
};

class Chipset : public ConfigSpaceBackend {
 public:
  static constexpr uint8_t  LpcDevice = 31;
  static constexpr uint8_t  LpcFunction = 0;
  static constexpr uint8_t  PmcFunction = 2;
  static constexpr uint32_t AcpiBaseRegister = 0x40;
  static constexpr uint32_t AcpiControlRegister = 0x44;
  static constexpr uint8_t  AcpiEnableBit = 0x80;
  static constexpr uint16_t PmTimerOffset = 8;
  static constexpr uint16_t VendorId = 0x8086;
  static constexpr uint16_t LpcDeviceId = 0xA1C1;
  static constexpr uint16_t PmcDeviceId = 0xA1A1;

  // Creates the chipset with its CF8 mechanism attached to ports 0xCF8..0xCFF
  // and the PM timer decoded where the registers put it; P keeps it alive.
  static Chipset &Install (Platform &P, ChipsetOptions Options = {});

  // The ports stay mapped to this object: it must live as long as P (Install
  // sees to that).
  Chipset (Platform &P, ChipsetOptions Options);
  Chipset (const Chipset &) = delete;
  Chipset &operator= (const Chipset &) = delete;

  uint32_t ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width) override;
  void     ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                        uint32_t Value) override;

  Cf8Mechanism &Cf8 () { return Cf8_; }
  PmTimer      &Timer () { return Timer_; }

  uint16_t AcpiBase () const;        // function 0, 0x40
  uint8_t  AcpiControl () const;     // function 0, 0x44
  uint16_t Function2Base () const;   // function 2, 0x40 as read
  void     SetFunction2Base (std::optional<uint16_t> Base);
  // Where the timer decodes now; none while the ACPI I/O range is disabled.
  std::optional<uint16_t> PmTimerPort () const { return Timer_.MappedPort (); }

 private:
  std::array<uint8_t, 256> *Space (uint8_t Bus, uint8_t Device, uint8_t Function);
  void Redecode ();

  std::array<uint8_t, 256>  Lpc_{};
  std::array<uint8_t, 256>  Pmc_{};
  std::optional<uint16_t>   Function2Base_;
  Cf8Mechanism              Cf8_;
  PmTimer                   Timer_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_CHIPSET_H_
