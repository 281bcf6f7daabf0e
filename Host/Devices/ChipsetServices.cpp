/*
 * Answers ProgramChipsetSsid from a rule per function, and can carry out and record the register
 * write as well. A call enters through the static entry point of a slot, which finds its instance
 * in gSlots and hands over to Program. Program picks the rule, calls WriteRegister if the rule
 * asks for it, and calls Record only once that write has been made. Rules are looked up at each
 * call, so they can change between calls.
 */
#include "Devices/ChipsetServices.h"

#include "Devices/PciRootBridge.h"
#include <Protocol/LoadedImage.h>  // Platform.h names it
#include "Platform/Platform.h"
#include "Smm/BootScriptAppend.h"
#include "Smm/BootScriptDecoder.h"

#include <Library/S3BootScriptLib.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

constexpr unsigned SlotCount = 8;
// Shared by all instances; a null element is a free slot.
std::array<ChipsetServices *, SlotCount> gSlots {};

uint16_t Key (uint8_t Bus, uint8_t Device, uint8_t Function)
{
  return PciRootBridge::Key (Bus, Device, Function);
}

}  // namespace

// Each slot number gives a separate function with its own address, which stands in for the context
// argument the call lacks.
template <unsigned Slot>
EFI_STATUS EFIAPI ChipsetServices::Entry (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId,
                                          UINT32 SsidSvid)
{
  ChipsetServices *Self = gSlots[Slot];
  // A pointer kept after its instance is gone gets EFI_NOT_READY while the slot is empty.
  return Self == nullptr ? EFI_NOT_READY : Self->Program (Bus, Device, Function, VendorId, DeviceId, SsidSvid);
}

// The entry point of each slot, so ProgramChipsetSsid can find its instance.
struct ChipsetServicesEntries {
  // Expands to Entry<0> through Entry<7>, so an entry's index in the array equals its slot number.
  template <unsigned... Slots>
  static constexpr std::array<CHIPSET_PROGRAM_CHIPSET_SSID, SlotCount> Make (std::integer_sequence<unsigned, Slots...>)
  {
    return {&ChipsetServices::Entry<Slots>...};
  }
};

// Takes the lowest free slot. When none is free it throws before touching gSlots, and since the
// destructor does not run then, no other instance's slot is cleared.
ChipsetServices::ChipsetServices (Platform &P) : P_ (P)
{
  Slot_ = SlotCount;
  for (unsigned I = 0; I < SlotCount; I++) {
    if (gSlots[I] == nullptr) {
      Slot_ = I;
      break;
    }
  }
  if (Slot_ == SlotCount) {
    throw std::runtime_error ("chipset services stand-in: more than 8 instances at once");
  }
  gSlots[Slot_] = this;
  Interface_.Size = sizeof (DXE_CHIPSET_SERVICES_PROTOCOL);
  // Has to follow the choice of slot, because Slot_ selects the entry point.
  SetMemberPresent (true);
}

ChipsetServices::~ChipsetServices ()
{
  gSlots[Slot_] = nullptr;
}

ChipsetServices &ChipsetServices::Create (Platform &P)
{
  auto Cs = std::make_shared<ChipsetServices> (P);
  ChipsetServices &Ref = *Cs;
  P.Keep (Cs);
  return Ref;
}

void ChipsetServices::SetMemberPresent (bool Present)
{
  static constexpr auto Entries = ChipsetServicesEntries::Make (std::make_integer_sequence<unsigned, SlotCount> ());
  Interface_.ProgramChipsetSsid = Present ? Entries[Slot_] : nullptr;
}

void ChipsetServices::SetResult (uint8_t Bus, uint8_t Device, uint8_t Function, EFI_STATUS Status, bool Program,
                                 bool BootScript)
{
  // A second result for the same function replaces the first.
  Rules_[Key (Bus, Device, Function)] = {Status, Program, BootScript};
}

