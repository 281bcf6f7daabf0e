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

namespace kelvane::host {

class PciIds {
 public:
  PciIds () = default;

  // The system's database, read once; empty when neither file exists or the
  // environment variable KELVANE_PCI_IDS names a file that cannot be read.
  static const PciIds &System ();
  // Reads a pci.ids file; an unreadable file gives an empty database.
  static PciIds Load (const std::filesystem::path &Path);
  // Reads the pci.ids text format; lines it does not understand are skipped.
  static PciIds Parse (std::istream &In);

  bool Empty () const { return Vendors_.empty () && BaseClasses_.empty (); }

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

 private:
  static uint64_t Key (uint16_t A, uint16_t B = 0, uint16_t C = 0, uint16_t D = 0) {
    return (uint64_t (A) << 48) | (uint64_t (B) << 32) | (uint64_t (C) << 16) | D;
  }
  std::unordered_map<uint16_t, std::string> Vendors_;
  std::unordered_map<uint64_t, std::string> Devices_;     // Key (vendor, device)
  std::unordered_map<uint64_t, std::string> Subsystems_;  // Key (vendor, device, subvendor, subdevice)
  std::unordered_map<uint16_t, std::string> Classes_;     // base << 8 | sub
  std::unordered_map<uint8_t, std::string>  BaseClasses_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_PCI_IDS_H_
