// Simulated PCI root bridges: EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL over
// per-function configuration spaces (Devices/PciConfigSpace.h), with an
// access log (Devices/PciAccessLog.h) so tests and reports see every
// configuration access in order.
//
// A root bridge decodes one bus range of one segment. A read of an absent
// function on its buses returns all ones, a write there is dropped, and both
// report success, as a master abort does on hardware. It refuses, with
// EFI_INVALID_PARAMETER and a platform finding, touching nothing: a bus
// outside its range, a register not aligned to the width, a range of
// elements that runs past configuration space (checked whole before any
// element), and registers above 0xFF of a function without extended space.
// A refused call is logged as one access, its first element, with that
// status. Configuration hands out an ACPI resource descriptor list (by
// default one QWORD bus-number descriptor of the decoded range and an end
// tag); tests may replace it with any bytes.
// Pci.Read, Pci.Write and Configuration also count against the current
// platform's faults (Platform::FailCall ("Pci.Read", N)): a failed call
// touches nothing and is not in the access log.
//
// A function's configuration space is reached in constant time (a table per
// bus that holds functions), and each access is logged once: in the root
// bridge's own log, or in its machine's when it belongs to one.
//
// A whole machine: a PciMachine holds several root bridges (segments, bus
// ranges), installs them on the platform, keeps one log across all of them
// and power-cycles them together:
//
//   PciMachine &M = PciMachine::Create (P);           // lives as long as P
//   PciRootBridge &Rb = M.AddRootBridge (0, 0x00, 0x7F);
//   Rb.AddFunction (0, 2, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
//   M.Install ();                                     // Platform::InstallProtocol per root bridge
//
// Objects must outlive every use of their protocol instances; the platform's
// handle database is not cleaned up when they go.
#ifndef KELVANE_HOST_DEVICES_PCI_ROOT_BRIDGE_H_
#define KELVANE_HOST_DEVICES_PCI_ROOT_BRIDGE_H_

#include <IndustryStandard/Acpi.h>
#include <Protocol/PciRootBridgeIo.h>