void ChipsetServices::SetDefaultResult (EFI_STATUS Status, bool Program, bool BootScript)
{
  Default_ = {Status, Program, BootScript};
}

EFI_HANDLE ChipsetServices::Install ()
{
  // Once there is a handle, further calls return it and install nothing new.
  if (Handle_ == nullptr) {
    Handle_ = P_.InstallProtocol (gDxeChipsetServicesProtocolGuid, &Interface_);
  }
  return Handle_;
}

EFI_STATUS ChipsetServices::Program (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId,
                                     UINT32 SsidSvid)
{
  auto        It = Rules_.find (Key (Bus, Device, Function));
  const Rule &R = It == Rules_.end () ? Default_ : It->second;

  ChipsetSsidCall Call {Bus, Device, Function, VendorId, DeviceId, SsidSvid, R.Status, false, false};
  // A rule with an error status leaves the register alone even if Program is set.
  if (R.Program && !EFI_ERROR (R.Status)) {
    const Written W = WriteRegister (Bus, Device, Function, SsidSvid);
    Call.Programmed = W.Ok;
    // The order matters: Record runs only after a successful write, and needs the register that
    // write found.
    Call.Recorded = W.Ok && R.BootScript && Record (Call, W.Register);
  }
  // Logged whatever the outcome, including error results and writes that found no register.
  Calls_.push_back (Call);
  return R.Status;
}

// The chipset's own path to the register: past the bus's write masks.
ChipsetServices::Written ChipsetServices::WriteRegister (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t SsidSvid)
{
  // With no machine set, or no such function in it, the result is Ok = false and the call still
  // returns the rule's status.
  PciConfigSpace *Space = Machine_ == nullptr ? nullptr : Machine_->Function (Segment_, Bus, Device, Function);
  if (Space == nullptr) {
    return {};
  }
  uint32_t Register = 0;
  // The mask drops the multi-function flag, so a header type of 0x80 also counts as type 0.
  if ((Space->HeaderType () & 0x7F) == 0) {
    Register = 0x2C;
  } else {
    for (uint8_t Offset : Space->CapabilityOffsets ()) {
      if (Space->Read (Offset, 1) == 0x0D) {
        // The first matching capability decides: one at 0x50 puts the register at 0x54. Zero can
        // then mean that none was found.
        Register = Offset + 4u;
        break;
      }
    }
    if (Register == 0) {
      return {};
    }
  }
  Space->Store (Register, 4, SsidSvid);
  return {true, Register};
}

// The write as the driver records its own, appended where the calls have got
// to; a table that cannot take it is a note (or, damaged, a finding) and the
// write stays without an entry.
bool ChipsetServices::Record (const ChipsetSsidCall &Call, uint32_t Register)
{
  // The entry takes its data as bytes, here the four bytes of the value as they lie in memory.
  uint8_t Value[4];
  std::memcpy (Value, &Call.SsidSvid, sizeof (Value));
  const uint64_t Address = PciRootBridge::EfiAddress (Call.Bus, Call.Device, Call.Function, Register);
  const BootScriptAppendResult Result =
      AppendBootScriptEntry (P_, EncodePciConfigWrite (S3BootScriptWidthUint32, Address, Value));
  if (Result.Appended ()) {
    return true;
  }
  std::string What = fmt::format ("chipset services: the write of {:#010x} to {:04x}:{:02x}:{:02x}.{:x} register {:#x} has no "
                                  "boot script entry: {}",
                                  Call.SsidSvid, Segment_, Call.Bus, Call.Device, Call.Function, Register, Result.Why);
  // Only damage becomes a platform finding; other refusals are kept as notes on this instance.
  // Either way the caller sees Recorded as false while Programmed stays true.
  if (Result.Status == BootScriptAppendStatus::Damaged) {
    P_.AddFinding ("ProgramChipsetSsid", std::move (What));
  } else {
    Notes_.push_back (std::move (What));
  }
  return false;
}

}  // namespace kelvane::host
