// Vendor, device, subsystem and class names from the PCI ID database that
// Debian's hwdata ships (/usr/share/hwdata/pci.ids, or /usr/share/misc/pci.ids).
// Without the file every lookup finds nothing and reports show IDs alone.
#ifndef KELVANE_HOST_BOARD_PCI_IDS_H_
#define KELVANE_HOST_BOARD_PCI_IDS_H_

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvane::host {

// The text is kept as read and looked up lazily: the first lookup indexes
// where each vendor's block and the class list start (one pass over the
// lines, no names copied), and a vendor's devices and subsystems are read
// from its block the first time that vendor is asked for. A report of a few
// dozen vendors reads only their blocks. Lookups are not thread-safe.
class PciIds {
 public:
  PciIds () = default;

  // The system's database, read on first use; empty when neither file exists
  // or the environment variable KELVANE_PCI_IDS names a file that cannot be
  // read.
  static const PciIds &System ();
  // Reads a pci.ids file; an unreadable file gives an empty database.
  static PciIds Load (const std::filesystem::path &Path);
  // Reads the pci.ids text format; lines it does not understand are skipped.
  static PciIds Parse (std::istream &In);
  static PciIds FromText (std::string Text);

  bool Empty () const;

  std::optional<std::string> Vendor (uint16_t VendorId) const;
  std::optional<std::string> Device (uint16_t VendorId, uint16_t DeviceId) const;
  std::optional<std::string> Subsystem (uint16_t VendorId, uint16_t DeviceId, uint16_t SubVendorId,
                                        uint16_t SubDeviceId) const;
  // "Host bridge", or the base class name when the sub-class has none.
  std::optional<std::string> Class (uint8_t BaseClass, uint8_t SubClass) const;

  // "Intel Corporation Sky Lake-E DMI3 Registers", as lspci names a function:
  // the vendor's name and the device's, "Device 2020" for an unknown device of
  // a known vendor, and "" when the vendor is unknown.
  std::string Describe (uint16_t VendorId, uint16_t DeviceId) const;

  // How many vendor blocks have been read so far (the rest of the text is
  // only indexed).
  size_t VendorsRead () const { return Blocks_.size (); }

 private:
  // A name in Text_ (offsets, not views: a moved string may move its bytes).
  struct Span {
    uint32_t Offset = 0, Length = 0;
  };
  struct VendorBlock {
    std::string Name;
    std::unordered_map<uint16_t, Span> Devices;
    std::unordered_map<uint64_t, Span> Subsystems;  // device << 32 | subvendor << 16 | subdevice
  };
  std::string Text (Span S) const { return Text_.substr (S.Offset, S.Length); }
  void Index () const;
  const VendorBlock *Block (uint16_t VendorId) const;
  void ReadClasses () const;

  std::string Text_;
  mutable bool Indexed_ = false;
  mutable std::unordered_map<uint16_t, size_t> VendorLines_;  // offset of each vendor's line
  mutable std::vector<size_t> ClassLines_;                    // offset of each "C xx" line
  mutable std::unordered_map<uint16_t, VendorBlock> Blocks_;
  mutable bool ClassesRead_ = false;
  mutable std::unordered_map<uint16_t, std::string> Classes_;  // base << 8 | sub
  mutable std::unordered_map<uint8_t, std::string>  BaseClasses_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_PCI_IDS_H_
