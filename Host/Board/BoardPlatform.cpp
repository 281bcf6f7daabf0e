#include "Board/BoardPlatform.h"

#include "Board/Board.h"
#include "Devices/Chipset.h"
#include "Devices/HashProtocol.h"
#include "Devices/VrelService.h"

#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace kelvane::host {

// ---- BoardCf8Chipset -----------------------------------------------------------------

BoardCf8Chipset::BoardCf8Chipset (Platform &P, PciMachine &Machine, unsigned PmTimerBits)
    : Pci_ (Machine, 0), Cf8_ (P, *this), Timer_ (P, PmTimerBits) {
  Cf8_.Attach ();
  Redecode ();
}

uint32_t BoardCf8Chipset::ConfigRead (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register,
                                      unsigned Width) {
  return Pci_.ConfigRead (Bus, Device, Function, Register, Width);
}

void BoardCf8Chipset::ConfigWrite (uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, unsigned Width,
                                   uint32_t Value) {
  Pci_.ConfigWrite (Bus, Device, Function, Register, Width, Value);
  if (Bus == 0 && Device == Chipset::LpcDevice) Redecode ();
}

void BoardCf8Chipset::Redecode () {
  bool Enabled = (Pci_.ConfigRead (0, Chipset::LpcDevice, Chipset::LpcFunction, Chipset::AcpiControlRegister, 1) &
                  Chipset::AcpiEnableBit) != 0;
  uint32_t Base = Pci_.ConfigRead (0, Chipset::LpcDevice, Chipset::PmcFunction, Chipset::AcpiBaseRegister, 2);
  Timer_.MapAt (PmTimer::DecodedPort (Enabled, Base));
}

// ---- Building the platform ----------------------------------------------------------

namespace {

const EFI_GUID &ProtocolGuid (std::string_view Name) {
  for (const auto &S : StandardProtocols ())
    if (S.Name == Name) return *S.Protocol;
  throw std::logic_error ("no standard protocol " + std::string (Name));
}

void UninstallAll (Platform &P, const EFI_GUID &Protocol) {
  for (EFI_HANDLE H : P.HandlesWith (Protocol)) P.UninstallProtocol (H, Protocol, P.HandleInterface (H, Protocol));
}

FlashMap BuildBoardFlashMap (Platform &P, const FlashMapDesc &D) {
  FlashMapLayout L;
  L.DigestAlgorithm = D.DigestAlgorithm;
  for (const FlashRegionDesc &R : D.Regions) {
    FlashRegion Out;
    Out.Type = R.Type.ToEfi ();
    Out.Id = R.Id;
    // The whole region, filled as the board says (the builder would fill with
    // erased flash, 0xFF, and does not take empty contents).
    Out.Contents = R.Contents;
    Out.Contents.resize (R.Size, R.Fill);
    Out.Size = R.Size;
    Out.Attributes = R.Attributes;
    if (R.CorruptDigest) {
      std::vector<uint8_t> Bytes = Out.Contents;
      Bytes.resize (R.Size, 0xFF);
      Sha256Digest Digest = Sha256 (Bytes);
      Digest[0] ^= 0xFF;
      Out.Digest = Digest;
    }
    L.Regions.push_back (std::move (Out));
  }
  FlashMap M = BuildFlashMap (P, L);
  if (D.CorruptChecksum) reinterpret_cast<uint8_t *> (M.Address)[17] += 1;  // a byte only the checksum covers
  return M;
}

}  // namespace

const ChipsetRule *ChipsetRuleFor (const ChipsetServicesDesc &C, const BoardFunction &F) {
  for (const ChipsetRule &R : C.Rules) {
    if (R.Bus && *R.Bus != F.Location.Bus) continue;
    if (R.Device && *R.Device != F.Location.Device) continue;
    if (R.Function && *R.Function != F.Location.Function) continue;
    if (R.VendorId && *R.VendorId != F.VendorId ()) continue;
    if (R.DeviceId && *R.DeviceId != F.DeviceId ()) continue;
    return &R;
  }
  return nullptr;
}

namespace {

// The board's masks, reset bytes and write-once ranges on a function built
// from its bytes.
PciConfigSpace WithRanges (PciConfigSpace Space, const BoardFunction &F) {
  Space.ProtectStandardRegisters ();
  for (const ReadOnlyRange &R : F.ReadOnly) Space.SetReadOnly (R.Offset, R.Length);
  Space.ResetSubsystemIdToZero ();
  for (const ConfigBytes &R : F.Reset) Space.SetReset (R.Offset, R.Bytes);
  for (const WriteOnceRange &W : F.WriteOnce) Space.SetWriteOnce (W.Offset, W.Length, W.WrittenBeforeBoot);
  return Space;
}

BoardPlatform Build (Platform &P, const Board &B, Board *HandOver);

}  // namespace

PciConfigSpace FunctionSpace (const BoardFunction &F) { return WithRanges (PciConfigSpace::FromBytes (F.Config), F); }

PciConfigSpace FunctionSpace (BoardFunction &&F) {
  std::vector<uint8_t> Bytes = std::move (F.Config);
  F.Config.clear ();
  return WithRanges (PciConfigSpace::FromBytes (std::move (Bytes)), F);
}

BoardPlatform BuildBoardPlatform (Platform &P, const Board &B) { return Build (P, B, nullptr); }

BoardPlatform BuildBoardPlatformTakingBytes (Platform &P, Board &B) { return Build (P, B, &B); }

