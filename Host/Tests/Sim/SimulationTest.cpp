// The simulation on imported machines (a real lspci -vvv -xxx dump, a sysfs
// tree), who gets credited with each write, and an S3 resume from a damaged
// saved script.
#include "Board/BoardJson.h"
#include "Board/ConfigBuilder.h"
#include "Board/BoardJson.h"
#include "Board/DefaultBoard.h"
#include "Board/Import.h"
#include "Board/PciIds.h"
#include "Devices/PciRootBridge.h"
#include "Run/Findings.h"
#include "Run/Report.h"
#include "Run/Simulation.h"
#include "SimTestSupport.h"
#include "Smm/BootScriptDecoder.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Protocol/PciRootBridgeIo.h>

#include <gmock/gmock.h>
#include <functional>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <tuple>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One 32-bit PCI configuration write entry as the driver records it.
std::vector<uint8_t> Entry (uint8_t Bus, uint8_t Dev, uint8_t Fn, uint32_t Register, uint32_t Value) {
  const uint8_t Data[4] = {uint8_t (Value), uint8_t (Value >> 8), uint8_t (Value >> 16), uint8_t (Value >> 24)};
  return EncodePciConfigWrite (2, PciRootBridge::EfiAddress (Bus, Dev, Fn, Register), Data);
}

// Checks the table: header (version 1, its length), then Entries, then the
// terminator. The header's four reserved bytes are not the driver's.
void ExpectTable (const std::vector<uint8_t> &Table, const std::vector<std::vector<uint8_t>> &Entries) {
  std::vector<uint8_t> Body;
  for (const auto &E : Entries) Body.insert (Body.end (), E.begin (), E.end ());
  Body.insert (Body.end (), {0xFF, 0x00, 0x03});
  const uint32_t Length = uint32_t (13 + Body.size ());
  ASSERT_EQ (Table.size (), Length);
  EXPECT_EQ ((std::vector<uint8_t>{Table.begin (), Table.begin () + 9}),
             (std::vector<uint8_t>{0xAA, 0x00, 13, 0x01, 0x00, uint8_t (Length), uint8_t (Length >> 8), 0, 0}));
  EXPECT_EQ ((std::vector<uint8_t>{Table.begin () + 13, Table.end ()}), Body);
}

std::vector<std::string> Walked (const SimulationResult &R) {
  std::vector<std::string> Out;
  for (const FunctionOutcome &F : R.Functions)
    Out.push_back (fmt::format ("{} {} {}", F.Location.ToString (), WriterName (F.WrittenBy),
                                F.Register ? fmt::format ("{:#x}", *F.Register) : "-"));
  return Out;
}

