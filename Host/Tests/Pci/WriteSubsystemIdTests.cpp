// The generic write: where the value goes for each header layout, the exact
// accesses of the capability search, and the cases that write nothing. The
// table runs on both faces: natively by a call, in the image through a walk.
#include "PciTestSupport.h"

#include "StatusCode/StatusCodeListener.h"

#include "../../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace kelvane::host::test {
namespace {

using B = PciFunctionBuilder;

constexpr uint8_t  Bus = 0x3A, Dev = 0x05, Fn = 0x02;
constexpr uint32_t Value = 0x121410DE;

struct WriteCase {
  const char                        *Name;
  std::function<PciConfigSpace ()>   Function;
  EFI_STATUS                         Status;
  std::vector<std::string>           Accesses;
  uint32_t                           Target;  // register written, 0 for none
  unsigned FailedHeaderTypeRead = 0;          // which read of 0x0E fails with Status (1: the write's, 2: the search's)
};

void PrintTo (const WriteCase &C, std::ostream *Os) { *Os << C.Name; }

// The accesses every non-type-0 search starts with: header type (write),
// Status, header type (search), and the first pointer at PointerRegister.
std::vector<std::string> SearchStart (unsigned PointerRegister, std::vector<std::string> Rest)
{
  std::vector<std::string> Out {Rd (Bus, Dev, Fn, 0x0E, 1), Rd (Bus, Dev, Fn, 0x06, 2), Rd (Bus, Dev, Fn, 0x0E, 1),
                                Rd (Bus, Dev, Fn, PointerRegister, 1)};
  Out.insert (Out.end (), Rest.begin (), Rest.end ());
  return Out;
}

B P2p ()
{
  return B::Bridge (0x8086, 0x2030, 0x3A, 0x3B, 0x3B);
}

std::vector<WriteCase> Cases ()
{
  auto R = [] (unsigned Reg) { return Rd (Bus, Dev, Fn, Reg, 1); };
  auto W = [] (unsigned Reg) { return Wr (Bus, Dev, Fn, Reg, 4); };
  std::vector<std::string> Loop;
  for (unsigned I = 0; I < 63; I++) {
    unsigned At = I % 2 == 0 ? 0x40 : 0x50;
    Loop.push_back (R (At));
    Loop.push_back (R (At + 1));
  }
  return {
    {"Type0", [] { return B::Endpoint (0x8086, 0x1533).Build (); }, EFI_SUCCESS, {R (0x0E), W (0x2C)}, 0x2C},
    {"Type0MultiFunction", [] { return B::Endpoint (0x8086, 0x1533).MultiFunction ().Build (); }, EFI_SUCCESS,
     {R (0x0E), W (0x2C)}, 0x2C},
    {"BridgeSecondCapability", [] { return P2p ().Capability (0x40, 0x01).Capability (0x80, 0x0D).Build (); },
     EFI_SUCCESS, SearchStart (0x34, {R (0x40), R (0x41), R (0x80), W (0x84)}), 0x84},
    {"FirstPointerLowBitsCleared", [] { return P2p ().Capability (0x80, 0x0D).Set (0x34, 1, 0x83).Build (); },
     EFI_SUCCESS, SearchStart (0x34, {R (0x80), W (0x84)}), 0x84},
    {"NextPointerLowBitsCleared",
     [] { return P2p ().Capability (0x40, 0x01).Capability (0x80, 0x0D).Set (0x41, 1, 0x83).Build (); }, EFI_SUCCESS,
     SearchStart (0x34, {R (0x40), R (0x41), R (0x80), W (0x84)}), 0x84},
    {"CardBusListFrom14", [] { return B::CardBus (0x1217, 0x7134).Capability (0x80, 0x0D).Build (); }, EFI_SUCCESS,
     SearchStart (0x14, {R (0x80), W (0x84)}), 0x84},
    {"NoCapabilityBit", [] { return P2p ().Build (); }, EFI_UNSUPPORTED,
     {R (0x0E), Rd (Bus, Dev, Fn, 0x06, 2)}, 0},
    {"FirstPointerFf", [] { return P2p ().Capability (0x40, 0x0D).Set (0x34, 1, 0xFF).Build (); }, EFI_UNSUPPORTED,
     SearchStart (0x34, {}), 0},
    {"FirstPointerZero", [] { return P2p ().Capability (0x40, 0x0D).Set (0x34, 1, 0x00).Build (); }, EFI_NOT_FOUND,
     SearchStart (0x34, {}), 0},
    {"ListWithoutSsid", [] { return P2p ().Capability (0x40, 0x01).Capability (0x50, 0x05).Build (); }, EFI_NOT_FOUND,
     SearchStart (0x34, {R (0x40), R (0x41), R (0x50), R (0x51)}), 0},
    {"LoopingListIsBounded",
     [] { return P2p ().Capability (0x40, 0x01).Capability (0x50, 0x05).Set (0x51, 1, 0x40).Build (); }, EFI_NOT_FOUND,
     SearchStart (0x34, Loop), 0},
    // A failed header type read is no layout 0: 0x2C of these headers is a
    // bridge window register (prefetchable base upper 32 bits, CardBus I/O
    // base). The search's own failed read guesses no pointer register.
    {"BridgeHeaderTypeReadFails", [] { return P2p ().Capability (0x80, 0x0D).Build (); }, EFI_DEVICE_ERROR,
     {R (0x0E)}, 0, 1},
    {"CardBusHeaderTypeReadFails", [] { return B::CardBus (0x1217, 0x7134).Capability (0x80, 0x0D).Build (); },
     EFI_DEVICE_ERROR, {R (0x0E)}, 0, 1},
    {"SearchHeaderTypeReadFails", [] { return B::CardBus (0x1217, 0x7134).Capability (0x80, 0x0D).Build (); },
     EFI_OUT_OF_RESOURCES, {R (0x0E), Rd (Bus, Dev, Fn, 0x06, 2), R (0x0E)}, 0, 2},
  };
}

class StartedModule : public PciFixture {
 protected:
  void SetUp () override { StartModule (); }
};

class WriteSubsystemIdCase : public OnBothFacesWith<StartedModule, WriteCase> {};

// The entries recorded for the function under test.
std::vector<ScriptEntry> ScriptEntriesOfTheFunction (const Platform &P)
{
  std::vector<ScriptEntry> Out;
  for (const ScriptEntry &E : ScriptEntries (P)) {
    if ((E.Address & 0xFFFFFF00ull) == EFI_PCI_ADDRESS (Bus, Dev, Fn, 0)) {
      Out.push_back (E);
    }
  }
  return Out;
}

TEST_P (WriteSubsystemIdCase, MakesExactlyTheseAccesses)
{
  const WriteCase &C = Case ();
  PciRootBridge &Rb = Machine.AddRootBridge (0, Bus, 0xFF);
  PciConfigSpace &Space = Rb.AddFunction (Bus, Dev, Fn, C.Function ());
  const std::vector<uint8_t> Before = Space.Bytes ();
  unsigned HeaderTypeReads = 0;
  if (C.FailedHeaderTypeRead != 0) {
    Rb.FailAccesses ([&] (const PciAccess &A) {
      return !A.Write && A.Bus == Bus && A.Device == Dev && A.Function == Fn && A.Register == 0x0E &&
             ++HeaderTypeReads == C.FailedHeaderTypeRead;
    }, C.Status);
  }

  // The image is reached through a walk, which gives a function with no
  // chipset services to the generic write with its own IDs as the value; the
  // walk's reads of the function end with its device ID.
  uint32_t Expected = Value;
  std::vector<PciAccess> Accesses;
  if (Which == Face::Native) {
    EFI_STATUS Status = Module->Call<decltype (WriteSubsystemId)> ("WriteSubsystemId", Rb.Protocol (), Bus, Dev, Fn, Value);
    EXPECT_EQ (Status, C.Status) << StatusName (Status);
    Accesses = Rb.Accesses ();
  } else {
    Rb.AddFunction (Bus, Dev, 0, B::Endpoint (0x8086, 0x1572).MultiFunction ().Build ());
    std::memcpy (&Expected, Before.data (), 4);
    CompleteEnumeration ();
    Accesses = Of (Rb.Accesses (), Bus, Dev, Fn);
    auto DeviceIdRead = std::find_if (Accesses.begin (), Accesses.end (),
                                      [] (const PciAccess &A) { return !A.Write && A.Register == 0x02; });
    ASSERT_NE (DeviceIdRead, Accesses.end ());
    Accesses.erase (Accesses.begin (), DeviceIdRead + 1);
  }

  EXPECT_EQ (Shapes (Accesses), C.Accesses);
  std::vector<PciAccess> Writes = WritesIn (Accesses);
  std::vector<ScriptEntry> Script = ScriptEntriesOfTheFunction (P);
  if (C.Target == 0) {
    EXPECT_TRUE (Writes.empty ());
    EXPECT_TRUE (Script.empty ());
    EXPECT_EQ (Space.Bytes (), Before);
  } else {
    ASSERT_EQ (Writes.size (), 1u);
    EXPECT_EQ (Writes[0].Width, EfiPciWidthUint32);
    EXPECT_EQ (Writes[0].Address, EFI_PCI_ADDRESS (Bus, Dev, Fn, C.Target));
    EXPECT_EQ (Space.Read (C.Target, 4), Expected);
    ASSERT_EQ (Script.size (), 1u);
    EXPECT_EQ (Script[0].Head, PciWriteEntryHead);
    EXPECT_EQ (Script[0].Address, EFI_PCI_ADDRESS (Bus, Dev, Fn, C.Target));
    EXPECT_EQ (Script[0].Value, Expected);
  }
}

KELVANE_ON_BOTH_FACES_WITH (WriteSubsystemIdCase, WriteCase, ::testing::ValuesIn (Cases ()));

// Off segment 0 every layout makes the same accesses and writes the same
// register, but a boot script entry could only name segment 0's function at
// that address: none is made, and one error message names the function. What
// is not written needs no restore and gets no message.
class WriteSubsystemIdOffSegmentZero : public PciFixture, public ::testing::WithParamInterface<WriteCase> {
 protected:
  StatusCodeListener &Listener = StatusCodeListener::Install (P);

