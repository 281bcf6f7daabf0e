// The access log keeps a compact record; what a reader gets back must be
// every field as the root bridge logged it.
#include "PciTestSupport.h"

#include <stdexcept>
#include <tuple>
#include <vector>

namespace kelvane::host::test {
namespace {

using B = PciFunctionBuilder;

auto Fields (const PciAccess &A)
{
  return std::tuple (A.Address, A.Value, A.Status, A.Via, A.Segment, A.Width, A.Register, A.Bytes, A.Write, A.Bus,
                     A.Device, A.Function);
}

PciAccess Access (uint64_t Address, uint64_t Value, unsigned Bytes, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width)
{
  PciAccess A = AccessAt (Address);
  A.Value = Value;
  A.Bytes = Bytes;
  A.Width = Width;
  return A;
}

TEST (PciAccessLog, HandsBackEveryFieldOfEachRecordAsAppended)
{
  const PciRootBridge Rb0 {0, 0x00, 0x7F}, Rb1 {0x1234, 0x00, 0xFF};
  std::vector<PciAccess> Records;
  auto Add = [&] (PciAccess A, EFI_STATUS Status, const PciRootBridge *Via, uint32_t Segment, bool Write) {
    A.Status = Status, A.Via = Via, A.Segment = Segment, A.Write = Write;
    Records.push_back (A);
  };
  // A plain read, then a 64-bit value at an extended register on another segment.
  Add (Access (EFI_PCI_ADDRESS (0, 3, 0, 0x02), 0x1533, 2, EfiPciWidthUint16), EFI_SUCCESS, &Rb0, 0, false);
  Add (Access (EFI_PCI_ADDRESS (0x80, 31, 7, 0) | (0xFF8ull << 32), 0xFEDCBA9876543210ull, 8, EfiPciWidthUint64),
       EFI_SUCCESS, &Rb1, 0x1234, true);
  // A refused call as logged: a device above 31 in its address.
  Add (Access (EFI_PCI_ADDRESS (0, 0x3F, 0, 0x40), 0x5A5A5A5A, 4, EfiPciWidthUint32), EFI_INVALID_PARAMETER, &Rb0, 0, true);
  // Statuses are open values: one no list names survives whole, and the
  // successes after the rare ones stay successes.
  Add (Access (EFI_PCI_ADDRESS (0, 3, 0, 0x0E), 0xFF, 1, EfiPciWidthFifoUint8), 0xA000000000000042ull, &Rb0, 0, false);
  Add (Access (EFI_PCI_ADDRESS (0, 3, 0, 0x0E), 0x80, 1, EfiPciWidthFifoUint8), EFI_SUCCESS, &Rb0, 0, false);
  Add (Access (EFI_PCI_ADDRESS (0, 3, 0, 0x40), 0, 4, EfiPciWidthUint32), EFI_DEVICE_ERROR, &Rb1, 0x1234, false);
  // Bits 63..32 name the register even when bits 7..0 are set too.
  Add (Access (EFI_PCI_ADDRESS (2, 0, 1, 0x41) | (0x100ull << 32), 0xA5A5A5A5A5A5A5A5ull, 8, EfiPciWidthFillUint64),
       EFI_SUCCESS, &Rb1, 0x1234, true);
  // No root bridge at all (a log built by hand), on a segment of its own.
  Add (Access (EFI_PCI_ADDRESS (0xFF, 0, 0, 0xFC), 0xFFFFFFFF, 4, EfiPciWidthUint32), EFI_SUCCESS, nullptr, 7, false);

  PciAccessLog Log;
  for (const PciAccess &A : Records) Log.Append (A);

  ASSERT_EQ (Log.size (), Records.size ());
  EXPECT_EQ (Records[6].Register, 0x100u);
  for (size_t I = 0; I < Records.size (); ++I) {
    SCOPED_TRACE (Describe (Records[I]));
    EXPECT_EQ (Fields (Log[I]), Fields (Records[I]));
  }
  EXPECT_EQ (Fields (Log.back ()), Fields (Records.back ()));
  std::vector<PciAccess> Walked (Log.begin (), Log.end ());
  ASSERT_EQ (Walked.size (), Records.size ());
  for (size_t I = 0; I < Records.size (); ++I) EXPECT_EQ (Fields (Walked[I]), Fields (Records[I]));
  const PciAccessSpan Head = PciAccessSpan (Log).first (3);
  ASSERT_EQ (Head.size (), 3u);
  EXPECT_EQ (Fields (Head.back ()), Fields (Records[2]));
}

// A record that could not be handed back as given is refused, not altered.
TEST (PciAccessLog, RefusesARecordItCouldNotHandBackExactly)
{
  struct Case {
    const char *Name;
    PciAccess   Access;
  };
  auto With = [] (auto Change) {
    PciAccess A = Access (EFI_PCI_ADDRESS (1, 2, 3, 0x2C), 0, 4, EfiPciWidthUint32);
    Change (A);
    return A;
  };
  const Case Cases[] = {
      {"bus not the address's", With ([] (PciAccess &A) { A.Bus = 9; })},
      {"device not the address's", With ([] (PciAccess &A) { A.Device = 0; })},
      {"function not the address's", With ([] (PciAccess &A) { A.Function = 0; })},
      {"register not the address's", With ([] (PciAccess &A) { A.Register = 0x12C; })},
      {"location without an address", With ([] (PciAccess &A) { A.Address = 0; })},
      {"16 bytes", With ([] (PciAccess &A) { A.Bytes = 16; })},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    PciAccessLog Log;
    Log.Append (Access (EFI_PCI_ADDRESS (0, 0, 0, 0), 0x8086, 2, EfiPciWidthUint16));
    EXPECT_THROW (Log.Append (C.Access), std::invalid_argument);
    EXPECT_EQ (Log.size (), 1u);
  }
}

// Past one block the records still come back in order, a span taken before
// the log grew still reads what it covered, and a cleared or released log
// starts again from its first record.
TEST (PciAccessLog, KeepsOrderAcrossBlocksAndStartsAgainWhenCleared)
{
  PciAccessLog Log;
  auto Nth = [] (size_t I) {
    return Access (EFI_PCI_ADDRESS (uint8_t (I >> 11), uint8_t ((I >> 6) & 31), uint8_t ((I >> 3) & 7), (I & 7) * 4),
                   0x100000000ull * I + I, 4, EfiPciWidthUint32);
  };
  const size_t Total = 2 * PciAccessLog::BlockRecords + 5;
  for (size_t I = 0; I < PciAccessLog::BlockRecords - 1; ++I) Log.Append (Nth (I));
  const PciAccessSpan Before (Log);
  for (size_t I = PciAccessLog::BlockRecords - 1; I < Total; ++I) Log.Append (Nth (I));

  ASSERT_EQ (Log.size (), Total);
  size_t I = 0;
  for (const PciAccess &A : Log) {
    ASSERT_EQ (Fields (A), Fields (Nth (I))) << "record " << I;
    ++I;
  }
  ASSERT_EQ (Before.size (), PciAccessLog::BlockRecords - 1);
  EXPECT_EQ (Fields (Before.back ()), Fields (Nth (PciAccessLog::BlockRecords - 2)));

  PciAccess Failed = Nth (1);
  Failed.Status = EFI_TIMEOUT;
  for (auto Reset : {&PciAccessLog::Clear, &PciAccessLog::Release}) {
    (Log.*Reset) ();
    EXPECT_TRUE (Log.empty ());
    Log.Append (Nth (0));
    Log.Append (Failed);
    ASSERT_EQ (Log.size (), 2u);
    EXPECT_EQ (Fields (Log[0]), Fields (Nth (0)));
    EXPECT_EQ (Fields (Log[1]), Fields (Failed));
  }
}

// One machine, two segments: the shared log holds every call in the order
// made, each with the root bridge it went through, its segment and status;
// a root bridge's own view and its clearing touch only its records.
TEST (PciMachineLog, KeepsTheOrderViaAndStatusOfEveryCallAcrossRootBridges)
{
  Platform       P;
  PciMachine     Machine (P);
  PciRootBridge &Low = Machine.AddRootBridge (0, 0x00, 0x7F);
  PciRootBridge &High = Machine.AddRootBridge (1, 0x00, 0xFF);
  Low.AddFunction (0, 3, 0, B::Endpoint (0x8086, 0x1533).Build ());
  High.AddFunction (0x40, 0, 0, B::Endpoint (0x10DE, 0x2204).Extended ().Build ());
  const EFI_STATUS Odd = 0x8000000000000ABCull;
  High.FailAccesses ([] (const PciAccess &A) { return A.Register == 0x44; }, Odd);

  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *L = Low.Protocol (), *H = High.Protocol ();
  const uint64_t Wide = 0x0123456789ABCDEFull;
  uint64_t       Buffer = Wide;
  EXPECT_EQ (H->Pci.Write (H, EfiPciWidthUint64, EFI_PCI_ADDRESS (0x40, 0, 0, 0) | (0x300ull << 32), 1, &Buffer), EFI_SUCCESS);
  uint16_t Id = 0;
  EXPECT_EQ (L->Pci.Read (L, EfiPciWidthUint16, EFI_PCI_ADDRESS (0, 3, 0, 0x02), 1, &Id), EFI_SUCCESS);
  Buffer = 0;
  EXPECT_EQ (H->Pci.Read (H, EfiPciWidthUint64, EFI_PCI_ADDRESS (0x40, 0, 0, 0) | (0x300ull << 32), 1, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (Buffer, Wide);
  uint32_t Word = 0x77777777;
  EXPECT_EQ (L->Pci.Write (L, EfiPciWidthUint32, EFI_PCI_ADDRESS (0, 3, 0, 0x42), 1, &Word), EFI_INVALID_PARAMETER);
  uint32_t Two[2] = {0x11111111, 0x22222222};
  EXPECT_EQ (H->Pci.Read (H, EfiPciWidthUint32, EFI_PCI_ADDRESS (0x40, 0, 0, 0x40), 2, Two), Odd);

  struct Expected {
    const PciRootBridge *Via;
    uint32_t   Segment;
    bool       Write;
    uint32_t   Register;
    uint64_t   Value;
    EFI_STATUS Status;
  };
  const std::vector<Expected> Want = {
      {&High, 1, true, 0x300, Wide, EFI_SUCCESS},
      {&Low, 0, false, 0x02, 0x1533, EFI_SUCCESS},
      {&High, 1, false, 0x300, Wide, EFI_SUCCESS},
      {&Low, 0, true, 0x42, 0x77777777, EFI_INVALID_PARAMETER},
      {&High, 1, false, 0x40, Two[0], EFI_SUCCESS},
      {&High, 1, false, 0x44, 0x22222222, Odd},  // a failed read logs the caller's preset
  };
  auto Seen = [] (const PciAccess &A) { return std::tuple (A.Via, A.Segment, A.Write, A.Register, A.Value, A.Status); };
  auto Of = [] (const Expected &E) { return std::tuple (E.Via, E.Segment, E.Write, E.Register, E.Value, E.Status); };
  ASSERT_EQ (Machine.Accesses ().size (), Want.size ());
  for (size_t I = 0; I < Want.size (); ++I) EXPECT_EQ (Seen (Machine.Accesses ()[I]), Of (Want[I])) << "access " << I;

  std::vector<PciAccess> OnHigh = High.Accesses ();
  ASSERT_EQ (OnHigh.size (), 4u);
  EXPECT_EQ (Seen (OnHigh[3]), Of (Want[5]));

  Low.ClearAccesses ();
  ASSERT_EQ (Machine.Accesses ().size (), 4u);
  for (size_t I = 0; I < 4; ++I) EXPECT_EQ (Fields (Machine.Accesses ()[I]), Fields (OnHigh[I]));
}

}  // namespace
}  // namespace kelvane::host::test
