// The PCI walk: which buses, devices and functions it probes, with which
// reads in which order, and what it hands on. Chipset services that accept
// every function keep the generic write out of the access log, so the log
// holds the walk's reads alone, and their call list shows what was handed on.
#include "PciTestSupport.h"

namespace kelvane::host::test {
namespace {

using B = PciFunctionBuilder;

// The five reads of a present single-function device.
void AppendSingleFunction (std::vector<std::string> &Out, unsigned Bus, unsigned Device)
{
  // The first class-word read decides whether the device exists at all; 0xFFFF here ends its
  // probing after this one access.
  Out.push_back (Rd (Bus, Device, 0, 0x0A, 2));
  // The header type is read once per device, and its multi-function bit decides whether functions
  // 1 to 7 are probed too.
  Out.push_back (Rd (Bus, Device, 0, 0x0E, 1));
  // The class word is read a second time because function 0 goes through the same per-function
  // probe as the others. The two reads can differ in outcome, which FailedReadsLeaveTheirPresets
  // uses on device 4.
  Out.push_back (Rd (Bus, Device, 0, 0x0A, 2));
  Out.push_back (Rd (Bus, Device, 0, 0x00, 2));
  Out.push_back (Rd (Bus, Device, 0, 0x02, 2));
}

// Renders the calls in the order they arrived, so comparing with a literal list checks order,
// count and IDs at once. Function 0 of device 2 on bus 0x80 becomes "80:02.0 15b3:1017".
std::vector<std::string> CallsAsText (const ChipsetServices &Cs)
{
  std::vector<std::string> Out;
  for (const ChipsetSsidCall &C : Cs.Calls ()) {
    Out.push_back (fmt::format ("{:02x}:{:02x}.{:x} {:04x}:{:04x}", C.Bus, C.Device, C.Function, C.VendorId, C.DeviceId));
  }
  return Out;
}

class PciWalk : public OnBothFaces<PciFixture> {};

// Two root bridges split the bus numbers, so a read sent through the wrong one would show up in
// the other's log. Each log must hold 68 reads: 5 for the present function and 63 for the empty
// slots of two buses.
TEST_P (PciWalk, ProbesStartBusAndTheNextThroughEachRootBridgesOwnProtocol)
{
  PciRootBridge &Low = Machine.AddRootBridge (0, 0x00, 0x7F);
  PciRootBridge &High = Machine.AddRootBridge (0, 0x80, 0xFF);
  Low.AddFunction (0x00, 0, 0, B::Endpoint (0x8086, 0x1533).Build ());
  High.AddFunction (0x80, 2, 0, B::Endpoint (0x15B3, 0x1017).Build ());
  High.AddFunction (0x82, 0, 0, B::Endpoint (0x15B3, 0x1019).Build ());  // beyond start + 1: never probed
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  std::vector<std::string> ExpectLow;
  AppendSingleFunction (ExpectLow, 0x00, 0);
  AppendEmptySlots (ExpectLow, 0x00, 1, 31);
  // The bus after the start bus is probed even though no bridge leads to it.
  AppendEmptySlots (ExpectLow, 0x01, 0, 31);
  EXPECT_EQ (Shapes (Low.Accesses ()), ExpectLow);

  std::vector<std::string> ExpectHigh;
  AppendEmptySlots (ExpectHigh, 0x80, 0, 1);
  AppendSingleFunction (ExpectHigh, 0x80, 2);
  AppendEmptySlots (ExpectHigh, 0x80, 3, 31);
  AppendEmptySlots (ExpectHigh, 0x81, 0, 31);
  EXPECT_EQ (Shapes (High.Accesses ()), ExpectHigh);

  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"00:00.0 8086:1533", "80:02.0 15b3:1017"}));
  // The machine's log covers both root bridges, so equal totals (68 + 68) rule out accesses that
  // neither expected list accounts for.
  EXPECT_EQ (Machine.Accesses ().size (), ExpectLow.size () + ExpectHigh.size ());
}

