// Builds a simulated platform from a board: root bridges and their functions
// (config spaces with hardware-like write masks and the board's read-only
// registers), the 0xCF8 chipset backed by the board's bus 0 device 31, the
// chipset services stand-in, variables, HOBs, the flash device map and the
// standard protocols the board keeps.
#ifndef KELVANE_HOST_BOARD_BOARD_PLATFORM_H_
#define KELVANE_HOST_BOARD_BOARD_PLATFORM_H_

#include "Devices/Cf8Mechanism.h"
#include "Devices/ChipsetServices.h"
#include "Devices/FlashMapBuilder.h"
#include "Devices/PciCf8Backend.h"
#include "Devices/PciRootBridge.h"
#include "Devices/PmTimer.h"
#include "Smm/SmmEnvironment.h"
#include "StatusCode/StatusCodeListener.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvane::host {

struct Board;
struct BoardFunction;
struct ChipsetRule;
struct ChipsetServicesDesc;

// The legacy configuration mechanism in front of the board's own PCI
// functions (segment 0), with the ACPI PM timer decoded where the board's
// registers put it: while bit 7 of 00:1f.0 register 0x44 is set, at
// 00:1f.2 register 0x40 with bits 1..0 cleared, plus 8. It follows every
// write through 0xCF8 and every power cycle (Redecode).
class BoardCf8Chipset : public ConfigSpaceBackend {
 public:
  BoardCf8Chipset (Platform &P, PciMachine &Machine, unsigned PmTimerBits);
  BoardCf8Chipset (const BoardCf8Chipset &) = delete;
  BoardCf8Chipset &operator= (const BoardCf8Chipset &) = delete;

  uint32_t ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width) override;
  void     ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                        uint32_t Value) override;

  void Redecode ();
  std::optional<uint16_t> PmTimerPort () const { return Timer_.MappedPort (); }
  Cf8Mechanism &Cf8 () { return Cf8_; }

 private:
  PciCf8Backend           Pci_;
  Cf8Mechanism            Cf8_;
  PmTimer                 Timer_;
};

// What BuildBoardPlatform put on the platform. Every object lives as long as
// the platform (Platform::Keep); these are views.
struct BoardPlatform {
  PciMachine         *Machine = nullptr;
  BoardCf8Chipset    *Cf8 = nullptr;        // null when the built-in chipset registers serve 0xCF8
  ChipsetServices    *Chipset = nullptr;    // null when the board has none
  bool                ChipsetUsable = false;  // present, Size >= 48 and the member set
  StatusCodeListener *Listener = nullptr;   // null without the status code protocol
  SmmEnvironment     *Smm = nullptr;        // null without SMM
  std::optional<FlashMap> Flash;
  std::vector<std::string> Notes;           // what the simulation did that the board did not say
};

// The board's chipset rule that decides for one function; nullptr: the
// default result. The stand-in answers by bus, device and function, as set
// up from the segment 0 functions.
const ChipsetRule *ChipsetRuleFor (const ChipsetServicesDesc &C, const BoardFunction &F);

// A board function as its device: the board's bytes as the boot starts
// from, hardware-like masks with the board's read-only registers, and the
// power-on state a power cycle puts back: the board's reset bytes, else 0 in
// the bus-writable bits of the subsystem ID register (0x2C of a type 0
// header, the subsystem ID capability + 4 of others) and the board's bytes
// everywhere else; and the board's write-once ranges.
// The second form takes F's bytes over (F.Config is left empty).
PciConfigSpace FunctionSpace (const BoardFunction &F);
PciConfigSpace FunctionSpace (BoardFunction &&F);

// Throws BoardError when the board cannot be put on the platform (e.g. a flash
// layout the builder refuses). The second form hands every function's bytes
// over to the machine instead of copying them: B's functions keep their
// locations, labels and ranges, their Config is left empty, and the bytes
// the boot starts from are the machine functions' boot bytes
// (PciConfigSpace::BootBytes) from then on.
BoardPlatform BuildBoardPlatform (Platform &P, const Board &B);
BoardPlatform BuildBoardPlatformTakingBytes (Platform &P, Board &B);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_PLATFORM_H_
