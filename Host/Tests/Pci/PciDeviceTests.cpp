// The simulated devices themselves: what a board relies on when it builds a
// machine from them, and what the other tests take for granted.
#include "PciTestSupport.h"

#include "Board/BoardPlatform.h"
#include "Board/ConfigBuilder.h"

#include <array>
#include <cstring>
#include <optional>
#include <tuple>
#include <span>
#include <vector>

namespace kelvane::host::test {
namespace {

using B = PciFunctionBuilder;

TEST (PciConfigSpaceModel, BusWritesHonourTheMasksAndPowerCycleRestores)
{
  PciConfigSpace S = B::Bridge (0x8086, 0x2030, 0, 1, 2).Capability (0x40, 0x0D).ReadOnly (0x3C, 1).WriteMask (0x04, 2, 0x0006).Build ();

  S.Write (0x00, 4, 0xFFFFFFFF);  // IDs
  S.Write (0x04, 2, 0xFFFF);      // Command: two bits implemented
  S.Write (0x0E, 1, 0x00);        // header type
  S.Write (0x34, 1, 0x80);        // capability pointer
  S.Write (0x40, 2, 0xFFFF);      // capability ID and next
  S.Write (0x44, 4, 0x12345678);  // capability body: writable
  S.Write (0x3C, 1, 0x0B);        // made read-only by the board
  S.Write (0xFE, 4, 0xAAAAAAAA);  // runs past the end: the last two bytes are dropped

  EXPECT_EQ (S.Read (0x00, 4), 0x20308086u);
  EXPECT_EQ (S.Read (0x04, 2), 0x0006u);
  EXPECT_EQ (S.Read (0x0E, 1), 0x01u);
  EXPECT_EQ (S.Read (0x34, 1), 0x40u);
  EXPECT_EQ (S.Read (0x40, 2), 0x000Du);
  EXPECT_EQ (S.Read (0x44, 4), 0x12345678u);
  EXPECT_EQ (S.Read (0x3C, 1), 0x00u);
  EXPECT_EQ (S.Read (0xFE, 4), 0xFFFFAAAAu);

  S.Store (0x00, 2, 0x10DE);  // the device's own path passes the masks
  EXPECT_EQ (S.VendorId (), 0x10DE);
  S.PowerCycle ();
  EXPECT_EQ (S.Read (0x00, 4), 0x20308086u);
  EXPECT_EQ (S.Read (0x44, 4), 0u);
}

// Masks are kept as runs: a mask set over, inside, across or beside earlier
// ones leaves every byte where a byte-per-byte mask would, and a bus write
// then changes exactly the writable bits.
TEST (PciConfigSpaceModel, OverlappingMasksEndAsIfSetBytePerByte)
{
  struct MaskCall {
    uint32_t Offset, Length;
    uint8_t  Mask;
  };
  const std::vector<std::vector<MaskCall>> Sequences = {
      {{0x10, 8, 0x00}, {0x12, 2, 0x0F}},                    // inside: splits the run in three
      {{0x10, 4, 0x00}, {0x14, 4, 0x00}, {0x0E, 12, 0xF0}},  // over two joined runs and past both ends
      {{0x10, 4, 0x00}, {0x18, 4, 0x3C}, {0x12, 8, 0x00}},   // across the gap between two runs
      {{0x10, 8, 0x00}, {0x10, 8, 0xFF}, {0x14, 1, 0x7E}},   // made writable again, then one byte
      {{0x20, 1, 0x01}, {0x21, 1, 0x01}, {0x22, 1, 0x02}, {0x21, 1, 0xFF}},
      {{0xF8, 0x20, 0x00}, {0x00, 0x100, 0xAA}, {0x40, 0x10, 0x00}},  // clipped at the end; the whole space
  };
  for (size_t I = 0; I < Sequences.size (); ++I) {
    PciConfigSpace S;
    uint8_t        Expected[256];
    std::memset (Expected, 0xFF, sizeof Expected);
    for (const MaskCall &C : Sequences[I]) {
      if (C.Mask == 0) {
        S.SetReadOnly (C.Offset, C.Length);
      } else {
        for (uint32_t At = C.Offset; At < C.Offset + C.Length; ++At) S.SetWriteMask (At, 1, C.Mask);
      }
      for (uint32_t At = C.Offset; At < C.Offset + C.Length && At < 256; ++At) Expected[At] = C.Mask;
    }
    for (uint32_t At = 0; At < 256; ++At) {
      ASSERT_EQ (S.WriteMask (At), Expected[At]) << "sequence " << I << ", byte " << At;
      S.Write (At, 1, 0xFF);
      ASSERT_EQ (S.Read (At, 1), Expected[At]) << "sequence " << I << ", byte " << At;
    }
  }
}

// Two functions of one kind hold their masks once; a mask set on either
// after that is its own, and a space with other masks shares nothing.
TEST (PciConfigSpaceModel, FunctionsSharingTheirMasksStillChangeThemApart)
{
  PciConfigSpace A = B::Endpoint (0x8086, 0x1533).Build (), Same = B::Endpoint (0x8086, 0x1533).Build ();
  PciConfigSpace Other = B::Endpoint (0x8086, 0x1533).ReadOnly (0x40, 4).Build ();
  Same.ShareMaskWith (A);
  Other.ShareMaskWith (A);
  Same.SetReadOnly (0x10, 4);
  A.SetWriteMask (0x44, 1, 0x0F);
  const struct {
    const char           *Name;
    const PciConfigSpace &Space;
    std::array<uint8_t, 4> Masks;  // at 0x00 (read-only IDs), 0x10, 0x40, 0x44
  } Cases[] = {
      {"A", A, {0x00, 0xFF, 0xFF, 0x0F}},
      {"Same", Same, {0x00, 0x00, 0xFF, 0xFF}},
      {"Other", Other, {0x00, 0xFF, 0x00, 0xFF}},
  };
  for (const auto &C : Cases) {
    const uint32_t Offsets[] = {0x00, 0x10, 0x40, 0x44};
    for (size_t I = 0; I < 4; ++I) EXPECT_EQ (C.Space.WriteMask (Offsets[I]), C.Masks[I]) << C.Name << " at " << Offsets[I];
  }
}

// A state kept as the bytes that differ from the boot bytes gives back the
// bytes as they were when it was taken, through later writes, stores and a
// power cycle; so do the boot bytes, and the hand-over at the end.
TEST (PciConfigSpaceModel, StatesKeptAsChangesSinceTheBootGiveBackTheirBytes)
{
  PciConfigSpace S = B::Endpoint (0x8086, 0x1533).Subsystem (0x11112222).Reset (0x3C, 1, 0x0A).Extended ().Build ();
  const std::vector<uint8_t> Boot = S.Bytes ();
  S.Write (0x2C, 4, 0x15338086);
  S.Store (0x100, 4, 0xA5A5A5A5);
  S.Write (0x3C, 1, 0x0B);
  S.Write (0x3D, 1, 0x77);  // the interrupt pin is read-only: no change
  const std::vector<uint8_t> Then = S.Bytes ();
  std::vector<PciConfigSpace::ConfigByte> Changed;
  S.AppendChangedSinceBoot (Changed);
  EXPECT_EQ (Changed.size (), 9u) << "the subsystem ID, the 4 bytes at 0x100, the interrupt line";

  S.Write (0x2C, 4, 0);
  S.Store (0x100, 4, 0xA5A5A5A5 ^ 0x00FF00FF);
  S.PowerCycle ();
  S.Write (0x04, 2, 0x0006);
  for (uint32_t At = 0; At < S.Size (); ++At) ASSERT_EQ (S.BootByte (At), Boot[At]) << "boot byte " << At;
  EXPECT_EQ (S.Read (0x3C, 1), 0x0Au) << "the reset value";

  EXPECT_EQ (S.ReleaseBytes (Changed), Then);
  EXPECT_EQ (S.Size (), 0u);
}

TEST (PciConfigSpaceModel, RefusesSizesOtherThan256And4096)
{
  std::vector<uint8_t> Dump (255, 0);
  EXPECT_THROW (PciConfigSpace::FromBytes (Dump), std::invalid_argument);
  EXPECT_THROW (PciConfigSpace (512), std::invalid_argument);
  EXPECT_EQ (PciConfigSpace (4096).Read (0xFFC, 4), 0u);
}

class RootBridgeProtocol : public ::testing::Test {
 protected:
  PciRootBridge  Rb {0, 0x10, 0x1F};
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Rb.Protocol ();

