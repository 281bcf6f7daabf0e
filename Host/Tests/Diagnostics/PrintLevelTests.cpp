// The print level: its build default, the "DebugMessageConfig" variable and
// its GUID HOB, the TPL threshold, and the debug mask protocol.
#include "BothFaces.h"
#include "DiagnosticsFixture.h"

#include <gmock/gmock.h>

namespace kelvane::host {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

UINTN GetMask (EFI_DEBUG_MASK_PROTOCOL *Protocol)
{
  UINTN Mask = 0xDEAD;
  EXPECT_EQ (Protocol->GetDebugMask (Protocol, &Mask), EFI_SUCCESS);
  return Mask;
}

// The protocol on the image handle, at its revision, reporting Level.
void ExpectTheProtocolReports (EFI_DEBUG_MASK_PROTOCOL *Protocol, UINT32 Level)
{
  ASSERT_NE (Protocol, nullptr);
  EXPECT_EQ (Protocol->Revision, 0x00010000);
  EXPECT_EQ (GetMask (Protocol), Level);
}

// A mask set through the protocol keeps its low half; a null mask pointer is
// refused.
void ExpectSetDebugMaskTakesTheLowHalf (EFI_DEBUG_MASK_PROTOCOL *Protocol)
{
  ASSERT_NE (Protocol, nullptr);
  EXPECT_EQ (Protocol->SetDebugMask (Protocol, 0xFFFFFFFF00000040ull), EFI_SUCCESS);
  EXPECT_EQ (GetMask (Protocol), 0x0000000000000040ull);
  EXPECT_EQ (Protocol->GetDebugMask (Protocol, nullptr), EFI_INVALID_PARAMETER);
}

struct ConfigCase {
  const char          *Name;
  std::vector<uint8_t> Variable;
  UINT32               Level;
};

class ConfigTest : public DiagnosticsTest, public testing::WithParamInterface<ConfigCase> {};

// The configuration is read once, inside the constructor; what it maps to is
// what the protocol reports and what messages are tested against.
TEST_P (ConfigTest, VariableSetsTheLevelAtStartUp)
{
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, GetParam ().Variable);
  Load ();
  ExpectTheProtocolReports (MaskProtocol (), GetParam ().Level);
  EXPECT_EQ (GetVariableCalls (), 1u);

  Listener.Clear ();
  Print (GetParam ().Level, "passes\n");
  Print (static_cast<UINT32>(~GetParam ().Level), "filtered\n");
  if (GetParam ().Level != 0) {
    EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("passes\n"));
  } else {
    EXPECT_THAT (Listener.DebugMessages (), IsEmpty ());
  }
  EXPECT_EQ (GetVariableCalls (), 1u);  // not read again
}

const std::vector<ConfigCase> ConfigCases = {
  ConfigCase{"Preset0", DebugMessageConfig ({{0, 0}}), 0x08000000},
  ConfigCase{"Preset1", DebugMessageConfig ({{0, 1}}), 0x00000040},
  ConfigCase{"Preset2", DebugMessageConfig ({{0, 2}}), 0x80000000},
  ConfigCase{"Preset3", DebugMessageConfig ({{0, 3}}), 0x00000002},
  ConfigCase{"Preset4", DebugMessageConfig ({{0, 4}}), 0xFFFFFFCF},
  ConfigCase{"Preset7SilencesEverything", DebugMessageConfig ({{0, 7}}), 0},
  ConfigCase{"Preset255", DebugMessageConfig ({{0, 255}}), 0},
  // Bytes 1..3 and 22 are not interpreted; the preset is ignored in custom mode.
  ConfigCase{"ClassSwitches", DebugMessageConfig ({{0, 1}, {1, 9}, {2, 9}, {3, 9}, {4, 1}, {9, 1}, {21, 1}, {22, 9}}), 0x80000040},
  ConfigCase{"EveryClassSwitch", [] {
    std::vector<uint8_t> V = DebugMessageConfig ({{4, 1}});
    for (size_t Offset = 5; Offset <= 21; Offset++) {
      V[Offset] = 0xA5;
    }
    return V;
  }(), 0x807B55CF},
  ConfigCase{"CustomWithNoSwitch", DebugMessageConfig ({{0, 2}, {4, 1}}), 0},
  // A short variable leaves the rest of the buffer zero: preset 2, custom off.
  ConfigCase{"ShortVariable", std::vector<uint8_t>{2}, 0x80000000},
  ConfigCase{"ShortCustomVariable", std::vector<uint8_t>{0, 0, 0, 0, 1, 1}, 0x00000001}
};

