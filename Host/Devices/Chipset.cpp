/*
 * Keeps the configuration bytes of two chipset functions and moves the PM timer to wherever they
 * place it. Accesses come in through the CF8 mechanism, Space picks the function's bytes, and a
 * write to either function ends in Redecode. Function 2's base is worked out on demand from
 * function 0 until it is given a value of its own.
 */
#include "Devices/Chipset.h"

#include <memory>

namespace kelvane::host {

namespace {

// Little-endian, and the offset wraps at 256: two bytes at 0xFF come from 0xFF and 0x00.
uint32_t Get (const std::array<uint8_t, 256> &S, uint32_t Register, unsigned Width)
{
  uint32_t Value = 0;
  for (unsigned I = 0; I < Width; I++) {
    Value |= (uint32_t) S[(Register + I) & 0xFF] << (8 * I);
  }
  return Value;
}

void Put (std::array<uint8_t, 256> &S, uint32_t Register, unsigned Width, uint32_t Value)
{
  for (unsigned I = 0; I < Width; I++) {
    S[(Register + I) & 0xFF] = (uint8_t) (Value >> (8 * I));
  }
}

void SetIds (std::array<uint8_t, 256> &S, uint16_t Vendor, uint16_t Device)
{
  Put (S, 0x00, 2, Vendor);
  Put (S, 0x02, 2, Device);
  Put (S, 0x0A, 2, 0x0601);  // bridge, ISA (the LPC bridge's class; good enough for the PMC here)
}

}  // namespace

Chipset &Chipset::Install (Platform &P, ChipsetOptions Options)
{
  auto C = std::make_shared<Chipset> (P, Options);
  P.Keep (C);
  return *C;
}

Chipset::Chipset (Platform &P, ChipsetOptions Options)
    : Function2Base_ (Options.Function2Base), Cf8_ (P, *this), Timer_ (P, Options.PmTimerBits)
{
  // The registers are filled before Redecode reads them. Put is used because ConfigWrite skips the
  // ID bytes.
  SetIds (Lpc_, VendorId, LpcDeviceId);
  SetIds (Pmc_, VendorId, PmcDeviceId);
  Put (Lpc_, AcpiBaseRegister, 2, Options.AcpiBase);
  Put (Lpc_, AcpiControlRegister, 1, Options.AcpiControl);
  Cf8_.Attach ();
  Redecode ();
}

std::array<uint8_t, 256> *Chipset::Space (uint8_t Bus, uint8_t Device, uint8_t Function)
{
  if (Bus != 0 || Device != LpcDevice) {
    return nullptr;
  }
  return Function == LpcFunction ? &Lpc_ : Function == PmcFunction ? &Pmc_ : nullptr;
}

uint16_t Chipset::AcpiBase () const { return (uint16_t) Get (Lpc_, AcpiBaseRegister, 2); }
uint8_t  Chipset::AcpiControl () const { return (uint8_t) Get (Lpc_, AcpiControlRegister, 1); }

uint16_t Chipset::Function2Base () const
{
  // While mirroring, a function 0 base of 0x1800 reads here as 0x1801.
  return Function2Base_ ? *Function2Base_ : (uint16_t) (AcpiBase () | 0x0001);
}

void Chipset::SetFunction2Base (std::optional<uint16_t> Base)
{
  // An empty Base returns function 2 to mirroring function 0.
  Function2Base_ = Base;
  Redecode ();
}

uint32_t Chipset::ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width)
{
  std::array<uint8_t, 256> *S = Space (Bus, Device, Function);
  if (S == nullptr) {
    return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
  }
  if (S == &Pmc_) {
    // The base register is computed; the bytes around it come from storage.
    std::array<uint8_t, 256> View = Pmc_;
    // Laid over a copy, so a 4-byte read at 0x40 gets the computed base in its low half and stored
    // bytes in its high half.
    Put (View, AcpiBaseRegister, 2, Function2Base ());
    return Get (View, Register, Width);
  }
  return Get (*S, Register, Width);
}

void Chipset::ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                           uint32_t Value)
{
  std::array<uint8_t, 256> *S = Space (Bus, Device, Function);
  if (S == nullptr) {
    return;
  }
  for (unsigned I = 0; I < Width; I++) {
    uint32_t Offset = (Register + I) & 0xFF;
    uint8_t  Byte = (uint8_t) (Value >> (8 * I));
    if (Offset < 0x04) {
      continue;  // vendor and device IDs are read-only
    }
    if (S == &Pmc_ && (Offset == AcpiBaseRegister || Offset == AcpiBaseRegister + 1)) {
      // Starts from the base as currently read, so a single-byte write keeps the other half: 0x20
      // written to 0x41 over 0x1801 gives 0x2001. From here on function 2 no longer follows
      // function 0.
      uint16_t Base = Function2Base ();
      Base = Offset == AcpiBaseRegister ? (uint16_t) ((Base & 0xFF00) | Byte) : (uint16_t) ((Base & 0x00FF) | Byte << 8);
      Function2Base_ = Base;
      continue;
    }
    (*S)[Offset] = Byte;
  }
  // Runs once after the last byte, so the timer is not mapped at a half-written base.
  Redecode ();
}

void Chipset::Redecode ()
{
  Timer_.MapAt (PmTimer::DecodedPort ((AcpiControl () & AcpiEnableBit) != 0, Function2Base ()));
}

}  // namespace kelvane::host
