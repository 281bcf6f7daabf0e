// The simulated devices themselves: what a board relies on when it builds a
// machine from them, and what the other tests take for granted.
#include "PciTestSupport.h"

#include <cstring>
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
    auto Space = [&Rb] (uint8_t Device) {
      std::span<const uint8_t> S = Rb.Function (0x10, Device, 0)->Bytes ();
      return std::vector<uint8_t> (S.begin (), S.end ());
    };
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

}  // namespace
}  // namespace kelvane::host::test
