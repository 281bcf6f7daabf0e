#include "Board/PciIds.h"

#include "Io/InputFile.h"
#include "Module/Installed.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace kelvane::host {

namespace {

// The names database is about 1.5 MB; far more is not that file.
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

struct PciIds::Bytes {
  std::string Owned;            // the text given as a string
  void       *Mapped = nullptr;  // or the file, mapped read-only
  size_t      MappedSize = 0;

  Bytes () = default;
  Bytes (const Bytes &) = delete;
  Bytes &operator= (const Bytes &) = delete;
  ~Bytes () {
    if (Mapped != nullptr) ::munmap (Mapped, MappedSize);
  }
  std::string_view View () const {
    return Mapped != nullptr ? std::string_view (static_cast<const char *> (Mapped), MappedSize) : std::string_view (Owned);
  }
};

PciIds PciIds::Over (std::shared_ptr<const Bytes> Text) {
  PciIds Db;
  // Offsets are 32-bit: a text of 4 GiB or more is no pci.ids.
  if (Text->View ().size () > UINT32_MAX) return Db;
  Db.Bytes_ = std::move (Text);
  Db.Text_ = Db.Bytes_->View ();
  Lines            L (Db.Text_, 0);
  std::string_view Line;
  size_t           Start = 0;
  bool             Sorted = true;
  while (L.Next (Line)) {
    if (!Skipped (Line) && Line[0] != '\t') {
      if (Line.size () > 2 && Line[0] == 'C' && Line[1] == ' ') {
        if (HexId (Line.substr (2), 2) && NameAfter (Line.substr (2), 2)) Db.ClassLines_.push_back (uint32_t (Start));
      } else if (auto Id = HexId (Line, 4); Id && NameAfter (Line, 4)) {
        Sorted = Sorted && (Db.Vendors_.empty () || Db.Vendors_.back ().Id < *Id);
        Db.Vendors_.push_back ({*Id, uint32_t (Start)});
      }
    }
    Start = L.Offset ();
  }
  if (!Sorted) {
    // A vendor listed twice: the later block, as a full read would keep.
    std::stable_sort (Db.Vendors_.begin (), Db.Vendors_.end (), [] (const IdLine &A, const IdLine &B) { return A.Id < B.Id; });
    auto Last = std::unique (Db.Vendors_.rbegin (), Db.Vendors_.rend (),
                             [] (const IdLine &A, const IdLine &B) { return A.Id == B.Id; });
    Db.Vendors_.erase (Db.Vendors_.begin (), Last.base ());
  }
  // Indexing read every page of a mapped file; a report reads a few vendors'
  // lines of it. The pages go back to the page cache (a later read maps them
  // again from there), so a run does not count the whole file as its own.
  if (Db.Bytes_->Mapped != nullptr) ::madvise (Db.Bytes_->Mapped, Db.Bytes_->MappedSize, MADV_DONTNEED);
  return Db;
}

PciIds PciIds::FromText (std::string Text) {
  auto B = std::make_shared<Bytes> ();
  B->Owned = std::move (Text);
  return Over (std::move (B));
}

PciIds PciIds::Parse (std::istream &In) {
  std::ostringstream Text;
  Text << In.rdbuf ();  // in blocks: the file is over a megabyte
  return FromText (std::move (Text).str ());
}

bool PciIds::Empty () const { return Vendors_.empty () && ClassLines_.empty (); }

const PciIds::IdLine *PciIds::VendorLine (uint16_t VendorId) const {
  auto It = std::lower_bound (Vendors_.begin (), Vendors_.end (), VendorId,
                              [] (const IdLine &L, uint16_t Id) { return L.Id < Id; });
  return It != Vendors_.end () && It->Id == VendorId ? &*It : nullptr;
}

const std::vector<PciIds::IdLine> &PciIds::DeviceLines (const IdLine &Vendor) const {
  if (auto It = Devices_.find (Vendor.Id); It != Devices_.end ()) return It->second;
  std::vector<IdLine> Out;
  Lines             L (Text_, Vendor.Offset);
  std::string_view  Line;
  L.Next (Line);
  size_t Start = L.Offset ();
  while (L.Next (Line)) {
    if (!Skipped (Line)) {
      size_t T = Tabs (Line);
      if (T == 0) break;  // the next vendor, or another section
      if (T == 1) {
        std::string_view Body = Line.substr (1);
        if (auto Id = HexId (Body, 4); Id && NameAfter (Body, 4)) Out.push_back ({*Id, uint32_t (Start)});
      }
    }
    Start = L.Offset ();
  }
  // By ID, each ID's lines in the block's order (a device listed twice: the
  // later line names it, and the subsystems under both count).
  std::stable_sort (Out.begin (), Out.end (), [] (const PciIds::IdLine &A, const PciIds::IdLine &B) { return A.Id < B.Id; });
  return Devices_.emplace (Vendor.Id, std::move (Out)).first->second;
}

void PciIds::ReadClasses () const {
  if (ClassesRead_) return;
  ClassesRead_ = true;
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
  auto B = std::make_shared<Bytes> ();
  try {
    const InputFile F = InputFile::Open (Path, kPciIdsInput);
    if (F.Size () && *F.Size () > 0) {
      // Mapped, not read: only the pages the index pass and the lookups
      // touch are read in. The packages that ship the file replace it by
      // renaming a new one into place, which leaves this mapping whole.
      void *At = ::mmap (nullptr, size_t (*F.Size ()), PROT_READ, MAP_PRIVATE, F.Descriptor (), 0);
      if (At != MAP_FAILED) {
        B->Mapped = At;
        B->MappedSize = size_t (*F.Size ());
      }
    }
  } catch (const InputError &) {
    return PciIds ();
  }
  return Over (std::move (B));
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
  const IdLine *V = VendorLine (VendorId);
  if (!V) return std::nullopt;
  std::string_view Line;
  Lines (Text_, V->Offset).Next (Line);
  return std::string (*NameAfter (Line, 4));
}

std::optional<std::string> PciIds::Device (uint16_t VendorId, uint16_t DeviceId) const {
  const IdLine *V = VendorLine (VendorId);
  if (!V) return std::nullopt;
  const std::vector<IdLine> &Ds = DeviceLines (*V);
  auto It = std::upper_bound (Ds.begin (), Ds.end (), DeviceId, [] (uint16_t Id, const IdLine &L) { return Id < L.Id; });
  if (It == Ds.begin () || std::prev (It)->Id != DeviceId) return std::nullopt;
  std::string_view Line;
  Lines (Text_, std::prev (It)->Offset).Next (Line);
  return std::string (*NameAfter (Line.substr (1), 4));
}

std::optional<std::string> PciIds::Subsystem (uint16_t VendorId, uint16_t DeviceId, uint16_t SubVendorId,
                                              uint16_t SubDeviceId) const {
  const IdLine *V = VendorLine (VendorId);
  if (!V) return std::nullopt;
  const std::vector<IdLine> &Ds = DeviceLines (*V);
  auto [First, End] = std::equal_range (Ds.begin (), Ds.end (), PciIds::IdLine{DeviceId, 0},
                                        [] (const PciIds::IdLine &A, const PciIds::IdLine &B) { return A.Id < B.Id; });
  std::optional<std::string_view> Found;  // of a subsystem listed twice, the later line
  for (auto D = First; D != End; ++D) {
    Lines            L (Text_, D->Offset);
    std::string_view Line;
    L.Next (Line);
    while (L.Next (Line)) {
      if (Skipped (Line)) continue;
      size_t T = Tabs (Line);
      if (T < 2) break;  // the next device (or a line that is none), vendor or section
      std::string_view Body = Line.substr (T);
      if (T != 2 || Body.size () <= 9 || Body[4] != ' ') continue;
      auto Sv = HexId (Body, 4);
      auto Sd = HexId (Body.substr (5), 4);
      auto Name = NameAfter (Body, 9);
      if (Sv && Sd && Name && *Sv == SubVendorId && *Sd == SubDeviceId) Found = *Name;
    }
  }
  return Found ? std::optional<std::string> (std::string (*Found)) : std::nullopt;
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