INSTANTIATE_TEST_SUITE_P (Configurations, ConfigTest, testing::ValuesIn (ConfigCases),
                          [](const auto &Info) { return std::string (Info.param.Name); });

// The same configurations on both faces, seen from outside: the protocol
// reports the level, the variable is read once, and every message the entry
// sends is of a class the level lets through.
class ConfigOnBothFaces : public test::OnBothFacesWith<DiagnosticsOnAFace, ConfigCase> {};

TEST_P (ConfigOnBothFaces, VariableSetsTheLevelOfTheEntrysMessages)
{
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, Case ().Variable);
  Start ();
  ExpectTheProtocolReports (MaskProtocol (), Case ().Level);
  EXPECT_EQ (GetVariableCalls (), 1u);
  for (const StatusCodeRecord *Record : RecordsOf (StatusCodeKind::DebugMessage)) {
    EXPECT_NE (Record->ErrorLevel.value_or (0) & Case ().Level, 0u) << Record->Text;
  }
  if (Case ().Level == 0) {
    EXPECT_THAT (Listener.DebugMessages (), IsEmpty ());
  }
}

KELVANE_ON_BOTH_FACES_WITH (ConfigOnBothFaces, ConfigCase, testing::ValuesIn (ConfigCases));

// The read fails (absent, or larger than the 23-byte buffer): the level stays
// at the default, so 0x80000000 is silent and 0x88000000 passes, and the
// variable is not read again.
class FailedReadTest : public DiagnosticsTest, public testing::WithParamInterface<bool> {};

TEST_P (FailedReadTest, KeepsTheDefaultAndIsNotRetried)
{
  bool Oversized = GetParam ();
  if (Oversized) {
    P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}, 24));
  }
  Load ();
  auto Calls = P.CallsTo ("GetVariable");
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Calls[0].Result, Oversized ? EFI_BUFFER_TOO_SMALL : EFI_NOT_FOUND);

  Listener.Clear ();
  Print (0x80000000, "error\n");
  Print (0x88000000, "dead loop\n");
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("dead loop\n"));
  EXPECT_EQ (Level (), 0x08000000u);
  EXPECT_EQ (GetVariableCalls (), 1u);
}

INSTANTIATE_TEST_SUITE_P (Variable, FailedReadTest, testing::Values (false, true),
                          [](const auto &Info) { return Info.param ? "Of24Bytes" : "Absent"; });

// While the variable service is not available yet, the HOB an earlier phase
// left stands in for the variable; only one of exactly 8 data bytes counts.
TEST_F (DiagnosticsTest, HobOfEightBytesIsUsedWhileTheVariableServiceIsNotReady)
{
  P.SetVariableServiceAvailable (false);
  std::vector<uint8_t> Data = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  P.AddGuidHob (gDebugMessageConfigGuid, Data);
  Load ();
  EXPECT_EQ (Level (), 0x00000080u);
  EXPECT_EQ (GetVariableCalls (), 1u);  // loaded: neither source is looked at again
}

// A HOB whose length is exactly 24 + DataSize, as a producer that does not
// round HOB lengths to 8 bytes would leave it: the platform's HOB is made
// that short and the end of the list moved behind it.
void AddUnalignedGuidHob (Platform &P, const EFI_GUID &Name, std::vector<uint8_t> Data)
{
  size_t DataSize = Data.size ();
  P.AddGuidHob (Name, Data);
  auto *Hob = static_cast<uint8_t *>(P.HobList ());
  uint8_t *Last = nullptr;
  while (GET_HOB_TYPE (Hob) != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (GET_HOB_TYPE (Hob) == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid (reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob)->Name, Name)) {
      Last = Hob;
    }
    Hob = static_cast<uint8_t *>(GET_NEXT_HOB (Hob));
  }
  ASSERT_NE (Last, nullptr);
  reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Last)->HobLength = static_cast<UINT16>(sizeof (EFI_HOB_GUID_TYPE) + DataSize);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Last + sizeof (EFI_HOB_GUID_TYPE) + DataSize);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
}

