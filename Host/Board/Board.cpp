/*
 * Turns text, configuration bytes and descriptors into pieces of the board model and back, and
 * checks a whole board before it is used. The parsers return nullopt on malformed text and leave
 * the reporting to their caller. When only functions are known, root buses are found from the
 * bridges' bus ranges, and each root bus then becomes a root bridge reaching up to the next one.
 * The lookups by location are binary searches, so they give right answers only once ValidateBoard
 * has sorted the functions and root bridges. ValidateBoard throws at the first rule broken, and
 * its own later checks rely on its earlier ones.
 */
#include "Board/Board.h"

#include "Devices/AcpiDescriptors.h"

#include <Guid/Guids.h>
#include <IndustryStandard/Acpi.h>
#include <Protocol/Hash.h>
#include <Protocol/Hii.h>
#include <Protocol/Pcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/StatusCode.h>
#include <Protocol/VrelRegistration.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace kelvane::host {

namespace {

// Returns -1 for anything but a hex digit, which HexField takes as the end of the parse; both
// letter cases are accepted.
int HexDigit (char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Parses exactly Digits hex digits of Text starting at Pos.
std::optional<uint64_t> HexField (std::string_view Text, size_t Pos, size_t Digits) {
  // Checked before the loop so that it can index Text freely; a text that is too short fails
  // rather than giving a shorter number.
  if (Pos + Digits > Text.size ()) return std::nullopt;
  uint64_t V = 0;
  for (size_t I = 0; I < Digits; ++I) {
    int D = HexDigit (Text[Pos + I]);
    if (D < 0) return std::nullopt;
    // The first digit ends up highest: "2C" gives 2, then 2 << 4 | 12 = 0x2C. Up to 16 digits fit
    // in the result.
    V = (V << 4) | static_cast<uint64_t> (D);
  }
  return V;
}

// Parses a run of 1..MaxDigits hex digits that makes up all of Text.
std::optional<uint64_t> HexNumber (std::string_view Text, size_t MaxDigits) {
  // Leading zeros count towards the limit: with MaxDigits 4, "1f" and "001f" both give 0x1F, while
  // "0001f" is refused.
  if (Text.empty () || Text.size () > MaxDigits) return std::nullopt;
  return HexField (Text, 0, Text.size ());
}

}  // namespace

// ---- Guid --------------------------------------------------------------------

Guid Guid::FromEfi (const EFI_GUID &G) {
  Guid R;
  // The copy below takes exactly 16 bytes, so the structure must have no padding or other size.
  static_assert (sizeof (EFI_GUID) == 16, "");
  // Bytes holds the structure's memory order, not the order of the printed text: on a
  // little-endian host a Data1 of 0x12345678 is kept as 78 56 34 12. ToEfi makes the same copy the
  // other way, so a round trip changes nothing.
  std::memcpy (R.Bytes.data (), &G, 16);
  return R;
}

EFI_GUID Guid::ToEfi () const {
  EFI_GUID G;
  std::memcpy (&G, Bytes.data (), 16);
  return G;
}

// Prints from the EFI fields rather than from Bytes, so the first three groups read as numbers
// whatever the host's byte order. Parse takes the result back to the same GUID.
std::string Guid::ToString () const {
  EFI_GUID G = ToEfi ();
  return fmt::format ("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", G.Data1, G.Data2,
                      G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                      G.Data4[7]);
}

std::optional<Guid> Guid::Parse (std::string_view Text) {
  // Braces come off only as a pair around 36 characters; a text with just one brace keeps its
  // length and fails the next check.
  if (Text.size () == 38 && Text.front () == '{' && Text.back () == '}') Text = Text.substr (1, 36);
  // The length test has to come first, since the dash tests index the text up to position 23
  // without a check of their own.
  if (Text.size () != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') return std::nullopt;
  auto D1 = HexField (Text, 0, 8);
  auto D2 = HexField (Text, 9, 4);
  auto D3 = HexField (Text, 14, 4);
  if (!D1 || !D2 || !D3) return std::nullopt;
  EFI_GUID G;
  G.Data1 = static_cast<UINT32> (*D1);
  G.Data2 = static_cast<UINT16> (*D2);
  G.Data3 = static_cast<UINT16> (*D3);
  // Where the last eight bytes start in the text: two before the dash at 23, six after it. They
  // are read one by one because Data4 is a byte array with no byte order to mind.
  static constexpr size_t Pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t I = 0; I < 8; ++I) {
    auto B = HexField (Text, Pos[I], 2);
    if (!B) return std::nullopt;
    G.Data4[I] = static_cast<UINT8> (*B);
  }
  return FromEfi (G);
}

// ---- PciLocation -------------------------------------------------------------

std::string PciLocation::ToString () const {
  // All fields are hex, the device too: bus 0, device 31, function 7 of segment 0 prints as
  // 0000:00:1f.7.
  return fmt::format ("{:04x}:{:02x}:{:02x}.{:x}", Segment, Bus, Device, Function);
}

std::optional<PciLocation> PciLocation::Parse (std::string_view Text) {
  PciLocation L;
  // Optional segment: everything before the first of two colons.
  size_t First = Text.find (':');
  if (First == std::string_view::npos) return std::nullopt;
  // A second colon means a segment comes first; without one, the segment keeps its default. Only
  // the part before the first colon is cut off, so a third colon stays in the rest and fails the
  // pattern check below: "0:00:1f:0" leaves "00:1f:0", which has no dot at position 5.
  if (Text.find (':', First + 1) != std::string_view::npos) {
    auto Seg = HexNumber (Text.substr (0, First), 4);
    if (!Seg) return std::nullopt;
    L.Segment = static_cast<uint16_t> (*Seg);
    Text = Text.substr (First + 1);
  }
  // BB:DD.F
  if (Text.size () != 7 || Text[2] != ':' || Text[5] != '.') return std::nullopt;
  auto Bus = HexField (Text, 0, 2);
  auto Dev = HexField (Text, 3, 2);
  auto Fn = HexField (Text, 6, 1);
  // Two hex digits can spell more than the 5 bits a device number has, and one digit more than the
  // 3 bits of a function: "00:20.0" and "00:1f.8" are both refused. A bus may use its full two
  // digits.
  if (!Bus || !Dev || !Fn || *Dev > 0x1F || *Fn > 7) return std::nullopt;
  L.Bus = static_cast<uint8_t> (*Bus);
  L.Device = static_cast<uint8_t> (*Dev);
  L.Function = static_cast<uint8_t> (*Fn);
  return L;
}

// ---- BoardFunction -----------------------------------------------------------

uint16_t BoardFunction::Read16 (size_t Offset) const {
  // Both bytes must lie inside the space: with 256 bytes, 0xFE is the last offset that can be
  // read. Beyond it the answer is all ones, as a PCI read that nothing answers gives.
  if (Offset + 1 >= Config.size ()) return 0xFFFF;
  // Configuration space is little-endian: bytes 86 80 give 0x8086.
  return static_cast<uint16_t> (Config[Offset] | (Config[Offset + 1] << 8));
}

std::optional<std::pair<uint8_t, uint8_t>> BoardFunction::BridgeBuses () const {
  // Bit 7 of the header type marks a multi-function device and says nothing of the layout, so 0x81
  // still counts as layout 1.
  uint8_t Layout = HeaderType () & 0x7F;
  // Only bridge layouts, PCI-to-PCI (1) and CardBus (2), keep secondary and subordinate bus
  // numbers at 0x19 and 0x1A. The size test covers the higher of the two offsets.
  if ((Layout != 1 && Layout != 2) || Config.size () <= 0x1A) return std::nullopt;
  return std::make_pair (Config[0x19], Config[0x1A]);
}

// ---- Root bridges ------------------------------------------------------------

std::vector<uint8_t> EncodeDescriptors (const BoardRootBridge &Bridge) {
  // Raw bytes go out untouched, with no end tag added, so they must carry their own.
  if (Bridge.RawDescriptors) return *Bridge.RawDescriptors;
  std::vector<AddressSpace> List = Bridge.Resources;
  if (List.empty ()) {
    AddressSpace Bus;
    Bus.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
    Bus.Min = Bridge.BusStart;
    Bus.Max = Bridge.BusEnd;
    List.push_back (Bus);
  }
  std::vector<uint8_t> Out;
  for (const AddressSpace &A : List) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
    std::memset (&D, 0, sizeof D);
    D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    // The length field leaves out the descriptor byte and the two length bytes before it: 46 - 3 =
    // 43.
    D.Len = sizeof D - 3;
    D.ResType = A.ResType;
    D.GenFlag = A.GeneralFlags;
    D.SpecificFlag = A.TypeSpecificFlags;
    D.AddrSpaceGranularity = A.Granularity;
    D.AddrRangeMin = A.Min;
    D.AddrRangeMax = A.Max;
    D.AddrTranslationOffset = A.Translation;
    // Max is inclusive, so buses 0..0xFF give a length of 0x100. A Max below Min gives 0 instead
    // of a wrapped, huge length.
    D.AddrLen = A.Max >= A.Min ? A.Max - A.Min + 1 : 0;
    const auto *P = reinterpret_cast<const uint8_t *> (&D);
    Out.insert (Out.end (), P, P + sizeof D);
  }
  Out.push_back (ACPI_END_TAG_DESCRIPTOR);
  Out.push_back (0);  // checksum byte of the end tag: 0 means "not checked"
  return Out;
}

