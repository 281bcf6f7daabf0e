#include "Board/Import.h"

#include "Board/BoardJson.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <unordered_map>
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

// Reads lines of at most kMaxLineLength characters from a source of at most
// kMaxDumpBytes, holding no more than one line and one read-ahead chunk.
// Fill reads up to its capacity into the buffer and gives 0 at the end.
class LineReader {
 public:
  using ChunkSource = std::function<size_t (char *, size_t)>;
  LineReader (ChunkSource Fill, const std::string &Source)
      : Source_ (Source), Read_ (std::move (Fill)), Chunk_ (new char[kInputChunkBytes]) {}

  bool Next (std::string &Line) {
    Line.clear ();
    bool Any = false;
    for (;;) {
      if (Pos_ == Len_ && !Fill ()) break;
      Any = true;
      const char *Start = Chunk_.get () + Pos_;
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
    const size_t N = Read_ (Chunk_.get (), kInputChunkBytes);
    if (N == 0) return false;
    Pos_ = 0;
    Len_ = N;
    Total_ += Len_;
    if (Total_ > kMaxDumpBytes)
      throw BoardError (fmt::format ("{}: larger than {} MiB; refusing to read further", Source_,
                                     kMaxDumpBytes >> 20));
    return true;
  }

  std::string             Source_;
  ChunkSource             Read_;
  std::unique_ptr<char[]> Chunk_;
  size_t                  Pos_ = 0;
  size_t                  Len_ = 0;
  size_t                  Number_ = 0;
  uint64_t                Total_ = 0;
};

LineReader StreamLines (std::istream &In, const std::string &Source) {
  std::streambuf *Buf = In.rdbuf ();
  return LineReader (
      [Buf] (char *To, size_t Capacity) {
        const std::streamsize N = Buf ? Buf->sgetn (To, static_cast<std::streamsize> (Capacity)) : 0;
        return N > 0 ? static_cast<size_t> (N) : size_t (0);
      },
      Source);
}

LineReader FileLines (InputFile &In) {
  return LineReader ([&In] (char *To, size_t Capacity) { return In.ReadChunk ({To, Capacity}); }, In.Label ());
}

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

}  // namespace

// ---- lspci -xxx ------------------------------------------------------------------