  void SetUp () override { Rb.AddFunction (0x10, 2, 0, B::Endpoint (0x8086, 0x1533).Extended ().Build ()); }
};

TEST_F (RootBridgeProtocol, AnswersOnlyForPresentFunctionsOnItsBuses)
{
  for (uint64_t Address : {EFI_PCI_ADDRESS (0x10, 2, 1, 0)}) {
    uint32_t V = 0;
    EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint32, Address, 1, &V), EFI_SUCCESS);
    EXPECT_EQ (V, 0xFFFFFFFFu);
    uint32_t W = 0x11111111;
    EXPECT_EQ (Io->Pci.Write (Io, EfiPciWidthUint32, Address | 0x2C, 1, &W), EFI_SUCCESS);
  }
  EXPECT_EQ (Rb.Function (0x10, 2, 0)->Read (0x2C, 4), 0u);  // no stray write reached the one function
  EXPECT_EQ (Rb.Accesses ().size (), 2u);
  EXPECT_EQ (Rb.Accesses ()[1].Value, 0x11111111u);
  EXPECT_TRUE (Rb.Accesses ()[1].Write);
}

TEST_F (RootBridgeProtocol, WidthsCountsAndExtendedRegisters)
{
  uint16_t Two[2] = {};
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint16, EFI_PCI_ADDRESS (0x10, 2, 0, 0), 2, Two), EFI_SUCCESS);
  EXPECT_EQ (Two[0], 0x8086);
  EXPECT_EQ (Two[1], 0x1533);

  uint8_t Fifo[2] = {};
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthFifoUint8, EFI_PCI_ADDRESS (0x10, 2, 0, 1), 2, Fifo), EFI_SUCCESS);
  EXPECT_EQ (Fifo[0], 0x80);
  EXPECT_EQ (Fifo[1], 0x80);

  uint32_t Fill = 0xA5A5A5A5;
  uint64_t Extended = EFI_PCI_ADDRESS (0x10, 2, 0, 0) | (0x200ull << 32);
  EXPECT_EQ (Io->Pci.Write (Io, EfiPciWidthFillUint32, Extended, 2, &Fill), EFI_SUCCESS);
  uint64_t Wide = 0;
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint64, Extended, 1, &Wide), EFI_SUCCESS);
  EXPECT_EQ (Wide, 0xA5A5A5A5A5A5A5A5ull);

  EXPECT_EQ (Shapes (Rb.Accesses ()),
             (std::vector<std::string> {Rd (0x10, 2, 0, 0, 2), Rd (0x10, 2, 0, 2, 2), Rd (0x10, 2, 0, 1, 1),
                                        Rd (0x10, 2, 0, 1, 1), Wr (0x10, 2, 0, 0x200, 4), Wr (0x10, 2, 0, 0x204, 4),
                                        Rd (0x10, 2, 0, 0x200, 8)}));
  EXPECT_EQ (Rb.Accesses ()[5].Address, EFI_PCI_ADDRESS (0x10, 2, 0, 0) | (0x204ull << 32));

  uint8_t Byte = 0;
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthMaximum, EFI_PCI_ADDRESS (0x10, 2, 0, 0), 1, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint8, EFI_PCI_ADDRESS (0x10, 2, 0, 0) | (0x1000ull << 32), 1, &Byte),
             EFI_INVALID_PARAMETER);
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint8, EFI_PCI_ADDRESS (0x10, 2, 0, 0), 1, nullptr), EFI_INVALID_PARAMETER);
}