  void SetUp () override
  {
    SetDebugPreset (P, 2);
    StartModule ();
  }
};

TEST_P (WriteSubsystemIdOffSegmentZero, WritesTheRegisterButRecordsNothing)
{
  const WriteCase &C = GetParam ();
  PciRootBridge &Rb = Machine.AddRootBridge (0x1A, 0x00, 0xFF);
  PciConfigSpace &Space = Rb.AddFunction (Bus, Dev, Fn, C.Function ());
  const size_t MessagesBefore = Listener.DebugMessages ().size ();

  EFI_STATUS Status = Module->Call<decltype (WriteSubsystemId)> ("WriteSubsystemId", Rb.Protocol (), Bus, Dev, Fn, Value);

  EXPECT_EQ (Shapes (Rb.Accesses ()), C.Accesses);
  EXPECT_TRUE (ScriptEntries (P).empty ());
  std::vector<std::string> Messages = Listener.DebugMessages ();
  Messages.erase (Messages.begin (), Messages.begin () + std::ptrdiff_t (MessagesBefore));
  if (C.Target == 0) {
    EXPECT_EQ (Status, C.Status) << StatusName (Status);
    EXPECT_TRUE (WritesIn (Rb.Accesses ()).empty ());
    EXPECT_TRUE (Messages.empty ());
  } else {
    EXPECT_EQ (Status, EFI_UNSUPPORTED) << StatusName (Status);
    EXPECT_EQ (Space.Read (C.Target, 4), Value);
    EXPECT_EQ (Messages, (std::vector<std::string> {
                             "PCI 001A:3A:05.2: subsystem ID not restored after S3: the boot script cannot address segment 001A\n"}));
  }
}

// The rows whose header type read succeeds: a failed read is the same on
// every segment.
std::vector<WriteCase> ReadableCases ()
{
  std::vector<WriteCase> Out;
  for (const WriteCase &C : Cases ())
    if (C.FailedHeaderTypeRead == 0) Out.push_back (C);
  return Out;
}

INSTANTIATE_TEST_SUITE_P (Layouts, WriteSubsystemIdOffSegmentZero, ::testing::ValuesIn (ReadableCases ()),
                          [] (const ::testing::TestParamInfo<WriteCase> &Info) { return std::string (Info.param.Name); });

using GenericWrite = StartedModule;

// 0xFC + 4 is register 0x100: it travels in bits 63..32 with bits 7..0 zero.
TEST_F (GenericWrite, CapabilityAtFcWritesRegister100InTheExtendedForm)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  PciConfigSpace &Space = Rb.AddFunction (Bus, Dev, Fn, P2p ().Extended ().Capability (0xFC, 0x0D).Build ());