// The top edge of the bus range: start 0xFE plus one is 0xFF, the last bus number there is. A walk
// that counted buses in 8 bits would wrap to 0 here instead of ending.
TEST_P (PciWalk, RangeStartingAtFeEndsAfterBusFf)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0xFE, 0xFF);
  Rb.AddFunction (0xFF, 0, 0, B::Endpoint (0x8086, 0x1533).Build ());
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  std::vector<std::string> Expect;
  AppendEmptySlots (Expect, 0xFE, 0, 31);
  AppendSingleFunction (Expect, 0xFF, 0);
  AppendEmptySlots (Expect, 0xFF, 1, 31);
  EXPECT_EQ (Shapes (Rb.Accesses ()), Expect);
  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"ff:00.0 8086:1533"}));
}

// The range begins as buses 0 and 1. The bridge at device 1 raises its end to 0x20; the one at
// device 5, read later, reports 0x05 and must not pull it back.
TEST_P (PciWalk, BridgeSubordinateWidensTheRangeAndALowerOneLowersNothing)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0x00, 1, 0, B::Bridge (0x8086, 0x2030, 0x00, 0x01, 0x20).Build ());
  Rb.AddFunction (0x00, 5, 0, B::Bridge (0x8086, 0x2031, 0x00, 0x04, 0x05).Build ());
  Rb.AddFunction (0x20, 0, 0, B::Endpoint (0x144D, 0xA808, 0x0108).Build ());
  Rb.AddFunction (0x21, 0, 0, B::Endpoint (0x144D, 0xA809, 0x0108).Build ());  // above every subordinate
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  // BusesTouched merges only neighbouring repeats, so this equality also proves that the buses are
  // visited in ascending order and none is returned to.
  EXPECT_EQ (BusesTouched (Rb.Accesses ()), BusRange (0x00, 0x20));
  // A bridge costs six reads instead of five: the subordinate bus number at 0x1A is fetched after
  // the second class read and before the IDs.
  std::vector<std::string> Expect {Rd (0, 5, 0, 0x0A, 2), Rd (0, 5, 0, 0x0E, 1), Rd (0, 5, 0, 0x0A, 2),
                                   Rd (0, 5, 0, 0x1A, 1), Rd (0, 5, 0, 0x00, 2), Rd (0, 5, 0, 0x02, 2)};
  EXPECT_EQ (Shapes (Of (Rb.Accesses (), 0, 5, 0)), Expect);
  EXPECT_EQ (CallsAsText (Cs),
             (std::vector<std::string> {"00:01.0 8086:2030", "00:05.0 8086:2031", "20:00.0 144d:a808"}));
}

struct BridgeClassCase {
  uint16_t ClassWord;
  uint8_t  HeaderType;
  bool     Widens;
};

// gtest finds this overload by argument-dependent lookup and prints the case with it, so a failure
// names the class word instead of dumping raw bytes.
void PrintTo (const BridgeClassCase &C, std::ostream *Os) { *Os << fmt::format ("class word {:04x}", C.ClassWord); }

class PciWalkBridgeClass : public OnBothFacesWith<PciFixture, BridgeClassCase> {};

// Only class word 0x0604 exactly widens; subtractive-decode and CardBus
// bridges are programmed like any function but their bus numbers are not read.
TEST_P (PciWalkBridgeClass, OnlyClassWord0604Widens)
{
  const BridgeClassCase &C = Case ();
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  // The same subordinate bus, 0x10, is set in every case, so a difference in the buses visited can
  // come only from the class word and header type.
  Rb.AddFunction (0x00, 1, 0, B (0x1B21, 0x1080).Class (C.ClassWord).HeaderType (C.HeaderType).BridgeBuses (0, 1, 0x10).Build ());
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  // Without widening the walk ends at start + 1, which is bus 1; with it, buses 2 to 0x10 follow.
  EXPECT_EQ (BusesTouched (Rb.Accesses ()), BusRange (0x00, C.Widens ? 0x10 : 0x01));
  std::vector<std::string> Expect {Rd (0, 1, 0, 0x0A, 2), Rd (0, 1, 0, 0x0E, 1), Rd (0, 1, 0, 0x0A, 2)};
  if (C.Widens) {
    Expect.push_back (Rd (0, 1, 0, 0x1A, 1));
  }
  Expect.push_back (Rd (0, 1, 0, 0x00, 2));
  Expect.push_back (Rd (0, 1, 0, 0x02, 2));
  EXPECT_EQ (Shapes (Of (Rb.Accesses (), 0, 1, 0)), Expect);
  // The function is handed on in all cases; the class word affects the bus range, not whether
  // chipset services see the function.
  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"00:01.0 1b21:1080"}));
}

