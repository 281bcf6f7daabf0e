// The subsystem ID value of each function and the order of its writers:
// hook table, chipset services, generic write.
#include "PciTestSupport.h"

#include "../../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"
#include "Module/Variants/PciTestHookTable.h"
#include "StatusCode/StatusCodeListener.h"

#include <algorithm>

#include <map>
#include <tuple>

namespace kelvane::host::test {
namespace {

using B = PciFunctionBuilder;

struct Placed {
  uint8_t  Device;
  uint16_t VendorId, DeviceId;
};

class SubsystemId : public PciFixture {
 protected:
  // Single-function endpoints on bus 0 of one root bridge.
  PciRootBridge &Board (const std::vector<Placed> &Functions)
  {
    PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
    for (const Placed &F : Functions) {
      Rb.AddFunction (0, F.Device, 0, B::Endpoint (F.VendorId, F.DeviceId).Build ());
    }
    return Rb;
  }

  // Generic writes by device number: the value of the one 32-bit write.
  // Generic writes by device number: the value of the one 32-bit write,
  // checked against the boot script entry made for it.
  std::map<unsigned, uint64_t> GenericWrites (const PciRootBridge &Rb)
  {
    std::map<unsigned, uint64_t> Out;
    std::vector<PciAccess>   Writes = WritesIn (Rb.Accesses ());
    std::vector<ScriptEntry> Script = ScriptEntries (P);
    EXPECT_EQ (Script.size (), Writes.size ());
    for (size_t I = 0; I < Writes.size (); I++) {
      const PciAccess &A = Writes[I];
      EXPECT_EQ (Shape (A), Wr (A.Bus, A.Device, A.Function, 0x2C, 4));
      EXPECT_EQ (Out.count (A.Device), 0u) << "written twice: " << Describe (A);
      Out[A.Device] = A.Value;
      if (I < Script.size ()) {
        EXPECT_EQ (Script[I].Address, A.Address);
        EXPECT_EQ (Script[I].Value, A.Value);
      }
    }
    return Out;
  }

