// One PCI function's configuration space as the hardware holds it: 256 bytes
// (conventional) or 4096 (PCI Express extended), with a write mask per byte,
// so a bus write changes only the bits the function implements as writable
// and a write to a read-only register is visibly lost.
//
// Three kinds of access:
//   Read / Write    the bus's view, what a root bridge forwards: Write honours
//                   the masks; anything beyond the space reads all ones and is
//                   dropped on write.
//   Store           the device's own view (its chipset-internal path, e.g. a
//                   chipset programming a read-only SSID): ignores the masks.
//   SetPowerOn      board set-up: sets the value the function holds after a
//                   reset as well as its current value.
// PowerCycle puts every byte back to its power-on value.
//
// PciFunctionBuilder makes realistic functions: IDs, class, header type,
// bridge bus numbers, capability lists, read-only registers.
#ifndef KELVANE_HOST_DEVICES_PCI_CONFIG_SPACE_H_
#define KELVANE_HOST_DEVICES_PCI_CONFIG_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

class PciConfigSpace {
 public:
  static constexpr size_t ConventionalSize = 256;
  static constexpr size_t ExtendedSize     = 4096;

  // All bytes zero and writable. Size must be 256 or 4096
  // (std::invalid_argument otherwise).
  explicit PciConfigSpace (size_t Size = ConventionalSize);
  // From a dump (256 or 4096 bytes): the bytes become the power-on values,
  // all writable; call ProtectStandardRegisters for hardware-like masks.
  static PciConfigSpace FromBytes (std::span<const uint8_t> Bytes);

  size_t Size () const { return Bytes_.size (); }

  // Width 1, 2 or 4 bytes, little-endian; bytes beyond the space read 0xFF.
  uint32_t Read (uint32_t Offset, unsigned Width) const;
  // Each byte changes only in its write-mask bits; beyond the space: dropped.
  void     Write (uint32_t Offset, unsigned Width, uint32_t Value);
  void     Store (uint32_t Offset, unsigned Width, uint32_t Value);
  void     SetPowerOn (uint32_t Offset, unsigned Width, uint32_t Value);
  void     PowerCycle ();

  // 1 bits are writable from the bus. Offsets beyond the space are ignored.
  void    SetWriteMask (uint32_t Offset, unsigned Width, uint32_t Mask);
  void    SetReadOnly (uint32_t Offset, unsigned Length);
  uint8_t WriteMask (uint32_t Offset) const;

  // Makes read-only what hardware never lets the bus change: vendor and
  // device ID, Status, revision and class code, header type, the capability
  // pointer (0x34, or 0x14 for a CardBus header), the interrupt pin, and the
  // ID and next-pointer bytes of every capability on the list (a list that
  // points back into itself is followed only until it repeats).
  void ProtectStandardRegisters ();

  // Convenience views of the current contents.
  uint16_t VendorId () const { return (uint16_t) Read (0x00, 2); }
  uint16_t DeviceId () const { return (uint16_t) Read (0x02, 2); }
  uint16_t ClassWord () const { return (uint16_t) Read (0x0A, 2); }
  uint8_t  HeaderType () const { return (uint8_t) Read (0x0E, 1); }
  std::span<const uint8_t> Bytes () const { return Bytes_; }
  std::span<const uint8_t> PowerOnBytes () const { return PowerOn_; }

  // Offsets of the capabilities on the list, in list order, stopping at the
  // first repeated offset (empty when Status bit 4 is clear).
  std::vector<uint8_t> CapabilityOffsets () const;

 private:
  std::vector<uint8_t> Bytes_;
  std::vector<uint8_t> PowerOn_;
  std::vector<uint8_t> Mask_;
};

// Builds a function's power-on configuration space. Fields are laid out at
// Build in this order: IDs, class, header type, bridge buses, subsystem ID,
// capabilities (linked in the order given, the first pointer at 0x34 or, for
// header layout 2, at 0x14, Status bit 4 set), then raw Set calls (so they can
// override anything, e.g. make a list loop), then ProtectStandardRegisters,
// then ReadOnly and WriteMask calls.
class PciFunctionBuilder {
 public:
  PciFunctionBuilder (uint16_t VendorId, uint16_t DeviceId);

  // Class word: base class in the high byte, sub-class in the low byte.
  PciFunctionBuilder &Class (uint16_t ClassWord, uint8_t ProgIf = 0);
  PciFunctionBuilder &HeaderType (uint8_t HeaderType);  // layout and multi-function bit
  PciFunctionBuilder &MultiFunction (bool Enabled = true);
  // Primary, secondary and subordinate bus numbers (0x18..0x1A).
  PciFunctionBuilder &BridgeBuses (uint8_t Primary, uint8_t Secondary, uint8_t Subordinate);
  PciFunctionBuilder &Subsystem (uint32_t SsidSvid);  // 0x2C for a type 0 header
  // Body bytes are placed from Offset + 2 on.
  PciFunctionBuilder &Capability (uint8_t Offset, uint8_t Id, std::vector<uint8_t> Body = {});
  PciFunctionBuilder &Set (uint32_t Offset, unsigned Width, uint32_t Value);
  PciFunctionBuilder &ReadOnly (uint32_t Offset, unsigned Length);
  PciFunctionBuilder &WriteMask (uint32_t Offset, unsigned Width, uint32_t Mask);
  PciFunctionBuilder &Extended (bool Enabled = true);  // 4096 bytes

  PciConfigSpace Build () const;

  // Common shapes: a type 0 endpoint; a PCI-to-PCI bridge (class 0x0604,
  // header type 1) with its bus numbers; a CardBus bridge (0x0607, type 2).
  static PciFunctionBuilder Endpoint (uint16_t VendorId, uint16_t DeviceId, uint16_t ClassWord = 0x0200);
  static PciFunctionBuilder Bridge (uint16_t VendorId, uint16_t DeviceId, uint8_t Primary, uint8_t Secondary,
                                    uint8_t Subordinate);
  static PciFunctionBuilder CardBus (uint16_t VendorId, uint16_t DeviceId);

 private:
  struct Cap {
    uint8_t              Offset;
    uint8_t              Id;
    std::vector<uint8_t> Body;
  };
  struct Raw {
    uint32_t Offset;
    unsigned Width;
    uint32_t Value;
  };
  uint16_t VendorId_, DeviceId_;
  uint16_t ClassWord_ = 0x0000;
  uint8_t  ProgIf_ = 0;
  uint8_t  HeaderType_ = 0;
  bool     Buses_ = false;
  uint8_t  Primary_ = 0, Secondary_ = 0, Subordinate_ = 0;
  bool     HasSubsystem_ = false;
  uint32_t Subsystem_ = 0;
  bool     Extended_ = false;
  std::vector<Cap> Caps_;
  std::vector<Raw> Sets_;
  std::vector<Raw> ReadOnly_;
  std::vector<Raw> Masks_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_PCI_CONFIG_SPACE_H_
