// One PCI function's configuration space as the hardware holds it: 256 bytes
// (conventional) or 4096 (PCI Express extended), with a write mask per byte,
// so a bus write changes only the bits the function implements as writable
// and a write to a read-only register is visibly lost.
//
// A board holds tens of thousands of these, so a function keeps one full copy
// of its bytes, the boot ones, and never writes it once the boot has begun;
// everything else is kept as what differs from them: the current value of
// each byte changed since the boot, the masks as runs of bytes that are not
// fully writable, the reset values that differ from the boot ones. A run in
// a child process forked with the board in memory so holds the board's bytes
// once between the two: the child's functions take the bytes over and only
// read them.
//
// Three kinds of access:
//   Read / Write    the bus's view, what a root bridge forwards: Write honours
//                   the masks and the write-once ranges; anything beyond the
//                   space reads all ones and is dropped on write.
//   Store           the device's own view (its chipset-internal path, e.g. a
//                   chipset programming a read-only SSID): ignores the masks
//                   and the write-once ranges, and does not use one up.
//   SetPowerOn      board set-up: sets the value the boot starts from (what
//                   the machine's firmware left) and, unless SetReset says
//                   otherwise, the value the function holds after a reset.
//
// Two states matter: the boot bytes (SetPowerOn, FromBytes), which the
// function holds when the driver starts, and the reset bytes, which it holds
// right after a power cycle.
//
// A write-once range (SetWriteOnce) takes the first bus write that reaches it
// after a reset and ignores the bytes of every later one until the next power
// cycle, as the write-once subsystem ID registers of host bridges and PCH
// functions do. One that firmware writes before the driver at every power-on
// (WrittenBeforeBoot) starts used up, holding the boot bytes, and after a
// power cycle is reset and written again with the boot bytes.
//
// PowerCycle puts every byte to its reset value and re-arms the write-once
// ranges as above.
//
// PciFunctionBuilder makes realistic functions: IDs, class, header type,
// bridge bus numbers, capability lists, read-only registers.
#ifndef KELVANE_HOST_DEVICES_PCI_CONFIG_SPACE_H_
#define KELVANE_HOST_DEVICES_PCI_CONFIG_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // all writable; call ProtectStandardRegisters for hardware-like masks. The
  // second form takes the bytes over instead of copying them.
  static PciConfigSpace FromBytes (std::span<const uint8_t> Bytes);
  static PciConfigSpace FromBytes (std::vector<uint8_t> &&Bytes);

  // A byte and its offset, as the sparse states hold them.
  struct ConfigByte {
    uint16_t Offset;
    uint8_t  Value;
  };

  size_t Size () const { return Boot_.size (); }

  // Width 1, 2 or 4 bytes, little-endian; bytes beyond the space read 0xFF.
  uint32_t Read (uint32_t Offset, unsigned Width) const;
  // Each byte changes only in its write-mask bits; beyond the space: dropped.
  // A byte of a write-once range already written since the last reset is
  // dropped too. Returns true when the write lost a byte that way (the
  // register kept its earlier value), false otherwise.
  bool     Write (uint32_t Offset, unsigned Width, uint32_t Value);
  void     Store (uint32_t Offset, unsigned Width, uint32_t Value);
  void     SetPowerOn (uint32_t Offset, unsigned Width, uint32_t Value);
  void     PowerCycle ();

  // The value the bytes from Offset take at a power cycle (bytes beyond the
  // space are ignored); the boot bytes stay as they are.
  void    SetReset (uint32_t Offset, std::span<const uint8_t> Bytes);
  uint8_t ResetValue (uint32_t Offset) const;
  // The subsystem ID register (0x2C..0x2F of a type 0 header, else the 4
  // bytes at the subsystem ID capability, ID 0x0D, + 4) resets its bits that
  // are writable from the bus to 0; read-only bits keep their boot value. Call
  // it once the masks are set. A function without such a register is left as
  // it is.
  void    ResetSubsystemIdToZero ();
  // Where that register is: 0x2C for a type 0 header, else the subsystem ID
  // capability + 4 when it lies inside the space; nullopt without one.
  std::optional<uint32_t> SubsystemIdRegister () const;

  // Offset..Offset+Length-1 becomes a write-once range (clipped to the
  // space). Ranges must not overlap (std::invalid_argument).
  void SetWriteOnce (uint32_t Offset, unsigned Length, bool WrittenBeforeBoot = false);
  // Whether the write-once range holding Offset has taken its write since the
  // last reset; nullopt when Offset is in no write-once range.
  std::optional<bool> WriteOnceUsed (uint32_t Offset) const;

  // 1 bits are writable from the bus. Offsets beyond the space are ignored.
  void    SetWriteMask (uint32_t Offset, unsigned Width, uint32_t Mask);
  void    SetReadOnly (uint32_t Offset, unsigned Length);
  uint8_t WriteMask (uint32_t Offset) const;
  // Takes Other's masks when they are the same as this space's, so that the
  // two hold them once (a board's functions of one kind all have the same).
  void    ShareMaskWith (const PciConfigSpace &Other);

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
  // Every current byte, copied out (the space holds them as the boot bytes
  // and what changed since).
  std::vector<uint8_t> Bytes () const;
  // The byte at Offset as the boot started (0xFF beyond the space).
  uint8_t BootByte (uint32_t Offset) const;
  // Every byte as the boot started, into Out (resized to Size ()).
  void    BootBytes (std::vector<uint8_t> &Out) const;
  // Appends each byte whose current value differs from its boot value, in
  // ascending order: the current state as what differs from the boot bytes.
  void AppendChangedSinceBoot (std::vector<ConfigByte> &Out) const;
  size_t ChangedSinceBootCount () const { return Now_.size (); }
  // Hands the bytes over instead of copying them, as they are with Changed
  // (bytes as AppendChangedSinceBoot gave them, at any earlier point) put on
  // the boot bytes. The space is left empty, its size 0: for the end of a
  // run, when nothing reads the function again.
  std::vector<uint8_t> ReleaseBytes (std::span<const ConfigByte> Changed);

  // Offsets of the capabilities on the list, in list order, stopping at the
  // first repeated offset (empty when Status bit 4 is clear).
  std::vector<uint8_t> CapabilityOffsets () const;

 private:
  // Bytes not fully writable: runs of one mask value; a byte in no run has
  // mask 0xFF.
  struct MaskRun {
    uint16_t Offset;
    uint16_t Length;
    uint8_t  Mask;
    bool operator== (const MaskRun &) const = default;
  };
  struct WriteOnceRange {
    uint16_t Offset;
    uint16_t Length;
    bool     WrittenBeforeBoot;
    bool     Used;  // took its write since the last reset
  };
  struct Unsized {};
  explicit PciConfigSpace (Unsized) {}

  // The write-once range holding Offset; WriteOnce_.size () for none.
  size_t WriteOnceIndex (uint32_t Offset) const;
  // Puts the boot bytes of a range in place as firmware's bus write would.
  void WriteBootBytes (const WriteOnceRange &Range);
  // Sets a current byte: listed in Now_ while it differs from its boot value.
  void Put (size_t At, uint8_t Value);
  uint8_t Current (size_t At) const;  // At < Size ()
  // The index of the first entry of Now_ at or after At.
  size_t NowAt (size_t At) const;
  uint8_t MaskAt (size_t At) const;
  // The mask of Offset..Offset+Length-1 (inside the space) becomes Mask.
  void SetMask (uint32_t Offset, uint32_t Length, uint8_t Mask);

  std::vector<uint8_t>    Boot_;   // the boot bytes; only set-up (SetPowerOn) writes them
  std::vector<ConfigByte> Now_;    // ascending offsets; the current value of each byte that differs from its boot value
  // Ascending, not overlapping; null: none. Functions of one kind have the
  // same runs, so spaces may share them (ShareMaskWith); a change to shared
  // runs gives the space its own first (OwnMask).
  std::shared_ptr<std::vector<MaskRun>> Mask_;
  std::vector<MaskRun> &OwnMask ();
  std::vector<ConfigByte> Reset_;  // ascending offsets; only bytes whose reset differs from the boot value
  std::vector<WriteOnceRange> WriteOnce_;  // ascending offsets
};

// Builds a function's power-on configuration space. Fields are laid out at
// Build in this order: IDs, class, header type, bridge buses, subsystem ID,
// capabilities (linked in the order given, the first pointer at 0x34 or, for
// header layout 2, at 0x14, Status bit 4 set), then raw Set calls (so they can
// override anything, e.g. make a list loop), then ProtectStandardRegisters,
// then ReadOnly and WriteMask calls, then Reset and WriteOnce calls.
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
  // The value the register takes at a power cycle (default: its built value).
  PciFunctionBuilder &Reset (uint32_t Offset, unsigned Width, uint32_t Value);
  PciFunctionBuilder &WriteOnce (uint32_t Offset, unsigned Length, bool WrittenBeforeBoot = false);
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
  std::vector<Raw> Resets_;
  struct Once {
    uint32_t Offset;
    unsigned Length;
    bool     WrittenBeforeBoot;
  };
  std::vector<Once> WriteOnce_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_PCI_CONFIG_SPACE_H_
