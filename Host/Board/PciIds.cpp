#include "Board/PciIds.h"

#include "Io/InputFile.h"
#include "Module/Installed.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace kelvane::host {

namespace {

// The names database (some 1.5 MB today), with room to grow.
constexpr InputKind kPciIdsInput{"a pci.ids file", 64u << 20};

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
std::optional<std::string_view> NameAfter (std::string_view S, size_t IdLength) {
  if (S.size () <= IdLength + 2 || S[IdLength] != ' ' || S[IdLength + 1] != ' ') return std::nullopt;
  return S.substr (IdLength + 2);
}

}  // namespace

namespace {

// Lines of Text from Offset on: each call gives the next line without its
// line end, or false at the end.
class Lines {
 public:
  Lines (std::string_view Text, size_t Offset) : Text_ (Text), Pos_ (Offset) {}
  bool Next (std::string_view &Line) {
    if (Pos_ >= Text_.size ()) return false;
    size_t End = Text_.find ('\n', Pos_);
    if (End == std::string_view::npos) End = Text_.size ();
    Line = Text_.substr (Pos_, End - Pos_);
    if (!Line.empty () && Line.back () == '\r') Line.remove_suffix (1);
    Pos_ = End + 1;
    return true;
  }
  size_t Offset () const { return Pos_; }

 private:
  std::string_view Text_;
  size_t           Pos_;
};

size_t Tabs (std::string_view L) {
  size_t N = 0;
  while (N < L.size () && L[N] == '\t') ++N;
  return N;
}

bool Skipped (std::string_view L) { return L.empty () || L[0] == '#'; }

}  // namespace

PciIds PciIds::FromText (std::string Text) {
  PciIds Db;
  Db.Text_ = std::move (Text);
  return Db;
}

PciIds PciIds::Parse (std::istream &In) {
  std::ostringstream Text;
  Text << In.rdbuf ();  // in blocks: the file is over a megabyte
  return FromText (std::move (Text).str ());
}

void PciIds::Index () const {
  if (Indexed_) return;
  Indexed_ = true;
  Lines       L (Text_, 0);
  std::string_view Line;
  size_t      Start = 0;
  while (L.Next (Line)) {
    if (!Skipped (Line) && Line[0] != '\t') {
      if (Line.size () > 2 && Line[0] == 'C' && Line[1] == ' ') {
        if (HexId (Line.substr (2), 2) && NameAfter (Line.substr (2), 2)) ClassLines_.push_back (Start);
      } else if (auto Id = HexId (Line, 4); Id && NameAfter (Line, 4)) {
        VendorLines_[*Id] = Start;  // a vendor listed twice: the later block, as a full read would keep
      }
    }
    Start = L.Offset ();
  }
}

bool PciIds::Empty () const {
  Index ();
  return VendorLines_.empty () && ClassLines_.empty ();
}

const PciIds::VendorBlock *PciIds::Block (uint16_t VendorId) const {
  if (auto It = Blocks_.find (VendorId); It != Blocks_.end ()) return &It->second;
  Index ();
  auto At = VendorLines_.find (VendorId);
  if (At == VendorLines_.end ()) return nullptr;
  auto SpanOf = [this] (std::string_view Name) {
    return Span{uint32_t (Name.data () - Text_.data ()), uint32_t (Name.size ())};
  };
  VendorBlock      B;
  Lines            L (Text_, At->second);
  std::string_view Line;
  L.Next (Line);
  B.Name = std::string (*NameAfter (Line, 4));
  // The device each subsystem line belongs to, NoId when there is none. A
  // plain integer: gcc's -O2 flow analysis cannot follow an optional<uint16_t>
  // across this loop and reports its value as maybe uninitialised.
  constexpr uint32_t NoId = ~0u;
  uint32_t Device = NoId;
  while (L.Next (Line)) {
    if (Skipped (Line)) continue;
    size_t T = Tabs (Line);
    if (T == 0) break;  // the next vendor, or another section
    std::string_view Body = Line.substr (T);
    if (T == 1) {
      auto Id = HexId (Body, 4);
      auto Name = NameAfter (Body, 4);
      Device = NoId;
      if (Id && Name) {
        Device = *Id;
        B.Devices[*Id] = SpanOf (*Name);
      }
    } else if (T == 2 && Device != NoId && Body.size () > 9 && Body[4] == ' ') {
      auto Sv = HexId (Body, 4);
      auto Sd = HexId (Body.substr (5), 4);
      auto Name = NameAfter (Body, 9);
      if (Sv && Sd && Name) B.Subsystems[(uint64_t (Device) << 32) | (uint64_t (*Sv) << 16) | *Sd] = SpanOf (*Name);
    }
  }
  return &Blocks_.emplace (VendorId, std::move (B)).first->second;
}

void PciIds::ReadClasses () const {
  if (ClassesRead_) return;
  ClassesRead_ = true;
  Index ();
  for (size_t Start : ClassLines_) {
    Lines            L (Text_, Start);
    std::string_view Line;
    L.Next (Line);
    uint8_t Base = static_cast<uint8_t> (*HexId (Line.substr (2), 2));
    BaseClasses_[Base] = std::string (*NameAfter (Line.substr (2), 2));
    while (L.Next (Line)) {
      if (Skipped (Line)) continue;
      size_t T = Tabs (Line);
      if (T == 0) break;
      if (T != 1) continue;  // programming interfaces
      std::string_view Body = Line.substr (1);
      auto Id = HexId (Body, 2);
      auto Name = NameAfter (Body, 2);
      if (Id && Name) Classes_[static_cast<uint16_t> ((Base << 8) | *Id)] = std::string (*Name);
    }
  }
}

PciIds PciIds::Load (const std::filesystem::path &Path) {
  // Names are a help, not an input a run needs: a file that cannot be read
  // (or is not a file, or is far larger than the 1.5 MB database) names
  // nothing.
  try {
    return FromText (ReadInputFile (Path, kPciIdsInput));
  } catch (const InputError &) {
    return PciIds ();
  }
}

const PciIds &PciIds::System () {
  static const PciIds Db = [] {
    if (const char *Env = std::getenv ("KELVANE_PCI_IDS")) return Load (Env);
    // An installed tool names devices from the copy installed with it.
    if (auto Installed = InstalledFile ("share/kelvane/pci.ids")) return Load (*Installed);
    for (const char *P : {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"}) {
      PciIds D = Load (P);
      if (!D.Empty ()) return D;
    }
    return PciIds ();
  }();
  return Db;
}

std::optional<std::string> PciIds::Vendor (uint16_t VendorId) const {
  const VendorBlock *B = Block (VendorId);
  return B ? std::optional (B->Name) : std::nullopt;
}

std::optional<std::string> PciIds::Device (uint16_t VendorId, uint16_t DeviceId) const {
  const VendorBlock *B = Block (VendorId);
  if (!B) return std::nullopt;
  auto It = B->Devices.find (DeviceId);
  return It == B->Devices.end () ? std::nullopt : std::optional (Text (It->second));
}

std::optional<std::string> PciIds::Subsystem (uint16_t VendorId, uint16_t DeviceId, uint16_t SubVendorId,
                                              uint16_t SubDeviceId) const {
  const VendorBlock *B = Block (VendorId);
  if (!B) return std::nullopt;
  auto It = B->Subsystems.find ((uint64_t (DeviceId) << 32) | (uint64_t (SubVendorId) << 16) | SubDeviceId);
  return It == B->Subsystems.end () ? std::nullopt : std::optional (Text (It->second));
}

std::optional<std::string> PciIds::Class (uint8_t BaseClass, uint8_t SubClass) const {
  ReadClasses ();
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
