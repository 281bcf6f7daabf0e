/*
 * Turns the platform clock into a tick count and serves it through I/O port reads. Read takes its
 * value from the script if one is set, else from Count, and charges the read cost only afterwards.
 * MapAt moves the port range and sets Port_, which Read checks against.
 */
#include "Devices/PmTimer.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kelvane::host {

PmTimer::PmTimer (Platform &P, unsigned Bits) : P_ (P), Bits_ (Bits)
{
  if (Bits != 24 && Bits != 32) {
    throw std::invalid_argument (fmt::format ("PM timer: width {} bits, expected 24 or 32", Bits));
  }
}

uint32_t PmTimer::Count () const
{
  if (Stopped_) {
    return StoppedCount_;
  }
  // 128-bit product: the clock in ns times 3.58 MHz overflows 64 bits after
  // about 85 minutes of simulated time.
  unsigned __int128 Ticks = (unsigned __int128) P_.ClockNs () * FrequencyHz / 1000000000u;
  return (uint32_t) ((uint64_t) Ticks + StartTicks_) & Mask ();
}

void PmTimer::SetStopped (bool Stopped)
{
  if (Stopped && !Stopped_) {
    // Sampled while Stopped_ is still false, so Count gives the live value; stopping again keeps
    // the first count.
    StoppedCount_ = Count ();
  }
  Stopped_ = Stopped;
}

void PmTimer::Script (std::vector<uint32_t> Counts)
{
  Script_.assign (Counts.begin (), Counts.end ());
}

uint32_t PmTimer::Read (uint16_t Port, unsigned Width)
{
  if (Port < Port_ || Port + Width > Port_ + 4u) {
    return 0xFFFFFFFFu;
  }
  Reads_++;
  uint32_t Value;
  if (!Script_.empty ()) {
    Value = Script_.front () & Mask ();
    if (Script_.size () > 1) {
      Script_.pop_front ();
    }
  } else {
    Value = Count ();
  }
  if (ReadCostNs_ != 0) {
    P_.AdvanceClockNs (ReadCostNs_);
  }
  // A read at Port_ + 2 shifts by 16: count 0x123456 gives 0x12.
  return Value >> ((Port - Port_) * 8);
}

std::optional<uint16_t> PmTimer::DecodedPort (bool AcpiEnabled, uint32_t AcpiBase)
{
  constexpr uint32_t TimerOffset = 8;
  // Base 0xFFFC gives 0x10004, which 32 bits hold, so the check below sees it instead of a wrapped
  // port 4.
  uint32_t Port = (AcpiBase & 0xFFFC) + TimerOffset;
  if (!AcpiEnabled || Port > 0xFFFC) {
    return std::nullopt;
  }
  return static_cast<uint16_t> (Port);
}

void PmTimer::MapAt (std::optional<uint16_t> Port)
{
  if (Port == Mapped_) {
    return;
  }
  if (Mapped_) {
    P_.MapIoPorts (*Mapped_, 4, nullptr);
  }
  Mapped_ = Port;
  if (Port) {
    SetPort (*Port);
    P_.MapIoPorts (*Port, 4, this);
  }
}

}  // namespace kelvane::host