#include "Devices/PciAccessLog.h"
#include "Devices/PciConfigSpace.h"

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane::host {

class Platform;

// A bus write that a write-once register ignored: its range had taken a
// write since the last reset, so the register kept its value.
struct IgnoredWrite {
  // Its element in the access log; nullopt for an unlogged ConfigWrite (the
  // 0xCF8 path).
  std::optional<size_t> Access;
  uint32_t Segment = 0;
  uint8_t  Bus = 0, Device = 0, Function = 0;
  uint32_t Register = 0;  // of the write (a 64-bit element is two 32-bit halves)
  unsigned Bytes = 0;
  uint32_t Offered = 0;   // the value written
  uint32_t Kept = 0;      // the register after the write
};

// "R 00:1f.3+0x0a w2 = 0xffff" style, for failure messages and reports.
std::string Describe (const PciAccess &Access);

// Builds the resource descriptor bytes that Configuration hands out.
class AcpiResourceList {
 public:
  // A QWORD address space descriptor (type 0x8A, 43 bytes behind its header).
  AcpiResourceList &Qword (uint8_t ResType, uint64_t Min, uint64_t Max);
  AcpiResourceList &Bus (uint8_t First, uint8_t Last) { return Qword (2, First, Last); }
  AcpiResourceList &Memory (uint64_t Base, uint64_t Length) { return Qword (0, Base, Base + Length - 1); }
  AcpiResourceList &Io (uint64_t Base, uint64_t Length) { return Qword (1, Base, Base + Length - 1); }
  // Any other descriptor, byte for byte (e.g. a WORD bus descriptor, 0x88).
  AcpiResourceList &Raw (std::vector<uint8_t> Bytes);
  // The list with its end tag (0x79, checksum 0).
  std::vector<uint8_t> End () const;

 private:
  std::vector<uint8_t> Bytes_;
};

class PciRootBridge {
 public:
  // Decodes buses FirstBus..LastBus of Segment (std::invalid_argument when
  // FirstBus > LastBus).
  PciRootBridge (uint32_t Segment, uint8_t FirstBus, uint8_t LastBus);
  ~PciRootBridge ();
  PciRootBridge (const PciRootBridge &) = delete;
  PciRootBridge &operator= (const PciRootBridge &) = delete;

  uint32_t Segment () const { return Segment_; }
  uint8_t  FirstBus () const { return FirstBus_; }
  uint8_t  LastBus () const { return LastBus_; }
  bool     Decodes (unsigned Bus) const { return Bus >= FirstBus_ && Bus <= LastBus_; }

  // Places (or replaces) a function. std::invalid_argument for a bus outside
  // the range, a device above 31 or a function above 7.
  PciConfigSpace &AddFunction (uint8_t Bus, uint8_t Device, uint8_t Function, PciConfigSpace Space);
  PciConfigSpace *Function (uint8_t Bus, uint8_t Device, uint8_t Function);
  // Keyed by Bus << 8 | Device << 3 | Function, so iteration is in bus order.
  const std::map<uint16_t, PciConfigSpace> &Functions () const { return Functions_; }
  static uint16_t Key (uint8_t Bus, uint8_t Device, uint8_t Function) { return (uint16_t) (Bus << 8 | Device << 3 | Function); }
  // The EFI PCI address of a register: below 256 in bits 7..0, from 256 on
  // in bits 63..32 with bits 7..0 left 0 (the extended form).
  static uint64_t EfiAddress (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register);

  // The bytes Configuration hands out; they must end with an end tag if the
  // walk is to stop in them.
  void SetDescriptors (std::vector<uint8_t> Bytes) { Descriptors_ = std::move (Bytes); }
  const std::vector<uint8_t> &Descriptors () const { return Descriptors_; }
  // Configuration returns Status (EFI_SUCCESS: no fault) and hands out nothing.
  void FailConfiguration (EFI_STATUS Status) { ConfigurationFault_ = Status; }

  // Every element access for which Which answers true fails with Status: a
  // read leaves the caller's buffer as it was, a write changes nothing, and
  // the call ends there. Pass nullptr to clear.
  void FailAccesses (std::function<bool (const PciAccess &)> Which, EFI_STATUS Status = EFI_DEVICE_ERROR);

  // This root bridge's accesses, in order: a copy, taken from the shared log
  // for a root bridge that logs into one.
  std::vector<PciAccess> Accesses () const;
  // Drops this root bridge's accesses and ignored writes; in a machine's log
  // the others' ignored writes keep pointing at their accesses.
  void ClearAccesses ();
  // Logs into Log (PciMachine's, kept across its root bridges) instead of
  // the root bridge's own, and records ignored writes into Ignored.
  void ShareLog (PciAccessLog &Log, std::vector<IgnoredWrite> &Ignored) {
    Log_ = &Log;
    Ignored_ = &Ignored;
  }
  // Every bus write a write-once register ignored, in order (for a root
  // bridge of a machine: the machine's whole record).
  const std::vector<IgnoredWrite> &IgnoredWrites () const { return *Ignored_; }

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Protocol () { return &Protocol_; }
  // Installs the protocol on a new handle through Platform::InstallProtocol,
  // which runs the notifications registered for it. Once only.
  EFI_HANDLE Install (Platform &P);
  EFI_HANDLE Handle () const { return Handle_; }
  // The root bridge behind one of these protocol instances, else null.
  static PciRootBridge *FromProtocol (const EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Protocol);

  // Every function to its reset contents (a reset of the hierarchy).
  void PowerCycle ();

  // The bus view, as Pci.Read and Pci.Write use it, without logging: the
  // value at Register of a function (all ones where nothing answers).
  uint32_t ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width);
  void     ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width, uint32_t Value);

 private:
  static EFI_STATUS EFIAPI PciRead (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                    UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI PciWrite (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                     UINT64 Address, UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI Configuration (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources);
  EFI_STATUS Access (bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer);

  uint32_t Segment_;
  uint8_t  FirstBus_, LastBus_;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol_;
  EFI_HANDLE Handle_ = nullptr;
  std::map<uint16_t, PciConfigSpace> Functions_;
  // Bus - FirstBus -> the functions of that bus by Device << 3 | Function;
  // null for a bus without functions. Points into Functions_, whose nodes stay put.
  std::vector<std::unique_ptr<std::array<PciConfigSpace *, 256>>> ByBus_;
  std::vector<uint8_t> Descriptors_;
  EFI_STATUS ConfigurationFault_ = EFI_SUCCESS;
  std::function<bool (const PciAccess &)> FaultWhich_;
  EFI_STATUS FaultStatus_ = EFI_DEVICE_ERROR;
  PciAccessLog  OwnLog_;
  PciAccessLog *Log_ = &OwnLog_;
  std::vector<IgnoredWrite>  OwnIgnored_;
  std::vector<IgnoredWrite> *Ignored_ = &OwnIgnored_;
};

class PciMachine {
 public:
  explicit PciMachine (Platform &P) : P_ (P) {}
  // A machine owned by the platform (Platform::Keep): it lives as long as P.
  static PciMachine &Create (Platform &P);

  // Root bridges are walked in the order they are installed.
  PciRootBridge &AddRootBridge (uint32_t Segment, uint8_t FirstBus, uint8_t LastBus);
  // Installs every root bridge not yet installed, in the order added.
  void Install ();

  const std::vector<std::unique_ptr<PciRootBridge>> &RootBridges () const { return RootBridges_; }
  // The first root bridge added that decodes Bus in Segment, else null.
  PciRootBridge  *RootBridgeFor (uint32_t Segment, uint8_t Bus) const;
  PciConfigSpace *Function (uint32_t Segment, uint8_t Bus, uint8_t Device, uint8_t Function) const;
  size_t FunctionCount () const;

  // Every root bridge's accesses, in the order they happened; ClearAccesses
  // also clears the ignored writes, which point into the log.
  const PciAccessLog &Accesses () const { return Accesses_; }
  const std::vector<IgnoredWrite> &IgnoredWrites () const { return Ignored_; }
  void ClearAccesses ();
  // The same, and the log's memory goes back too: for the end of a run,
  // when nothing reads the log again (half a million accesses for a whole
  // segment).
  void ReleaseAccesses ();
  void PowerCycle ();

 private:
  Platform &P_;
  std::vector<std::unique_ptr<PciRootBridge>> RootBridges_;
  // Segment -> bus -> the first root bridge added that decodes it.
  std::unordered_map<uint32_t, std::array<PciRootBridge *, 256>> BySegment_;
  PciAccessLog Accesses_;
  std::vector<IgnoredWrite> Ignored_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_PCI_ROOT_BRIDGE_H_
