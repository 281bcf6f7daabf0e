// A configurable stand-in for the platform's DXE chipset services
// (DXE_CHIPSET_SERVICES_PROTOCOL, Include/Protocol/DxeChipsetServices.h):
// any Size, the ProgramChipsetSsid member present or null, a result per
// device (bus, device, function) and a default for the rest, and, for a
// device it reports as programmed, optionally the register write itself as
// a real chipset would make it (through its own path, so a read-only 0x2C
// takes the value), and optionally that write recorded in the shared S3 boot
// script, as chipset code carrying its own copy of the boot script library
// records it (Smm/BootScriptAppend.h). Every call is recorded with its
// arguments.
//
// "Absent" is simply not installing it. The module looks the protocol up
// once, in its last constructor, so Install must come before the module's
// start:
//
//   ChipsetServices &Cs = ChipsetServices::Create (P);   // lives as long as P
//   Cs.SetResult (0, 3, 0, EFI_SUCCESS, /*Program=*/true);
//   Cs.ProgramInto (&Machine);
//   Cs.Install ();
//
// ProgramChipsetSsid has no pointer to its protocol, so each instance gets
// one of a fixed set of entry points; at most 8 instances exist at a time.
#ifndef KELVANE_HOST_DEVICES_CHIPSET_SERVICES_H_
#define KELVANE_HOST_DEVICES_CHIPSET_SERVICES_H_

#include <Protocol/DxeChipsetServices.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvane::host {

class Platform;
class PciMachine;

struct ChipsetSsidCall {
  uint8_t    Bus = 0, Device = 0, Function = 0;
  uint16_t   VendorId = 0, DeviceId = 0;
  uint32_t   SsidSvid = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  bool       Programmed = false;  // the stand-in wrote the register itself
  bool       Recorded = false;    // and appended that write to the boot script
};

class ChipsetServices {
 public:
  // Size 48 and the member set: the full interface. Throws
  // std::runtime_error when 8 instances already exist.
  explicit ChipsetServices (Platform &P);
  ~ChipsetServices ();
  ChipsetServices (const ChipsetServices &) = delete;
  ChipsetServices &operator= (const ChipsetServices &) = delete;

  // An instance owned by the platform (Platform::Keep).
  static ChipsetServices &Create (Platform &P);

  void SetSize (uint32_t Size) { Interface_.Size = Size; }
  void SetMemberPresent (bool Present);

  // What ProgramChipsetSsid answers for one function; Program makes the
  // stand-in write the value into the function's config space (needs
  // ProgramInto) when Status is a success, and BootScript makes it append
  // each such write to the boot script table in the same call: a 32-bit PCI
  // configuration write of count 1 at the register's EFI PCI address (the
  // extended form for a register of 0x100), as the driver records its own.
  void SetResult (uint8_t Bus, uint8_t Device, uint8_t Function, EFI_STATUS Status, bool Program = false,
                  bool BootScript = false);
  // For every function without its own result. Initially EFI_UNSUPPORTED.
  void SetDefaultResult (EFI_STATUS Status, bool Program = false, bool BootScript = false);
  // The machine whose functions a programming result writes: the function is
  // taken from the first root bridge of Segment decoding its bus (the member
  // carries no segment, so a stand-in serves one segment, as a chipset
  // does). Its register is 0x2C for a type 0 header, else the subsystem ID
  // capability (0x0D) + 4; with neither, nothing is written.
  void ProgramInto (PciMachine *Machine, uint32_t Segment = 0)
  {
    Machine_ = Machine;
    Segment_ = Segment;
  }

  // Platform::InstallProtocol of the interface on a new handle.
  EFI_HANDLE Install ();
  DXE_CHIPSET_SERVICES_PROTOCOL *Interface () { return &Interface_; }

  const std::vector<ChipsetSsidCall> &Calls () const { return Calls_; }
  void ClearCalls () { Calls_.clear (); }
  // Writes a BootScript result made that the table could not take (no record
  // yet, locked, no room), one line each, in call order: the register holds
  // the value, the boot script has no entry for it. A record or table that is
  // not memory the platform gave out is a platform finding instead.
  const std::vector<std::string> &Notes () const { return Notes_; }

 private:
  friend struct ChipsetServicesEntries;
  struct Rule {
    EFI_STATUS Status = EFI_UNSUPPORTED;
    bool       Program = false;
    bool       BootScript = false;
  };
  struct Written {
    bool     Ok = false;
    uint32_t Register = 0;
  };
  template <unsigned Slot>
  static EFI_STATUS EFIAPI Entry (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId, UINT32 SsidSvid);
  EFI_STATUS Program (UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId, UINT32 SsidSvid);
  Written    WriteRegister (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t SsidSvid);
  bool       Record (const ChipsetSsidCall &Call, uint32_t Register);

  Platform &P_;
  unsigned  Slot_;
  DXE_CHIPSET_SERVICES_PROTOCOL Interface_ {};
  std::map<uint16_t, Rule> Rules_;
  Rule       Default_;
  PciMachine *Machine_ = nullptr;
  uint32_t   Segment_ = 0;
  EFI_HANDLE Handle_ = nullptr;
  std::vector<ChipsetSsidCall> Calls_;
  std::vector<std::string>     Notes_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_CHIPSET_SERVICES_H_