namespace {

// HandOver: the same board, whose functions' bytes the machine takes.
BoardPlatform Build (Platform &P, const Board &B, Board *HandOver) {
  BoardPlatform Out;
  Out.Notes = B.ReadNotes.Lines;
  const std::string Where = B.Source.empty () ? std::string ("board") : B.Source;
  // SHA-256 (the flash map's digests, the hash protocol) is loaded here, with
  // the platform, and never at the module's first hash: once the module runs
  // the process may open nothing.
  if (B.FlashMap || B.ProtocolPresent ("hash")) LoadSha256 ();

  // Standard protocols: the platform installs the HII and PCD ones itself.
  for (const char *Name : {"hii_string", "hii_database", "hii_config_routing", "hii_font", "hii_image", "pcd",
                           "get_pcd_info"})
    if (!B.ProtocolPresent (Name)) P.RemoveStandardProtocol (ProtocolGuid (Name));
  if (B.ProtocolPresent ("status_code_runtime")) Out.Listener = &StatusCodeListener::Install (P);
  else Out.Notes.push_back ("the board has no status code protocol: the driver's messages go nowhere");
  if (B.ProtocolPresent ("smm_base2") || B.ProtocolPresent ("smm_communication")) {
    Out.Smm = &SmmEnvironment::Install (P);
    if (!B.ProtocolPresent ("smm_base2")) UninstallAll (P, gEfiSmmBase2ProtocolGuid);
    if (!B.ProtocolPresent ("smm_communication")) UninstallAll (P, gEfiSmmCommunicationProtocolGuid);
  } else {
    Out.Notes.push_back ("the board has no SMM: the boot script cannot be saved into lock boxes");
  }
  if (B.ProtocolPresent ("hash")) HashProtocol::Install (P);
  if (B.ProtocolPresent ("vrel_registration")) VrelService::Create (P).Install ();

  for (const BoardVariable &V : B.Variables) P.SetVariable (V.Name, V.Vendor.ToEfi (), V.Data, V.Attributes);
  for (size_t I = 0; I < B.Hobs.size (); ++I) {
    try {
      P.AddGuidHob (B.Hobs[I].Name.ToEfi (), B.Hobs[I].Data);
    } catch (const std::exception &E) {
      throw BoardError (fmt::format ("{}: HOB {}: {}", Where, I, E.what ()));
    }
  }
  if (B.FlashMap) {
    try {
      Out.Flash = BuildBoardFlashMap (P, *B.FlashMap);
    } catch (const std::invalid_argument &E) {
      throw BoardError (Where + ": " + E.what ());  // the builder's messages begin "flash map: "
    }
    P.SetSkuId (B.FlashMap->CurrentSku);
  }

  // PCI: one root bridge per board root bridge, installed in the board's order.
  PciMachine &Machine = PciMachine::Create (P);
  Out.Machine = &Machine;
  for (const BoardRootBridge &R : B.RootBridges)
    Machine.AddRootBridge (R.Segment, R.BusStart, R.BusEnd).SetDescriptors (EncodeDescriptors (R));
  // The chipset services' rules read the functions' IDs: chosen before the
  // bytes may go to the machine.
  std::vector<std::pair<PciLocation, const ChipsetRule *>> Rules;
  if (B.ChipsetServices)
    for (const BoardFunction &F : B.Functions)
      if (F.Location.Segment == 0)
        if (const ChipsetRule *R = ChipsetRuleFor (*B.ChipsetServices, F)) Rules.emplace_back (F.Location, R);
  // Functions of one kind share their masks: a function's runs are held once
  // for a row of functions that have the same (most of a whole segment).
  const PciConfigSpace *Previous = nullptr;
  for (size_t I = 0; I < B.Functions.size (); ++I) {
    const BoardFunction &F = B.Functions[I];
    PciRootBridge *Rb = Machine.RootBridgeFor (F.Location.Segment, F.Location.Bus);
    if (!Rb) throw BoardError (Where + ": function " + F.Location.ToString () + " lies on no root bridge");
    PciConfigSpace &Added = Rb->AddFunction (F.Location.Bus, F.Location.Device, F.Location.Function,
                                             HandOver ? FunctionSpace (std::move (HandOver->Functions[I])) : FunctionSpace (F));
    if (Previous) Added.ShareMaskWith (*Previous);
    Previous = &Added;
  }
  Machine.Install ();

  // 0xCF8: the board's own LPC and PMC when it has them.
  if (B.FindFunction ({0, 0, Chipset::LpcDevice, Chipset::LpcFunction})) {
    auto C = std::make_shared<BoardCf8Chipset> (P, Machine, B.PmTimerBits);
    P.Keep (C);
    Out.Cf8 = C.get ();
  } else {
    ChipsetOptions O;
    O.PmTimerBits = B.PmTimerBits;
    Chipset::Install (P, O);
    Out.Notes.push_back ("the board has no 0000:00:1f.0: the simulator's own LPC and PMC registers answer at "
                         "0xCF8 for the TSC calibration");
  }

  if (B.ChipsetServices) {
    const ChipsetServicesDesc &D = *B.ChipsetServices;
    ChipsetServices &Cs = ChipsetServices::Create (P);
    Cs.SetSize (D.Size);
    Cs.SetMemberPresent (D.HasProgramChipsetSsid);
    Cs.SetDefaultResult (D.DefaultResult, D.DefaultWrite, D.DefaultBootScript);
    for (const auto &[L, R] : Rules) Cs.SetResult (L.Bus, L.Device, L.Function, R->Result, R->Write, R->BootScript);
    Cs.ProgramInto (&Machine, 0);
    Cs.Install ();
    Out.Chipset = &Cs;
    Out.ChipsetUsable = D.Size >= 48 && D.HasProgramChipsetSsid;
  }
  return Out;
}

}  // namespace

}  // namespace kelvane::host