// The lines of a dump are read as `lspci -F` reads them:
//  - "[DDDD:]BB:DD.F " (the address and a space) starts a function;
//  - "X..X:" alone or followed by " hh" groups (one to three hex digits of
//    offset, any number of bytes, trailing blanks allowed) gives config
//    bytes at that offset of the current function; after the colon anything
//    else is an error;
//  - an empty line ends the current function;
//  - every other line (a command line, a shell prompt, -v/-vv/-vvv text,
//    tool warnings) is skipped, and so are config rows outside a function.
// A function must have its config bytes up to 0xff at least; bytes the dump
// leaves out read 0xff, as they do in lspci's own print of the dump. Bytes
// beyond 0xff make the function a 4096-byte one.
namespace {

Board ImportLspciLines (LineReader &Reader, const std::string &Source) {
  Board      B;
  std::string Line;
  std::unordered_map<PciLocation, size_t, PciLocationHash> FirstSeen;  // location -> line of its header
  size_t Skipped = 0;

  BoardFunction *Current = nullptr;
  size_t         CurrentLine = 0;
  size_t         Extent = 0;  // one past the highest config byte the dump gives
  size_t         LastRowLine = 0;
  auto Finish = [&] () {
    if (!Current) return;
    if (Extent == 0)
      throw BoardError (fmt::format ("{}:{}: function {} has no config dump; run lspci with -xxx or -xxxx", Source,
                                     CurrentLine, Current->Location.ToString ()));
    if (Extent < 256)
      throw BoardError (fmt::format ("{}:{}: function {} has config bytes only up to {:#x}; expected 256 (lspci -xxx) "
                                     "or 4096 (lspci -xxxx)",
                                     Source, CurrentLine, Current->Location.ToString (), Extent - 1));
    // lspci refuses a dump that stops inside a function's extended space:
    // its bytes past the cut are not known, and 0xff there would pass for
    // a capability list's end.
    if (Extent > 256 && Extent < 4096)
      throw BoardError (fmt::format ("{}:{}: function {} stops at {:#x}, inside its extended configuration space; "
                                     "expected 256 bytes (lspci -xxx) or 4096 (lspci -xxxx): the dump is cut short",
                                     Source, LastRowLine, Current->Location.ToString (), Extent - 1));
    Current->Config.resize (Extent <= 256 ? 256 : 4096, 0xFF);
    Current = nullptr;
  };

  while (Reader.Next (Line)) {
    const size_t LineNo = Reader.Number ();
    std::string_view L = Line;
    if (LineNo == 1 && L.substr (0, 3) == "\xEF\xBB\xBF") L.remove_prefix (3);  // a UTF-8 byte-order mark
    if (LineNo == 1 && (L.substr (0, 2) == "\xFF\xFE" || L.substr (0, 2) == "\xFE\xFF" || (L.size () > 1 && L[1] == '\0')))
      throw BoardError (fmt::format ("{}:1: the file is UTF-16 text; lspci dumps are ASCII: convert it, e.g. iconv -f "
                                     "UTF-16 -t UTF-8",
                                     Source));
    if (L.find ('\r') != std::string_view::npos)
      throw BoardError (fmt::format ("{}:{}: a carriage return (CR) inside the line: the file's lines seem to end with "
                                     "CR alone; convert it with tr '\\r' '\\n'",
                                     Source, LineNo));
    if (L.empty ()) {
      Finish ();
      continue;
    }
    size_t Space = L.find (' ');
    if (Space != std::string_view::npos) {
      if (auto A = ParseAddressToken (L.substr (0, Space))) {
        Finish ();
        A->Location.Segment = CheckedSegment (A->Domain, fmt::format ("{}:{}", Source, LineNo));
        if (auto [It, New] = FirstSeen.emplace (A->Location, LineNo); !New)
          throw BoardError (fmt::format ("{}:{}: function {} appears twice (first at line {})", Source, LineNo,
                                         A->Location.ToString (), It->second));
        if (B.Functions.size () >= kMaxBoardFunctions)
          throw BoardError (fmt::format ("{}:{}: more than {} functions; a board holds at most {}", Source, LineNo,
                                         kMaxBoardFunctions, kMaxBoardFunctions));
        B.Functions.emplace_back ();
        Current = &B.Functions.back ();
        Current->Location = A->Location;
        Current->Config.reserve (256);
        CurrentLine = LineNo;
        Extent = 0;
        continue;
      }
    }

    // A config row: hex digits, a colon, then nothing or a space.
    size_t Colon = 0;
    while (Colon < L.size () && Colon < 5 && Hex (L[Colon]) >= 0) ++Colon;
    const bool Row = Colon > 0 && Colon < L.size () && L[Colon] == ':' && (Colon + 1 == L.size () || L[Colon + 1] == ' ');
    if (!Row) {
      ++Skipped;
      continue;
    }
    if (!Current) {
      ++Skipped;
      continue;
    }
    uint64_t Offset = *HexRun (L.substr (0, Colon), 5);
    // " hh" groups through a raw pointer: a dump of 65536 functions has a
    // million of these rows.
    const char *P = L.data ();
    size_t      End = L.size ();
    while (End > Colon + 1 && (P[End - 1] == ' ' || P[End - 1] == '\t')) --End;
    size_t  Pos = Colon + 1;
    uint8_t Bytes[4096];
    size_t  N = 0;
    while (Pos < End) {
      if (Pos + 3 > End || P[Pos] != ' ' || Hex (P[Pos + 1]) < 0 || Hex (P[Pos + 2]) < 0 ||
          (Pos + 3 < End && P[Pos + 3] != ' '))
        throw BoardError (fmt::format ("{}:{}:{}: expected config bytes \" hh\" after \"{}\", found \"{}\"", Source,
                                       LineNo, Pos + 1, L.substr (0, Colon + 1), Excerpt (L.substr (Pos))));
      if (N == sizeof Bytes || Offset + N >= 4096)
        throw BoardError (fmt::format ("{}:{}: config bytes beyond offset 0xfff for function {}", Source, LineNo,
                                       Current->Location.ToString ()));
      Bytes[N++] = static_cast<uint8_t> (Hex (P[Pos + 1]) * 16 + Hex (P[Pos + 2]));
      Pos += 3;
    }
    if (Offset + N > 4096)
      throw BoardError (fmt::format ("{}:{}: config bytes beyond offset 0xfff for function {}", Source, LineNo,
                                     Current->Location.ToString ()));
    std::vector<uint8_t> &C = Current->Config;
    if (C.size () < Offset + N) C.resize (Offset + N, 0xFF);
    std::copy (Bytes, Bytes + N, C.begin () + static_cast<std::ptrdiff_t> (Offset));
    Extent = std::max<size_t> (Extent, Offset + N);
    LastRowLine = LineNo;
  }
  Finish ();
  if (B.Functions.empty ())
    throw BoardError (Source + ": no PCI functions found; expected the output of lspci -xxx or lspci -xxxx");

  B.Name = "lspci dump";
  B.Source = Source;
  if (Skipped)
    B.ReadNotes.Lines.push_back (fmt::format ("{} line{} of {} skipped: neither a function nor its config bytes (a "
                                              "command line, a prompt, -v text)",
                                              Skipped, Skipped == 1 ? "" : "s", Source));
  B.RootBridges = DeriveRootBridges (B.Functions);
  ValidateBoard (B, Source);
  return B;
}

}  // namespace

Board ImportLspci (std::istream &In, const std::string &Source) {
  LineReader Reader = StreamLines (In, Source);
  return ImportLspciLines (Reader, Source);
}

// A dump is read a chunk at a time, never whole: a segment of 4096-byte
// functions is some 900 MB of text.
Board ImportLspciFile (const std::filesystem::path &Path) {
  return AsBoardInput ([&] {
    InputFile  In = InputFile::Open (Path, kDumpInput);
    LineReader Reader = FileLines (In);
    return ImportLspciLines (Reader, In.Label ());
  });
}

Board ImportLspciStandardInput () {
  return AsBoardInput ([&] {
    InputFile  In = InputFile::StandardInput (kDumpInput, "stdin");
    LineReader Reader = FileLines (In);
    return ImportLspciLines (Reader, In.Label ());
  });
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
    const std::string    Text = AsBoardInput ([&] { return ReadInputFile (Resolved / "config", kSysfsConfigInput, Name + "/config"); });
    std::vector<uint8_t> Config (Text.begin (), Text.end ());
    if (Config.size () != 256 && Config.size () != 4096)
      throw BoardError (fmt::format ("{}/config: {} bytes; expected 256 or 4096 (without root, sysfs shows only "
                                     "the first 64)",
                                     Name, Config.size ()));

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