  EFI_STATUS Status = Module->Call<decltype (WriteSubsystemId)> ("WriteSubsystemId", Rb.Protocol (), Bus, Dev, Fn, Value);

  EXPECT_EQ (Status, EFI_SUCCESS);
  std::vector<PciAccess> Writes = WritesIn (Rb.Accesses ());
  ASSERT_EQ (Writes.size (), 1u);
  EXPECT_EQ (Writes[0].Address, EFI_PCI_ADDRESS (Bus, Dev, Fn, 0) | (0x100ull << 32));
  EXPECT_EQ (Space.Read (0x100, 4), Value);
  std::vector<ScriptEntry> Script = ScriptEntries (P);
  ASSERT_EQ (Script.size (), 1u);
  EXPECT_EQ (Script[0].Address, EFI_PCI_ADDRESS (Bus, Dev, Fn, 0) | (0x100ull << 32));
}

TEST_F (GenericWrite, FindPciCapabilityReportsTheOffset)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (Bus, Dev, Fn, P2p ().Capability (0x40, 0x01).Capability (0x60, 0x10).Capability (0xA0, 0x0D).Build ());
  UINT8 Offset = 0;

  EFI_STATUS Status = Module->Call<decltype (FindPciCapability)> ("FindPciCapability", Rb.Protocol (), Bus, Dev, Fn,
                                                                  (UINT8) 0x10, &Offset);

  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (Offset, 0x60);
}