std::vector<BoardRootBridge> RootBridgesFromRootBuses (const std::map<uint16_t, std::vector<uint8_t>> &RootBuses) {
  std::vector<BoardRootBridge> Out;
  for (const auto &[Segment, BusList] : RootBuses) {
    std::vector<uint8_t> Buses = BusList;
    std::sort (Buses.begin (), Buses.end ());
    // A bus listed twice must become one bridge: {5, 5} would otherwise yield a first bridge of
    // 5..4, an empty range.
    Buses.erase (std::unique (Buses.begin (), Buses.end ()), Buses.end ());
    for (size_t I = 0; I < Buses.size (); ++I) {
      BoardRootBridge R;
      R.Segment = Segment;
      R.BusStart = Buses[I];
      // Each bridge runs up to the bus before the next root bus: {0x00, 0x40, 0x80} gives 00..3f,
      // 40..7f and 80..ff. The subtraction cannot wrap, since after the sort and unique the next
      // bus is at least 1.
      R.BusEnd = I + 1 < Buses.size () ? static_cast<uint8_t> (Buses[I + 1] - 1) : 0xFF;
      Out.push_back (R);
    }
  }
  return Out;
}

std::vector<BoardRootBridge> DeriveRootBridges (const std::vector<BoardFunction> &Functions) {
  // A bridge's secondary..subordinate range only counts when it lies above the
  // bridge's own bus: an unconfigured bridge (secondary 0) must not hide bus 0,
  // and no range can then cover the lowest bus of a segment. Per segment, the
  // buses holding functions and how many ranges cover each bus (a running
  // sum over range starts and ends): one pass over the functions.
  struct Segment {
    std::array<bool, 256> Used{};
    // One slot more than there are buses, for the -1 of a range that ends at bus 0xFF.
    std::array<int, 257>  Cover{};  // +1 at a range's first bus, -1 after its last
  };
  std::map<uint16_t, Segment> Segments;
  for (const BoardFunction &F : Functions) {
    Segment &S = Segments[F.Location.Segment];
    S.Used[F.Location.Bus] = true;
    if (auto BB = F.BridgeBuses (); BB && BB->first > F.Location.Bus && BB->second >= BB->first) {
      ++S.Cover[BB->first];
      --S.Cover[size_t (BB->second) + 1];
    }
  }
  std::map<uint16_t, std::vector<uint8_t>> Roots;
  for (const auto &[Number, S] : Segments) {
    int Covered = 0;
    for (size_t Bus = 0; Bus < 256; ++Bus) {
      // The sum is how many ranges hold this bus. A bridge with buses 1..3 adds 1 at bus 1 and
      // takes it off at bus 4, so 1, 2 and 3 are covered. Nested ranges add up, and the sum
      // returns to 0 only after the outermost ends.
      Covered += S.Cover[Bus];
      // With functions on buses 0, 2 and 0x80 and one bridge covering 1..3, the roots are 0 and
      // 0x80, which then become the ranges 00..7f and 80..ff. Uncovered buses without functions
      // are passed over and fall into the range of the root below them.
      if (S.Used[Bus] && Covered == 0) Roots[Number].push_back (uint8_t (Bus));
    }
  }
  return RootBridgesFromRootBuses (Roots);
}