// The 0x0609 case carries the same header type as 0x0604, which shows that the decision rests on
// the class word and not on the header layout.
KELVANE_ON_BOTH_FACES_WITH (PciWalkBridgeClass, BridgeClassCase,
                            ::testing::Values (BridgeClassCase {0x0604, 0x01, true}, BridgeClassCase {0x0609, 0x01, false},
                                               BridgeClassCase {0x0607, 0x02, false}));

TEST_P (PciWalk, DeviceWhoseFunctionZeroIsAbsentIsSkippedWhole)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  // Function 0 answers 0xFFFF at 0x0A although its header type says multi-function.
  Rb.AddFunction (0x00, 3, 0, B (0x8086, 0x1521).Class (0xFFFF).MultiFunction ().Build ());
  // Function 1 would be found if it were probed, so its absence from the log and the call list
  // shows that function 0 alone decides for the device.
  Rb.AddFunction (0x00, 3, 1, B::Endpoint (0x8086, 0x1521).Build ());
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  // Function 0 gets its single class-word read and functions 1 to 7 get none; the header type at
  // 0x0E is not read either, so its multi-function bit has no effect.
  for (unsigned F = 0; F < 8; F++) {
    SCOPED_TRACE (F);
    EXPECT_EQ (Shapes (Of (Rb.Accesses (), 0, 3, F)),
               F == 0 ? std::vector<std::string> {Rd (0, 3, 0, 0x0A, 2)} : std::vector<std::string> {});
  }
  EXPECT_TRUE (Cs.Calls ().empty ());
}

// Functions 1, 2 and 4 to 7 are probed and skipped; presence is the class
// word alone, so function 3, whose vendor ID reads 0xFFFF, is handed on.
TEST_P (PciWalk, MultiFunctionDeviceProbesAllEightFunctions)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0x00, 4, 0, B::Endpoint (0x8086, 0x1572).MultiFunction ().Build ());
  Rb.AddFunction (0x00, 4, 3, B::Endpoint (0xFFFF, 0x1572, 0x0C03).Build ());
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  // Fourteen reads: five for function 0, one for each of the six absent functions, and three for
  // function 3. Function 3 has no header type read, because that belongs to the device and was
  // done with function 0.
  std::vector<std::string> Expect {Rd (0, 4, 0, 0x0A, 2), Rd (0, 4, 0, 0x0E, 1), Rd (0, 4, 0, 0x0A, 2),
                                   Rd (0, 4, 0, 0x00, 2), Rd (0, 4, 0, 0x02, 2), Rd (0, 4, 1, 0x0A, 2),
                                   Rd (0, 4, 2, 0x0A, 2), Rd (0, 4, 3, 0x0A, 2), Rd (0, 4, 3, 0x00, 2),
                                   Rd (0, 4, 3, 0x02, 2), Rd (0, 4, 4, 0x0A, 2), Rd (0, 4, 5, 0x0A, 2),
                                   Rd (0, 4, 6, 0x0A, 2), Rd (0, 4, 7, 0x0A, 2)};
  // Of () picks out a single function, so the device's accesses are gathered here by hand to keep
  // the order across its eight functions.
  std::vector<PciAccess> Device4;
  for (const PciAccess &A : Rb.Accesses ()) {
    if (A.Bus == 0 && A.Device == 4) {
      Device4.push_back (A);
    }
  }
  EXPECT_EQ (Shapes (Device4), Expect);
  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"00:04.0 8086:1572", "00:04.3 ffff:1572"}));
}

