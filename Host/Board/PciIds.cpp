#include "Board/PciIds.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace kelvane::host {

namespace {

std::optional<uint16_t> HexId (std::string_view S, size_t Digits) {
  if (S.size () < Digits) return std::nullopt;
  uint16_t V = 0;
  for (size_t I = 0; I < Digits; ++I) {
    char C = S[I];
    int  D = (C >= '0' && C <= '9') ? C - '0' : (C >= 'a' && C <= 'f') ? C - 'a' + 10 : (C >= 'A' && C <= 'F') ? C - 'A' + 10 : -1;
    if (D < 0) return std::nullopt;
    V = static_cast<uint16_t> (V * 16 + D);
  }
  return V;
}

// The name after the ID and its two separating spaces.
std::optional<std::string> NameAfter (std::string_view S, size_t IdLength) {
  if (S.size () <= IdLength + 2 || S[IdLength] != ' ' || S[IdLength + 1] != ' ') return std::nullopt;
  return std::string (S.substr (IdLength + 2));
}

}  // namespace

PciIds PciIds::Parse (std::istream &In) {
  PciIds      Db;
  std::string Line;
  enum { None, Vendors, Classes } Section = None;
  // The entry each indented line belongs to, NoId when there is none. Plain
  // integers: gcc's -O2 flow analysis cannot follow std::optional<uint16_t>
  // across this loop and reports its value as maybe uninitialised.
  constexpr uint32_t NoId = ~0u;
  uint32_t Vendor = NoId, Device = NoId, BaseClass = NoId;
  while (std::getline (In, Line)) {
    if (!Line.empty () && Line.back () == '\r') Line.pop_back ();
    if (Line.empty () || Line[0] == '#') continue;
    std::string_view L = Line;
    size_t Tabs = 0;
    while (Tabs < L.size () && L[Tabs] == '\t') ++Tabs;
    std::string_view Body = L.substr (Tabs);

    if (Tabs == 0) {
      Vendor = Device = BaseClass = NoId;
      if (Body.size () > 2 && Body[0] == 'C' && Body[1] == ' ') {
        Section = Classes;
        auto Id = HexId (Body.substr (2), 2);
        auto Name = NameAfter (Body.substr (2), 2);
        if (Id && Name) {
          BaseClass = static_cast<uint8_t> (*Id);
          Db.BaseClasses_[static_cast<uint8_t> (BaseClass)] = *Name;
        }
        continue;
      }
      auto Id = HexId (Body, 4);
      auto Name = NameAfter (Body, 4);
      if (Id && Name) {
        Section = Vendors;
        Vendor = *Id;
        Db.Vendors_[*Id] = *Name;
      } else {
        Section = None;  // another section (or a line we do not know): skip its entries
      }
      continue;
    }

    if (Section == Vendors && Vendor != NoId) {
      if (Tabs == 1) {
        auto Id = HexId (Body, 4);
        auto Name = NameAfter (Body, 4);
        Device = NoId;
        if (Id && Name) {
          Device = *Id;
          Db.Devices_[Key (static_cast<uint16_t> (Vendor), *Id)] = *Name;
        }
      } else if (Tabs == 2 && Device != NoId && Body.size () > 9 && Body[4] == ' ') {
        auto Sv = HexId (Body, 4);
        auto Sd = HexId (Body.substr (5), 4);
        auto Name = NameAfter (Body, 9);
        if (Sv && Sd && Name) Db.Subsystems_[Key (static_cast<uint16_t> (Vendor), static_cast<uint16_t> (Device), *Sv, *Sd)] = *Name;
      }
    } else if (Section == Classes && BaseClass != NoId && Tabs == 1) {
      auto Id = HexId (Body, 2);
      auto Name = NameAfter (Body, 2);
      if (Id && Name) Db.Classes_[static_cast<uint16_t> ((BaseClass << 8) | *Id)] = *Name;
    }
  }
  return Db;
}

PciIds PciIds::Load (const std::filesystem::path &Path) {
  std::error_code Ec;
  if (!std::filesystem::is_regular_file (Path, Ec)) return PciIds ();
  std::ifstream In (Path);
  if (!In) return PciIds ();
  return Parse (In);
}

const PciIds &PciIds::System () {
  static const PciIds Db = [] {
    if (const char *Env = std::getenv ("KELVANE_PCI_IDS")) return Load (Env);
    for (const char *P : {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"}) {
      PciIds D = Load (P);
      if (!D.Empty ()) return D;
    }
    return PciIds ();
  }();
  return Db;
}

std::optional<std::string> PciIds::Vendor (uint16_t VendorId) const {
  auto It = Vendors_.find (VendorId);
  return It == Vendors_.end () ? std::nullopt : std::optional (It->second);
}

std::optional<std::string> PciIds::Device (uint16_t VendorId, uint16_t DeviceId) const {
  auto It = Devices_.find (Key (VendorId, DeviceId));
  return It == Devices_.end () ? std::nullopt : std::optional (It->second);
}

std::optional<std::string> PciIds::Subsystem (uint16_t VendorId, uint16_t DeviceId, uint16_t SubVendorId,
                                              uint16_t SubDeviceId) const {
  auto It = Subsystems_.find (Key (VendorId, DeviceId, SubVendorId, SubDeviceId));
  return It == Subsystems_.end () ? std::nullopt : std::optional (It->second);
}

std::optional<std::string> PciIds::Class (uint8_t BaseClass, uint8_t SubClass) const {
  if (auto It = Classes_.find (static_cast<uint16_t> ((BaseClass << 8) | SubClass)); It != Classes_.end ())
    return It->second;
  if (auto It = BaseClasses_.find (BaseClass); It != BaseClasses_.end ()) return It->second;
  return std::nullopt;
}

std::string PciIds::Describe (uint16_t VendorId, uint16_t DeviceId) const {
  auto V = Vendor (VendorId);
  if (!V) return "";
  if (auto D = Device (VendorId, DeviceId)) return *V + " " + *D;
  char Buf[16];
  std::snprintf (Buf, sizeof Buf, "Device %04x", DeviceId);
  return *V + " " + Buf;
}

}  // namespace kelvane::host