// ---- Boot flow and protocols --------------------------------------------------

namespace {
struct BootEventEntry {
  BootEvent        Event;
  std::string_view Name;
};
// The one table behind both directions of the name mapping: a new event needs a row here, or it
// prints as "?" and cannot be parsed.
constexpr BootEventEntry kBootEvents[] = {
    {BootEvent::PciEnumerationComplete, "pci_enumeration_complete"},
    {BootEvent::DxeSmmReadyToLock, "dxe_smm_ready_to_lock"},
    {BootEvent::ExitBootServices, "exit_boot_services"},
    {BootEvent::S3Resume, "s3_resume"},
};
}  // namespace

std::string_view BootEventName (BootEvent Event) {
  for (const auto &E : kBootEvents)
    if (E.Event == Event) return E.Name;
  return "?";
}

// The match is exact, case included. The "?" that BootEventName gives for an event outside the
// table does not parse back.
std::optional<BootEvent> ParseBootEvent (std::string_view Name) {
  for (const auto &E : kBootEvents)
    if (E.Name == Name) return E.Event;
  return std::nullopt;
}

const std::vector<BootEvent> &DefaultBootFlow () {
  // Built on first use and then shared; each new Board copies it into its own BootFlow. S3 resume
  // is left out, so a board has to ask for it.
  static const std::vector<BootEvent> Flow = {BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock,
                                              BootEvent::ExitBootServices};
  return Flow;
}