struct DescriptorCase {
  const char          *Name;
  std::vector<uint8_t> Descriptors;
  // Signed, so that -1 can stand beside the bus numbers 0 to 0xFF.
  int                  FirstBus;  // -1: the root bridge is skipped
};

void PrintTo (const DescriptorCase &C, std::ostream *Os) { *Os << C.Name; }

// A WORD address space descriptor (type 0x88) of bus numbers 0x40..0xFF.
std::vector<uint8_t> WordBusDescriptor ()
{
  return {0x88, 0x0D, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xC0, 0x00};
}

class PciWalkDescriptors : public OnBothFacesWith<PciFixture, DescriptorCase> {};

TEST_P (PciWalkDescriptors, StartBusComesFromTheFirstQwordBusDescriptor)
{
  // The bridge has no functions, so nothing widens the range and the log shows just the start bus
  // and the one after it.
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  // Given after the root bridge was made for buses 0x00 to 0xFF, so a walk that starts at 0x40
  // must have taken that number from this list.
  Rb.SetDescriptors (Case ().Descriptors);
  AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  if (Case ().FirstBus < 0) {
    EXPECT_TRUE (Rb.Accesses ().empty ());
  } else {
    // Stops the case here with a plain message if the root bridge was skipped, before the bus
    // lists are compared.
    ASSERT_FALSE (Rb.Accesses ().empty ());
    EXPECT_EQ (BusesTouched (Rb.Accesses ()), BusRange (Case ().FirstBus, Case ().FirstBus + 1));
  }
}

// FirstOfTwo puts the lower range second, so picking the smallest start instead of the first
// descriptor would give 0x10 and fail. StartBusFf is skipped whole although its list does name a
// bus.
KELVANE_ON_BOTH_FACES_WITH (
  PciWalkDescriptors, DescriptorCase,
  ::testing::Values (
    DescriptorCase {"AfterMemoryAndIo", AcpiResourceList ().Memory (0xE0000000, 0x10000000).Io (0x1000, 0x1000).Bus (0x40, 0x7F).End (), 0x40},
    DescriptorCase {"FirstOfTwo", AcpiResourceList ().Bus (0x40, 0x7F).Bus (0x10, 0x3F).End (), 0x40},
    DescriptorCase {"LowByteOfAddrRangeMin", AcpiResourceList ().Bus (0x40, 0x7F).End (), 0x40},
    DescriptorCase {"WordFormOnly", AcpiResourceList ().Raw (WordBusDescriptor ()).End (), -1},
    DescriptorCase {"EndTagOnly", AcpiResourceList ().End (), -1},
    DescriptorCase {"StartBusFf", AcpiResourceList ().Bus (0xFF, 0xFF).End (), -1},
    DescriptorCase {"MemoryOnly", AcpiResourceList ().Memory (0xE0000000, 0x10000000).End (), -1}));

TEST_P (PciWalk, NothingIsReadBeforeEnumerationCompletes)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0x00, 0, 0, B::Endpoint (0x8086, 0x1533).Build ());
  // The root bridge is already there when the module starts, so the empty log below shows that the
  // walk waits for the enumeration-complete protocol and not merely for a root bridge.
  Machine.Install ();
  AcceptAllChipsetServices ();

  StartModule ();  // the notification runs once here, and finds no enumeration-complete protocol
  EXPECT_TRUE (Rb.Accesses ().empty ());

  CompleteEnumeration ();
  EXPECT_FALSE (Rb.Accesses ().empty ());
}

TEST_P (PciWalk, NoRootBridgeEndsTheRunAfterTheHandleLookup)
{
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();
  // Drops the calls made while the module started, so the counts below belong to the walk alone.
  P.ClearCalls ();

  CompleteEnumeration ();

  std::vector<CallRecord> Lookups = P.CallsTo ("LocateHandleBuffer");
  // An assertion rather than an expectation, since the next line indexes the first element.
  ASSERT_EQ (Lookups.size (), 1u);
  EXPECT_TRUE (EFI_ERROR (Lookups[0].Result));
  EXPECT_TRUE (P.CallsTo ("HandleProtocol").empty ());
  // The failed lookup hands out no buffer, so there must be nothing to free.
  EXPECT_TRUE (P.CallsTo ("FreePool").empty ());
  EXPECT_TRUE (Cs.Calls ().empty ());
}