class HobSizeTest : public DiagnosticsTest, public testing::WithParamInterface<size_t> {};

TEST_P (HobSizeTest, HobOfAnotherSizeIsIgnoredAndLoadingRetried)
{
  P.SetVariableServiceAvailable (false);
  std::vector<uint8_t> Data (GetParam (), 0);
  Data[0] = 0x80;
  AddUnalignedGuidHob (P, gDebugMessageConfigGuid, Data);
  Load ();

  EXPECT_EQ (Level (), 0x08000000u);
  size_t Tries = GetVariableCalls ();
  EXPECT_EQ (Level (), 0x08000000u);
  EXPECT_EQ (GetVariableCalls (), Tries + 1);

  // Once the service is there, the variable is read and the level final.
  P.SetVariableServiceAvailable (true);
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}));
  EXPECT_EQ (Level (), 0x80000000u);
  EXPECT_EQ (Level (), 0x80000000u);
  EXPECT_EQ (GetVariableCalls (), Tries + 2);
}

INSTANTIATE_TEST_SUITE_P (DataSize, HobSizeTest, testing::Values (size_t{4}, size_t{12}));

// A list an earlier phase damaged: behind the handoff HOB, a GUID HOB named
// Other whose length field says Length, then a valid configuration HOB placed
// where that length leads (24 bytes on when the length cannot lead anywhere),
// then the end of the list.
struct DamagedHob {
  const char *What;
  UINT16      Length;
  size_t      Next;        // offset of the configuration HOB from the damaged one
  bool        ConfigSeen;  // whether the walk may still reach the configuration HOB
};
void PrintTo (const DamagedHob &C, std::ostream *Os) { *Os << C.What; }

void WriteDamagedList (Platform &P, const DamagedHob &C)
{
  static constexpr EFI_GUID Other = {0x1D6B1D5A, 0x3C4E, 0x4F1A, {0x9B, 0x2E, 0x61, 0x0C, 0x7A, 0x55, 0x13, 0xE2}};
  auto *Base = static_cast<uint8_t *>(P.HobList ());
  size_t At = sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
  auto Put = [&] (size_t Offset, UINT16 Type, UINT16 Length) {
    EFI_HOB_GENERIC_HEADER H{Type, Length, 0};
    std::memcpy (Base + Offset, &H, sizeof (H));
  };
  Put (At, EFI_HOB_TYPE_GUID_EXTENSION, C.Length);
  std::memcpy (Base + At + OFFSET_OF (EFI_HOB_GUID_TYPE, Name), &Other, sizeof (Other));
  At += C.Next;
  Put (At, EFI_HOB_TYPE_GUID_EXTENSION, sizeof (EFI_HOB_GUID_TYPE) + 8);
  std::memcpy (Base + At + OFFSET_OF (EFI_HOB_GUID_TYPE, Name), &gDebugMessageConfigGuid, sizeof (EFI_GUID));
  const uint8_t Data[8] = {0x40, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy (Base + At + sizeof (EFI_HOB_GUID_TYPE), Data, sizeof (Data));
  Put (At + sizeof (EFI_HOB_GUID_TYPE) + 8, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER));
}

class DamagedHobTest : public DiagnosticsTest, public testing::WithParamInterface<DamagedHob> {};

// The walk runs in the constructor and again for every message while the
// variable service is not ready; a HOB whose length cannot lead to the next
// header ends it (the configuration behind it is not seen, the level stays
// the default and loading is retried), and nothing hangs or reads a header
// off its alignment.
TEST_P (DamagedHobTest, EndsTheWalkWhereTheLengthCannotLead)
{
  const DamagedHob &C = GetParam ();
  P.SetVariableServiceAvailable (false);
  WriteDamagedList (P, C);
  Load ();
  Listener.Clear ();
  Print (0x08000040, "still printing\n");
  EXPECT_EQ (Listener.DebugMessages (), std::vector<std::string>{"still printing\n"});
  EXPECT_EQ (Level (), C.ConfigSeen ? 0x40u : 0x08000000u);
  EXPECT_EQ (M->Call<VOID *EFIAPI (CONST EFI_GUID *)> ("GetFirstGuidHob", &gDebugMessageConfigGuid) != nullptr,
             C.ConfigSeen);
}

