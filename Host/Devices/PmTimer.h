// The ACPI power-management timer: a free-running counter at 3.579545 MHz,
// 24 or 32 bits wide, wrapping to 0. Its count follows the platform clock
// (Platform::ClockNs: the virtual clock tests drive, or the host's real clock
// after Platform::UseHostClock), so the TSC and the timer always agree.
//
// A read can be given a cost: the platform clock moves on by it once the
// count is sampled, as a real port read takes its time, so the order of
// timer and TSC reads shows in what the TSC counts.
//
// For tests it can also be stopped (a dead timer: every read returns the
// same count) or scripted (reads return given counts in order, the last one
// repeating), and it counts its reads.
#ifndef KELVANE_HOST_DEVICES_PM_TIMER_H_
#define KELVANE_HOST_DEVICES_PM_TIMER_H_

#include <Protocol/LoadedImage.h>  // ahead of Platform.h, which uses it
#include "Platform/Platform.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kelvane::host {

class PmTimer : public IoPortHandler {
 public:
  static constexpr uint64_t FrequencyHz = 3579545;

  // Bits is 24 or 32 (std::invalid_argument otherwise).
  PmTimer (Platform &P, unsigned Bits = 24);

  unsigned Bits () const { return Bits_; }
  // The count now: clock ticks plus the start offset, cut to the width.
  uint32_t Count () const;
  // Ticks added to the clock's count, e.g. to start just below a wrap.
  void SetStartTicks (uint64_t Ticks) { StartTicks_ = Ticks; }
  void SetStopped (bool Stopped);
  void Script (std::vector<uint32_t> Counts);
  void SetReadCostNs (uint64_t Nanoseconds) { ReadCostNs_ = Nanoseconds; }

  // The port the timer is decoded at (set by the chipset); reads of any other
  // port that reach this handler float high.
  void     SetPort (uint16_t Port) { Port_ = Port; }
  uint16_t Port () const { return Port_; }

  // Where a chipset decodes the timer: the ACPI I/O base with bits 1..0
  // dropped, plus 8, while the ACPI range is enabled and all four of the
  // timer's ports fit below 0x10000; else nowhere.
  static std::optional<uint16_t> DecodedPort (bool AcpiEnabled, uint32_t AcpiBase);
  // Maps the timer at Port on the platform's I/O space (none: nowhere),
  // taking it away from where it was mapped before.
  void MapAt (std::optional<uint16_t> Port);
  std::optional<uint16_t> MappedPort () const { return Mapped_; }
  uint64_t Reads () const { return Reads_; }

  uint32_t Read (uint16_t Port, unsigned Width) override;
  void     Write (uint16_t Port, unsigned Width, uint32_t Value) override {}  // read only

 private:
  uint32_t Mask () const { return Bits_ == 32 ? 0xFFFFFFFFu : 0x00FFFFFFu; }

  Platform             &P_;
  unsigned              Bits_;
  uint64_t              StartTicks_ = 0;
  bool                  Stopped_ = false;
  uint32_t              StoppedCount_ = 0;
  std::deque<uint32_t>  Script_;
  uint16_t              Port_ = 0;
  uint64_t              Reads_ = 0;
  uint64_t              ReadCostNs_ = 0;
  std::optional<uint16_t> Mapped_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_PM_TIMER_H_
