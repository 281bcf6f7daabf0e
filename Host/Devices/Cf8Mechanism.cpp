/*
 * Turns port accesses at 0xCF8..0xCFF into configuration reads and writes on the backend. A 32-bit
 * write to the address port is latched, and each later data access decodes that latch, so the
 * address has to be selected first and then serves any number of data accesses.
 */
#include "Devices/Cf8Mechanism.h"

namespace kelvane::host {

namespace {

constexpr uint32_t EnableBit = 0x80000000u;

// Width 2 gives 0xFFFF. Four bytes are handled apart because shifting a 32-bit value by 32 is
// undefined.
uint32_t AllOnes (unsigned Width)
{
  return Width >= 4 ? 0xFFFFFFFFu : ((1u << (Width * 8)) - 1);
}

}  // namespace

Cf8Mechanism::Cf8Mechanism (Platform &P, ConfigSpaceBackend &Backend) : P_ (P), Backend_ (Backend) {}

void Cf8Mechanism::Attach ()
{
  P_.MapIoPorts (AddressPort, 8, this);
}

// The latched address stays, so clearing the counts does not deselect the register.
void Cf8Mechanism::ClearLog ()
{
  Accesses_.clear ();
  AddressReads_ = 0;
  AddressWrites_ = 0;
  AddressWithInterrupts_ = 0;
}

Cf8Access Cf8Mechanism::Decode (uint16_t Port, unsigned Width) const
{
  Cf8Access A;
  A.Enabled = (Address_ & EnableBit) != 0;
  A.Bus = (uint8_t) (Address_ >> 16);
  A.Device = (uint8_t) ((Address_ >> 11) & 0x1F);
  A.Function = (uint8_t) ((Address_ >> 8) & 0x7);
  // With 0x8000FA40 latched, port 0xCFE means bus 0, device 31, function 2, register 0x42.
  A.Register = (Address_ & 0xFC) + (uint32_t) (Port - DataPort);
  A.Width = Width;
  A.InterruptsEnabled = P_.InterruptsEnabled ();
  return A;
}

uint32_t Cf8Mechanism::Read (uint16_t Port, unsigned Width)
{
  if (Port < DataPort) {
    if (Port == AddressPort && Width == 4) {
      AddressReads_++;
      AddressWithInterrupts_ += P_.InterruptsEnabled ();
      return Address_;
    }
    return AllOnes (Width);
  }

  Cf8Access A = Decode (Port, Width);
  // An access that would run past 0xCFF is not decoded by the window.
  if (A.Enabled && Port + Width <= DataPort + 4) {
    A.Value = Backend_.ConfigRead (A.Bus, A.Device, A.Function, A.Register, Width);
  } else {
    // Also marks an overrunning access as not forwarded in the log, whatever the enable bit said.
    A.Enabled = false;
    A.Value = AllOnes (Width);
  }
  Accesses_.push_back (A);
  return A.Value;
}

void Cf8Mechanism::Write (uint16_t Port, unsigned Width, uint32_t Value)
{
  if (Port < DataPort) {
    if (Port == AddressPort && Width == 4) {
      AddressWrites_++;
      AddressWithInterrupts_ += P_.InterruptsEnabled ();
      Address_ = Value;
    }
    return;
  }

  Cf8Access A = Decode (Port, Width);
  A.Write = true;
  A.Value = Value & AllOnes (Width);
  if (A.Enabled && Port + Width <= DataPort + 4) {
    Backend_.ConfigWrite (A.Bus, A.Device, A.Function, A.Register, Width, A.Value);
  } else {
    A.Enabled = false;
  }
  Accesses_.push_back (A);
}

}  // namespace kelvane::host
