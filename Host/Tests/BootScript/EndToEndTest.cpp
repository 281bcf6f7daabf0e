// The whole path on a board: the module walks the PCI hierarchy and records
// its own writes, the table is locked and saved at ready to lock, and after a
// simulated S3 power cycle the replayed script gives every function written
// by the generic write its value back. Functions a hook or the chipset
// services programmed are not in the script, unless the chipset code records
// its own write there.
#include "BootScriptFixture.h"

#include "BothFaces.h"
#include "HealthyBoard.h"

#include "Devices/Chipset.h"
#include "Devices/ChipsetServices.h"
#include "Devices/PciRootBridge.h"
#include "Run/Findings.h"

#include "../../Module/Variants/PciTestHookTable.h"

#include <gmock/gmock.h>

#include <map>
#include <tuple>

namespace kelvane::host::test {
namespace {

using Register = std::tuple<uint8_t, uint8_t, uint8_t, uint32_t>;  // bus, device, function, register

struct BoardDevices {
  Platform            P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment     &Smm = SmmEnvironment::Install (P);
  PciMachine         &Machine = PciMachine::Create (P);
  ChipsetServices    &Chipset = ChipsetServices::Create (P);

  BoardDevices () {
    PciRootBridge &Low = Machine.AddRootBridge (0, 0x00, 0x3F);
    PciRootBridge &High = Machine.AddRootBridge (0, 0x40, 0xFF);
    // Programmed by hooks of the test hook table: 8086:10D3 succeeds at once;
    // 8086:any fails and hands on a changed value; 15B3:1017 fails; 15B3:any succeeds.
    Low.AddFunction (0, 0x00, 0, PciFunctionBuilder::Endpoint (0x8086, 0x10D3).Build ());
    Low.AddFunction (0, 0x01, 0, PciFunctionBuilder::Endpoint (0x15B3, 0x1019).Build ());
    // Generic writes at 0x2C: no hook matches (the 8086 one fails), the chipset declines.
    Low.AddFunction (0, 0x02, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
    Low.AddFunction (0, 0x03, 0, PciFunctionBuilder::Endpoint (0x15B3, 0x1017).Build ());
    Low.AddFunction (0, 0x04, 0, PciFunctionBuilder::Endpoint (0x1AF4, 0x1041).MultiFunction ().Build ());
    Low.AddFunction (0, 0x04, 1, PciFunctionBuilder::Endpoint (0x1AF4, 0x1042).Build ());
    // Programmed by the chipset services, through its own path.
    Low.AddFunction (0, 0x05, 0, PciFunctionBuilder::Endpoint (0x10DE, 0x1214).Build ());
    // A bridge: the generic write goes to its subsystem ID capability + 4.
    // Its buses are the low root bridge's own, as on a board: a bridge
    // cannot lead to a bus that another root bridge decodes.
    Low.AddFunction (0, 0x1C, 0,
                     PciFunctionBuilder::Bridge (0x1AF4, 0x1001, 0, 0x01, 0x01)
                         .Capability (0x40, 0x01, {0, 0, 0, 0, 0, 0})
                         .Capability (0x80, 0x0D, {0, 0, 0, 0, 0, 0})
                         .Build ());
    High.AddFunction (0x40, 0x00, 0, PciFunctionBuilder::Endpoint (0x1AF4, 0x1050).Build ());
    Machine.Install ();
    Chipset.SetResult (0, 0x05, 0, EFI_SUCCESS, /*Program=*/true);
    Chipset.ProgramInto (&Machine);
    Chipset.Install ();
  }

  uint32_t Read32 (const Register &R) {
    const auto &[Bus, Device, Function, Reg] = R;
    return Machine.RootBridgeFor (0, Bus)->ConfigRead (Bus, Device, Function, Reg, 4);
  }
};

// The board as a fixture, with the PM timer a healthy board's chipset runs.
struct Board : testing::Test, BoardDevices {
  Board () { InstallRunningPmTimer (P); }
};

TEST_F (Board, EveryGenericWriteComesBackFromTheReplayedScript)
{
  NativeModuleOptions O;
  O.Variant = "KelvaneDxeHookTable";
  auto Module = NativeModule::Load (P, O);
  ASSERT_EQ (Module->Start (), EFI_SUCCESS);
  Machine.ClearAccesses ();
  Signal (P, gEfiPciEnumerationCompleteProtocolGuid);

  // What the module wrote itself, from the bus.
  std::map<Register, uint32_t> Generic;
  for (const PciAccess &A : Machine.Accesses ()) {
    if (A.Write) {
      Generic[{A.Bus, A.Device, A.Function, A.Register}] = uint32_t (A.Value);
    }
  }
  const std::map<Register, uint32_t> Expected = {
      {{0, 0x02, 0, 0x2C}, 0x15338086u}, {{0, 0x03, 0, 0x2C}, 0x101715B3u}, {{0, 0x04, 0, 0x2C}, 0x10411AF4u},
      {{0, 0x04, 1, 0x2C}, 0x10421AF4u}, {{0, 0x1C, 0, 0x84}, 0x10011AF4u}, {{0x40, 0x00, 0, 0x2C}, 0x10501AF4u},
  };
  ASSERT_EQ (Generic.size (), Expected.size ());
  for (const auto &[R, Value] : Generic) {
    EXPECT_EQ (Read32 (R), Value) << "the write took";
    EXPECT_TRUE (Expected.count (R)) << "unexpected generic write to " << int (std::get<0> (R)) << ":" << int (std::get<1> (R));
  }
  const Register ByChipset{0, 0x05, 0, 0x2C};
  ASSERT_EQ (Read32 (ByChipset), 0x121410DEu);

  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
  P.ExitBootServices ();

  bool WasReset = false;
  const S3ResumeReport Resume = Smm.SimulateS3Resume ([&] {
    Machine.PowerCycle ();
    WasReset = Read32 ({0, 0x02, 0, 0x2C}) == 0 && Read32 (ByChipset) == 0;
  });
  ASSERT_TRUE (Resume.Ok ()) << Resume.Errors.front ();
  EXPECT_TRUE (WasReset);

  // Every generic write came back, and nothing else was replayed.
  for (const auto &[R, Value] : Generic) {
    EXPECT_EQ (Read32 (R), Value);
  }
  std::map<Register, uint32_t> Replayed;
  for (const ReplayedWrite &W : Resume.Writes) {
    EXPECT_EQ (W.Status, EFI_SUCCESS);
    EXPECT_EQ (W.Entry.Width, UINT32 (S3BootScriptWidthUint32));
    Replayed[{uint8_t (W.Entry.Bus ()), uint8_t (W.Entry.Device ()), uint8_t (W.Entry.Function ()), W.Entry.Register ()}] =
        uint32_t (W.Entry.Value ());
  }
  EXPECT_EQ (Replayed, Generic);
  EXPECT_EQ (Read32 (ByChipset), 0u) << "the chipset's own write is not in this script";
  EXPECT_EQ (Read32 ({0, 0x00, 0, 0x2C}), 0u);
  EXPECT_TRUE (Listener.Assertions ().empty ());
  for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
}

// With an SMM copy of the library and the SMM points following the DXE ones:
// the SMM module takes over at ready to lock, an entry it appends after the
// lock is replayed too, in table order after the DXE entries, and it keeps
// the boot-time copy when boot services end.
struct SmmCopyBoard : Board {
  ScriptModule SmmModule{P, "KelvaneSmm", true};
  const Register Late{0x40, 0x00, 0, 0x2C};