// What a root bridge refuses: EFI_INVALID_PARAMETER, a finding naming the
// call, and neither the caller's buffer nor any register touched.
TEST (RootBridgeProtocolRefusals, RefusesAsTheUefiProtocolGivesAndTouchesNothing)
{
  struct Case {
    const char *Name;
    bool        Write;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width;
    uint64_t    Address;
    UINTN       Count;
    const char *Says;  // in the finding's text
  };
  const uint64_t Ext = EFI_PCI_ADDRESS (0x10, 2, 0, 0);   // a function with extended space
  const uint64_t Plain = EFI_PCI_ADDRESS (0x10, 3, 0, 0); // a function of 256 bytes
  const Case Cases[] = {
      {"bus below the range", false, EfiPciWidthUint32, EFI_PCI_ADDRESS (0x0F, 2, 0, 0x40), 1, "outside the root bridge's buses"},
      {"bus above the range", true, EfiPciWidthUint32, EFI_PCI_ADDRESS (0x20, 2, 0, 0x40), 1, "outside the root bridge's buses"},
      {"unaligned word", false, EfiPciWidthUint16, Ext | 0x41, 1, "not aligned"},
      {"unaligned dword write", true, EfiPciWidthUint32, Ext | 0x42, 1, "not aligned"},
      {"unaligned qword", false, EfiPciWidthUint64, Ext | (0x204ull << 32), 1, "not aligned"},
      {"range past the end, read", false, EfiPciWidthUint32, Ext | (0xFF8ull << 32), 3, "past the end"},
      {"range past the end, write", true, EfiPciWidthUint32, Ext | (0xFF8ull << 32), 3, "past the end"},
      {"extended register, plain function", false, EfiPciWidthUint32, Plain | (0x100ull << 32), 1, "without extended"},
      {"range into extended, plain function", true, EfiPciWidthUint32, Plain | 0xF8, 4, "without extended"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    Platform        P;
    PciRootBridge   Rb {0, 0x10, 0x1F};
    Rb.AddFunction (0x10, 2, 0, B::Endpoint (0x8086, 0x1533).Extended ().Build ());
    Rb.AddFunction (0x10, 3, 0, B::Endpoint (0x8086, 0x1534).Build ());
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Rb.Protocol ();
    auto Space = [&Rb] (uint8_t Device) { return Rb.Function (0x10, Device, 0)->Bytes (); };
    const std::vector<uint8_t> Before2 = Space (2), Before3 = Space (3);

    std::vector<uint8_t> Buffer (64, 0x5A);
    const std::vector<uint8_t> Preset = Buffer;
    EFI_STATUS Status = C.Write ? Io->Pci.Write (Io, C.Width, C.Address, C.Count, Buffer.data ())
                                : Io->Pci.Read (Io, C.Width, C.Address, C.Count, Buffer.data ());
    EXPECT_EQ (Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ (Buffer, Preset);
    EXPECT_EQ (Space (2), Before2);
    EXPECT_EQ (Space (3), Before3);
    ASSERT_EQ (Rb.Accesses ().size (), 1u) << "the call, logged once";
    EXPECT_EQ (Rb.Accesses ()[0].Address, C.Address);
    EXPECT_EQ (Rb.Accesses ()[0].Status, EFI_INVALID_PARAMETER);
    ASSERT_EQ (P.Findings ().size (), 1u);
    EXPECT_EQ (P.Findings ()[0].Service, C.Write ? "Pci.Write" : "Pci.Read");
    EXPECT_NE (P.Findings ()[0].What.find (C.Says), std::string::npos) << P.Findings ()[0].What;
  }
}

TEST_F (RootBridgeProtocol, ConfigurationHandsOutTheBusRangeAndAnEndTag)
{
  VOID *Resources = nullptr;
  ASSERT_EQ (Io->Configuration (Io, &Resources), EFI_SUCCESS);

  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
  std::memcpy (&D, Resources, sizeof (D));
  EXPECT_EQ (D.Desc, 0x8A);
  EXPECT_EQ ((unsigned) D.Len, 43u);
  EXPECT_EQ (D.ResType, 2);
  EXPECT_EQ ((uint64_t) D.AddrRangeMin, 0x10u);
  EXPECT_EQ ((uint64_t) D.AddrRangeMax, 0x1Fu);
  EXPECT_EQ (static_cast<const uint8_t *> (Resources)[sizeof (D)], 0x79);
  EXPECT_EQ (Io->SegmentNumber, 0u);
  EXPECT_EQ (PciRootBridge::FromProtocol (Io), &Rb);
}

TEST (ChipsetServicesStandIn, RecordsCallsAndProgramsTheSsidRegister)
{
  Platform   P;
  PciMachine M (P);
  PciRootBridge &Rb = M.AddRootBridge (0, 0, 0xFF);
  Rb.AddFunction (1, 0, 0, B::Bridge (0x8086, 0x2030, 1, 2, 2).Capability (0x40, 0x01).Capability (0x60, 0x0D).Build ());
  ChipsetServices Cs (P);
  Cs.SetResult (1, 0, 0, EFI_SUCCESS, true);
  Cs.ProgramInto (&M);
  auto Program = Cs.Interface ()->ProgramChipsetSsid;
  ASSERT_NE (Program, nullptr);

  EXPECT_EQ (Program (1, 0, 0, 0x8086, 0x2030, 0x20308086), EFI_SUCCESS);
  EXPECT_EQ (Program (1, 0, 1, 0x8086, 0x2031, 0x20318086), EFI_UNSUPPORTED);

  ASSERT_EQ (Cs.Calls ().size (), 2u);
  EXPECT_TRUE (Cs.Calls ()[0].Programmed);
  EXPECT_FALSE (Cs.Calls ()[1].Programmed);
  EXPECT_EQ (Cs.Calls ()[1].DeviceId, 0x2031);
  EXPECT_EQ (Rb.Function (1, 0, 0)->Read (0x64, 4), 0x20308086u);
  EXPECT_EQ (Cs.Interface ()->Size, 48u);
}

// What a board function's register holds through a boot and an S3 resume:
// at the start of the boot (the board's bytes), after the boot's writes,
// after the power cycle, and after the resume's replay (none: a replay that
// does nothing to it). Each write says whether a write-once register
// ignored it.
struct BusWrite {
  uint32_t Offset;
  unsigned Width;
  uint32_t Value;
  bool     Ignored;
};
struct PowerCycleCase {
  const char            *Name;
  BoardFunction          Function;
  uint32_t               Register;  // the 32-bit register followed
  std::vector<BusWrite>  Boot;
  uint32_t               AfterBoot, AfterPowerCycle;
  std::optional<BusWrite> Replay;
  uint32_t               AfterResume;
  friend void PrintTo (const PowerCycleCase &C, std::ostream *Os) { *Os << C.Name; }
};

constexpr uint32_t kFirmwareSsid = 0x07371028;  // what the machine's firmware left: 1028:0737
constexpr uint32_t kDriverSsid = 0x15338086;    // what the boot programs

BoardFunction Function (FunctionFields Fields, std::vector<ReadOnlyRange> ReadOnly = {}, std::vector<ConfigBytes> Reset = {},
                        std::vector<WriteOnceRange> WriteOnce = {})
{
  Fields.VendorId = 0x8086;
  Fields.DeviceId = 0x1533;
  return {{0, 0, 2, 0}, BuildConfig (Fields), std::move (ReadOnly), "", std::move (Reset), std::move (WriteOnce)};
}
FunctionFields Type0 ()
{
  FunctionFields F;
  F.ClassCode = 0x020000;
  F.SubsystemVendorId = uint16_t (kFirmwareSsid);
  F.SubsystemId = uint16_t (kFirmwareSsid >> 16);
  return F;
}
// A bridge header (layout 1 or 2) with the subsystem ID capability at 0x80
// (its register at 0x84) holding the firmware's value, unless NoCapability.
FunctionFields OtherHeader (uint8_t Layout, bool NoCapability = false)
{
  FunctionFields F;
  F.ClassCode = Layout == 1 ? 0x060400 : 0x060700;
  F.HeaderType = Layout;
  if (!NoCapability)
    F.Capabilities = {{0x80, 0x0D, std::nullopt, {0, 0, 0x28, 0x10, 0x37, 0x07}}};
  F.Patches = {{0x2C, {0x28, 0x10, 0x37, 0x07}}};  // the same bytes where a type 0 header has its register
  if (Layout == 2) F.Patches.push_back ({0x40, {0x28, 0x10, 0x37, 0x07}});  // CardBus's own subsystem registers
  return F;
}
std::vector<uint8_t> Le32 (uint32_t V) { return {uint8_t (V), uint8_t (V >> 8), uint8_t (V >> 16), uint8_t (V >> 24)}; }

class PowerCycleOfABoardFunction : public ::testing::TestWithParam<PowerCycleCase> {};

TEST_P (PowerCycleOfABoardFunction, RegisterAtEachStage)
{
  const PowerCycleCase &C = GetParam ();
  PciConfigSpace S = FunctionSpace (C.Function);
  EXPECT_EQ (S.Read (C.Register, 4), kFirmwareSsid) << "the boot starts from the board's bytes";
  for (const BusWrite &W : C.Boot)
    EXPECT_EQ (S.Write (W.Offset, W.Width, W.Value), W.Ignored) << fmt::format ("boot write {:#x}/{}", W.Offset, W.Width);
  EXPECT_EQ (S.Read (C.Register, 4), C.AfterBoot) << "after the boot";
  S.PowerCycle ();
  EXPECT_EQ (S.Read (C.Register, 4), C.AfterPowerCycle) << "after the power cycle";
  if (C.Replay) {
    EXPECT_EQ (S.Write (C.Replay->Offset, C.Replay->Width, C.Replay->Value), C.Replay->Ignored) << "replay";
  }
  EXPECT_EQ (S.Read (C.Register, 4), C.AfterResume) << "after the resume";
  // Everything but the register followed and the subsystem ID register
  // resets to the board's bytes.
  const uint32_t Ssid = S.SubsystemIdRegister ().value_or (C.Register);
  for (uint32_t At = 0; At < S.Size (); At++) {
    if ((At < C.Register || At >= C.Register + 4) && (At < Ssid || At >= Ssid + 4)) {
      ASSERT_EQ (S.ResetValue (At), C.Function.Config[At]) << std::hex << At;
    }
  }
}

const BusWrite kProgram{0x2C, 4, kDriverSsid, false};
const BusWrite kProgramIgnored{0x2C, 4, kDriverSsid, true};

INSTANTIATE_TEST_SUITE_P (
    Cases, PowerCycleOfABoardFunction,
    ::testing::Values (
        // No reset given: the subsystem ID register of each header layout
        // resets to 0, so a replay that does nothing loses the value (the S3
        // check fails it) and one that writes it brings it back.
        PowerCycleCase{"Type0ResetsToZeroAndANoOpReplayLosesIt", Function (Type0 ()), 0x2C, {kProgram}, kDriverSsid, 0,
                       std::nullopt, 0},
        PowerCycleCase{"Type0ReplayBringsItBack", Function (Type0 ()), 0x2C, {kProgram}, kDriverSsid, 0, kProgram, kDriverSsid},
        PowerCycleCase{"BridgeCapabilityResetsToZero", Function (OtherHeader (1)), 0x84, {{0x84, 4, kDriverSsid, false}},
                       kDriverSsid, 0, std::nullopt, 0},
        PowerCycleCase{"CardBusCapabilityResetsToZero", Function (OtherHeader (2)), 0x84, {{0x84, 4, kDriverSsid, false}},
                       kDriverSsid, 0, std::nullopt, 0},
        // 0x2C of a bridge and 0x40 of a CardBus header are no subsystem ID
        // register here: they reset to the board's bytes.
        PowerCycleCase{"BridgeOffset2CKeepsTheBoardBytes", Function (OtherHeader (1, true)), 0x2C, {kProgram}, kDriverSsid,
                       kFirmwareSsid, std::nullopt, kFirmwareSsid},
        PowerCycleCase{"CardBusOffset40KeepsTheBoardBytes", Function (OtherHeader (2)), 0x40, {{0x40, 4, kDriverSsid, false}},
                       kDriverSsid, kFirmwareSsid, std::nullopt, kFirmwareSsid},
        // A read-only register never changes: it resets to the board's bytes.
        PowerCycleCase{"ReadOnlySsidKeepsTheBoardBytes", Function (Type0 (), {{0x2C, 4}}), 0x2C, {kProgram}, kFirmwareSsid,
                       kFirmwareSsid, kProgram, kFirmwareSsid},
        // An explicit reset: equal to the programmed value nothing is lost
        // (the check passes without a replay); any other value shows.
        PowerCycleCase{"ResetEqualToTheProgrammedValue", Function (Type0 (), {}, {{0x2C, Le32 (kDriverSsid)}}), 0x2C,
                       {kProgram}, kDriverSsid, kDriverSsid, std::nullopt, kDriverSsid},
        PowerCycleCase{"ExplicitResetOfPartOfTheRegister", Function (Type0 (), {}, {{0x2E, {0xFF, 0xFF}}}), 0x2C, {kProgram},
                       kDriverSsid, 0xFFFF0000, std::nullopt, 0xFFFF0000},
        // Write-once: the first write after a reset takes, later ones (of
        // any width within the range) are ignored; the power cycle re-arms it.
        PowerCycleCase{"WriteOnceTakesTheFirstWriteAndTheResetReArmsIt", Function (Type0 (), {}, {}, {{0x2C, 4, false}}),
                       0x2C, {kProgram, {0x2C, 4, 0x11111111, true}, {0x2E, 2, 0x2222, true}}, kDriverSsid, 0, kProgram,
                       kDriverSsid},
        PowerCycleCase{"WriteOnceUsedUpByAPartialWrite", Function (Type0 (), {}, {}, {{0x2C, 4, false}}), 0x2C,
                       {{0x2C, 2, 0x8086, false}, {0x2E, 2, 0x1533, true}}, 0x07378086, 0, std::nullopt, 0},
        // Written before boot: the boot's write is ignored (the register
        // keeps the firmware's value); the power cycle resets it and
        // firmware writes it again, so the replay's write is ignored too and
        // the value after the resume equals the one after the boot.
        PowerCycleCase{"WriteOnceWrittenBeforeBoot", Function (Type0 (), {}, {}, {{0x2C, 4, true}}), 0x2C, {kProgramIgnored},
                       kFirmwareSsid, kFirmwareSsid, kProgramIgnored, kFirmwareSsid}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

// The root bridge records the write a write-once register ignored: which
// function, where, what was offered and what the register kept, and its
// element in the access log.
TEST (WriteOnceThroughTheRootBridge, TheIgnoredWriteIsRecordedWithWhatTheRegisterKept)
{
  PciRootBridge Rb (0, 0, 0);
  PciConfigSpace &Space = Rb.AddFunction (0, 3, 1, B::Endpoint (0x8086, 0x1533).Subsystem (kFirmwareSsid).WriteOnce (0x2C, 4, true).Build ());
  EXPECT_EQ (Space.WriteOnceUsed (0x2C), true);
  EXPECT_EQ (Space.WriteOnceUsed (0x30), std::nullopt);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Rb.Protocol ();
  uint32_t Value = kDriverSsid;
  uint32_t Command = 0x0006;
  ASSERT_EQ (Io->Pci.Write (Io, EfiPciWidthUint32, EFI_PCI_ADDRESS (0, 3, 1, 0x04), 1, &Command), EFI_SUCCESS);
  ASSERT_EQ (Io->Pci.Write (Io, EfiPciWidthUint32, EFI_PCI_ADDRESS (0, 3, 1, 0x2C), 1, &Value), EFI_SUCCESS);
  ASSERT_EQ (Rb.IgnoredWrites ().size (), 1u);
  const IgnoredWrite &W = Rb.IgnoredWrites ()[0];
  EXPECT_EQ (W.Access, 1u);
  EXPECT_EQ (std::tie (W.Segment, W.Bus, W.Device, W.Function, W.Register, W.Bytes), std::make_tuple (0u, 0, 3, 1, 0x2Cu, 4u));
  EXPECT_EQ (W.Offered, kDriverSsid);
  EXPECT_EQ (W.Kept, kFirmwareSsid);
  EXPECT_EQ (Space.Read (0x04, 2), 0x0006u) << "writes outside the range are not affected";
  // Store, the device's own path, neither is refused nor uses the range up.
  Space.PowerCycle ();
  Space.Store (0x2C, 4, 0);
  EXPECT_EQ (Space.Read (0x2C, 4), 0u);
  EXPECT_EQ (Space.WriteOnceUsed (0x2C), true) << "firmware wrote it again at the power cycle";
  EXPECT_THROW (Space.SetWriteOnce (0x2E, 4), std::invalid_argument);
}

// In a machine, clearing one root bridge's accesses drops its ignored writes
// and leaves every other one pointing at its own access in the shorter log.
TEST (WriteOnceThroughTheRootBridge, ClearingOneRootBridgeKeepsTheOthersIgnoredWritesOnTheirAccesses)
{
  Platform       P;
  PciMachine    &Machine = PciMachine::Create (P);
  PciRootBridge &Low = Machine.AddRootBridge (0, 0x00, 0x3F), &High = Machine.AddRootBridge (0, 0x40, 0x7F);
  for (PciRootBridge *Rb : {&Low, &High})
    Rb->AddFunction (Rb->FirstBus (), 3, 0, B::Endpoint (0x8086, 0x1533).Subsystem (kFirmwareSsid).WriteOnce (0x2C, 4, true).Build ());
  auto Write = [] (PciRootBridge &Rb, uint32_t Register) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Rb.Protocol ();
    uint32_t                         Value = kDriverSsid;
    return Io->Pci.Write (Io, EfiPciWidthUint32, EFI_PCI_ADDRESS (Rb.FirstBus (), 3, 0, Register), 1, &Value);
  };
  // Low, High, Low (ignored), High (ignored), Low
  for (auto [Rb, Register] : {std::pair (&Low, 0x04u), std::pair (&High, 0x04u), std::pair (&Low, 0x2Cu),
                              std::pair (&High, 0x2Cu), std::pair (&Low, 0x10u)})
    ASSERT_EQ (Write (*Rb, Register), EFI_SUCCESS);
  ASSERT_EQ (Machine.IgnoredWrites ().size (), 2u);
  Low.ClearAccesses ();
  ASSERT_EQ (Machine.Accesses ().size (), 2u);
  ASSERT_EQ (Machine.IgnoredWrites ().size (), 1u);
  const IgnoredWrite &W = Machine.IgnoredWrites ()[0];
  EXPECT_EQ (W.Bus, 0x40);
  ASSERT_EQ (W.Access, 1u);
  const PciAccess A = Machine.Accesses ()[*W.Access];
  EXPECT_EQ (std::tie (A.Via, A.Register), std::make_tuple (static_cast<const PciRootBridge *>(&High), 0x2Cu));
}

}  // namespace
}  // namespace kelvane::host::test