// The endpoint sits on bus 2, beyond start + 1, so both runs must read the bridge's subordinate
// bus to reach it. A walk that remembered finished work would leave the second log short.
TEST_P (PciWalk, EveryInstallationWalksAgainCompletely)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0x00, 1, 0, B::Bridge (0x8086, 0x2030, 0x00, 0x01, 0x02).Build ());
  Rb.AddFunction (0x02, 0, 0, B::Endpoint (0x144D, 0xA808, 0x0108).Build ());
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();
  std::vector<std::string> First = Shapes (Rb.Accesses ());
  size_t FirstCalls = Cs.Calls ().size ();
  // Clears the root bridge's accesses but not the chipset call list, which is why the list at the
  // end holds both runs, two calls from each.
  Rb.ClearAccesses ();
  CompleteEnumeration ();

  EXPECT_EQ (FirstCalls, 2u);
  EXPECT_EQ (Shapes (Rb.Accesses ()), First);
  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"00:01.0 8086:2030", "02:00.0 144d:a808",
                                                          "00:01.0 8086:2030", "02:00.0 144d:a808"}));
}

TEST_P (PciWalk, HandleBufferIsGivenBack)
{
  Machine.AddRootBridge (0, 0x00, 0x7F).AddFunction (0x00, 0, 0, B::Endpoint (0x8086, 0x1533).Build ());
  Machine.AddRootBridge (1, 0x00, 0xFF);
  AcceptAllChipsetServices ();
  StartModule ();
  // Installed before the pool is counted, so allocations made by the installation itself are not
  // mistaken for a leak of the walk. CompleteEnumeration () later finds the bridges in place.
  Machine.Install ();
  size_t Outstanding = P.PoolAllocations ().size ();
  P.ClearCalls ();

  CompleteEnumeration ();

  EXPECT_EQ (P.PoolAllocations ().size (), Outstanding);
  EXPECT_EQ (P.DoubleFreeCount (), 0u);
  // One FreePool for two root bridges: the handle buffer is shared by the whole loop and must be
  // released after it, not once per bridge.
  EXPECT_EQ (P.CallsTo ("FreePool").size (), 1u);
}

// Two steps stand between a handle and its start bus, getting the protocol and asking for its
// configuration; each flag makes one of them fail.
struct SkipCase {
  const char *Name;
  bool        FailHandleProtocol;
  bool        FailConfiguration;
};

void PrintTo (const SkipCase &C, std::ostream *Os) { *Os << C.Name; }

class PciWalkSkipsRootBridge : public OnBothFacesWith<PciFixture, SkipCase> {};

TEST_P (PciWalkSkipsRootBridge, AndWalksTheNext)
{
  PciRootBridge &First = Machine.AddRootBridge (0, 0x00, 0xFF);
  PciRootBridge &Second = Machine.AddRootBridge (1, 0x00, 0xFF);
  First.AddFunction (0x00, 0, 0, B::Endpoint (0x8086, 0x1533).Build ());
  // Both bridges hold a function at 00:00.0, so the vendor and device IDs are what tells in the
  // call list which bridge was walked.
  Second.AddFunction (0x00, 0, 0, B::Endpoint (0x15B3, 0x1017).Build ());
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();
  Machine.Install ();
  if (Case ().FailHandleProtocol) {
    // Armed after the module has started and the bridges are installed, so that the failure falls
    // on the walk's lookup for the first bridge and is not used up earlier.
    P.FailCall ("HandleProtocol", 1, EFI_UNSUPPORTED);
  }
  if (Case ().FailConfiguration) {
    First.FailConfiguration (EFI_DEVICE_ERROR);
  }

  CompleteEnumeration ();

  EXPECT_TRUE (First.Accesses ().empty ());
  // Five reads for the function at device 0, 31 for the other slots of bus 0 and 32 for bus 1: a
  // full walk, unaffected by the bridge skipped before it.
  EXPECT_EQ (Second.Accesses ().size (), 5u + 31u + 32u);
  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"00:00.0 15b3:1017"}));
}