  void StartAndLock () {
    Smm.FollowDxePoints ();
    NativeModuleOptions O;
    O.Variant = "KelvaneDxeHookTable";
    Module = NativeModule::Load (P, O);
    ASSERT_EQ (Module->Start (), EFI_SUCCESS);
    ASSERT_EQ (SmmModule.Construct (), EFI_SUCCESS);
    Signal (P, gEfiPciEnumerationCompleteProtocolGuid);
    Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
    ASSERT_EQ (uintptr_t (SmmModule.Record ()), SmmRecordPcd (P)) << "SMM ready to lock followed";
  }
  void EndBootServices () {
    P.ExitBootServices ();
    ASSERT_TRUE (SmmModule.Record ()->BootTimeEnded);
    ASSERT_NE (Smm.LockBoxes ().Find (gBootScriptBootTimeLockBoxGuid), nullptr);
  }
  // The SMM copy's status codes go through the boot services and the DXE
  // status code protocol (as its status code library does wherever it runs),
  // and its lock box client through the DXE communication protocol: from its
  // SMM notifications these are known findings, and in the SMM
  // exit-boot-services notification, which runs inside the DXE one, its pool
  // requests are refused (known too) and it sends from its frame instead.
  // What fails is the print-level library's exit-boot-services event, which
  // the fixture's constructor call made a DXE event with its function in
  // SMRAM.
  void ExpectOnlyKnownAndTheDxeEventIntoSmram () {
    for (const Finding &F : P.Findings ()) {
      EXPECT_EQ (F.Module, "KelvaneSmm") << FindingText (F);
      if (F.What.find ("exit-boot-services notification") != std::string::npos) {
        EXPECT_EQ (F.Service, "AllocatePool") << FindingText (F);
      }
    }
    for (const Finding &F : FailingFindings (P.Findings ())) {
      EXPECT_EQ (F.Service, "CreateEventEx") << FindingText (F);
      EXPECT_THAT (F.What, testing::HasSubstr ("lies in the SMM image KelvaneSmm: a DXE event runs it outside SMM"));
    }
  }
  std::unique_ptr<NativeModule> Module;
};

TEST_F (SmmCopyBoard, SmmEntriesAfterTheLockAreReplayedInTableOrder)
{
  StartAndLock ();
  ASSERT_EQ (SmmModule.Append32 (EFI_PCI_ADDRESS (0x40, 0x00, 0, 0x2C), 0xABCD1AF4u), EFI_SUCCESS);
  ASSERT_EQ (Read32 (Late), 0x10501AF4u);
  EndBootServices ();

  const S3ResumeReport Resume = Smm.SimulateS3Resume ([&] { Machine.PowerCycle (); });
  ASSERT_TRUE (Resume.Ok ()) << Resume.Errors.front ();
  ASSERT_EQ (Resume.Writes.size (), 7u);
  EXPECT_EQ (Resume.Writes.back ().Entry.Value (), 0xABCD1AF4u);
  EXPECT_EQ (Read32 (Late), 0xABCD1AF4u) << "the later entry wins";
  EXPECT_EQ (Read32 ({0, 0x1C, 0, 0x84}), 0x10011AF4u);
  EXPECT_TRUE (SmmModule.Record ()->ResumedFromS3);
  EXPECT_TRUE (Listener.Assertions ().empty ());
  EXPECT_FALSE (P.Findings ().empty ());
  ExpectOnlyKnownAndTheDxeEventIntoSmram ();
}

// At runtime the SMM copy reaches the lock box through the communication
// protocol, which it looks up with the boot services: they are gone, the
// lookup is refused and shows as a finding placed in the SMM module, the
// update's failure is asserted, and the entry stays out of the saved script.
TEST_F (SmmCopyBoard, AnSmmAppendAtRuntimeFindsTheBootServicesGone)
{
  StartAndLock ();
  EndBootServices ();
  P.ClearFindings ();
  ASSERT_EQ (SmmModule.Append32 (EFI_PCI_ADDRESS (0x40, 0x00, 0, 0x2C), 0xABCD1AF4u), EFI_SUCCESS);

  ASSERT_FALSE (P.Findings ().empty ());
  bool Located = false;
  for (const Finding &F : P.Findings ()) {
    EXPECT_EQ (F.Module, "KelvaneSmm") << FindingText (F);
    EXPECT_THAT (F.What, testing::HasSubstr ("boot services have ended"));
    EXPECT_THAT (F.Where, testing::StartsWith ("KelvaneSmm+")) << "placed in the calling module";
    Located |= F.Service == "LocateProtocol";
  }
  EXPECT_TRUE (Located) << "the lock box client's lookup of the communication protocol";
  ASSERT_FALSE (Listener.Assertions ().empty ());

  const S3ResumeReport Resume = Smm.SimulateS3Resume ([&] { Machine.PowerCycle (); });
  ASSERT_TRUE (Resume.Ok ()) << Resume.Errors.front ();
  EXPECT_EQ (Resume.Writes.size (), 6u);
  EXPECT_EQ (Read32 (Late), 0x10501AF4u) << "only the DXE entry was saved";
}

// ---- The product build on both faces ----------------------------------------------

const Register ByChipset{0, 0x05, 0, 0x2C};

// The same boot with the product build on a face, on the one virtual clock
// and with the chipset's ACPI timer:
// what it wrote itself, what the lock boxes held at the end of boot services,
// and what the replay after the power cycle gave back.
struct ProductBoot {
  EFI_STATUS                                 Entry = EFI_NOT_STARTED;
  uint64_t                                   PublishedTsc = 0;
  std::map<Register, uint32_t>               Generic;     // from the bus, during the walk
  uint32_t                                   ChipsetProgrammed = 0;
  // guid name, attributes, bytes (a table address in them zeroed: the faces place the table apart)
  std::vector<std::tuple<std::string, UINT64, std::vector<uint8_t>>> LockBoxes;
  S3ResumeReport                             Resume;
  bool                                       WasReset = false;
  std::vector<std::pair<Register, uint32_t>> Replayed;    // in table order
  std::map<Register, uint32_t>               AfterResume;  // every written register read back
  uint32_t                                   ChipsetAfterResume = 0, HookedAfterResume = 0;
  std::vector<std::string>                   Assertions;
};

ProductBoot BootTheProduct (Face Which)
{
  BoardDevices B;
  ProductBoot  R;
  // With the ACPI timer the entry calibrates the TSC and publishes it.
  ChipsetOptions Cs;
  Cs.AcpiBase = 0x1800;
  Cs.AcpiControl = 0x80;
  ::kelvane::host::Chipset::Install (B.P, Cs);
  OneClockForBothFaces (B.P);
  ModuleLoadOptions Options;
  Options.Which = Which;
  auto M = LoadModule (B.P, Options);
  R.Entry = M->Start ();
  if (const auto *Tsc = static_cast<const uint64_t *> (B.P.ConfigurationTable (gTscFrequencyGuid))) {
    R.PublishedTsc = *Tsc;
  }
  B.Machine.ClearAccesses ();
  Signal (B.P, gEfiPciEnumerationCompleteProtocolGuid);
  for (const PciAccess &A : B.Machine.Accesses ()) {
    if (A.Write) {
      R.Generic[{A.Bus, A.Device, A.Function, A.Register}] = uint32_t (A.Value);
    }
  }
  R.ChipsetProgrammed = B.Read32 (ByChipset);

  Signal (B.P, gEfiDxeSmmReadyToLockProtocolGuid);
  B.P.ExitBootServices ();
  for (const LockBox &Box : B.Smm.LockBoxes ().All ()) {
    std::vector<uint8_t> Data = Box.Data;
    if ((Box.Guid == gBootScriptTableBaseLockBoxGuid || Box.Guid == gBootScriptSmmPrivateDataLockBoxGuid) && Data.size () >= 8) {
      std::fill_n (Data.begin (), 8, 0);
    }
    R.LockBoxes.emplace_back (GuidName (Box.Guid), Box.Attributes, std::move (Data));
  }

  R.Resume = B.Smm.SimulateS3Resume ([&] {
    B.Machine.PowerCycle ();
    R.WasReset = B.Read32 ({0, 0x02, 0, 0x2C}) == 0 && B.Read32 (ByChipset) == 0;
  });
  for (const ReplayedWrite &W : R.Resume.Writes) {
    EXPECT_EQ (W.Status, EFI_SUCCESS);
    EXPECT_EQ (W.Entry.Width, UINT32 (S3BootScriptWidthUint32));
    R.Replayed.push_back ({{uint8_t (W.Entry.Bus ()), uint8_t (W.Entry.Device ()), uint8_t (W.Entry.Function ()), W.Entry.Register ()},
                           uint32_t (W.Entry.Value ())});
  }
  for (const auto &[Reg, Value] : R.Generic) {
    R.AfterResume[Reg] = B.Read32 (Reg);
  }
  R.ChipsetAfterResume = B.Read32 (ByChipset);
  R.HookedAfterResume = B.Read32 ({0, 0x00, 0, 0x2C});
  R.Assertions = B.Listener.Assertions ();
  return R;
}

class ProductOnBothFaces : public testing::TestWithParam<Face> {};

// The product's own writes all come back from the replayed script, and
// nothing else: the chipset's function stays reset.
TEST_P (ProductOnBothFaces, EveryGenericWriteComesBackFromTheReplayedScript)
{
  const ProductBoot R = BootTheProduct (GetParam ());
  ASSERT_EQ (R.Entry, EFI_SUCCESS);
  ASSERT_FALSE (R.Generic.empty ());
  EXPECT_EQ (R.Generic.count (ByChipset), 0u);
  EXPECT_EQ (R.ChipsetProgrammed, 0x121410DEu);
  ASSERT_TRUE (R.Resume.Ok ()) << R.Resume.Errors.front ();
  EXPECT_TRUE (R.WasReset);
  std::map<Register, uint32_t> Replayed (R.Replayed.begin (), R.Replayed.end ());
  EXPECT_EQ (Replayed, R.Generic);
  EXPECT_EQ (R.AfterResume, R.Generic);
  EXPECT_EQ (R.ChipsetAfterResume, 0u) << "the chipset's own write is not in this script";
  EXPECT_FALSE (R.LockBoxes.empty ());
  EXPECT_THAT (R.Assertions, testing::IsEmpty ());
}

KELVANE_ON_BOTH_FACES (ProductOnBothFaces);

// On the one virtual clock the image boots as the native build does: the
// same TSC published, the same writes, the same lock boxes byte for byte and
// the same replay.
TEST (ProductOfBothFaces, BootAndResumeAlike)
{
  const ProductBoot Native = BootTheProduct (Face::Native);
  const ProductBoot Image = BootTheProduct (Face::Image);
  EXPECT_EQ (Image.Entry, Native.Entry);
  EXPECT_NE (Native.PublishedTsc, 0u);
  EXPECT_EQ (Image.PublishedTsc, Native.PublishedTsc);
  EXPECT_EQ (Image.Generic, Native.Generic);
  EXPECT_EQ (Image.LockBoxes, Native.LockBoxes);
  EXPECT_EQ (Image.Resume.RestoredInPlace.size (), Native.Resume.RestoredInPlace.size ());
  EXPECT_EQ (Image.Replayed, Native.Replayed);
  EXPECT_EQ (Image.AfterResume, Native.AfterResume);
  EXPECT_EQ (Image.HookedAfterResume, Native.HookedAfterResume);
}

// ---- Chipset code that records its own writes -------------------------------------

// The chipset services program 00:05.0 between two functions the driver
// writes itself. With BootScript the stand-in records its write as the
// driver records its own, in the same call: the table holds it between the
// driver's two entries, and the replay after the power cycle restores it.
// Without, the table holds the driver's entries alone and the register is
// what the power cycle left. A bridge whose subsystem ID capability sits at
// 0xFC has its register at 0x100, in the address's extended form.
struct ChipsetRecordCase {
  const char *Name;
  bool        Bridge;
  bool        BootScript;
};
void PrintTo (const ChipsetRecordCase &C, std::ostream *Os) { *Os << C.Name; }

struct ChipsetRecordBoard : testing::Test {
  Face Which = Face::Native;
};
using ChipsetRecords = OnBothFacesWith<ChipsetRecordBoard, ChipsetRecordCase>;

TEST_P (ChipsetRecords, InCallOrderAndBackAfterTheResumeOnlyWhenAsked)
{
  const ChipsetRecordCase &C = Case ();
  Platform            P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment     &Smm = SmmEnvironment::Install (P);
  PciMachine         &Machine = PciMachine::Create (P);
  ChipsetServices    &Chipset = ChipsetServices::Create (P);
  PciRootBridge      &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0, 0x02, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
  Rb.AddFunction (0, 0x05, 0,
                  C.Bridge ? PciFunctionBuilder::Bridge (0x10B5, 0x8747, 0, 0x01, 0x01)
                                 .Extended ()
                                 .Capability (0x40, 0x10, {0, 0})
                                 .Capability (0xFC, 0x0D, {0, 0})
                                 .Build ()
                           : PciFunctionBuilder::Endpoint (0x10DE, 0x1214).Build ());
  Rb.AddFunction (0, 0x07, 0, PciFunctionBuilder::Endpoint (0x1AF4, 0x1041).Build ());
  Machine.Install ();
  // The ACPI timer, so the entry calibrates the TSC at once on either face.
  ChipsetOptions Timer;
  Timer.AcpiBase = 0x1800;
  Timer.AcpiControl = 0x80;
  ::kelvane::host::Chipset::Install (P, Timer);
  OneClockForBothFaces (P);
  Chipset.SetResult (0, 0x05, 0, EFI_SUCCESS, /*Program=*/true, C.BootScript);
  Chipset.ProgramInto (&Machine);
  Chipset.Install ();
  const uint32_t Register = C.Bridge ? 0x100 : 0x2C;
  const uint32_t Value = C.Bridge ? 0x874710B5u : 0x121410DEu;
  auto Read = [&] { return Rb.ConfigRead (0, 0x05, 0, Register, 4); };

  ModuleLoadOptions Options;
  Options.Which = Which;
  auto Module = LoadModule (P, Options);
  ASSERT_EQ (Module->Start (), EFI_SUCCESS);
  Signal (P, gEfiPciEnumerationCompleteProtocolGuid);
  ASSERT_EQ (Read (), Value) << "the chipset services programmed it";
  ASSERT_EQ (Chipset.Calls ().size (), 3u);
  EXPECT_EQ (Chipset.Calls ()[1].Recorded, C.BootScript);
  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);