INSTANTIATE_TEST_SUITE_P (
  Lists, DamagedHobTest,
  testing::Values (DamagedHob{"LengthZero", 0, 24, false},
                   DamagedHob{"LengthNotAMultipleOfEight", 26, 26, false},
                   // A multiple of 4 but not of 8: a 4-byte aligned header behind it is not taken.
                   DamagedHob{"LengthAMultipleOfFourOnly", 28, 28, false},
                   DamagedHob{"ShorterThanItsHeader", 4, 24, false},
                   // Too short to carry a name, but its length still leads on.
                   DamagedHob{"GuidHobWithoutRoomForItsName", 16, 16, true}),
  [] (const auto &Info) { return std::string (Info.param.What); });

// Above TPL_CALLBACK the level is answered without the variable service; the
// load waits for a call at a lower TPL.
TEST_F (DiagnosticsTest, NoVariableReadAboveTplCallback)
{
  P.SetVariableServiceAvailable (false);
  Load ();
  P.SetVariableServiceAvailable (true);
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 1}}));
  size_t Before = GetVariableCalls ();
  {
    TplGuard Notify (TPL_NOTIFY);
    EXPECT_EQ (Level (), 0x08000000u);
    EXPECT_EQ (GetVariableCalls (), Before);
  }
  {
    TplGuard Callback (TPL_CALLBACK);
    EXPECT_EQ (Level (), 0x00000040u);
    EXPECT_EQ (GetVariableCalls (), Before + 1);
    EXPECT_EQ (P.CallsTo ("GetVariable").back ().Tpl, TPL_CALLBACK);
  }
}

// The constructor arms its notification, found by name, on the exit boot
// services group at TPL_CALLBACK; once it has run no load is tried.
TEST_F (DiagnosticsTest, NoLoadAfterExitBootServices)
{
  P.SetVariableServiceAvailable (false);
  Load ();
  uint64_t Notify = reinterpret_cast<uint64_t>(M->Symbol ("DebugPrintErrorLevelExitBootServicesNotify"));
  ASSERT_NE (Notify, 0u);
  std::vector<CallRecord> Armed;
  for (const CallRecord &Call : P.CallsTo ("CreateEventEx")) {
    if (Call.Function == Notify) {
      Armed.push_back (Call);
    }
  }
  ASSERT_EQ (Armed.size (), 1u);
  EXPECT_THAT (Armed[0].Detail, testing::HasSubstr ("type 0x200, TPL_CALLBACK"));
  EXPECT_THAT (Armed[0].Detail, testing::HasSubstr ("gEfiEventExitBootServicesGuid"));

  P.ExitBootServices ();
  EXPECT_EQ (*M->Sym<BOOLEAN> ("mDebugPrintErrorLevelBootServicesEnded"), TRUE);
  size_t Before = GetVariableCalls ();
  EXPECT_EQ (Level (), 0x08000000u);
  EXPECT_EQ (GetVariableCalls (), Before);
}

TEST_F (DiagnosticsTest, SetDebugMaskTakesTheLowHalf)
{
  Load ();
  ExpectSetDebugMaskTakesTheLowHalf (MaskProtocol ());

  Listener.Clear ();
  Print (DEBUG_INFO, "info\n");
  Print (DEBUG_ERROR, "error\n");
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("info\n"));
}

// A read that fails (absent, or larger than the 23-byte buffer) keeps the
// default and is not retried.
struct FailedRead {
  const char *Name;
  bool        Oversized;
};

class FailedReadOnBothFaces : public test::OnBothFacesWith<DiagnosticsOnAFace, FailedRead> {};

TEST_P (FailedReadOnBothFaces, KeepsTheDefaultAndIsNotRetried)
{
  if (Case ().Oversized) {
    P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}, 24));
  }
  Start ();
  auto Calls = P.CallsTo ("GetVariable");
  ASSERT_EQ (Calls.size (), 1u);
  EXPECT_EQ (Calls[0].Result, Case ().Oversized ? EFI_BUFFER_TOO_SMALL : EFI_NOT_FOUND);
  ASSERT_NE (MaskProtocol (), nullptr);
  EXPECT_EQ (GetMask (MaskProtocol ()), 0x08000000u);
  for (const StatusCodeRecord *Record : RecordsOf (StatusCodeKind::DebugMessage)) {
    EXPECT_NE (Record->ErrorLevel.value_or (0) & 0x08000000u, 0u) << Record->Text;
  }
  EXPECT_EQ (GetVariableCalls (), 1u);
}

