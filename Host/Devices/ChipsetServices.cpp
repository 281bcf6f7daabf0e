#include "Devices/ChipsetServices.h"

#include "Devices/PciRootBridge.h"
#include <Protocol/LoadedImage.h>  // Platform.h names it
#include "Platform/Platform.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kelvane::host {

namespace {

constexpr unsigned SlotCount = 8;
std::array<ChipsetServices *, SlotCount> gSlots {};

uint16_t Key (uint8_t Bus, uint8_t Device, uint8_t Function)
{
  return PciRootBridge::Key (Bus, Device, Function);
}

}  // namespace

template <unsigned Slot>
EFI_STATUS EFIAPI ChipsetServices::Entry (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId,
                                          UINT32 SsidSvid)
{
  ChipsetServices *Self = gSlots[Slot];
  return Self == nullptr ? EFI_NOT_READY : Self->Program (Bus, Device, Function, VendorId, DeviceId, SsidSvid);
}

// The entry point of each slot, so ProgramChipsetSsid can find its instance.
struct ChipsetServicesEntries {
  template <unsigned... Slots>
  static constexpr std::array<CHIPSET_PROGRAM_CHIPSET_SSID, SlotCount> Make (std::integer_sequence<unsigned, Slots...>)
  {
    return {&ChipsetServices::Entry<Slots>...};
  }
};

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

void ChipsetServices::SetResult (uint8_t Bus, uint8_t Device, uint8_t Function, EFI_STATUS Status, bool Program)
{
  Rules_[Key (Bus, Device, Function)] = {Status, Program};
}

void ChipsetServices::SetDefaultResult (EFI_STATUS Status, bool Program)
{
  Default_ = {Status, Program};
}

EFI_HANDLE ChipsetServices::Install ()
{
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

  ChipsetSsidCall Call {Bus, Device, Function, VendorId, DeviceId, SsidSvid, R.Status, false};
  if (R.Program && !EFI_ERROR (R.Status)) {
    Call.Programmed = WriteRegister (Bus, Device, Function, SsidSvid);
  }
  Calls_.push_back (Call);
  return R.Status;
}

// The chipset's own path to the register: past the bus's write masks.
bool ChipsetServices::WriteRegister (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t SsidSvid)
{
  PciConfigSpace *Space = Machine_ == nullptr ? nullptr : Machine_->Function (Segment_, Bus, Device, Function);
  if (Space == nullptr) {
    return false;
  }
  if ((Space->HeaderType () & 0x7F) == 0) {
    Space->Store (0x2C, 4, SsidSvid);
    return true;
  }
  for (uint8_t Offset : Space->CapabilityOffsets ()) {
    if (Space->Read (Offset, 1) == 0x0D) {
      Space->Store (Offset + 4u, 4, SsidSvid);
      return true;
    }
  }
  return false;
}

}  // namespace kelvane::host