// A write the function does not take is not noticed: the value is lost,
// and the boot script entry is made.
TEST_F (GenericWrite, ReadOnlySubsystemRegisterLosesTheWrite)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  PciConfigSpace &Space = Rb.AddFunction (Bus, Dev, Fn, B::Endpoint (0x8086, 0x1533).Subsystem (0x00008086).ReadOnly (0x2C, 4).Build ());

  EFI_STATUS Status = Module->Call<decltype (WriteSubsystemId)> ("WriteSubsystemId", Rb.Protocol (), Bus, Dev, Fn, Value);

  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (WritesIn (Rb.Accesses ()).size (), 1u);
  EXPECT_EQ (Space.Read (0x2C, 4), 0x00008086u);
  EXPECT_EQ (ScriptEntries (P).size (), 1u);  // recorded all the same
}

// Neither failure stops the other step: a boot script that cannot take the
// entry leaves the register written and its status is what comes back; a
// Pci.Write the root bridge refuses is not noticed and still gets its entry.
TEST_F (GenericWrite, FailedRecordIsReturnedAndFailedWriteIsRecorded)
{
  constexpr uint8_t Other = Fn + 1;
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  PciConfigSpace &Taking = Rb.AddFunction (Bus, Dev, Fn, B::Endpoint (0x8086, 0x1521).Build ());
  PciConfigSpace &Refusing = Rb.AddFunction (Bus, Dev, Other, B::Endpoint (0x8086, 0x1533).Build ());
  Rb.FailAccesses ([] (const PciAccess &A) { return A.Write && A.Function == Other; }, EFI_DEVICE_ERROR);
  auto Write = [&] (uint8_t Function) {
    return Module->Call<decltype (WriteSubsystemId)> ("WriteSubsystemId", Rb.Protocol (), Bus, Dev, Function, Value);
  };

  P.FailCall ("AllocatePages");  // the table is made with its first entry
  EXPECT_EQ (Write (Fn), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Taking.Read (0x2C, 4), Value);
  EXPECT_TRUE (ScriptEntries (P).empty ());

  EXPECT_EQ (Write (Other), EFI_SUCCESS);
  EXPECT_NE (Refusing.Read (0x2C, 4), Value);
  std::vector<ScriptEntry> Script = ScriptEntries (P);
  ASSERT_EQ (Script.size (), 1u);
  EXPECT_EQ (Script[0].Address, EFI_PCI_ADDRESS (Bus, Dev, Other, 0x2C));
  EXPECT_EQ (Script[0].Value, Value);
}

}  // namespace
}  // namespace kelvane::host::test