KELVANE_ON_BOTH_FACES_WITH (FailedReadOnBothFaces, FailedRead,
                            testing::Values (FailedRead{"Absent", false}, FailedRead{"Of24Bytes", true}));

class PrintLevelOnBothFaces : public test::OnBothFaces<DiagnosticsOnAFace> {};

TEST_P (PrintLevelOnBothFaces, HobOfEightBytesIsUsedWhileTheVariableServiceIsNotReady)
{
  P.SetVariableServiceAvailable (false);
  std::vector<uint8_t> Data = {0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  P.AddGuidHob (gDebugMessageConfigGuid, Data);
  Start ();
  ASSERT_NE (MaskProtocol (), nullptr);
  EXPECT_EQ (GetMask (MaskProtocol ()), 0x00000080u);
  EXPECT_EQ (GetVariableCalls (), 1u);
}

TEST_P (PrintLevelOnBothFaces, SetDebugMaskTakesTheLowHalf)
{
  Start ();
  ExpectSetDebugMaskTakesTheLowHalf (MaskProtocol ());
}

KELVANE_ON_BOTH_FACES (PrintLevelOnBothFaces);

// A mask set while the load is pending is replaced by a load that finds a
// configuration, and kept by one that ends in a variable error.
class PendingMaskTest : public DiagnosticsTest, public testing::WithParamInterface<bool> {};

TEST_P (PendingMaskTest, LaterLoadDecidesOverAPendingSetDebugMask)
{
  bool VariablePresent = GetParam ();
  P.SetVariableServiceAvailable (false);
  Load ();
  SetLevel (0x2);
  P.SetVariableServiceAvailable (true);
  if (VariablePresent) {
    P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}));
  }
  EXPECT_EQ (Level (), VariablePresent ? 0x80000000u : 0x00000002u);
}

INSTANTIATE_TEST_SUITE_P (Variable, PendingMaskTest, testing::Values (true, false),
                          [](const auto &Info) { return Info.param ? "Found" : "Absent"; });

TEST_F (DiagnosticsTest, PendingSetDebugMaskGivesWayToAValidHob)
{
  P.SetVariableServiceAvailable (false);
  Load ();
  SetLevel (0x2);
  std::vector<uint8_t> Data = {0x40, 0, 0, 0, 0, 0, 0, 0};
  P.AddGuidHob (gDebugMessageConfigGuid, Data);
  EXPECT_EQ (Level (), 0x40u);
}

// Before the constructor (an earlier constructor's assertion, say): the build
// default, and no service touched.
TEST_F (DiagnosticsTest, BeforeTheConstructorTheLevelIsTheDefault)
{
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}));
  Load ("KelvaneDxeNative", false);
  P.ClearCalls ();
  EXPECT_EQ (Level (), 0x08000000u);
  EXPECT_THAT (P.Calls (), IsEmpty ());
}

TEST_F (DiagnosticsTest, ConstructorReportsAFailedEventAndKeepsTheProtocol)
{
  P.FailCall ("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}));
  Load ("KelvaneDxeNative", false);
  EFI_STATUS Status = M->Call<decltype (DxeDebugPrintErrorLevelLibConstructor)> (
    "DxeDebugPrintErrorLevelLibConstructor", M->ImageHandle (), P.SystemTable ());
  EXPECT_EQ (Status, EFI_OUT_OF_RESOURCES);
  EXPECT_NE (MaskProtocol (), nullptr);
  EXPECT_EQ (Level (), 0x80000000u);  // the load was tried all the same
}

TEST_F (DiagnosticsTest, DestructorClosesTheEventAndUninstallsTheProtocol)
{
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 1}}));
  Load ();
  ASSERT_NE (MaskProtocol (), nullptr);
  size_t Events = P.OpenEventCount ();
  EFI_STATUS Status = M->Call<decltype (DxeDebugPrintErrorLevelLibDestructor)> (
    "DxeDebugPrintErrorLevelLibDestructor", M->ImageHandle (), P.SystemTable ());
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (MaskProtocol (), nullptr);
  EXPECT_EQ (P.OpenEventCount (), Events - 1);
  EXPECT_EQ (Level (), 0x00000040u);  // the last value stays
}

}  // namespace
}  // namespace kelvane::host