KELVANE_ON_BOTH_FACES_WITH (PciWalkSkipsRootBridge, SkipCase,
                            ::testing::Values (SkipCase {"HandleProtocol", true, false}, SkipCase {"Configuration", false, true}));

// A failed read leaves its preset: absent (0xFFFF), single-function (0),
// widening nothing (0) or ID 0.
TEST_P (PciWalk, FailedReadsLeaveTheirPresets)
{
  // Every device on bus 0 from 1 to 5 meets a different failed read, so one walk covers all the
  // presets and each device's result can be read off separately.
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0x00, 1, 0, B::Bridge (0x8086, 0x2030, 0x00, 0x01, 0x20).Build ());           // 0x1A fails
  Rb.AddFunction (0x00, 2, 0, B::Endpoint (0x8086, 0x1572).MultiFunction ().Build ());          // 0x0E fails
  Rb.AddFunction (0x00, 2, 1, B::Endpoint (0x8086, 0x1572).Build ());
  Rb.AddFunction (0x00, 3, 0, B::Endpoint (0x8086, 0x1533).Build ());                           // first 0x0A fails
  Rb.AddFunction (0x00, 4, 0, B::Endpoint (0x8086, 0x1521).MultiFunction ().Build ());          // second 0x0A fails
  Rb.AddFunction (0x00, 4, 1, B::Endpoint (0x8086, 0x1521).Build ());
  Rb.AddFunction (0x00, 5, 0, B::Endpoint (0x10EC, 0x8168).Build ());                           // IDs fail
  // Counts the class-word reads of device 4, function 0. The lambda holds it by reference, so it
  // has to stay alive while the walk runs.
  unsigned Device4ClassReads = 0;
  Rb.FailAccesses ([&] (const PciAccess &A) {
    // Function 1 of devices 2 and 4 is left readable, so whether it is handed on depends only on
    // what happened to function 0.
    if (A.Bus != 0 || A.Function != 0) {
      return false;
    }
    switch (A.Device) {
      case 1: return A.Register == 0x1A;
      case 2: return A.Register == 0x0E;
      case 3: return A.Register == 0x0A;
      // The register test comes first, so reads of other registers do not advance the counter. The
      // first class read succeeds and makes the device present; the second fails and makes
      // function 0 look absent.
      case 4: return A.Register == 0x0A && ++Device4ClassReads == 2;
      case 5: return A.Register == 0x00 || A.Register == 0x02;
      default: return false;
    }
  });
  ChipsetServices &Cs = AcceptAllChipsetServices ();
  StartModule ();

  CompleteEnumeration ();

  // With its subordinate bus unread, the bridge adds nothing and the walk ends at bus 1 instead of
  // 0x20.
  EXPECT_EQ (BusesTouched (Rb.Accesses ()), BusRange (0x00, 0x01));
  // A failed access is logged like any other, so the single entry means the device was given up
  // after one try, without a retry.
  EXPECT_EQ (Shapes (Of (Rb.Accesses (), 0, 3, 0)), (std::vector<std::string> {Rd (0, 3, 0, 0x0A, 2)}));
  // Device 2 yields function 0 alone, since its header type preset says single-function. Device 3
  // is missing. Device 4 loses function 0 but keeps function 1, because its header type was read
  // properly. Device 5 is still handed on, with zero IDs.
  EXPECT_EQ (CallsAsText (Cs), (std::vector<std::string> {"00:01.0 8086:2030", "00:02.0 8086:1572",
                                                          "00:04.1 8086:1521", "00:05.0 0000:0000"}));
}

// The PciWalk tests are value-parameterized and run only through an instantiation; the suites with
// cases of their own have theirs next to them.
KELVANE_ON_BOTH_FACES (PciWalk);

}  // namespace
}  // namespace kelvane::host::test
