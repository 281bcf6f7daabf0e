#include "Board/Import.h"

#include "Board/BoardJson.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

namespace kelvane::host {

namespace {

int Hex (char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::optional<uint64_t> HexRun (std::string_view S, size_t MaxDigits) {
  if (S.empty () || S.size () > MaxDigits) return std::nullopt;
  uint64_t V = 0;
  for (char C : S) {
    int D = Hex (C);
    if (D < 0) return std::nullopt;
    V = V * 16 + uint64_t (D);
  }
  return V;
}

// "BB:DD.F" or "D...D:BB:DD.F" with a domain of any width (Linux domains can
// exceed 16 bits, e.g. behind a VMD controller); Domain receives it whole.
struct ParsedAddress {
  uint64_t    Domain = 0;
  PciLocation Location;
};
std::optional<ParsedAddress> ParseAddressToken (std::string_view T) {
  ParsedAddress A;
  size_t Colon = T.find (':');
  if (Colon == std::string_view::npos) return std::nullopt;
  if (T.find (':', Colon + 1) != std::string_view::npos) {
    auto D = HexRun (T.substr (0, Colon), 8);
    if (!D) return std::nullopt;
    A.Domain = *D;
    T = T.substr (Colon + 1);
  }
  if (T.size () != 7 || T[2] != ':' || T[5] != '.') return std::nullopt;
  auto Bus = HexRun (T.substr (0, 2), 2);
  auto Dev = HexRun (T.substr (3, 2), 2);
  auto Fn = HexRun (T.substr (6, 1), 1);
  if (!Bus || !Dev || !Fn || *Dev > 0x1F || *Fn > 7) return std::nullopt;
  A.Location.Bus = static_cast<uint8_t> (*Bus);
  A.Location.Device = static_cast<uint8_t> (*Dev);
  A.Location.Function = static_cast<uint8_t> (*Fn);
  return A;
}

// Reads lines of at most kMaxLineLength characters from a stream of at most
// kMaxInputBytes, holding no more than one line and one read-ahead chunk.
class LineReader {
 public:
  LineReader (std::istream &In, const std::string &Source) : Buf_ (In.rdbuf ()), Source_ (Source) {}

  bool Next (std::string &Line) {
    Line.clear ();
    bool Any = false;
    for (;;) {
      if (Pos_ == Len_ && !Fill ()) break;
      Any = true;
      const char *Start = Chunk_ + Pos_;
      const char *Nl = static_cast<const char *> (std::memchr (Start, '\n', Len_ - Pos_));
      size_t      Take = Nl ? static_cast<size_t> (Nl - Start) : Len_ - Pos_;
      if (Line.size () + Take > kMaxLineLength)
        throw BoardError (fmt::format ("{}:{}: line longer than {} characters", Source_, Number_ + 1,
                                       kMaxLineLength));
      Line.append (Start, Take);
      Pos_ += Take;
      if (Nl) {
        ++Pos_;
        break;
      }
    }
    if (!Any) return false;
    ++Number_;
    if (!Line.empty () && Line.back () == '\r') Line.pop_back ();
    return true;
  }
  size_t Number () const { return Number_; }

 private:
  bool Fill () {
    if (!Buf_) return false;
    std::streamsize N = Buf_->sgetn (Chunk_, sizeof Chunk_);
    if (N <= 0) return false;
    Pos_ = 0;
    Len_ = static_cast<size_t> (N);
    Total_ += Len_;
    if (Total_ > kMaxInputBytes)
      throw BoardError (fmt::format ("{}: larger than {} MiB; refusing to read further", Source_,
                                     kMaxInputBytes >> 20));
    return true;
  }

  std::streambuf *Buf_;
  std::string     Source_;
  char            Chunk_[65536];
  size_t          Pos_ = 0;
  size_t          Len_ = 0;
  size_t          Number_ = 0;
  size_t          Total_ = 0;
};

std::string Excerpt (std::string_view S) {
  std::string Out;
  for (char C : S.substr (0, 60)) Out += (C >= 0x20 && C < 0x7F) ? C : '?';
  if (S.size () > 60) Out += "...";
  return Out;
}

uint16_t CheckedSegment (uint64_t Domain, const std::string &Where) {
  if (Domain > 0xFFFF)
    throw BoardError (fmt::format ("{}: domain {:x} does not fit a 16-bit PCI segment", Where, Domain));
  return static_cast<uint16_t> (Domain);
}

// Reads a small regular file without blocking on anything that is not one
// (a FIFO or a device named "config" must not hang the import).
std::vector<uint8_t> ReadSmallRegularFile (const std::filesystem::path &Path, size_t Limit) {
  int Fd = ::open (Path.c_str (), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) throw BoardError (Path.string () + ": cannot open: " + std::strerror (errno));
  struct stat St;
  if (::fstat (Fd, &St) != 0 || !S_ISREG (St.st_mode)) {
    ::close (Fd);
    throw BoardError (Path.string () + ": not a regular file");
  }
  std::vector<uint8_t> Data;
  uint8_t              Buf[4096];
  for (;;) {
    ssize_t N = ::read (Fd, Buf, sizeof Buf);
    if (N < 0) {
      if (errno == EINTR) continue;
      int E = errno;
      ::close (Fd);
      throw BoardError (Path.string () + ": read error: " + std::strerror (E));
    }
    if (N == 0) break;
    Data.insert (Data.end (), Buf, Buf + N);
    if (Data.size () > Limit) break;
  }
  ::close (Fd);
  return Data;
}

}  // namespace

// ---- lspci -xxx ------------------------------------------------------------------

Board ImportLspci (std::istream &In, const std::string &Source) {
  Board      B;
  LineReader Reader (In, Source);
  std::string Line;
  std::map<PciLocation, size_t> FirstSeen;  // location -> line of its header

  BoardFunction *Current = nullptr;
  size_t         CurrentLine = 0;
  auto Finish = [&] () {
    if (!Current) return;
    size_t N = Current->Config.size ();
    if (N == 0)
      throw BoardError (fmt::format ("{}:{}: function {} has no config dump; run lspci with -xxx or -xxxx", Source,
                                     CurrentLine, Current->Location.ToString ()));
    if (N != 256 && N != 4096)
      throw BoardError (fmt::format ("{}:{}: function {} has {} config bytes; expected 256 (lspci -xxx) or 4096 "
                                     "(lspci -xxxx)",
                                     Source, CurrentLine, Current->Location.ToString (), N));
    Current = nullptr;
  };

  while (Reader.Next (Line)) {
    const size_t LineNo = Reader.Number ();
    if (Line.empty () || Line[0] == '\t' || Line[0] == ' ') continue;      // blank, or verbose text of -v/-vv/-vvv
    if (Line.rfind ("lspci:", 0) == 0 || Line.rfind ("pcilib:", 0) == 0) continue;  // the tool's own warnings
    std::string_view L = Line;
    std::string_view Token = L.substr (0, L.find (' '));

    if (auto A = ParseAddressToken (Token)) {
      Finish ();
      A->Location.Segment = CheckedSegment (A->Domain, fmt::format ("{}:{}", Source, LineNo));
      if (auto It = FirstSeen.find (A->Location); It != FirstSeen.end ())
        throw BoardError (fmt::format ("{}:{}: function {} appears twice (first at line {})", Source, LineNo,
                                       A->Location.ToString (), It->second));
      if (B.Functions.size () >= kMaxBoardFunctions)
        throw BoardError (fmt::format ("{}:{}: more than {} functions; a board holds at most {}", Source, LineNo,
                                       kMaxBoardFunctions, kMaxBoardFunctions));
      FirstSeen.emplace (A->Location, LineNo);
      B.Functions.emplace_back ();
      Current = &B.Functions.back ();
      Current->Location = A->Location;
      Current->Config.reserve (256);
      CurrentLine = LineNo;
      continue;
    }

    if (Token.size () >= 2 && Token.back () == ':' && HexRun (Token.substr (0, Token.size () - 1), 3)) {
      uint64_t Offset = *HexRun (Token.substr (0, Token.size () - 1), 3);
      if (!Current)
        throw BoardError (fmt::format ("{}:{}: config bytes before any function line \"BB:DD.F ...\"", Source, LineNo));
      std::vector<uint8_t> &C = Current->Config;
      if (Offset != C.size ())
        throw BoardError (fmt::format ("{}:{}: expected the row at offset {:02x}, found {:02x}", Source, LineNo,
                                       C.size (), Offset));
      if (C.size () >= 4096)
        throw BoardError (fmt::format ("{}:{}: more than 4096 config bytes for function {}", Source, LineNo,
                                       Current->Location.ToString ()));
      // Sixteen " hh" groups; parsed through a raw pointer, since a dump of
      // 65536 functions has a million of these rows.
      size_t      Pos = Token.size ();
      const char *P = L.data ();
      uint8_t     Bytes[16];
      for (int I = 0; I < 16; ++I) {
        if (Pos + 3 > L.size () || P[Pos] != ' ')
          throw BoardError (fmt::format ("{}:{}: expected 16 hex bytes after \"{}\", found {}", Source, LineNo, Token,
                                         I));
        int Hi = Hex (P[Pos + 1]);
        int Lo = Hex (P[Pos + 2]);
        if (Hi < 0 || Lo < 0)
          throw BoardError (fmt::format ("{}:{}:{}: \"{}\" is not a hex byte", Source, LineNo, Pos + 2,
                                         Excerpt (L.substr (Pos + 1, 2))));
        Bytes[I] = static_cast<uint8_t> (Hi * 16 + Lo);
        Pos += 3;
      }
      if (Pos != L.size ())
        throw BoardError (fmt::format ("{}:{}:{}: unexpected text after the 16th byte: \"{}\"", Source, LineNo,
                                       Pos + 1, Excerpt (L.substr (Pos))));
      C.insert (C.end (), Bytes, Bytes + 16);
      continue;
    }

    throw BoardError (fmt::format ("{}:{}: expected a function line \"BB:DD.F ...\" or a config row \"XX: ...\", "
                                   "found \"{}\"",
                                   Source, LineNo, Excerpt (L)));
  }
  Finish ();
  if (B.Functions.empty ())
    throw BoardError (Source + ": no PCI functions found; expected the output of lspci -xxx or lspci -xxxx");

  B.Name = "lspci dump";
  B.Source = Source;
  B.RootBridges = DeriveRootBridges (B.Functions);
  ValidateBoard (B, Source);
  return B;
}

Board ImportLspciFile (const std::filesystem::path &Path) {
  std::error_code Ec;
  auto            St = std::filesystem::status (Path, Ec);
  if (Ec) throw BoardError (Path.string () + ": cannot read: " + Ec.message ());
  if (!std::filesystem::is_regular_file (St)) throw BoardError (Path.string () + ": not a regular file");
  std::ifstream In (Path, std::ios::binary);
  if (!In) throw BoardError (Path.string () + ": cannot open: " + std::strerror (errno));
  return ImportLspci (In, Path.string ());
}

// ---- sysfs -----------------------------------------------------------------------

Board ImportSysfs (const std::filesystem::path &Dir) {
  namespace fs = std::filesystem;
  const std::string Where = Dir.string ();
  std::error_code   Ec;
  if (!fs::is_directory (Dir, Ec))
    throw BoardError (Where + ": not a directory; expected one like /sys/bus/pci/devices");

  struct Entry {
    PciLocation Location;
    fs::path    Path;
    std::string Name;
  };
  std::vector<Entry> Entries;
  fs::directory_iterator It (Dir, Ec), End;
  if (Ec) throw BoardError (Where + ": cannot list: " + Ec.message ());
  for (; It != End; It.increment (Ec)) {
    if (Ec) throw BoardError (Where + ": cannot list: " + Ec.message ());
    if (Entries.size () >= kMaxSysfsEntries)
      throw BoardError (fmt::format ("{}: more than {} entries; a board holds at most {} functions", Where,
                                     kMaxSysfsEntries, kMaxBoardFunctions));
    std::string Name = It->path ().filename ().string ();
    auto A = ParseAddressToken (Name);
    // sysfs always names functions with their domain: "0000:00:1f.0".
    if (!A || std::count (Name.begin (), Name.end (), ':') != 2)
      throw BoardError (fmt::format ("{}: entry \"{}\" is not a PCI function \"DDDD:BB:DD.F\"; expected a directory "
                                     "like /sys/bus/pci/devices",
                                     Where, Excerpt (Name)));
    A->Location.Segment = CheckedSegment (A->Domain, Where + "/" + Name);
    Entries.push_back ({A->Location, It->path (), Name});
  }
  if (Entries.empty ()) throw BoardError (Where + ": no PCI functions (no DDDD:BB:DD.F entries)");

  Board B;
  std::map<uint16_t, std::vector<uint8_t>> RootBuses;
  std::map<PciLocation, std::optional<std::pair<uint16_t, uint8_t>>> Parent;
  bool AllHaveParents = true;
  for (const Entry &E : Entries) {
    const std::string Name = Where + "/" + E.Name;
    fs::path Resolved = fs::canonical (E.Path, Ec);
    if (Ec) throw BoardError (Name + ": cannot resolve: " + Ec.message ());
    std::vector<uint8_t> Config = ReadSmallRegularFile (Resolved / "config", 4096);
    if (Config.size () != 256 && Config.size () != 4096)
      throw BoardError (fmt::format ("{}/config: {}{} bytes; expected 256 or 4096 (without root, sysfs shows only "
                                     "the first 64)",
                                     Name, Config.size () > 4096 ? "more than " : "", std::min<size_t> (Config.size (), 4096)));

    // The pci<domain>:<bus> directory closest to the root names the host bridge.
    std::optional<std::pair<uint16_t, uint8_t>> Host;
    for (const fs::path &Part : Resolved) {
      std::string P = Part.string ();
      if (P.size () < 10 || P.rfind ("pci", 0) != 0) continue;
      std::string_view T = std::string_view (P).substr (3);
      size_t           Colon = T.find (':');
      if (Colon == std::string_view::npos) continue;
      auto D = HexRun (T.substr (0, Colon), 8);
      auto Bu = HexRun (T.substr (Colon + 1), 2);
      if (!D || !Bu || T.size () - Colon - 1 != 2) continue;
      if (*D != E.Location.Segment)
        throw BoardError (fmt::format ("{}: lies below {} of another domain", Name, P));
      Host = std::make_pair (static_cast<uint16_t> (*D), static_cast<uint8_t> (*Bu));
      break;
    }
    if (Host) RootBuses[Host->first].push_back (Host->second);
    else AllHaveParents = false;
    Parent[E.Location] = Host;

    BoardFunction F;
    F.Location = E.Location;
    F.Config = std::move (Config);
    B.Functions.push_back (std::move (F));
  }

  B.Name = "sysfs tree";
  B.Source = Where;
  B.RootBridges = AllHaveParents ? RootBridgesFromRootBuses (RootBuses) : DeriveRootBridges (B.Functions);
  ValidateBoard (B, Where);
  if (AllHaveParents) {
    for (const BoardFunction &F : B.Functions) {
      const BoardRootBridge *R = B.RootBridgeOf (F.Location);
      const auto            &P = Parent[F.Location];
      if (R && P && R->BusStart != P->second)
        throw BoardError (fmt::format ("{}: {} sits below pci{:04x}:{:02x}, but its bus lies in the range of "
                                       "pci{:04x}:{:02x}",
                                       Where, F.Location.ToString (), P->first, P->second, R->Segment, R->BusStart));
    }
  }
  return B;
}

// ---- Writing lspci -xxx ----------------------------------------------------------------

std::string FormatLspciDump (const std::vector<BoardFunction> &Functions) {
  std::string Out;
  for (const BoardFunction &F : Functions) {
    Out += F.Location.ToString ();
    std::string Label = F.Label.empty () ? std::string ("PCI function") : F.Label;
    for (char &C : Label)
      if (static_cast<unsigned char> (C) < 0x20) C = ' ';  // one header line per function
    Out += " " + Label;
    Out += '\n';
    for (size_t Off = 0; Off < F.Config.size (); Off += 16) {
      Out += Off < 0x100 ? fmt::format ("{:02x}:", Off) : fmt::format ("{:03x}:", Off);
      for (size_t I = Off; I < Off + 16 && I < F.Config.size (); ++I) Out += fmt::format (" {:02x}", F.Config[I]);
      Out += '\n';
    }
    Out += '\n';
  }
  return Out;
}

}  // namespace kelvane::host