// This list is also the set of names ValidateBoard accepts in a board's protocols, so a protocol
// that is to be switched off by name has to be listed here.
const std::vector<StandardProtocolInfo> &StandardProtocols () {
  static const std::vector<StandardProtocolInfo> List = {
      {"hii_string", &gEfiHiiStringProtocolGuid},
      {"hii_database", &gEfiHiiDatabaseProtocolGuid},
      {"hii_config_routing", &gEfiHiiConfigRoutingProtocolGuid},
      {"hii_font", &gEfiHiiFontProtocolGuid},
      {"hii_image", &gEfiHiiImageProtocolGuid},
      {"pcd", &gEfiPcdProtocolGuid},
      {"get_pcd_info", &gGetPcdInfoProtocolGuid},
      {"status_code_runtime", &gEfiStatusCodeRuntimeProtocolGuid},
      {"smm_base2", &gEfiSmmBase2ProtocolGuid},
      {"smm_communication", &gEfiSmmCommunicationProtocolGuid},
      {"hash", &gEfiHashProtocolGuid},
      {"vrel_registration", &gVrelRegistrationProtocolGuid},
  };
  return List;
}

// ---- Board ---------------------------------------------------------------------

bool Board::ProtocolPresent (std::string_view Name) const {
  auto It = Protocols.find (std::string (Name));
  // Absence means present: only an entry set to false turns a protocol off. A name nobody knows
  // therefore also answers true.
  return It == Protocols.end () || It->second;
}

const BoardFunction *Board::FindFunction (const PciLocation &Location) const {
  // Needs Functions in ascending order. The search stops at the first function not below Location,
  // which may be a later one, hence the equality test after it. The pointer returned goes stale
  // when Functions is changed.
  auto It = std::lower_bound (Functions.begin (), Functions.end (), Location,
                              [] (const BoardFunction &F, const PciLocation &L) { return F.Location < L; });
  return It != Functions.end () && It->Location == Location ? &*It : nullptr;
}

const BoardRootBridge *Board::RootBridgeOf (const PciLocation &Location) const {
  // The last root bridge starting at or below the bus, in its segment.
  auto It = std::upper_bound (RootBridges.begin (), RootBridges.end (), Location,
                              [] (const PciLocation &L, const BoardRootBridge &R) {
                                return std::tie (L.Segment, L.Bus) < std::tie (R.Segment, R.BusStart);
                              });
  // No bridge starts at or below the location, which includes a board without root bridges.
  if (It == RootBridges.begin ()) return nullptr;
  const BoardRootBridge &R = *std::prev (It);
  // The bridge found may still belong to a lower segment or end too early. With bridges 00..3f and
  // 80..ff, bus 0x50 finds the first one, fails against its end 0x3f and gets nullptr.
  return R.Segment == Location.Segment && Location.Bus >= R.BusStart && Location.Bus <= R.BusEnd ? &R : nullptr;
}

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 25 becomes 32, and 32
// stays 32.
size_t HobListBytes (const BoardHob &Hob) { return (kHobHeaderBytes + Hob.Data.size () + 7) & ~size_t (7); }