// The image and the host build run on one virtual clock: whatever the board
// and the rate, both publish the same TSC, within 150 ppm of the reference
// (the run's fixed port access cost makes it +130 ppm on every board). The
// boards differ in where the calibration starts on the timer: the default
// board's ACPI range is enabled by the driver, the VM import has no LPC
// bridge of its own, the small board is a few functions.
TEST (Simulation, ImageAndNativePublishTheSameTscWithinBounds) {
  const std::filesystem::path Examples = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";
  const std::vector<std::pair<std::string, Board>> Boards = {
      {"default", DefaultBoard ()},
      {"small", LoadBoardFile (Examples / "small-board.json")},
      {"vm", ImportLspciFile (Examples / "dumps/vm-lspci-vvv-xxx.txt")}};
  for (const auto &[Name, B] : Boards) {
    for (std::optional<uint64_t> Rate : {std::optional<uint64_t> (), std::optional<uint64_t> (3'123'456'789)}) {
      SCOPED_TRACE (fmt::format ("{} board at {} Hz", Name, Rate.value_or (B.TscFrequencyHz)));
      SimulationOptions Image, Native;
      Image.TscHz = Native.TscHz = Rate;
      Native.Native = true;
      const SimulationResult I = RunSimulation (B, Image), N = RunSimulation (B, Native);
      ExpectNoFindings (I);
      ExpectNoFindings (N);
      ASSERT_TRUE (I.TscFrequencyHz.has_value ());
      ASSERT_TRUE (N.TscFrequencyHz.has_value ());
      EXPECT_EQ (*I.TscFrequencyHz, *N.TscFrequencyHz);
      EXPECT_EQ (I.TscReferenceHz, Rate.value_or (B.TscFrequencyHz));
      EXPECT_EQ (N.TscReferenceHz, I.TscReferenceHz);
      EXPECT_LE (std::abs (*I.TscErrorPpm ()), 150.0) << *I.TscFrequencyHz;
    }
  }
}

// The default board, every example board and dump, on the image and on the
// native build, with an S3 resume: no call breaks a rule of the platform.
struct HealthyBoard {
  const char *Title;
  std::function<Board ()> Make;
  bool Native;
};
void PrintTo (const HealthyBoard &C, std::ostream *Os) { *Os << C.Title; }
class HealthyBoards : public ::testing::TestWithParam<HealthyBoard> {};

TEST_P (HealthyBoards, RunWithNoFindings) {
  SimulationOptions O;
  O.Native = GetParam ().Native;
  O.S3 = true;
  SimulationResult R = RunSimulation (GetParam ().Make (), O);
  ASSERT_EQ (R.EntryStatus, EFI_SUCCESS);
  ExpectNoFindings (R);
}

const std::filesystem::path kExamples = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";

INSTANTIATE_TEST_SUITE_P (
    Boards, HealthyBoards,
    ::testing::Values (HealthyBoard{"DefaultImage", [] { return DefaultBoard (); }, false},
                       HealthyBoard{"DefaultNative", [] { return DefaultBoard (); }, true},
                       HealthyBoard{"DefaultBoardJson", [] { return LoadBoardFile (kExamples / "default-board.json"); }, false},
                       HealthyBoard{"SmallBoardJson", [] { return LoadBoardFile (kExamples / "small-board.json"); }, false},
                       HealthyBoard{"TwoSegmentBoardJson", [] { return LoadBoardFile (kExamples / "two-segment-board.json"); }, true},
                       HealthyBoard{"VmImportJson", [] { return LoadBoardFile (kExamples / "vm-import.json"); }, true},
                       HealthyBoard{"LspciDxxxx", [] { return ImportLspciFile (kExamples / "dumps/vm-lspci-D-xxxx.txt"); }, false},
                       HealthyBoard{"LspciVvvXxx", [] { return ImportLspciFile (kExamples / "dumps/vm-lspci-vvv-xxx.txt"); }, true}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

TEST (Simulation, AWalkPastAOneBusRootBridgeIsOneFindingLinePerCallSite) {
  // A server's uncore buses 0xfe and 0xff are root buses of their own: the
  // root bridge of bus 0xfe decodes that bus alone, and the walk, which
  // always probes the bus after the first, reads bus 0xff's 32 device slots
  // through it. Each read is refused (the walk takes it for nothing there)
  // and is a finding; the text report shows them as one line.
  Board B = ImportLspciFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "Host/Tests/Board/Dumps/uncore-root-buses.txt");
  SimulationResult R = RunSimulation (B);
  ASSERT_EQ (R.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ (Walked (R), (std::vector<std::string>{"0000:00:00.0 generic 0x2c", "0000:fe:08.0 generic 0x2c",
                                                   "0000:fe:08.1 generic 0x2c"}));
  // Beside them only the SMM library module's own known findings.
  std::vector<Finding> Walk;
  for (const Finding &F : R.Findings)
    if (F.Module == "KelvaneDxe") Walk.push_back (F);
    else EXPECT_EQ (F.Module, "KelvaneSmmLib") << FindingText (F);
  ExpectNoFindings (R);
  ASSERT_EQ (Walk.size (), 32u);
  for (size_t D = 0; D < 32; D++) {
    EXPECT_EQ (Walk[D].Service, "Pci.Read");
    EXPECT_EQ (Walk[D].What, fmt::format ("address {:#x}: bus 0xff is outside the root bridge's buses 0xfe..0xfe; "
                                                "refused with EFI_INVALID_PARAMETER", EFI_PCI_ADDRESS (0xFF, D, 0, 0x0A)));
  }
  // They are known: the walk's range is as designed, and a refused read is nothing there.
  const std::string Text = FormatTextReport (R, PciIds ());
  EXPECT_THAT (Text, HasSubstr ("Platform findings: none that fail the run\n"));
  EXPECT_THAT (Text, HasSubstr ("    walk-past-one-bus-root-bridge (32): "));
  EXPECT_THAT (Text, HasSubstr ("\n      Pci.Read from KelvaneDxe at TPL_NOTIFY: 32 calls, addresses 0xff00000a to 0xff1f000a: "
                                "bus 0xff\n        is outside the root bridge's buses 0xfe..0xfe; refused with "
                                "EFI_INVALID_PARAMETER\n"));
  EXPECT_THAT (Text, Not (HasSubstr ("address 0xff01000a")));
  // Each stays a finding of its own in JSON.
  size_t               Reads = 0;
  const nlohmann::json Json = nlohmann::json::parse (JsonReportText (R, PciIds ()));
  for (const nlohmann::json &F : Json.at ("findings"))
    Reads += F["service"] == "Pci.Read" && F["known_as"] == "walk-past-one-bus-root-bridge";
  EXPECT_EQ (Reads, 32u);
}

TEST (Simulation, RealLspciDumpOfAVirtualMachine) {
  // A guest's lspci -vvv -xxx: three of its six functions have class 0xFFFF
  // ("Unassigned class"), which the walk takes for nothing there.
  Board B = ImportLspciFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "examples/dumps/vm-lspci-vvv-xxx.txt");
  ASSERT_EQ (B.Functions.size (), 6u);
  SimulationResult R = RunSimulation (B);
  ExpectNoFindings (R);
  EXPECT_EQ (R.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ (Walked (R), (std::vector<std::string>{"0000:00:00.0 generic 0x2c", "0000:00:02.0 generic 0x2c",
                                                   "0000:00:03.0 generic 0x2c"}));
  EXPECT_EQ (R.Functions[1].SsidSvid, 0x10421AF4u);
  // Before and after: the host bridge had none, the virtio functions already
  // held what the driver programs.
  EXPECT_EQ (R.Functions[0].SsidSvidBefore, std::optional<uint32_t> (0));
  EXPECT_EQ (R.Functions[1].SsidSvidBefore, std::optional<uint32_t> (0x10421AF4));
  EXPECT_EQ (ChangeOf (R.Functions[0]), SsidChange::Changes);
  EXPECT_EQ (ChangeOf (R.Functions[1]), SsidChange::Keeps);
  EXPECT_THAT (FormatTextReport (R, PciIds ()),
               HasSubstr ("  0000:00:02.0  1af4:1042  1af4:1042        → 1af4:1042        generic  0x2c   Device 1af4:1042\n"
                          "  0000:00:03.0  1af4:1041  1af4:1041        → 1af4:1041        generic  0x2c   Device 1af4:1041\n"
                          "  3 functions: 3 generic, 0 chipset, 0 hook, 0 none\n"
                          "  before and after: 1 change, 2 keep their value, 0 stay unprogrammed\n"));
  ASSERT_EQ (R.Unreached.size (), 3u);
  EXPECT_EQ (R.Unreached[0].Location, (PciLocation{0, 0, 1, 0}));
  EXPECT_THAT (R.Unreached[0].Reason, HasSubstr ("class word reads 0xFFFF"));
  ExpectTable (R.BootScript.Table,
               {Entry (0, 0, 0, 0x2C, 0x0D578086), Entry (0, 2, 0, 0x2C, 0x10421AF4), Entry (0, 3, 0, 0x2C, 0x10411AF4)});
  EXPECT_TRUE (R.BootScript.Locked);
  // The balloon's subsystem stays as the dump had it.
  const BoardFunction &Balloon = R.FinalConfig.at (1);
  EXPECT_EQ (Balloon.Location, (PciLocation{0, 0, 1, 0}));
  EXPECT_EQ (Balloon.Read16 (0x2C), 0x1AF4);
  EXPECT_EQ (Balloon.Read16 (0x2E), 0x1045);
}

// A run given the board itself takes its functions over (the bytes into the
// machine, the list into the final configuration) and leaves the rest of the
// board as it was; a run given a constant board leaves it whole. Both see
// the same: the bytes the boot started from, the labels, the functions the
// walk passed by.
TEST (Simulation, ARunThatTakesTheBoardOverSeesWhatItsBytesSaid) {
  const Board Kept = ImportLspciFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "examples/dumps/vm-lspci-vvv-xxx.txt");
  Board       Given = Kept;
  SimulationResult Copying = RunSimulation (Kept);
  SimulationResult Taking = RunSimulation (std::move (Given));
  EXPECT_TRUE (Given.Functions.empty ());
  EXPECT_EQ (Given.Source, Kept.Source);
  EXPECT_EQ (Given.RootBridges, Kept.RootBridges);
  ASSERT_EQ (Kept.Functions.size (), 6u);

  ASSERT_EQ (Taking.FinalConfig.size (), Kept.Functions.size ());
  for (size_t I = 0; I < Kept.Functions.size (); ++I) {
    const BoardFunction &Input = Kept.Functions[I], &Final = Taking.FinalConfig[I];
    SCOPED_TRACE (Input.Location.ToString ());
    EXPECT_EQ (Final.Location, Input.Location);
    EXPECT_EQ (Final.Label, Input.Label);
    ASSERT_EQ (Final.Config.size (), Input.Config.size ());
    // Only the subsystem ID register of a walked function may differ.
    for (size_t At = 0; At < Input.Config.size (); ++At) {
      if (At < 0x2C || At > 0x2F) {
        EXPECT_EQ (Final.Config[At], Input.Config[At]) << "byte " << At;
      }
    }
  }
  ASSERT_EQ (Taking.Unreached.size (), 3u);
  for (size_t I = 0; I < Taking.Unreached.size (); ++I) {
    const BoardFunction *Input = Kept.FindFunction (Taking.Unreached[I].Location);
    ASSERT_NE (Input, nullptr);
    EXPECT_EQ (Taking.Unreached[I].VendorId, Input->VendorId ());
    EXPECT_EQ (Taking.Unreached[I].DeviceId, Input->DeviceId ());
  }
  // The same report, but for where the lock boxes live in this process.
  for (SimulationResult *R : {&Copying, &Taking})
    for (LockBoxEntry &L : R->LockBoxes) L.Home = 0;
  EXPECT_EQ (JsonReportText (Taking, PciIds ()), JsonReportText (Copying, PciIds ()));
}

std::vector<uint8_t> Fn (FunctionFields F) { return BuildConfig (F); }

// A board of one function at L, on the root bridge derived for it.
Board OneFunctionBoard (PciLocation L, const FunctionFields &Fields) {
  Board         B;
  BoardFunction F;
  F.Location = L;
  F.Config = BuildConfig (Fields);
  B.Functions = {F};
  B.RootBridges = DeriveRootBridges (B.Functions);
  return B;
}

TEST (Simulation, SysfsTreeWithTwoHostBridges) {
  TempDir Root;
  auto Add = [&] (const std::string &Path, const std::vector<uint8_t> &Config) {
    std::filesystem::path Dev = Root.Write (std::filesystem::path ("devices") / Path / "config", Config).parent_path ();
    std::filesystem::create_directories (Root.Path () / "bus/pci/devices");
    std::filesystem::create_directory_symlink (Dev, Root.Path () / "bus/pci/devices" / Dev.filename ());
  };
  FunctionFields Host;
  Host.VendorId = 0x8086, Host.DeviceId = 0x2020, Host.ClassCode = 0x060000;
  FunctionFields Port;
  Port.VendorId = 0x8086, Port.DeviceId = 0xA190, Port.ClassCode = 0x060400, Port.HeaderType = 1;
  Port.PrimaryBus = 0, Port.SecondaryBus = 1, Port.SubordinateBus = 1;
  Port.Capabilities = {{0x40, 0x10, std::nullopt, {}}, {0x80, 0x0D, std::nullopt, {0, 0, 0, 0, 0, 0}}};
  FunctionFields Nic;
  Nic.VendorId = 0x8086, Nic.DeviceId = 0x1533, Nic.ClassCode = 0x020000;
  FunctionFields Audio;
  Audio.VendorId = 0x10DE, Audio.DeviceId = 0x10F7, Audio.ClassCode = 0x040300;
  Add ("pci0000:00/0000:00:00.0", Fn (Host));
  Add ("pci0000:00/0000:00:1c.0", Fn (Port));
  Add ("pci0000:00/0000:00:1c.0/0000:01:00.0", Fn (Nic));
  Add ("pci0000:80/0000:80:00.0", Fn (Audio));

  Board B = ImportSysfs (Root.Path () / "bus/pci/devices");
  ASSERT_EQ (B.RootBridges.size (), 2u);
  SimulationResult R = RunSimulation (B);
  ExpectNoFindings (R);
  EXPECT_EQ (Walked (R), (std::vector<std::string>{"0000:00:00.0 generic 0x2c", "0000:00:1c.0 generic 0x84",
                                                   "0000:01:00.0 generic 0x2c", "0000:80:00.0 generic 0x2c"}));
  ExpectTable (R.BootScript.Table, {Entry (0, 0, 0, 0x2C, 0x20208086), Entry (0, 0x1C, 0, 0x84, 0xA1908086),
                                    Entry (1, 0, 0, 0x2C, 0x15338086), Entry (0x80, 0, 0, 0x2C, 0x2777107D)});
  // Every write the driver made is in the list, with its width code.
  ASSERT_EQ (R.ConfigWrites.size (), 4u);
  EXPECT_EQ (R.ConfigWrites[1].Address, 0x001C0084u);
  EXPECT_EQ (R.ConfigWrites[1].Width, 2u);
  EXPECT_EQ (R.ConfigWrites[3].Value, 0x2777107Du);
}

TEST (Simulation, WritersAreCreditedAsTheDriverDispatched) {
  // The test build with recording hooks: 8086:10D3 programmed by its hook,
  // 15B3:1017's hook fails, 8086:1533's hook fails after changing the value;
  // no chipset services, so the rest is written generically.
  Board B;
  B.Name = "hooks";
  auto Add = [&] (const char *Address, uint16_t V, uint16_t D) {
    FunctionFields F;
    F.VendorId = V, F.DeviceId = D, F.ClassCode = 0x020000;
    BoardFunction Out;
    Out.Location = *PciLocation::Parse (Address);
    Out.Config = BuildConfig (F);
    B.Functions.push_back (Out);
  };
  Add ("00:01.0", 0x8086, 0x10D3);
  Add ("00:02.0", 0x15B3, 0x1017);
  Add ("00:03.0", 0x8086, 0x1533);
  Add ("00:04.0", 0x1AF4, 0x1041);
  B.RootBridges = DeriveRootBridges (B.Functions);
  SimulationOptions O;
  O.Native = true;
  O.NativeVariant = "KelvaneDxeHookTable";
  SimulationResult R = RunSimulation (B, O);
  ExpectNoFindings (R);
  EXPECT_EQ (Walked (R), (std::vector<std::string>{"0000:00:01.0 hook -", "0000:00:02.0 generic 0x2c",
                                                   "0000:00:03.0 generic 0x2c", "0000:00:04.0 generic 0x2c"}));
  EXPECT_EQ (R.Functions[2].SsidSvid, 0xC0DE8086u) << "the value the failing hook left";
  ExpectTable (R.BootScript.Table, {Entry (0, 2, 0, 0x2C, 0x101715B3), Entry (0, 3, 0, 0x2C, 0xC0DE8086),
                                    Entry (0, 4, 0, 0x2C, 0x10411AF4)});
}

TEST (Simulation, TheBoardsChipsetServicesReachTheDriverAsWritten) {
  struct Case {
    const char *Name;
    uint32_t    Size;
    bool        Member;
    bool        Write;
    const char *Expected;  // the walked function as Walked () shows it
  };
  const std::vector<Case> Cases = {
      {"the full interface programs it", 48, true, true, "0000:00:00.0 chipset 0x2c"},
      {"success without a write", 48, true, false, "0000:00:00.0 chipset -"},
      {"Size 47 is too small: the driver writes it", 47, true, true, "0000:00:00.0 generic 0x2c"},
      {"no member: the driver writes it", 48, false, true, "0000:00:00.0 generic 0x2c"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    FunctionFields F;
    F.VendorId = 0x8086, F.DeviceId = 0xA182, F.ClassCode = 0x010601;
    Board B = OneFunctionBoard ({0, 0, 0, 0}, F);
    ChipsetServicesDesc Cs;
    Cs.Size = C.Size;
    Cs.HasProgramChipsetSsid = C.Member;
    ChipsetRule Rule;
    Rule.VendorId = 0x8086;
    Rule.Write = C.Write;
    Cs.Rules = {Rule};
    B.ChipsetServices = Cs;
    SimulationOptions O;
    O.Native = true;
    SimulationResult R = RunSimulation (B, O);
    ExpectNoFindings (R);
    EXPECT_EQ (Walked (R), std::vector<std::string>{C.Expected});
    // Only the driver's own write has a boot script entry.
    EXPECT_EQ (R.BootScript.Decoded.PciConfigWrites ().size (), std::string (C.Expected).find ("generic") != std::string::npos ? 1u : 0u);
    EXPECT_EQ (R.FinalConfig.at (0).Read16 (0x2E), C.Write ? 0xA182 : 0x0000);
  }
}

TEST (Simulation, AWriteBeyondTheConfigSpaceIsNoValueThatCameBack) {
  // A 256-byte bridge whose subsystem ID capability sits at 0xfc: the
  // driver's write goes to 0x100, which the function does not have. The
  // root bridge refuses it, at boot and at resume: both are findings.
  FunctionFields Port;
  Port.VendorId = 0x8086, Port.DeviceId = 0xA190, Port.ClassCode = 0x060400, Port.HeaderType = 1;
  Port.PrimaryBus = 0, Port.SecondaryBus = 1, Port.SubordinateBus = 1;
  Port.Capabilities = {{0xFC, 0x0D, std::nullopt, {}}};
  Board B = OneFunctionBoard ({0, 0, 0x1C, 0}, Port);
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  SimulationResult R = RunSimulation (B, O);
  const std::vector<Finding> Failing = FailingFindings (R.Findings);
  ASSERT_EQ (Failing.size (), 2u);
  for (const Finding &F : Failing) {
    EXPECT_EQ (F.Service, "Pci.Write");
    EXPECT_THAT (F.What, HasSubstr ("address 0x100001c0000: register 0x100 is beyond the 256 bytes of a function "
                                    "without extended configuration space; refused with EFI_INVALID_PARAMETER"));
  }
  EXPECT_EQ (Failing[0].Module, "KelvaneDxe");
  EXPECT_EQ (Failing[1].Module, "") << "the resume's replay";
  EXPECT_EQ (Walked (R), std::vector<std::string>{"0000:00:1c.0 generic 0x100"});
  EXPECT_FALSE (R.Functions[0].ReadBack.has_value ());
  ASSERT_TRUE (R.S3.has_value ());
  ASSERT_EQ (R.S3->Checks.size (), 1u);
  EXPECT_EQ (R.S3->Checks[0].Register, 0x100u);
  EXPECT_FALSE (R.S3->Checks[0].Ok);
  EXPECT_EQ (R.S3->Checks[0].Reason, "register beyond the function's configuration space");
  EXPECT_FALSE (R.S3->Ok ());
  std::string Text = FormatTextReport (R, PciIds ());
  EXPECT_THAT (Text, HasSubstr ("generic  0x100  Device 8086:a190\n      ↳ beyond its 256-byte configuration space\n"));
  EXPECT_THAT (Text, HasSubstr ("  0000:00:1c.0 0x100: register beyond the function's configuration space (generic)\n"));
  EXPECT_THAT (Text, Not (HasSubstr ("came back")));
}

struct SkippedRootBridge {
  const char          *Name;
  uint8_t              Bus;          // of the root bridge and its one function
  std::vector<uint8_t> Descriptors;  // what its Configuration returns
  const char          *Why;
  friend void PrintTo (const SkippedRootBridge &C, std::ostream *Os) { *Os << C.Name; }
};

// A QWORD (0x8a) or DWORD (0x87) address space descriptor of ResType Type
// covering Min..Max.
std::vector<uint8_t> Qword (uint8_t Type, uint8_t Min, uint8_t Max) {
  std::vector<uint8_t> D (46, 0);
  D[0] = 0x8A, D[1] = 43, D[3] = Type, D[14] = Min, D[22] = Max, D[38] = uint8_t (Max - Min + 1);
  return D;
}
std::vector<uint8_t> Dword (uint8_t Type, uint8_t Min, uint8_t Max) {
  std::vector<uint8_t> D (26, 0);
  D[0] = 0x87, D[1] = 23, D[3] = Type, D[10] = Min, D[14] = Max, D[22] = uint8_t (Max - Min + 1);
  return D;
}
std::vector<uint8_t> operator+ (std::vector<uint8_t> A, const std::vector<uint8_t> &B) {
  A.insert (A.end (), B.begin (), B.end ());
  return A;
}
const std::vector<uint8_t> kEndTag = {0x79, 0x00};

class UnreachedBehindASkippedRootBridge : public ::testing::TestWithParam<SkippedRootBridge> {};

TEST_P (UnreachedBehindASkippedRootBridge, NamesTheRootBridgeAndWhy) {
  const SkippedRootBridge &C = GetParam ();
  Board B;
  FunctionFields Nic;
  Nic.VendorId = 0x8086, Nic.DeviceId = 0x1533, Nic.ClassCode = 0x020000;
  BoardFunction Walked0, Hidden;
  Walked0.Location = {0, 0, 0, 0}, Walked0.Config = BuildConfig (Nic);
  Hidden.Location = {0, C.Bus, 0, 0}, Hidden.Config = BuildConfig (Nic);
  B.Functions = {Walked0, Hidden};
  BoardRootBridge First, Second;
  First.BusStart = 0, First.BusEnd = 0x7F;
  Second.BusStart = C.Bus, Second.BusEnd = 0xFF, Second.RawDescriptors = C.Descriptors;
  B.RootBridges = {First, Second};
  ValidateBoard (B, "test");
  SimulationOptions O;
  O.Native = true;
  SimulationResult R = RunSimulation (B, O);
  ExpectNoFindings (R);
  EXPECT_EQ (R.Functions.size (), 1u);
  ASSERT_EQ (R.Unreached.size (), 1u);
  EXPECT_EQ (R.Unreached[0].Location, Hidden.Location);
  EXPECT_EQ (R.Unreached[0].Reason, fmt::format ("the walk skipped its root bridge 0000:{:02x}-ff: {}", C.Bus, C.Why));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, UnreachedBehindASkippedRootBridge,
    ::testing::Values (
        SkippedRootBridge{"StartsAtBusFF", 0xFF, Qword (2, 0xFF, 0xFF) + kEndTag,
                          "its bus number descriptor starts at bus 0xff, which the walk passes by"},
        SkippedRootBridge{"DwordBusRange", 0x80, Dword (2, 0x80, 0xFF) + kEndTag,
                          "its bus range is in a DWORD descriptor (type 0x87); the walk reads only a QWORD one (0x8a)"},
        SkippedRootBridge{"NoBusDescriptor", 0x80, Qword (0, 0x00, 0xFF) + kEndTag,
                          "its descriptors hold no QWORD bus number descriptor (type 0x8a, resource type 2) before the "
                          "end tag"},
        SkippedRootBridge{"OnlyAnEndTag", 0x80, kEndTag,
                          "its descriptor list is only an end tag: it gives no bus range"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

struct Damage {
  const char *Name;
  uint32_t    Offset;  // into the saved table
  std::vector<uint8_t> Bytes;
  const char *Shown;   // in the text report
  friend void PrintTo (const Damage &D, std::ostream *Os) { *Os << D.Name; }
};

// An image that cannot be loaded is bad input named by its path, whether the
// file is missing or is not a PE image.
TEST (Simulation, AnImageThatCannotBeLoadedIsBadInputNamedByItsPath) {
  const std::filesystem::path NotAnImage = std::filesystem::path (KELVANE_SOURCE_DIR) / "README.md";
  for (const std::filesystem::path &Image : {std::filesystem::path ("/nonexistent/KelvaneDxe.efi"), NotAnImage}) {
    SCOPED_TRACE (Image.string ());
    SimulationOptions O;
    O.Image = Image;
    try {
      RunSimulation (DefaultBoard (), O);
      ADD_FAILURE () << "no error";
    } catch (const BoardError &E) {
      EXPECT_THAT (E.what (), ::testing::StartsWith (Image.string () + ": "));
    }
  }
}

class DamagedSavedScript : public ::testing::TestWithParam<Damage> {};

TEST_P (DamagedSavedScript, FailsTheS3CheckAndSaysWhy) {
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  O.BeforeS3 = [] (SmmEnvironment &Smm) {
    const Damage &D = GetParam ();
    Smm.AllowMemory (D.Bytes.data (), D.Bytes.size ());
    ASSERT_EQ (Smm.LockBoxes ().Update (gBootScriptDataLockBoxGuid, D.Offset, uintptr_t (D.Bytes.data ()), D.Bytes.size ()),
               EFI_SUCCESS);
  };
  SimulationResult R = RunSimulation (DefaultBoard (), O);
  ExpectNoFindings (R);
  ASSERT_TRUE (R.S3.has_value ());
  EXPECT_FALSE (R.S3->Ok ());
  std::string Text = FormatTextReport (R, PciIds ());
  EXPECT_THAT (Text, HasSubstr ("S3 resume FAILED"));
  EXPECT_THAT (Text, HasSubstr (GetParam ().Shown));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, DamagedSavedScript,
    ::testing::Values (
        // The first entry's opcode: the resume path refuses the whole table.
        Damage{"Opcode", 13, {0x09, 0x00}, "error: boot script refused, nothing replayed: offset 0xD: unknown opcode 0x0009"},
        // The first entry's data: 00:00.0 gets another value back.
        Damage{"Value", 13 + 19, {0xEE},
               "0000:00:00.0 0x2c: did not come back: expected 0x20208086, found 0x202080ee (generic)"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

// The SMM lock in each order, with the DXE copy alone, beside the SMM library
// module (what boards run in SMM), and beside the SMM copy of the whole
// driver. As boards order it (ipl-first) the lock comes inside the DXE
// dispatch, before the driver's own notification: alone, the driver's two
// saves and two attribute changes are refused and nothing comes back after
// S3; with SMM code carrying the boot script library, that code closes and
// saves the table from inside SMM and every value comes back. The SMM copy
// also registers DXE events whose functions lie in SMRAM: failing findings
// of its own, never of the DXE copy.
struct LockOrderCase {
  const char  *Name;
  SmmLockOrder Order;
  bool         Library, Copy;
  std::vector<std::string> LockBoxes;  // saved, by name
  size_t       DxeRefusals;             // failing lock box findings from KelvaneDxe
  bool         SmmFails;                // failing findings from the SMM module too
  bool         S3Ok;
};

class SmmLockOrders : public testing::TestWithParam<LockOrderCase> {};

TEST_P (SmmLockOrders, LockBoxesFindingsAndTheResume) {
  const LockOrderCase &C = GetParam ();
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  O.LockOrder = C.Order;
  O.SmmLibrary = C.Library;
  O.SmmCopy = C.Copy;
  const SimulationResult R = RunSimulation (DefaultBoard (), O);
  EXPECT_EQ (R.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ (R.SmmLibraryEntryStatus.has_value (), C.Library);
  std::vector<std::string> Saved;
  for (const LockBoxEntry &L : R.LockBoxes) Saved.push_back (GuidName (L.Guid));
  EXPECT_THAT (Saved, testing::UnorderedElementsAreArray (C.LockBoxes));
  size_t Refusals = 0;
  bool   SmmFails = false;
  for (const Finding &F : FailingFindings (R.Findings)) {
    if (F.Module == "KelvaneDxe") {
      EXPECT_THAT (F.What, testing::HasSubstr ("from outside SMM after SMM ready to lock; refused with EFI_ACCESS_DENIED"));
      ++Refusals;
    } else {
      SmmFails = true;
    }
  }
  EXPECT_EQ (Refusals, C.DxeRefusals);
  EXPECT_EQ (SmmFails, C.SmmFails);
  if (C.Copy) {
    // The first failing finding of the copy is its first DXE event into SMRAM.
    const std::vector<Finding> Failing = FailingFindings (R.Findings);
    auto First = std::find_if (Failing.begin (), Failing.end (), [] (const Finding &F) { return F.Module == "KelvaneSmm"; });
    ASSERT_NE (First, Failing.end ());
    EXPECT_THAT (First->What, testing::HasSubstr ("lies in the SMM image KelvaneSmm: a DXE event runs it outside SMM"));
  }
  for (const Finding &F : R.Findings) {
    if (const KnownFinding *K = KnownFindingOf (F)) {
      EXPECT_THAT (std::string (K->Name), testing::StartsWith ("smm-"));
    }
  }
  ASSERT_TRUE (R.S3.has_value ());
  EXPECT_EQ (R.S3->Ok (), C.S3Ok);
  if (!C.S3Ok) {
    EXPECT_THAT (R.S3->Errors, testing::Contains (testing::HasSubstr ("no boot script lock box")));
  }
}

const std::vector<std::string> kScriptBoxes = {"gBootScriptDataLockBoxGuid", "gBootScriptTableBaseLockBoxGuid"};
const std::vector<std::string> kAllBoxes = {"gBootScriptDataLockBoxGuid", "gBootScriptTableBaseLockBoxGuid",
                                            "gBootScriptBootTimeLockBoxGuid", "gBootScriptSmmPrivateDataLockBoxGuid"};
const std::vector<std::string> kBootTimeBoxes = {"gBootScriptBootTimeLockBoxGuid", "gBootScriptSmmPrivateDataLockBoxGuid"};

INSTANTIATE_TEST_SUITE_P (
    Cases, SmmLockOrders,
    testing::Values (LockOrderCase{"IplFirstAlone", SmmLockOrder::IplFirst, false, false, {}, 4, false, false},
                     LockOrderCase{"IplFirstWithTheLibrary", SmmLockOrder::IplFirst, true, false, kAllBoxes, 0, false, true},
                     LockOrderCase{"IplFirstWithTheCopy", SmmLockOrder::IplFirst, false, true, kAllBoxes, 0, true, true},
                     LockOrderCase{"AfterDxeAlone", SmmLockOrder::AfterDxe, false, false, kScriptBoxes, 0, false, true},
                     LockOrderCase{"AfterDxeWithTheLibrary", SmmLockOrder::AfterDxe, true, false, kAllBoxes, 0, false, true},
                     LockOrderCase{"AfterDxeWithTheCopy", SmmLockOrder::AfterDxe, false, true, kAllBoxes, 0, true, true},
                     LockOrderCase{"BeforeDxeAlone", SmmLockOrder::BeforeDxe, false, false, {}, 4, false, false},
                     LockOrderCase{"BeforeDxeWithTheLibrary", SmmLockOrder::BeforeDxe, true, false, kBootTimeBoxes, 4, false, false},
                     LockOrderCase{"BeforeDxeWithTheCopy", SmmLockOrder::BeforeDxe, false, true, kBootTimeBoxes, 4, true, false}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

// A host bridge whose write-once subsystem ID register the machine's
// firmware writes (1028:0737) before the driver at every power-on: the
// driver's write at boot and the replay's at resume are both ignored, so the
// register holds 1028:0737 after the boot and after the S3 resume, and the
// report says why on the function. Written by nobody before the boot, the
// same register takes the driver's write and, re-armed by the power cycle,
// the replay's.
TEST (Simulation, AWriteOnceRegisterWrittenBeforeBootKeepsItsValueAtBootAndAtResume) {
  for (const bool BeforeBoot : {true, false}) {
    SCOPED_TRACE (BeforeBoot ? "written before boot" : "not written before boot");
    Board B = ParseBoardJson (fmt::format (R"({{ "functions": [ {{ "address": "00:00.0", "label": "host bridge",
        "vendor_id": "0x8086", "device_id": "0x2020", "class": "0x060000",
        "subsystem_vendor_id": "0x1028", "subsystem_id": "0x0737",
        "write_once": [ {{ "offset": "0x2c", "length": 4, "written_before_boot": {} }} ] }} ] }})",
                                           BeforeBoot),
                              "write-once.json");
    SimulationOptions O;
    O.Native = true;
    O.S3 = true;
    SimulationResult R = RunSimulation (B, O);
    ExpectNoFindings (R);
    ASSERT_EQ (R.Functions.size (), 1u);
    const FunctionOutcome &F = R.Functions[0];
    EXPECT_EQ (F.WrittenBy, Writer::Generic);
    EXPECT_EQ (F.Register, 0x2Cu);
    EXPECT_EQ (F.SsidSvid, 0x20208086u);
    const uint32_t AfterBoot = BeforeBoot ? 0x07371028u : 0x20208086u;
    EXPECT_EQ (F.ReadBack, AfterBoot);
    EXPECT_EQ (R.FinalConfig.at (0).Read16 (0x2C), uint16_t (AfterBoot));
    std::string Text = FormatTextReport (R, PciIds ());
    nlohmann::json J = nlohmann::json::parse (JsonReportText (R, PciIds ()));
    if (BeforeBoot) {
      ASSERT_TRUE (F.WriteIgnored.has_value ());
      EXPECT_EQ (std::tie (F.WriteIgnored->Register, F.WriteIgnored->Bytes, F.WriteIgnored->Offered, F.WriteIgnored->Kept),
                 std::make_tuple (0x2Cu, 4u, 0x20208086u, 0x07371028u));
      // The replay's write is ignored too: after the resume the register
      // holds what it kept, the value it had after the boot.
      ASSERT_EQ (R.ResumeWritesIgnored.size (), 1u);
      const ResumeIgnoredWrite &W = R.ResumeWritesIgnored[0];
      EXPECT_EQ (W.Location, (PciLocation{0, 0, 0, 0}));
      EXPECT_EQ (std::tie (W.Write.Register, W.Write.Offered, W.Write.Kept), std::make_tuple (0x2Cu, 0x20208086u, AfterBoot));
      EXPECT_THAT (Text, ::testing::ContainsRegex ("1028:0737        → 8086:2020        generic  0x2c   [^\n]*\n      ↳ kept 1028:0737: write-once register already written\n"));
      EXPECT_THAT (Text, HasSubstr ("  0000:00:00.0 0x2c: the replayed write was ignored: kept 1028:0737: write-once register "
                                    "already written\n"));
      EXPECT_EQ (J["functions"][0]["write_ignored"],
                 nlohmann::json::parse (R"({"register": 44, "bytes": 4, "offered": 539000966, "kept": 121049128,
                                            "reason": "write-once register already written"})"));
      EXPECT_EQ (J["resume_writes_ignored"].size (), 1u);
    } else {
      EXPECT_FALSE (F.WriteIgnored.has_value ());
      EXPECT_TRUE (R.ResumeWritesIgnored.empty ()) << "the power cycle re-armed the register for the replay";
      EXPECT_THAT (Text, Not (HasSubstr ("kept")));
      EXPECT_TRUE (J["functions"][0]["write_ignored"].is_null ());
    }
  }
}

TEST (Simulation, AnUndamagedScriptComesBackWhole) {
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  SimulationResult R = RunSimulation (DefaultBoard (), O);
  ExpectNoFindings (R);
  ASSERT_TRUE (R.S3.has_value ());
  EXPECT_TRUE (R.S3->Ok ()) << (R.S3->Mismatches.empty () ? "" : R.S3->Mismatches[0].Reason);
  EXPECT_EQ (R.S3->Replayed, R.BootScript.Decoded.PciConfigWrites ().size ());
  // Every programmed function is checked, the two the chipset services
  // program too: their own entries restore them.
  EXPECT_EQ (R.S3->Programmed, 52u);
  size_t ByChipset = 0;
  for (const S3Check &C : R.S3->Checks) {
    EXPECT_EQ (C.Verdict, S3Verdict::CameBack) << C.Location.ToString ();
    EXPECT_TRUE (C.EntryOffset.has_value ()) << C.Location.ToString ();
    ByChipset += C.Writer == "chipset services";
  }
  EXPECT_EQ (ByChipset, 2u);
  // The two functions the chipset services programmed are in the script
  // too (the board's chipset code records its writes): both came back.
  std::vector<std::string> Chipset;
  for (const S3Check &C : R.S3->Checks)
    if (C.Location == PciLocation{0, 0, 0x17, 0} || C.Location == PciLocation{0, 0, 0x1F, 4})
      Chipset.push_back (fmt::format ("{} {:#x} {:#x} {}", C.Location.ToString (), C.Register, C.Actual, C.Ok));
  EXPECT_THAT (Chipset, testing::ElementsAre ("0000:00:17.0 0x2c 0xa1828086 true", "0000:00:1f.4 0x2c 0xa1a38086 true"));
}

// The built-in board's table is the one it has with its chipset code left
// out of the script, with only the chipset's two entries added, each where
// its call came in the walk: 00:17.0's behind 00:16.0's, 00:1f.4's behind
// 00:1f.2's. Every driver entry keeps its bytes.
TEST (Simulation, TheDefaultBoardsTableGainsOnlyTheChipsetServicesTwoEntries) {
  SimulationOptions O;
  O.Native = true;
  Board Unrecorded = DefaultBoard ();
  for (ChipsetRule &Rule : Unrecorded.ChipsetServices->Rules) Rule.BootScript = false;
  const SimulationResult Without = RunSimulation (Unrecorded, O), With = RunSimulation (DefaultBoard (), O);
  ExpectNoFindings (With);
  auto Entries = [] (const SimulationResult &R) {
    std::vector<std::vector<uint8_t>> Out;
    for (size_t At = 13; At + 3 < R.BootScript.Table.size (); At += 23)
      Out.emplace_back (R.BootScript.Table.begin () + At, R.BootScript.Table.begin () + At + 23);
    return Out;
  };
  std::vector<std::vector<uint8_t>> Expected = Entries (Without);
  for (const auto &[After, Added] : {std::pair{Entry (0, 0x16, 0, 0x2C, 0xA1BA8086), Entry (0, 0x17, 0, 0x2C, 0xA1828086)},
                                     std::pair{Entry (0, 0x1F, 2, 0x2C, 0xA1A18086), Entry (0, 0x1F, 4, 0x2C, 0xA1A38086)}}) {
    auto It = std::find (Expected.begin (), Expected.end (), After);
    ASSERT_NE (It, Expected.end ());
    Expected.insert (It + 1, Added);
  }
  ASSERT_EQ (Expected.size (), 52u);
  ExpectTable (With.BootScript.Table, Expected);
  EXPECT_EQ (With.BootScript.Table.size (), Without.BootScript.Table.size () + 2 * 23);
}

// A walk after the lock: the driver's appends are refused, and so are the
// chipset code's; the stand-in writes its registers again and says which
// writes have no entry. Nothing is corrupted and no rule is broken.
TEST (Simulation, AChipsetWriteAfterTheLockHasNoEntryAndANote) {
  Board B = DefaultBoard ();
  B.BootFlow = {BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock, BootEvent::PciEnumerationComplete};
  SimulationOptions O;
  O.Native = true;
  const SimulationResult R = RunSimulation (B, O);
  ExpectNoFindings (R);
  ASSERT_TRUE (R.BootScript.Decoded.Ok ()) << R.BootScript.Decoded.Error;
  EXPECT_EQ (R.BootScript.Decoded.PciConfigWrites ().size (), 52u) << "the first walk's entries, and no more";
  std::vector<std::string> Chipset;
  for (const std::string &N : R.Notes)
    if (N.starts_with ("chipset services: ")) Chipset.push_back (N);
  EXPECT_THAT (Chipset,
               testing::ElementsAre ("chipset services: the write of 0xa1828086 to 0000:00:17.0 register 0x2c has no boot "
                                     "script entry: the boot script table is closed and locked",
                                     "chipset services: the write of 0xa1a38086 to 0000:00:1f.4 register 0x2c has no boot "
                                     "script entry: the boot script table is closed and locked"));
}

// A flow that resumes before the driver walks (a board's first boot is an
// S3 wake of a machine the driver never saw) is judged at its last resume,
// against what the boot programmed before it: every register the walk
// programmed is checked and comes back, none passes as unprogrammed, and
// the entries that restore them are not stray writes.
TEST (Simulation, AFlowThatResumesBeforeTheWalkIsJudgedAtItsLastResume) {
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  const SimulationResult Plain = RunSimulation (DefaultBoard (), O);
  Board B = DefaultBoard ();
  B.BootFlow = {BootEvent::S3Resume, BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock, BootEvent::S3Resume};
  const SimulationResult R = RunSimulation (B, O);
  ASSERT_TRUE (Plain.S3.has_value () && R.S3.has_value ());
  EXPECT_FALSE (R.S3->NothingProgrammed);
  EXPECT_EQ (R.S3->Programmed, Plain.S3->Programmed);
  EXPECT_EQ (R.S3->Checks.size (), Plain.S3->Checks.size ());
  for (const S3Check &C : R.S3->Mismatches) ADD_FAILURE () << C.Location.ToString () << " " << C.Reason;
  EXPECT_TRUE (R.S3->Ok ());
}

}  // namespace
}  // namespace kelvane::host::test

namespace kelvane::host::test {
namespace {

// kelvane-sim run --smm-copy --s3 on the built-in board: the same build again
// in SMM takes the script over; the resume replays both copies' entries and
// every value comes back; the attribution is the DXE copy's, as without it;
// and the image and the native build leave the same script and lock boxes.
TEST (Simulation, AnSmmCopyOfEitherBuildTakesTheScriptOverAndEveryValueComesBack) {
  std::vector<SimulationResult> Runs;
  for (bool Native : {true, false}) {
    SimulationOptions O;
    O.Native = Native;
    O.S3 = true;
    SimulationResult Alone = RunSimulation (DefaultBoard (), O);
    O.SmmCopy = true;
    SimulationResult R = RunSimulation (DefaultBoard (), O);
    SCOPED_TRACE (R.Module);
    ASSERT_TRUE (R.SmmCopyEntryStatus.has_value ());
    EXPECT_EQ (*R.SmmCopyEntryStatus, EFI_SUCCESS);
    ASSERT_TRUE (R.S3.has_value ());
    EXPECT_TRUE (R.S3->Ok ()) << (R.S3->Mismatches.empty () ? "" : R.S3->Mismatches[0].Reason);
    EXPECT_EQ (R.S3->Replayed, 2 * Alone.S3->Replayed) << "the SMM copy's walk recorded every generic write again";
    EXPECT_EQ (R.S3->Programmed, Alone.S3->Programmed) << "both copies program the same registers";
    EXPECT_EQ (Walked (R), Walked (Alone));
    ASSERT_EQ (R.LockBoxes.size (), 4u);
    EXPECT_EQ (GuidName (R.LockBoxes[2].Guid), "gBootScriptBootTimeLockBoxGuid") << "saved by the SMM copy at exit boot services";
    EXPECT_EQ (GuidName (R.LockBoxes[3].Guid), "gBootScriptSmmPrivateDataLockBoxGuid");
    EXPECT_THAT (R.Notes, testing::Contains (HasSubstr ("SMM copy: the same build loaded again into SMM")));
    Runs.push_back (std::move (R));
  }
  const SimulationResult &Native = Runs[0], &Image = Runs[1];
  EXPECT_EQ (Image.BootScript.Table, Native.BootScript.Table);
  ASSERT_EQ (Image.LockBoxes.size (), Native.LockBoxes.size ());
  for (size_t I = 0; I < Native.LockBoxes.size (); ++I) {
    EXPECT_EQ (GuidName (Image.LockBoxes[I].Guid), GuidName (Native.LockBoxes[I].Guid));
    EXPECT_EQ (Image.LockBoxes[I].Length, Native.LockBoxes[I].Length);
    EXPECT_EQ (Image.LockBoxes[I].Attributes, Native.LockBoxes[I].Attributes);
  }
  EXPECT_EQ (Image.S3->Replayed, Native.S3->Replayed);
}

}  // namespace
}  // namespace kelvane::host::test