  static std::map<unsigned, uint64_t> ChipsetValues (const ChipsetServices &Cs)
  {
    std::map<unsigned, uint64_t> Out;
    for (const ChipsetSsidCall &C : Cs.Calls ()) {
      Out[C.Device] = C.SsidSvid;
    }
    return Out;
  }
};

class SubsystemIdOnBothFaces : public OnBothFaces<SubsystemId> {};

// Chipset services that refuse every function hand the value on unchanged.
TEST_P (SubsystemIdOnBothFaces, OwnIdsWithTwoFixedReplacements)
{
  PciRootBridge &Rb = Board ({{1, 0x10DE, 0x1DB4}, {2, 0x10DE, 0x10F7}, {3, 0x8086, 0x1533},
                              {4, 0x10DE, 0x1214}, {5, 0x107D, 0x2777}});
  ChipsetServices &Cs = ChipsetServices::Create (P);
  Cs.SetDefaultResult (EFI_DEVICE_ERROR);
  Cs.Install ();
  StartModule ();

  CompleteEnumeration ();

  // A replacement's result is not a key of the other row: 10DE:1214 and
  // 107D:2777 keep their own IDs, which equal the two results.
  const std::map<unsigned, uint64_t> Expect {{1, 0x121410DE}, {2, 0x2777107D}, {3, 0x15338086},
                                             {4, 0x121410DE}, {5, 0x2777107D}};
  EXPECT_EQ (ChipsetValues (Cs), Expect);
  EXPECT_EQ (GenericWrites (Rb), Expect);
  for (const auto &[Device, Value] : Expect) {
    EXPECT_EQ (Rb.Function (0, Device, 0)->Read (0x2C, 4), Value) << "device " << Device;
  }
}

// A build whose PcdDefaultSsidSvid is 0x1DB410DE: every function gets that
// value whatever its IDs, and the value itself is replaced.
TEST_F (SubsystemId, BuildSettingGivesOneValueForAll)
{
  PciRootBridge &Rb = Board ({{1, 0x8086, 0x1533}, {2, 0x10DE, 0x10F7}});
  StartModule ("KelvaneDxeDefaultSsid");

  CompleteEnumeration ();

  EXPECT_EQ (GenericWrites (Rb), (std::map<unsigned, uint64_t> {{1, 0x121410DE}, {2, 0x121410DE}}));
}

TEST_P (SubsystemIdOnBothFaces, SvidLandsAtTheLowerAddress)
{
  PciRootBridge &Rb = Board ({{1, 0x10DE, 0x1DB4}});
  StartModule ();

  CompleteEnumeration ();

  auto Bytes = Rb.Function (0, 1, 0)->Bytes ();
  EXPECT_EQ (std::vector<uint8_t> (Bytes.begin () + 0x2C, Bytes.begin () + 0x30), (std::vector<uint8_t> {0xDE, 0x10, 0x14, 0x12}));
}

struct ChipsetShape {
  const char *Name;
  bool        Installed;
  uint32_t    Size;
  bool        Member;
  bool        Called;
};

void PrintTo (const ChipsetShape &C, std::ostream *Os) { *Os << C.Name; }

constexpr const char *NotFoundMessage = "Q7X DXE Chipset Services can not be found!\n";
constexpr const char *NotImplementedMessage =
  "Q7X DXE Chipset Services can not be found or member ProgramChipsetSsid() isn't implement!\n";

size_t CountOf (const std::vector<std::string> &Messages, const char *Text)
{
  return (size_t) std::count (Messages.begin (), Messages.end (), std::string (Text));
}

class SubsystemIdChipsetShape : public OnBothFacesWith<SubsystemId, ChipsetShape> {};

// Usable only when installed at start-up, Size >= 48 (ProgramChipsetSsid's
// offset plus 8) and the member set; otherwise the generic write follows.
TEST_P (SubsystemIdChipsetShape, DecidesWhetherProgramChipsetSsidIsCalled)
{
  const ChipsetShape &S = Case ();
  PciRootBridge &Rb = Board ({{1, 0x8086, 0x1533}, {2, 0x8086, 0x1521}});
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SetDebugPreset (P, 2);
  ChipsetServices &Cs = ChipsetServices::Create (P);
  Cs.SetDefaultResult (EFI_SUCCESS);
  Cs.SetSize (S.Size);
  Cs.SetMemberPresent (S.Member);
  if (S.Installed) {
    Cs.Install ();
  }
  StartModule ();

  CompleteEnumeration ();

  EXPECT_EQ (Cs.Calls ().size (), S.Called ? 2u : 0u);
  EXPECT_EQ (GenericWrites (Rb).size (), S.Called ? 0u : 2u);
  // Once at start-up when absent; once per function whenever unusable.
  std::vector<std::string> Messages = Listener.DebugMessages ();
  EXPECT_EQ (CountOf (Messages, NotFoundMessage), S.Installed ? 0u : 1u);
  EXPECT_EQ (CountOf (Messages, NotImplementedMessage), S.Called ? 0u : 2u);
}

KELVANE_ON_BOTH_FACES_WITH (
  SubsystemIdChipsetShape, ChipsetShape,
  ::testing::Values (ChipsetShape {"Absent", false, 48, true, false}, ChipsetShape {"Size47", true, 47, true, false},
                     ChipsetShape {"Size48", true, 48, true, true}, ChipsetShape {"Size48NoMember", true, 48, false, false},
                     ChipsetShape {"Size4096", true, 4096, true, true}, ChipsetShape {"Size0", true, 0, true, false}));

TEST_P (SubsystemIdOnBothFaces, ChipsetServicesInstalledAfterStartUpAreNeverUsed)
{
  PciRootBridge &Rb = Board ({{1, 0x8086, 0x1533}});
  StartModule ();
  ChipsetServices &Cs = ChipsetServices::Create (P);
  Cs.SetDefaultResult (EFI_SUCCESS);
  Cs.Install ();

  CompleteEnumeration ();

  EXPECT_TRUE (Cs.Calls ().empty ());
  EXPECT_EQ (GenericWrites (Rb).size (), 1u);
}

// Success ends the matter (here the chipset writes a read-only 0x2C through
// its own path); any error leads to the generic write of the same value.
TEST_P (SubsystemIdOnBothFaces, ChipsetServicesResultDecidesTheGenericWrite)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0xFF);
  Rb.AddFunction (0, 1, 0, B::Endpoint (0x8086, 0x1533).ReadOnly (0x2C, 4).Build ());
  Rb.AddFunction (0, 2, 0, B::Endpoint (0x8086, 0x1521).Build ());
  Rb.AddFunction (0, 3, 0, B::Endpoint (0x10DE, 0x1DB4).Build ());
  ChipsetServices &Cs = ChipsetServices::Create (P);
  Cs.SetResult (0, 1, 0, EFI_SUCCESS, /*Program=*/true);
  Cs.SetResult (0, 2, 0, EFI_DEVICE_ERROR);
  Cs.ProgramInto (&Machine);
  Cs.Install ();
  StartModule ();