// Works on B in place. A throw can leave the functions already sorted, while the root bridges are
// put in order only after they have all passed.
void ValidateBoard (Board &B, const std::string &Where) {
  using Kind = BoardErrorSubject::Kind;
  // Does not return, so the code after a failed check can count on the condition having held.
  auto Fail = [&] (BoardErrorSubject S, std::string Name, std::string What) {
    throw BoardCheckError (Where, std::move (S), std::move (Name), std::move (What));
  };
  auto FailBoard = [&] (std::string What) { Fail ({}, "", std::move (What)); };
  auto Of = [] (Kind K, size_t Index, std::string Field = "") {
    BoardErrorSubject S;
    S.Subject = K;
    S.Index = Index;
    S.Field = std::move (Field);
    return S;
  };
  // Names a function by its location rather than its index, which the sort below may change.
  auto OfFunction = [] (const PciLocation &L, std::string Field = "") {
    BoardErrorSubject S;
    S.Subject = Kind::Function;
    S.Location = L;
    S.Field = std::move (Field);
    return S;
  };
  auto OfMember = [] (std::string Member) {
    BoardErrorSubject S;
    S.Subject = Kind::Member;
    S.Member = std::move (Member);
    return S;
  };

  if (B.Functions.size () > kMaxBoardFunctions)
    FailBoard (fmt::format ("{} functions; a board holds at most {}", B.Functions.size (), kMaxBoardFunctions));
  if (B.RootBridges.size () > kMaxRootBridges)
    FailBoard (fmt::format ("{} root bridges; a board holds at most {}", B.RootBridges.size (), kMaxRootBridges));

  for (const BoardFunction &F : B.Functions) {
    const std::string Name = "function " + F.Location.ToString ();
    if (F.Config.size () != 256 && F.Config.size () != 4096)
      Fail (OfFunction (F.Location), Name,
            fmt::format ("config space is {} bytes; expected 256 or 4096", F.Config.size ()));
    if (F.Location.Device > 31 || F.Location.Function > 7)
      Fail (OfFunction (F.Location), Name, "device must be 0..31 and function 0..7");
    // A range may end exactly at the end of the space: in 256 bytes, 0xFE+2 passes and 0xFE+3
    // fails. Read-only ranges may overlap and come in any order, unlike the two kinds below.
    for (const ReadOnlyRange &R : F.ReadOnly)
      if (R.Length == 0 || size_t (R.Offset) + R.Length > F.Config.size ())
        Fail (OfFunction (F.Location, "read_only"), Name,
              fmt::format ("read-only range 0x{:x}+{} lies outside its {}-byte config space", R.Offset, R.Length,
                           F.Config.size ()));
    // Reset bytes and write-once ranges: inside the space, ascending, apart.
    auto CheckRanges = [&] (const char *Field, const char *What, auto &&Ranges) {
      // One past the last byte of the range before. Ranges may touch: after 0x10+4, one at 0x14
      // passes and one at 0x12 fails.
      size_t End = 0;
      for (const auto &[Offset, Length] : Ranges) {
        if (Length == 0 || size_t (Offset) + Length > F.Config.size ())
          Fail (OfFunction (F.Location, Field), Name,
                fmt::format ("{} 0x{:x}+{} lies outside its {}-byte config space", What, Offset, Length, F.Config.size ()));
        if (Offset < End)
          Fail (OfFunction (F.Location, Field), Name,
                fmt::format ("{} 0x{:x}+{} overlaps or comes before the one ending at 0x{:x}", What, Offset, Length, End));
        End = size_t (Offset) + Length;
      }
    };
    // Both kinds are brought to offset and length so that one check serves them. A reset entry
    // without bytes has length 0 and is refused.
    std::vector<std::pair<uint16_t, size_t>> Spans;
    for (const ConfigBytes &R : F.Reset) Spans.emplace_back (R.Offset, R.Bytes.size ());
    CheckRanges ("reset", "reset bytes", Spans);
    // Each kind is checked on its own, so a write-once range may lie over reset bytes.
    Spans.clear ();
    for (const WriteOnceRange &W : F.WriteOnce) Spans.emplace_back (W.Offset, W.Length);
    CheckRanges ("write_once", "write-once range", Spans);
  }
  // Dumps and board files list their functions in order already: a sort
  // of those would only move every function's buffers about.
  const auto ByLocation = [] (const BoardFunction &A, const BoardFunction &C) { return A.Location < C.Location; };
  if (!std::is_sorted (B.Functions.begin (), B.Functions.end (), ByLocation))
    std::stable_sort (B.Functions.begin (), B.Functions.end (), ByLocation);
  // Once sorted, equal locations are neighbours, so comparing each function with the one before
  // finds every duplicate.
  for (size_t I = 1; I < B.Functions.size (); ++I)
    if (B.Functions[I].Location == B.Functions[I - 1].Location)
      Fail (OfFunction (B.Functions[I].Location), "function " + B.Functions[I].Location.ToString (), "is listed twice");

  // Root bridges are checked in ascending order but named by their place in
  // the board as given, which is where a board file has them.
  std::vector<size_t> Order (B.RootBridges.size ());
  // Order[K] is the given index of the bridge that comes K-th in ascending order; errors report
  // Order[K], not K.
  for (size_t I = 0; I < Order.size (); ++I) Order[I] = I;
  std::stable_sort (Order.begin (), Order.end (), [&] (size_t A, size_t C) {
    return std::tie (B.RootBridges[A].Segment, B.RootBridges[A].BusStart) <
           std::tie (B.RootBridges[C].Segment, B.RootBridges[C].BusStart);
  });
  for (size_t K = 0; K < Order.size (); ++K) {
    const BoardRootBridge &R = B.RootBridges[Order[K]];
    const std::string      Name = fmt::format ("root bridge {:04x}:{:02x}", R.Segment, R.BusStart);
    // Refused before the overlap check, which takes each range to be non-empty.
    if (R.BusStart > R.BusEnd)
      Fail (Of (Kind::RootBridge, Order[K]), Name,
            fmt::format ("bus range {:02x}..{:02x} is empty", R.BusStart, R.BusEnd));
    if (R.RawDescriptors && R.RawDescriptors->size () > 65536)
      Fail (Of (Kind::RootBridge, Order[K], "descriptors"), Name, "descriptors larger than 64 KiB");
    if (R.RawDescriptors) {
      // The one walk every reader of the list makes: it must reach the end
      // tag without any descriptor running past the bytes.
      DescriptorList List = WalkDescriptors (*R.RawDescriptors);
      if (!List.Ok ()) Fail (Of (Kind::RootBridge, Order[K], "descriptors"), Name + " descriptors", *List.Error);
    }
    if (K > 0) {
      const BoardRootBridge &P = B.RootBridges[Order[K - 1]];
      // Comparing with the bridge just before is enough, as that one has itself been checked
      // against its own predecessor. After 00..3f, a bridge at 40 passes and one at 3f fails.
      // Equal bus numbers in different segments do not clash.
      if (P.Segment == R.Segment && P.BusEnd >= R.BusStart)
        Fail (Of (Kind::RootBridge, Order[K]), Name,
              fmt::format ("its buses {:02x}..{:02x} overlap those of root bridge {:04x}:{:02x} ({:02x}..{:02x})",
                           R.BusStart, R.BusEnd, P.Segment, P.BusStart, P.BusStart, P.BusEnd));
    }
  }
  {
    std::vector<BoardRootBridge> Sorted;
    Sorted.reserve (Order.size ());
    // Order holds each index once, so no bridge is moved from twice. From here on the indices in
    // Order no longer fit B.RootBridges.
    for (size_t I : Order) Sorted.push_back (std::move (B.RootBridges[I]));
    B.RootBridges = std::move (Sorted);
  }
  // Has to follow the reordering above, because RootBridgeOf is a binary search over the sorted
  // bridges.
  for (const BoardFunction &F : B.Functions)
    if (!B.RootBridgeOf (F.Location))
      Fail (OfFunction (F.Location), "function " + F.Location.ToString (),
            fmt::format ("bus {:02x} of segment {:04x} lies in no root bridge's bus range", F.Location.Bus,
                         F.Location.Segment));

  if (B.ChipsetServices && B.ChipsetServices->Rules.size () > kMaxChipsetRules)
    Fail (OfMember ("chipset_services"), "", fmt::format ("more than {} chipset services rules", kMaxChipsetRules));

  if (B.Variables.size () > kMaxVariables) Fail (OfMember ("variables"), "", fmt::format ("more than {} variables", kMaxVariables));
  {
    // Two variables of one name and GUID would be one variable in the store,
    // the last silently winning: refused, as a function listed twice is.
    std::map<std::pair<std::u16string, Guid>, size_t> Seen;
    for (size_t I = 0; I < B.Variables.size (); ++I) {
      const BoardVariable &V = B.Variables[I];
      const std::string    Name = fmt::format ("variable {}", I);
      if (V.Name.empty ()) Fail (Of (Kind::Variable, I), Name, "empty name");
      if (V.Data.size () > kMaxVariableBytes)
        Fail (Of (Kind::Variable, I, "data"), Name,
              fmt::format ("{} bytes; at most {}", V.Data.size (), kMaxVariableBytes));
      // emplace leaves an existing entry alone, so It->second is the index of the earlier
      // variable. The same name under another GUID is a different variable and passes.
      if (auto [It, New] = Seen.emplace (std::make_pair (V.Name, V.Vendor), I); !New)
        Fail (Of (Kind::Variable, I, "name"), Name,
              fmt::format ("the same name and GUID {} as variable {}", V.Vendor.ToString (), It->second));
    }
  }
  if (B.Hobs.size () > kMaxHobs) Fail (OfMember ("hobs"), "", fmt::format ("more than {} HOBs", kMaxHobs));
  {
    size_t Total = 0;
    for (size_t I = 0; I < B.Hobs.size (); ++I) {
      const std::string Name = fmt::format ("HOB {}", I);
      if (B.Hobs[I].Data.size () > kMaxHobDataBytes)
        Fail (Of (Kind::Hob, I, "data"), Name,
              fmt::format ("{} data bytes; at most {}", B.Hobs[I].Data.size (), kMaxHobDataBytes));
      // Summed with headers and padding, as the list will hold them, so the error names the first
      // HOB that goes over the total.
      Total += HobListBytes (B.Hobs[I]);
      if (Total > kMaxHobListBytes)
        Fail (Of (Kind::Hob, I), Name,
              fmt::format ("the HOBs up to this one take {} bytes of the HOB list; all HOBs together take at most {} "
                           "(each its data and a {}-byte header, rounded up to 8)",
                           Total, kMaxHobListBytes, kHobHeaderBytes));
    }
  }

  if (B.FlashMap) {
    if (B.FlashMap->Regions.size () > kMaxFlashRegions)
      Fail (Of (Kind::FlashMap, 0), "", fmt::format ("more than {} regions", kMaxFlashRegions));
    uint64_t End = 0;  // the regions lie one after the other, each 16-byte aligned
    for (size_t I = 0; I < B.FlashMap->Regions.size (); ++I) {
      const FlashRegionDesc &R = B.FlashMap->Regions[I];
      const std::string      Name = fmt::format ("flash map region {}", I);
      // The start is rounded up to 16 before the size is added: with sizes 0x11 and 0x20, the
      // first region ends at 0x11, and the second starts at 0x20 and ends at 0x40.
      End = ((End + 15) & ~uint64_t (15)) + R.Size;
      if (End > kMaxFlashBytes)
        Fail (Of (Kind::FlashRegion, I, "size"), Name,
              fmt::format ("the regions up to this one need {:#x} bytes of flash; the flash holds at most {:#x}", End,
                           kMaxFlashBytes));
      // Compared on its own as well, since a Size near 2^64 can wrap End to a small number that
      // passes the check above.
      if (R.Size > kMaxFlashRegionBytes)
        Fail (Of (Kind::FlashRegion, I, "size"), Name, fmt::format ("{} bytes; at most {}", R.Size, kMaxFlashRegionBytes));
      // Contents may be shorter than the region, or empty, but not longer.
      if (R.Contents.size () > R.Size)
        Fail (Of (Kind::FlashRegion, I, "contents"), Name,
              fmt::format ("{} bytes of contents exceed its size {}", R.Contents.size (), R.Size));
    }
  }

  for (const auto &[Name, Present] : B.Protocols) {
    bool Known = false;
    // ProtocolPresent treats unlisted names as present, so a misspelled name would quietly leave
    // its protocol switched on; it is refused here instead.
    for (const auto &P : StandardProtocols ()) Known = Known || P.Name == Name;
    if (!Known) Fail (OfMember ("protocols"), "", "unknown standard protocol \"" + Name + "\"");
  }
  if (B.BootFlow.size () > kMaxBootEvents)
    Fail (OfMember ("boot_flow"), "", fmt::format ("more than {} boot flow events", kMaxBootEvents));
  if (B.PmTimerBits != 24 && B.PmTimerBits != 32) Fail (OfMember ("cpu"), "", "the PM timer is 24 or 32 bits wide");
  if (B.TscFrequencyHz == 0) Fail (OfMember ("cpu"), "", "the TSC frequency must not be 0");
}

}  // namespace kelvane::host