  // The table as closed at the lock.
  const auto &Record = *reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA *> (uintptr_t (DxeRecordPcd (P)));
  const DecodedBootScript Table = DecodeBootScript (TableBytes (Record, 3));
  ASSERT_TRUE (Table.Ok ()) << Table.Error;
  std::vector<std::pair<UINT64, uint64_t>> Entries;
  for (const BootScriptEntry &E : Table.PciConfigWrites ()) {
    EXPECT_EQ (E.Width, UINT32 (S3BootScriptWidthUint32));
    EXPECT_EQ (E.Count, 1u);
    Entries.emplace_back (E.Address, E.Value ());
  }
  const UINT64 Address = C.Bridge ? EFI_PCI_ADDRESS (0, 0x05, 0, 0) | (UINT64 (0x100) << 32) : EFI_PCI_ADDRESS (0, 0x05, 0, 0x2C);
  std::vector<std::pair<UINT64, uint64_t>> Expected = {{EFI_PCI_ADDRESS (0, 0x02, 0, 0x2C), 0x15338086u},
                                                       {EFI_PCI_ADDRESS (0, 0x07, 0, 0x2C), 0x10411AF4u}};
  if (C.BootScript) Expected.insert (Expected.begin () + 1, {Address, Value});
  EXPECT_EQ (Entries, Expected);

  P.ExitBootServices ();
  const S3ResumeReport Resume = Smm.SimulateS3Resume ([&] { Machine.PowerCycle (); });
  ASSERT_TRUE (Resume.Ok ()) << Resume.Errors.front ();
  EXPECT_EQ (Resume.Writes.size (), Expected.size ());
  EXPECT_EQ (Read (), C.BootScript ? Value : 0u);
  EXPECT_EQ (Rb.ConfigRead (0, 0x07, 0, 0x2C, 4), 0x10411AF4u);
  EXPECT_TRUE (Chipset.Notes ().empty ());
  EXPECT_TRUE (Listener.Assertions ().empty ());
  for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
}

KELVANE_ON_BOTH_FACES_WITH (ChipsetRecords, ChipsetRecordCase,
                            testing::Values (ChipsetRecordCase{"Recorded", false, true},
                                             ChipsetRecordCase{"LeftOut", false, false},
                                             ChipsetRecordCase{"RecordedAtRegister0x100", true, true},
                                             ChipsetRecordCase{"LeftOutAtRegister0x100", true, false}));

}  // namespace
}  // namespace kelvane::host::test
