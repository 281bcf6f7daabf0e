#include "Board/Board.h"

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
#include <cstring>
#include <set>

namespace kelvane::host {

namespace {

int HexDigit (char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Parses exactly Digits hex digits of Text starting at Pos.
std::optional<uint64_t> HexField (std::string_view Text, size_t Pos, size_t Digits) {
  if (Pos + Digits > Text.size ()) return std::nullopt;
  uint64_t V = 0;
  for (size_t I = 0; I < Digits; ++I) {
    int D = HexDigit (Text[Pos + I]);
    if (D < 0) return std::nullopt;
    V = (V << 4) | static_cast<uint64_t> (D);
  }
  return V;
}

// Parses a run of 1..MaxDigits hex digits that makes up all of Text.
std::optional<uint64_t> HexNumber (std::string_view Text, size_t MaxDigits) {
  if (Text.empty () || Text.size () > MaxDigits) return std::nullopt;
  return HexField (Text, 0, Text.size ());
}

}  // namespace

// ---- Guid --------------------------------------------------------------------

Guid Guid::FromEfi (const EFI_GUID &G) {
  Guid R;
  static_assert (sizeof (EFI_GUID) == 16, "");
  std::memcpy (R.Bytes.data (), &G, 16);
  return R;
}

EFI_GUID Guid::ToEfi () const {
  EFI_GUID G;
  std::memcpy (&G, Bytes.data (), 16);
  return G;
}

std::string Guid::ToString () const {
  EFI_GUID G = ToEfi ();
  return fmt::format ("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", G.Data1, G.Data2,
                      G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                      G.Data4[7]);
}

std::optional<Guid> Guid::Parse (std::string_view Text) {
  if (Text.size () == 38 && Text.front () == '{' && Text.back () == '}') Text = Text.substr (1, 36);
  if (Text.size () != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') return std::nullopt;
  auto D1 = HexField (Text, 0, 8);
  auto D2 = HexField (Text, 9, 4);
  auto D3 = HexField (Text, 14, 4);
  if (!D1 || !D2 || !D3) return std::nullopt;
  EFI_GUID G;
  G.Data1 = static_cast<UINT32> (*D1);
  G.Data2 = static_cast<UINT16> (*D2);
  G.Data3 = static_cast<UINT16> (*D3);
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
  return fmt::format ("{:04x}:{:02x}:{:02x}.{:x}", Segment, Bus, Device, Function);
}

std::optional<PciLocation> PciLocation::Parse (std::string_view Text) {
  PciLocation L;
  // Optional segment: everything before the first of two colons.
  size_t First = Text.find (':');
  if (First == std::string_view::npos) return std::nullopt;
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
  if (!Bus || !Dev || !Fn || *Dev > 0x1F || *Fn > 7) return std::nullopt;
  L.Bus = static_cast<uint8_t> (*Bus);
  L.Device = static_cast<uint8_t> (*Dev);
  L.Function = static_cast<uint8_t> (*Fn);
  return L;
}

// ---- BoardFunction -----------------------------------------------------------

uint16_t BoardFunction::Read16 (size_t Offset) const {
  if (Offset + 1 >= Config.size ()) return 0xFFFF;
  return static_cast<uint16_t> (Config[Offset] | (Config[Offset + 1] << 8));
}

std::optional<std::pair<uint8_t, uint8_t>> BoardFunction::BridgeBuses () const {
  uint8_t Layout = HeaderType () & 0x7F;
  if ((Layout != 1 && Layout != 2) || Config.size () <= 0x1A) return std::nullopt;
  return std::make_pair (Config[0x19], Config[0x1A]);
}

// ---- Root bridges ------------------------------------------------------------

std::vector<uint8_t> EncodeDescriptors (const BoardRootBridge &Bridge) {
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
    D.Len = sizeof D - 3;
    D.ResType = A.ResType;
    D.GenFlag = A.GeneralFlags;
    D.SpecificFlag = A.TypeSpecificFlags;
    D.AddrSpaceGranularity = A.Granularity;
    D.AddrRangeMin = A.Min;
    D.AddrRangeMax = A.Max;
    D.AddrTranslationOffset = A.Translation;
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
    Buses.erase (std::unique (Buses.begin (), Buses.end ()), Buses.end ());
    for (size_t I = 0; I < Buses.size (); ++I) {
      BoardRootBridge R;
      R.Segment = Segment;
      R.BusStart = Buses[I];
      R.BusEnd = I + 1 < Buses.size () ? static_cast<uint8_t> (Buses[I + 1] - 1) : 0xFF;
      Out.push_back (R);
    }
  }
  return Out;
}

std::vector<BoardRootBridge> DeriveRootBridges (const std::vector<BoardFunction> &Functions) {
  // A bridge's secondary..subordinate range only counts when it lies above the
  // bridge's own bus: an unconfigured bridge (secondary 0) must not hide bus 0,
  // and no range can then cover the lowest bus of a segment.
  std::map<uint16_t, std::vector<std::pair<uint8_t, uint8_t>>> Ranges;
  std::map<uint16_t, std::set<uint8_t>> Buses;
  for (const BoardFunction &F : Functions) {
    Buses[F.Location.Segment].insert (F.Location.Bus);
    if (auto BB = F.BridgeBuses (); BB && BB->first > F.Location.Bus && BB->second >= BB->first)
      Ranges[F.Location.Segment].push_back (*BB);
  }
  std::map<uint16_t, std::vector<uint8_t>> Roots;
  for (const auto &[Segment, Set] : Buses) {
    for (uint8_t Bus : Set) {
      bool Covered = false;
      for (const auto &[Lo, Hi] : Ranges[Segment]) Covered = Covered || (Bus >= Lo && Bus <= Hi);
      if (!Covered) Roots[Segment].push_back (Bus);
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

std::optional<BootEvent> ParseBootEvent (std::string_view Name) {
  for (const auto &E : kBootEvents)
    if (E.Name == Name) return E.Event;
  return std::nullopt;
}

const std::vector<BootEvent> &DefaultBootFlow () {
  static const std::vector<BootEvent> Flow = {BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock,
                                              BootEvent::ExitBootServices};
  return Flow;
}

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
  return It == Protocols.end () || It->second;
}

const BoardFunction *Board::FindFunction (const PciLocation &Location) const {
  auto It = std::lower_bound (Functions.begin (), Functions.end (), Location,
                              [] (const BoardFunction &F, const PciLocation &L) { return F.Location < L; });
  return It != Functions.end () && It->Location == Location ? &*It : nullptr;
}

const BoardRootBridge *Board::RootBridgeOf (const PciLocation &Location) const {
  for (const BoardRootBridge &R : RootBridges)
    if (R.Segment == Location.Segment && Location.Bus >= R.BusStart && Location.Bus <= R.BusEnd) return &R;
  return nullptr;
}

void ValidateBoard (Board &B, const std::string &Where) {
  auto Fail = [&] (const std::string &What) { throw BoardError (Where + ": " + What); };

  if (B.Functions.size () > kMaxBoardFunctions)
    Fail (fmt::format ("{} functions; a board holds at most {}", B.Functions.size (), kMaxBoardFunctions));
  if (B.RootBridges.size () > kMaxRootBridges)
    Fail (fmt::format ("{} root bridges; a board holds at most {}", B.RootBridges.size (), kMaxRootBridges));

  for (const BoardFunction &F : B.Functions) {
    const std::string Name = "function " + F.Location.ToString ();
    if (F.Config.size () != 256 && F.Config.size () != 4096)
      Fail (fmt::format ("{}: config space is {} bytes; expected 256 or 4096", Name, F.Config.size ()));
    if (F.Location.Device > 31 || F.Location.Function > 7) Fail (Name + ": device must be 0..31 and function 0..7");
    for (const ReadOnlyRange &R : F.ReadOnly)
      if (R.Length == 0 || size_t (R.Offset) + R.Length > F.Config.size ())
        Fail (fmt::format ("{}: read-only range 0x{:x}+{} lies outside its {}-byte config space", Name, R.Offset,
                           R.Length, F.Config.size ()));
  }
  std::stable_sort (B.Functions.begin (), B.Functions.end (),
                    [] (const BoardFunction &A, const BoardFunction &C) { return A.Location < C.Location; });
  for (size_t I = 1; I < B.Functions.size (); ++I)
    if (B.Functions[I].Location == B.Functions[I - 1].Location)
      Fail ("function " + B.Functions[I].Location.ToString () + " is listed twice");

  std::stable_sort (B.RootBridges.begin (), B.RootBridges.end (), [] (const BoardRootBridge &A, const BoardRootBridge &C) {
    return std::tie (A.Segment, A.BusStart) < std::tie (C.Segment, C.BusStart);
  });
  for (size_t I = 0; I < B.RootBridges.size (); ++I) {
    const BoardRootBridge &R = B.RootBridges[I];
    if (R.BusStart > R.BusEnd)
      Fail (fmt::format ("root bridge {:04x}:{:02x}: bus range {:02x}..{:02x} is empty", R.Segment, R.BusStart,
                         R.BusStart, R.BusEnd));
    if (R.RawDescriptors && R.RawDescriptors->size () > 65536)
      Fail (fmt::format ("root bridge {:04x}:{:02x}: descriptors larger than 64 KiB", R.Segment, R.BusStart));
    if (R.RawDescriptors) {
      // The walk steps from descriptor to descriptor by their 3-byte headers
      // until an end tag: every step must stay inside the bytes given, or the
      // driver would read past them.
      const std::vector<uint8_t> &D = *R.RawDescriptors;
      size_t Pos = 0;
      for (;;) {
        if (Pos >= D.size ())
          Fail (fmt::format ("root bridge {:04x}:{:02x}: descriptors: no end tag (0x79) within the {} bytes; the "
                             "driver's scan would read past them",
                             R.Segment, R.BusStart, D.size ()));
        if (D[Pos] == ACPI_END_TAG_DESCRIPTOR) break;
        size_t Length = Pos + 3 <= D.size () ? size_t (D[Pos + 1] | (D[Pos + 2] << 8)) : 0;
        if (Pos + 3 + Length > D.size () || (D[Pos] == ACPI_ADDRESS_SPACE_DESCRIPTOR && Pos + 15 > D.size ()))
          Fail (fmt::format ("root bridge {:04x}:{:02x}: descriptors: the descriptor at byte {} runs past the {} bytes",
                             R.Segment, R.BusStart, Pos, D.size ()));
        Pos += 3 + Length;
      }
    }
    if (I > 0) {
      const BoardRootBridge &P = B.RootBridges[I - 1];
      if (P.Segment == R.Segment && P.BusEnd >= R.BusStart)
        Fail (fmt::format ("root bridges {:04x}:{:02x}..{:02x} and {:04x}:{:02x}..{:02x} overlap", P.Segment,
                           P.BusStart, P.BusEnd, R.Segment, R.BusStart, R.BusEnd));
    }
  }
  for (const BoardFunction &F : B.Functions)
    if (!B.RootBridgeOf (F.Location))
      Fail ("function " + F.Location.ToString () + " lies on no root bridge's bus range");

  if (B.ChipsetServices && B.ChipsetServices->Rules.size () > kMaxChipsetRules)
    Fail (fmt::format ("more than {} chipset services rules", kMaxChipsetRules));

  if (B.Variables.size () > kMaxVariables) Fail (fmt::format ("more than {} variables", kMaxVariables));
  for (size_t I = 0; I < B.Variables.size (); ++I) {
    const BoardVariable &V = B.Variables[I];
    if (V.Name.empty ()) Fail (fmt::format ("variable {} has an empty name", I));
    if (V.Data.size () > kMaxVariableBytes)
      Fail (fmt::format ("variable {}: {} bytes; at most {}", I, V.Data.size (), kMaxVariableBytes));
  }
  if (B.Hobs.size () > kMaxHobs) Fail (fmt::format ("more than {} HOBs", kMaxHobs));
  for (size_t I = 0; I < B.Hobs.size (); ++I)
    if (B.Hobs[I].Data.size () > kMaxHobDataBytes)
      Fail (fmt::format ("HOB {}: {} data bytes; at most {}", I, B.Hobs[I].Data.size (), kMaxHobDataBytes));

  if (B.FlashMap) {
    if (B.FlashMap->Regions.size () > kMaxFlashRegions)
      Fail (fmt::format ("flash map: more than {} regions", kMaxFlashRegions));
    for (size_t I = 0; I < B.FlashMap->Regions.size (); ++I) {
      const FlashRegionDesc &R = B.FlashMap->Regions[I];
      if (R.Size > kMaxFlashRegionBytes)
        Fail (fmt::format ("flash map region {}: {} bytes; at most {}", I, R.Size, kMaxFlashRegionBytes));
      if (R.Contents.size () > R.Size)
        Fail (fmt::format ("flash map region {}: {} bytes of contents exceed its size {}", I, R.Contents.size (),
                           R.Size));
    }
  }

  for (const auto &[Name, Present] : B.Protocols) {
    bool Known = false;
    for (const auto &P : StandardProtocols ()) Known = Known || P.Name == Name;
    if (!Known) Fail ("unknown standard protocol \"" + Name + "\"");
  }
  if (B.BootFlow.size () > kMaxBootEvents) Fail (fmt::format ("more than {} boot flow events", kMaxBootEvents));
  if (B.PmTimerBits != 24 && B.PmTimerBits != 32) Fail ("the PM timer is 24 or 32 bits wide");
  if (B.TscFrequencyHz == 0) Fail ("the TSC frequency must not be 0");
}

}  // namespace kelvane::host