  CompleteEnumeration ();

  ASSERT_EQ (Cs.Calls ().size (), 3u);
  EXPECT_TRUE (Cs.Calls ()[0].Programmed);
  EXPECT_EQ (Rb.Function (0, 1, 0)->Read (0x2C, 4), 0x15338086u);
  EXPECT_EQ (GenericWrites (Rb), (std::map<unsigned, uint64_t> {{2, 0x15218086}, {3, 0x121410DE}}));
  EXPECT_EQ (Cs.Calls ()[2].SsidSvid, 0x121410DEu);
}

// The hook table of the KelvaneDxeHookTable build (PciTestHookTable.h).
TEST_F (SubsystemId, HookTableMatchesInOrderAndFailuresFallThrough)
{
  PciRootBridge &Rb = Board ({{1, 0x8086, 0x10D3},    // hook succeeds: nothing else
                              {2, 0x8086, 0x1533},    // any-device entry hides the exact one below it, fails, changes the value
                              {3, 0x15B3, 0x1017},    // exact entry fails and hides the any-device entry
                              {4, 0x15B3, 0x1019},    // any-device entry succeeds
                              {5, 0x1AF4, 0x1000},    // the terminator's IDs match but are never compared
                              {6, 0x10DE, 0x1DB4}});  // no entry
  ChipsetServices &Cs = ChipsetServices::Create (P);
  Cs.SetDefaultResult (EFI_DEVICE_ERROR);
  Cs.Install ();
  StartModule ("KelvaneDxeHookTable");

  CompleteEnumeration ();

  UINT32 Count = *Module->Sym<UINT32> ("mPciTestHookCallCount");
  const PCI_TEST_HOOK_CALL *Calls = Module->Sym<PCI_TEST_HOOK_CALL> ("mPciTestHookCalls");
  std::vector<std::tuple<UINT32, unsigned, UINT32>> Hooks;
  for (UINT32 I = 0; I < Count && I < PCI_TEST_HOOK_CALLS_MAX; I++) {
    EXPECT_EQ (Calls[I].Bus, 0);
    EXPECT_EQ (Calls[I].Function, 0);
    Hooks.emplace_back (Calls[I].Hook, Calls[I].Device, Calls[I].SsidSvid);
  }
  EXPECT_EQ (Hooks, (std::vector<std::tuple<UINT32, unsigned, UINT32>> {{PCI_TEST_HOOK_PROGRAM, 1, 0x10D38086},
                                                                       {PCI_TEST_HOOK_FAIL_CHANGING, 2, 0x15338086},
                                                                       {PCI_TEST_HOOK_FAIL, 3, 0x101715B3},
                                                                       {PCI_TEST_HOOK_PROGRAM, 4, 0x101915B3}}));

  const std::map<unsigned, uint64_t> Expect {{2, PCI_TEST_CHANGED_SSID}, {3, 0x101715B3}, {5, 0x10001AF4}, {6, 0x121410DE}};
  EXPECT_EQ (ChipsetValues (Cs), Expect);
  EXPECT_EQ (GenericWrites (Rb), Expect);
}

TEST_F (SubsystemId, EmptyHookTableAnswersUnsupportedWithoutComparing)
{
  StartModule ();
  UINT32 Value = 0xFFFFFFFF;

  // The terminator of this build is FFFF:FFFF: a comparison would match it.
  EXPECT_EQ (Module->Call<decltype (CallSubsystemIdHook)> ("CallSubsystemIdHook", (UINT8) 0, (UINT8) 1, (UINT8) 0,
                                                           (UINT16) 0xFFFF, (UINT16) 0xFFFF, &Value),
             EFI_UNSUPPORTED);
  EXPECT_EQ (Value, 0xFFFFFFFFu);
}

KELVANE_ON_BOTH_FACES (SubsystemIdOnBothFaces);

}  // namespace
}  // namespace kelvane::host::test
