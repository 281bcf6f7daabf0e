#include "Board/DefaultBoard.h"

#include "Board/ConfigBuilder.h"

#include <Guid/Guids.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kelvane::host {

namespace {

// ---- Capabilities, with enough content for lspci to decode them -------------------

// PCI Express capability (ID 0x10), version 2, of the given device/port type
// (0 endpoint, 4 root port, 5 switch upstream, 6 switch downstream,
// 7 PCIe-to-PCI bridge); 0x3C bytes in all.
CapabilityEntry PcieCap (uint16_t Offset, uint8_t PortType) {
  CapabilityEntry C{Offset, 0x10, std::nullopt, std::vector<uint8_t> (0x3A, 0)};
  C.Data[0] = static_cast<uint8_t> (0x02 | (PortType << 4));
  return C;
}
CapabilityEntry PmCap (uint16_t Offset) {
  return CapabilityEntry{Offset, 0x01, std::nullopt, {0x03, 0x00, 0x08, 0x00, 0x00, 0x00}};
}
CapabilityEntry MsiCap (uint16_t Offset) {
  return CapabilityEntry{Offset, 0x05, std::nullopt, std::vector<uint8_t> (12, 0)};
}
// Subsystem ID capability (ID 0x0D): two reserved bytes, then SVID and SSID.
CapabilityEntry SsidCap (uint16_t Offset, uint16_t Svid = 0, uint16_t Ssid = 0) {
  return CapabilityEntry{Offset, 0x0D, std::nullopt,
                        {0, 0, uint8_t (Svid), uint8_t (Svid >> 8), uint8_t (Ssid), uint8_t (Ssid >> 8)}};
}

FunctionFields Type0 (uint16_t Vendor, uint16_t Device, uint32_t Class, uint8_t Revision = 0, bool Multi = false) {
  FunctionFields F;
  F.VendorId = Vendor;
  F.DeviceId = Device;
  F.ClassCode = Class;
  F.Revision = Revision;
  F.HeaderType = Multi ? 0x80 : 0x00;
  F.Command = 0x0006;  // memory space and bus master: enumeration has run
  F.Status = 0x0010;
  return F;
}

FunctionFields Endpoint (uint16_t Vendor, uint16_t Device, uint32_t Class, uint8_t Revision = 0, bool Multi = false) {
  FunctionFields F = Type0 (Vendor, Device, Class, Revision, Multi);
  F.Capabilities = {PmCap (0x40), MsiCap (0x50), PcieCap (0x70, 0)};
  return F;
}

FunctionFields Bridge (uint16_t Vendor, uint16_t Device, uint8_t Primary, uint8_t Secondary, uint8_t Subordinate,
                       std::vector<CapabilityEntry> Caps, bool Multi = false, uint32_t Class = 0x060400) {
  FunctionFields F;
  F.VendorId = Vendor;
  F.DeviceId = Device;
  F.ClassCode = Class;
  F.HeaderType = Multi ? 0x81 : 0x01;
  F.Command = 0x0007;
  F.Status = 0x0010;
  F.PrimaryBus = Primary;
  F.SecondaryBus = Secondary;
  F.SubordinateBus = Subordinate;
  F.Capabilities = std::move (Caps);
  return F;
}

// A PCH or CPU root port: PCIe, MSI, the subsystem ID capability, PM.
std::vector<CapabilityEntry> RootPortCaps (uint16_t SsidOffset) {
  return {PcieCap (0x40, 4), MsiCap (0x80), SsidCap (SsidOffset), PmCap (0xA0)};
}

BoardFunction Make (const char *Address, const char *Label, const FunctionFields &Fields) {
  BoardFunction F;
  F.Location = *PciLocation::Parse (Address);
  F.Label = Label;
  F.Config = BuildConfig (Fields);
  return F;
}

BoardRootBridge Root (uint8_t First, uint8_t Last, const char *Label, uint64_t MemBase, uint64_t MemLimit,
                      uint64_t IoBase) {
  BoardRootBridge R;
  R.BusStart = First;
  R.BusEnd = Last;
  R.Label = Label;
  // Memory and I/O windows first, the bus range last, as many root bridges
  // report them: the walk must look past the other descriptors.
  AddressSpace Mem;
  Mem.ResType = 0;
  Mem.Min = MemBase;
  Mem.Max = MemLimit;
  AddressSpace Io;
  Io.ResType = 1;
  Io.Min = IoBase;
  Io.Max = Io.Min + 0xFFF;
  AddressSpace Bus;
  Bus.ResType = 2;
  Bus.Min = First;
  Bus.Max = Last;
  R.Resources = {Mem, Io, Bus};
  return R;
}

// A minimal firmware volume header (the variable store the SKU's region holds):
// "_FVH" at 0x28, HeaderLength 0x48 at 0x30, one block map entry and its terminator.
std::vector<uint8_t> FirmwareVolumeHeader (uint64_t Length) {
  std::vector<uint8_t> H (0x48, 0);
  static constexpr uint8_t NvDataFvGuid[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                               0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
  std::memcpy (&H[0x10], NvDataFvGuid, 16);
  std::memcpy (&H[0x20], &Length, 8);
  std::memcpy (&H[0x28], "_FVH", 4);
  H[0x2C] = 0xFF;  // attributes
  H[0x2D] = 0xFE;
  H[0x2E] = 0x04;
  H[0x30] = 0x48;  // HeaderLength
  H[0x37] = 0x02;  // revision
  uint32_t Blocks = static_cast<uint32_t> (Length / 0x1000), BlockSize = 0x1000;
  std::memcpy (&H[0x38], &Blocks, 4);
  std::memcpy (&H[0x3C], &BlockSize, 4);
  // Checksum over the header's 16-bit words.
  uint16_t Sum = 0;
  for (size_t I = 0; I < H.size (); I += 2) Sum = static_cast<uint16_t> (Sum + (H[I] | (H[I + 1] << 8)));
  uint16_t Check = static_cast<uint16_t> (0x10000 - Sum);
  H[0x32] = static_cast<uint8_t> (Check);
  H[0x33] = static_cast<uint8_t> (Check >> 8);
  return H;
}

}  // namespace

Board DefaultBoard () {
  Board B;
  B.Name = "kelvane-2s: two-socket Xeon Scalable server, C620-series PCH";
  B.Source = "built-in";
  B.TscFrequencyHz = 2'100'000'000;
  B.PmTimerBits = 24;

  B.RootBridges = {
      Root (0x00, 0x16, "socket 0, stack 0 (DMI, PCH)", 0x90000000, 0x9FFFFFFF, 0x1000),
      Root (0x17, 0x39, "socket 0, stack 1", 0xA0000000, 0xAFFFFFFF, 0x2000),
      Root (0x3A, 0x5C, "socket 0, stack 2", 0xB0000000, 0xBFFFFFFF, 0x3000),
      Root (0x80, 0x84, "socket 1, stack 0", 0xC0000000, 0xC7FFFFFF, 0x8000),
      Root (0x85, 0xAD, "socket 1, stack 1", 0xC8000000, 0xD7FFFFFF, 0x9000),
      Root (0xAE, 0xD6, "socket 1, stack 2", 0xD8000000, 0xE7FFFFFF, 0xA000),
  };

  auto &Fn = B.Functions;
  // ---- Socket 0, stack 0: CPU uncore devices and the PCH -------------------------
  Fn.push_back (Make ("00:00.0", "DMI3 registers", Type0 (0x8086, 0x2020, 0x060000, 0x04)));
  for (int I = 0; I < 8; ++I) {
    char A[8];
    std::snprintf (A, sizeof A, "00:04.%d", I);
    Fn.push_back (Make (A, "CBDMA channel", Type0 (0x8086, 0x2021, 0x088000, 0x04, I == 0)));
  }
  // Functions 0, 2 and 4 only: the walk probes 1, 3, 5..7 and skips them.
  Fn.push_back (Make ("00:05.0", "MM/Vt-d configuration", Type0 (0x8086, 0x2024, 0x088000, 0x04, true)));
  Fn.push_back (Make ("00:05.2", "RAS", Type0 (0x8086, 0x2025, 0x088000, 0x04)));
  Fn.push_back (Make ("00:05.4", "IOxAPIC", Type0 (0x8086, 0x2026, 0x080020, 0x04)));
  Fn.push_back (Make ("00:08.0", "Ubox", Type0 (0x8086, 0x2014, 0x088000, 0x04, true)));
  Fn.push_back (Make ("00:08.1", "Ubox", Type0 (0x8086, 0x2015, 0x110100, 0x04)));
  Fn.push_back (Make ("00:08.2", "Ubox", Type0 (0x8086, 0x2016, 0x088000, 0x04)));
  Fn.push_back (Make ("00:11.0", "PCH MROM", Type0 (0x8086, 0xA1EC, 0xFF0000, 0x09, true)));
  Fn.push_back (Make ("00:11.5", "PCH sSATA controller", Type0 (0x8086, 0xA1D2, 0x010601, 0x09)));
  Fn.push_back (Make ("00:14.0", "PCH xHCI controller", Type0 (0x8086, 0xA1AF, 0x0C0330, 0x09, true)));
  Fn.push_back (Make ("00:14.2", "PCH thermal subsystem", Type0 (0x8086, 0xA1B1, 0x118000, 0x09)));
  Fn.push_back (Make ("00:16.0", "PCH ME interface", Type0 (0x8086, 0xA1BA, 0x078000, 0x09)));
  Fn.push_back (Make ("00:17.0", "PCH SATA controller (chipset services program it)",
                      Type0 (0x8086, 0xA182, 0x010601, 0x09)));
  Fn.push_back (Make ("00:1c.0", "PCH root port 1 (to the BMC)",
                      Bridge (0x8086, 0xA190, 0x00, 0x01, 0x02, RootPortCaps (0x90), true)));
  Fn.push_back (Make ("00:1c.4", "PCH root port 5 (to the PCI/CardBus slot)",
                      Bridge (0x8086, 0xA194, 0x00, 0x04, 0x09, RootPortCaps (0x90))));
  Fn.push_back (Make ("00:1c.5", "PCH root port 6 (to the shared NIC)",
                      Bridge (0x8086, 0xA195, 0x00, 0x0A, 0x0A, RootPortCaps (0x90))));
  {
    // LPC/eSPI: the ACPI I/O range is already enabled (0x44 bit 7) at base
    // 0x500; the PMC at function 2 holds the base the TSC calibration reads.
    FunctionFields Lpc = Type0 (0x8086, 0xA1C1, 0x060100, 0x09, true);
    Lpc.Patches = {{0x40, {0x01, 0x05}}, {0x44, {0x80}}};
    Fn.push_back (Make ("00:1f.0", "PCH LPC/eSPI controller", Lpc));
    FunctionFields Pmc = Type0 (0x8086, 0xA1A1, 0x058000, 0x09);
    Pmc.Patches = {{0x40, {0x01, 0x05}}};
    Fn.push_back (Make ("00:1f.2", "PCH power management controller", Pmc));
  }
  Fn.push_back (Make ("00:1f.4", "PCH SMBus (chipset services program it)", Type0 (0x8086, 0xA1A3, 0x0C0500, 0x09)));
  Fn.push_back (Make ("00:1f.5", "PCH SPI controller (chipset services refuse it)",
                      Type0 (0x8086, 0xA1A4, 0x0C8000, 0x09)));
  // Behind root port 1: the BMC's bridge (no subsystem ID capability) and its VGA.
  Fn.push_back (Make ("01:00.0", "BMC PCI-to-PCI bridge (no subsystem ID capability)",
                      Bridge (0x1A03, 0x1150, 0x01, 0x02, 0x02, {PmCap (0x50), PcieCap (0x60, 7)})));
  Fn.push_back (Make ("02:00.0", "BMC VGA", Type0 (0x1A03, 0x2000, 0x030000, 0x41)));
  // Behind root port 5: a PCIe-to-PCI bridge and a CardBus controller on it.
  Fn.push_back (Make ("04:00.0", "PCIe-to-PCI bridge",
                      Bridge (0x104C, 0x8240, 0x04, 0x05, 0x09,
                              {PmCap (0x50), MsiCap (0x60), PcieCap (0x80, 7), SsidCap (0xC0)})));
  {
    // CardBus header: capability list from 0x14; subsystem registers at 0x40
    // are not the driver's target, the capability is.
    FunctionFields Cb = Bridge (0x104C, 0xAC56, 0x05, 0x06, 0x09, {SsidCap (0x80), PmCap (0xA0)}, false, 0x060700);
    Cb.HeaderType = 0x02;
    Fn.push_back (Make ("05:00.0", "CardBus controller (capability list at 0x14)", Cb));
  }
  Fn.push_back (Make ("0a:00.0", "Gigabit NIC shared with the BMC", Endpoint (0x8086, 0x1533, 0x020000, 0x03)));

  // ---- Socket 0, stack 1: root port, PCIe switch, two GPUs --------------------------
  Fn.push_back (Make ("17:00.0", "CPU root port 1A",
                      Bridge (0x8086, 0x2030, 0x17, 0x18, 0x1B,
                              {SsidCap (0x40), MsiCap (0x60), PcieCap (0x90, 4), PmCap (0xE0)})));
  Fn.push_back (Make ("18:00.0", "PCIe switch upstream port",
                      Bridge (0x10B5, 0x8747, 0x18, 0x19, 0x1B, {PmCap (0x40), MsiCap (0x48), PcieCap (0x68, 5)})));
  {
    // Downstream port with a 4096-byte config space and its subsystem ID
    // capability at 0xFC: the write target is register 0x100.
    FunctionFields Down = Bridge (0x10B5, 0x8747, 0x19, 0x1A, 0x1A,
                                  {PmCap (0x40), MsiCap (0x48), PcieCap (0x68, 6), SsidCap (0xFC)});
    Down.Size = 4096;
    Fn.push_back (Make ("19:08.0", "PCIe switch downstream port (subsystem ID capability at 0xFC)", Down));
    // Downstream port whose capability list loops: 0x40 -> 0x48 -> 0x68 -> 0x40.
    FunctionFields Loop = Bridge (0x10B5, 0x8747, 0x19, 0x1B, 0x1B, {PmCap (0x40), MsiCap (0x48), PcieCap (0x68, 6)});
    Loop.Capabilities[2].Next = 0x40;
    Fn.push_back (Make ("19:10.0", "PCIe switch downstream port (capability list loops)", Loop));
  }
  Fn.push_back (Make ("1a:00.0", "GPU (10DE:1DB4 gets SSID 1214)", Endpoint (0x10DE, 0x1DB4, 0x030200, 0xA1)));
  Fn.push_back (Make ("1b:00.0", "GPU", Endpoint (0x10DE, 0x1E30, 0x030000, 0xA1, true)));
  Fn.push_back (Make ("1b:00.1", "GPU audio (10DE:10F7 gets 107D:2777)", Endpoint (0x10DE, 0x10F7, 0x040300, 0xA1)));
  Fn.push_back (Make ("1b:00.2", "GPU USB controller", Endpoint (0x10DE, 0x1AD6, 0x0C0330, 0xA1)));
  Fn.push_back (Make ("1b:00.3", "GPU USB Type-C controller", Endpoint (0x10DE, 0x1AD7, 0x0C8000, 0xA1)));

  // ---- Socket 0, stack 2: a dual-port NIC ----------------------------------------------
  Fn.push_back (Make ("3a:00.0", "CPU root port 2A",
                      Bridge (0x8086, 0x2030, 0x3A, 0x3B, 0x3B,
                              {SsidCap (0x40), MsiCap (0x60), PcieCap (0x90, 4), PmCap (0xE0)})));
  Fn.push_back (Make ("3b:00.0", "100GbE NIC port 0", Endpoint (0x15B3, 0x1017, 0x020000, 0x00, true)));
  Fn.push_back (Make ("3b:00.1", "100GbE NIC port 1", Endpoint (0x15B3, 0x1017, 0x020000, 0x00)));

  // ---- Socket 1 ----------------------------------------------------------------------
  Fn.push_back (Make ("80:05.0", "MM/Vt-d configuration", Type0 (0x8086, 0x2024, 0x088000, 0x04, true)));
  Fn.push_back (Make ("80:05.2", "RAS", Type0 (0x8086, 0x2025, 0x088000, 0x04)));
  Fn.push_back (Make ("80:05.4", "IOxAPIC", Type0 (0x8086, 0x2026, 0x080020, 0x04)));
  Fn.push_back (Make ("80:08.0", "Ubox", Type0 (0x8086, 0x2014, 0x088000, 0x04, true)));
  Fn.push_back (Make ("80:08.1", "Ubox", Type0 (0x8086, 0x2015, 0x110100, 0x04)));
  Fn.push_back (Make ("80:08.2", "Ubox", Type0 (0x8086, 0x2016, 0x088000, 0x04)));
  Fn.push_back (Make ("85:00.0", "CPU root port 1A",
                      Bridge (0x8086, 0x2030, 0x85, 0x86, 0x86,
                              {SsidCap (0x40), MsiCap (0x60), PcieCap (0x90, 4), PmCap (0xE0)})));
  Fn.push_back (Make ("86:00.0", "NVMe SSD", Endpoint (0x144D, 0xA822, 0x010802, 0x00)));
  Fn.push_back (Make ("ae:00.0", "CPU root port 2C",
                      Bridge (0x8086, 0x2032, 0xAE, 0xAF, 0xAF,
                              {SsidCap (0x40), MsiCap (0x60), PcieCap (0x90, 4), PmCap (0xE0)})));
  {
    // A SAS HBA whose subsystem registers are hard-wired to its own IDs.
    FunctionFields Hba = Endpoint (0x1000, 0x0097, 0x010700, 0x02);
    Hba.SubsystemVendorId = 0x1000;
    Hba.SubsystemId = 0x3090;
    BoardFunction F = Make ("af:00.0", "SAS HBA (subsystem registers read-only)", Hba);
    F.ReadOnly = {{0x2C, 4}};
    Fn.push_back (F);
  }

  // ---- Chipset services: the PCH code programs its own SATA and SMBus --------------
  // and records both writes in the boot script, as a board's chipset code
  // with its own copy of the boot script library does, so an S3 resume
  // restores them too.
  ChipsetServicesDesc Cs;
  Cs.Size = 48;
  Cs.DefaultResult = EFI_UNSUPPORTED;
  auto Rule = [] (uint8_t Bus, uint8_t Dev, uint8_t Func, EFI_STATUS Result, bool BootScript) {
    ChipsetRule R;
    R.Bus = Bus;
    R.Device = Dev;
    R.Function = Func;
    R.Result = Result;
    R.BootScript = BootScript;
    return R;
  };
  Cs.Rules = {Rule (0x00, 0x17, 0, EFI_SUCCESS, true), Rule (0x00, 0x1F, 4, EFI_SUCCESS, true),
              Rule (0x00, 0x1F, 5, EFI_DEVICE_ERROR, false)};
  B.ChipsetServices = Cs;

  // ---- NVRAM: debug messages of every class except 0x10 and 0x20 (preset 4) ------
  BoardVariable Dbg;
  Dbg.Name = u"DebugMessageConfig";
  Dbg.Vendor = Guid::FromEfi (gDebugMessageConfigGuid);
  Dbg.Attributes = 0x7;
  Dbg.Data.assign (23, 0);
  Dbg.Data[0] = 4;
  B.Variables.push_back (Dbg);

  // ---- Flash map: the variable region and the default SKU's variable store --------
  FlashMapDesc Map;
  FlashRegionDesc Var;
  Var.Type = Guid::FromEfi (gVariableRegionTypeGuid);
  Var.Size = 0x10000;
  Var.Contents = FirmwareVolumeHeader (0x10000);
  Map.Regions.push_back (Var);
  FlashRegionDesc Sku;
  Sku.Type = Guid::FromEfi (gFlashMapSkuRegionTypeGuid);
  Sku.Id[0] = 0x00;  // SkuId 0
  Sku.Id[1] = 0x00;
  Sku.Id[2] = 0xFF;  // Selector 0xFFFF
  Sku.Id[3] = 0xFF;
  Sku.Size = 0x10000;
  Sku.Contents = FirmwareVolumeHeader (0x10000);
  Map.Regions.push_back (Sku);
  B.FlashMap = Map;

  ValidateBoard (B, "built-in board");
  return B;
}

}  // namespace kelvane::host
