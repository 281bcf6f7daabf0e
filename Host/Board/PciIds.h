// Vendor, device, subsystem and class names from the PCI ID database that
// Debian's hwdata ships (/usr/share/hwdata/pci.ids, or /usr/share/misc/pci.ids).
// Without the file every lookup finds nothing and reports show IDs alone.
#ifndef KELVANE_HOST_BOARD_PCI_IDS_H_
#define KELVANE_HOST_BOARD_PCI_IDS_H_

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvane::host {

// The file is mapped, not read, and indexed once: one pass over its lines
// notes where each vendor's line and each class line starts (no names
// copied). A vendor's device lines are listed the first time that vendor is
// asked for (one pass over its block); every name is read from the text when
// asked for. Opening (Load, System) does all the file access: a lookup only
// reads memory, so it works where the process may no longer open files.
// Lookups are not thread-safe.
class PciIds {
 public:
  PciIds () = default;

  // The system's database, opened on first use; empty when neither file
  // exists or the environment variable KELVANE_PCI_IDS names a file that
  // cannot be read.
  static const PciIds &System ();
  // Maps a pci.ids file; an unreadable file gives an empty database.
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

  // How many vendors' device lines have been listed so far (the rest of the
  // text is only indexed).
  size_t VendorsRead () const { return Devices_.size (); }

 private:
  struct Bytes;  // the text: a mapped file or a string
  struct IdLine {
    uint16_t Id;
    uint32_t Offset;  // where the line starts
  };
  static PciIds Over (std::shared_ptr<const Bytes> Text);
  const IdLine *VendorLine (uint16_t VendorId) const;
  // The vendor's device lines in the block's order, listed on first use.
  const std::vector<IdLine> &DeviceLines (const IdLine &Vendor) const;
  void ReadClasses () const;

  std::shared_ptr<const Bytes> Bytes_;  // shared: a copy or a move keeps the bytes where they are
  std::string_view             Text_;
  std::vector<IdLine>          Vendors_;     // by ID; of a vendor listed twice, the later line
  std::vector<uint32_t>        ClassLines_;  // offset of each "C xx" line
  mutable std::unordered_map<uint16_t, std::vector<IdLine>> Devices_;
  mutable bool ClassesRead_ = false;
  mutable std::unordered_map<uint16_t, std::string> Classes_;  // base << 8 | sub
  mutable std::unordered_map<uint8_t, std::string>  BaseClasses_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_PCI_IDS_H_
