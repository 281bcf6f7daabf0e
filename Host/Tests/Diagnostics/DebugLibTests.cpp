// Debug messages and assertions as the listener receives them: which
// messages leave the module, the bytes of their records, and what a failed
// assertion does under each property mask.
#include "DiagnosticsFixture.h"

#include <gmock/gmock.h>

namespace kelvane::host {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::SizeIs;

uint64_t Slot (const StatusCodeRecord &Record, size_t Index)
{
  uint64_t Value = 0;
  std::memcpy (&Value, Record.ExtendedData ().data () + DEBUG_INFO_ARGUMENTS_OFFSET + 8 * Index, 8);
  return Value;
}

uint32_t Low (uint64_t Value)
{
  return static_cast<uint32_t>(Value);
}

class DebugLibTest : public DiagnosticsTest {
 protected:
  void SetUp () override
  {
    Load ();
    SetLevel (0xFFFFFFFF);
    Listener.Clear ();
  }
};

// No "DebugMessageConfig": the level stays at bit 27, which only the
// dead-loop messages carry.
TEST_F (DiagnosticsTest, DefaultLevelPassesOnlyMessagesWithBit27)
{
  Load ();
  Listener.Clear ();
  Print (0x80000000, "error\n");
  Print (0x88000000, "error with bit 27\n");
  Print (0x00000040, "info\n");
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("error with bit 27\n"));
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  EXPECT_EQ (Listener.Records ()[0].ErrorLevel, 0x88000000u);
}

// How a debug message goes out: code type and value, the module's file GUID
// as caller, the debug data type, the error level cut to 32 bits.
TEST_F (DebugLibTest, MessageGoesOutAsADebugCode)
{
  Print (0xFFFFFFFF00000040ull, "%a=%d\n", "answer", 42);
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  const StatusCodeRecord &Record = Listener.Records ()[0];
  ExpectSentAs (Record, 0x00000003u, 0x03050000u, gEfiStatusCodeDataTypeDebugGuid);
  EXPECT_EQ (Record.HeaderSize (), 20);
  EXPECT_EQ (Record.Size (), 100 + sizeof ("%a=%d\n"));
  EXPECT_EQ (Record.ErrorLevel, 0x00000040u);
  EXPECT_EQ (Record.Text, "answer=42\n");
  // The slots are 8-byte aligned in the data the service receives.
  EXPECT_EQ ((Record.DataAddress + 20 + DEBUG_INFO_ARGUMENTS_OFFSET) % 8, 0u);
}

TEST_F (DebugLibTest, FormatOf103CharactersIsSentAndOf104DroppedSilently)
{
  std::string Longest (103, 'x');
  std::string TooLong (104, 'y');
  Print (DEBUG_INFO, Longest.c_str ());
  Print (DEBUG_INFO, TooLong.c_str ());
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  EXPECT_EQ (Listener.Records ()[0].Size (), 204);
  EXPECT_EQ (Listener.Records ()[0].Text, Longest);
}

TEST_F (DebugLibTest, EmptyFormatIsSentAsA101ByteRecord)
{
  Print (DEBUG_INFO, "");
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  EXPECT_EQ (Listener.Records ()[0].Size (), 101);
  EXPECT_EQ (Listener.Records ()[0].Text, "");
}

TEST_F (DebugLibTest, NullFormatIsAssertedAndDropped)
{
  Print (DEBUG_INFO, nullptr);
  EXPECT_THAT (Listener.DebugMessages (), IsEmpty ());
  EXPECT_THAT (Listener.Assertions (), ElementsAre (MatchesRegex (
    R"(ASSERT \[KelvaneDxe\] TolvinChipsetPkg/Library/PeiDxeDebugLibReportStatusCode/DebugLib\.cpp\([0-9]+\): Format != \(\(void \*\) 0\))")));
}

// Which slots a format fills, and with what: each taken argument is one
// 8-byte slot; a 4-byte conversion records the argument's low half.
TEST_F (DebugLibTest, ArgumentsArePackedOnePerSlotByTheConversion)
{
  const char *Name = "name";
  const uint64_t Address = 0x00007FFF12345678ull;

  Print (DEBUG_INFO, "%d|%ld", -1, -1ll);
  Print (DEBUG_INFO, "0x%x 0x%lx %p", Address, Address, Address);
  Print (DEBUG_INFO, "%% %i %*.*a %u", 7, 3, Name, 9);
  Print (DEBUG_INFO, "%-08lx %c %r", 0x123456789ull, 'k', EFI_NOT_FOUND);
  Print (DEBUG_INFO, "%d ends in %", 5);
  Print (DEBUG_INFO, "%d ends in %-", 6);
  ASSERT_THAT (Listener.Records (), SizeIs (6));
  const auto &R = Listener.Records ();

  EXPECT_EQ (Low (Slot (R[0], 0)), 0xFFFFFFFFu);
  EXPECT_EQ (Slot (R[0], 1), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ (R[0].Text, "-1|-1");

  EXPECT_EQ (Low (Slot (R[1], 0)), 0x12345678u);
  EXPECT_EQ (Slot (R[1], 1), Address);
  EXPECT_EQ (Slot (R[1], 2), Address);
  EXPECT_EQ (R[1].Text, "0x12345678 0x7FFF12345678 7FFF12345678");

  // "%%" and "%i" take nothing; "%*.*a" takes a width, a precision and the string.
  EXPECT_EQ (Slot (R[2], 0), 7u);
  EXPECT_EQ (Slot (R[2], 1), 3u);
  EXPECT_EQ (Slot (R[2], 2), reinterpret_cast<uint64_t>(Name));
  EXPECT_EQ (Low (Slot (R[2], 3)), 9u);
  EXPECT_EQ (R[2].Text, "% %i     nam 9");

  EXPECT_EQ (Slot (R[3], 0), 0x123456789ull);
  EXPECT_EQ (Slot (R[3], 1), static_cast<uint64_t>('k'));
  EXPECT_EQ (Slot (R[3], 2), EFI_NOT_FOUND);
  EXPECT_EQ (R[3].Text, "123456789 k Not Found");

  // A trailing '%' or "%-" takes nothing more and ends the walk.
  EXPECT_EQ (Low (Slot (R[4], 0)), 5u);
  EXPECT_EQ (R[4].Text, "5 ends in %");
  EXPECT_EQ (Low (Slot (R[5], 0)), 6u);
  EXPECT_EQ (R[5].Text, "6 ends in %-");
}

TEST_F (DebugLibTest, TwelveConversionsFitAndAThirteenthDropsTheMessage)
{
  Print (DEBUG_INFO, "%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
  ASSERT_THAT (Listener.DebugMessages (), ElementsAre ("123456789101112"));
  EXPECT_EQ (Low (Slot (Listener.Records ()[0], 11)), 12u);
  EXPECT_THAT (Listener.Assertions (), IsEmpty ());

  for (const char *Format : {"%d%d%d%d%d%d%d%d%d%d%d%d%d", "%d%d%d%d%d%d%d%d%d%d%d%*d"}) {
    Listener.Clear ();
    Print (DEBUG_INFO, Format, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
    EXPECT_THAT (Listener.DebugMessages (), IsEmpty ()) << Format;
    EXPECT_THAT (Listener.Assertions (), ElementsAre (HasSubstr ("): (CHAR8 *)BaseListMarker <= FormatString"))) << Format;
  }
}

std::vector<uint8_t> AssertionBytes (const StatusCodeRecord &Record)
{
  std::span<const uint8_t> Data = Record.ExtendedData ();
  return {Data.begin (), Data.end ()};
}

// The record is never more than 200 bytes: the description is cut first,
// and a file name too long for that keeps 158 characters and no description.
TEST_F (DebugLibTest, AssertionRecordIsCutTo200Bytes)
{
  struct {
    std::string File;
    std::string Expression;
    size_t      RecordSize;
    size_t      FileLength;
    size_t      ExpressionLength;
  } Cases[] = {
    {"Pkg/File.cpp", "Value == 1", 40 + 13 + 11, 12, 10},
    {std::string (20, 'f'), std::string (200, 'e'), 200, 20, 138},
    {std::string (300, 'p'), "Value == 1", 200, 158, 0},
    {std::string (159, 'p'), "X", 200, 158, 0},
    {std::string (158, 'p'), "X", 200, 158, 0},
  };
  for (const auto &Case : Cases) {
    Listener.Clear ();
    M->Call<decltype (DebugAssert)> ("DebugAssert", Case.File.c_str (), UINTN{4321}, Case.Expression.c_str ());
    ASSERT_THAT (Listener.Records (), SizeIs (1));
    const StatusCodeRecord &Record = Listener.Records ()[0];
    std::vector<uint8_t> Bytes = AssertionBytes (Record);
    ASSERT_EQ (Bytes.size (), Case.RecordSize) << Case.File.size ();
    uint32_t Line = 0;
    std::memcpy (&Line, Bytes.data () + 20, 4);
    EXPECT_EQ (Line, 4321u);
    ASSERT_TRUE (Record.Assertion);
    EXPECT_EQ (Record.Assertion->FileName, Case.File.substr (0, Case.FileLength));
    EXPECT_EQ (Record.Assertion->Description, Case.Expression.substr (0, Case.ExpressionLength));
    EXPECT_EQ (Bytes.back (), 0);
  }
}

TEST_F (DebugLibTest, AssertionGoesOutAsAnUnrecoveredErrorCode)
{
  M->Call<decltype (DebugAssert)> ("DebugAssert", "Pkg/Driver.cpp", UINTN{12}, "Pointer != ((void *) 0)");
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  const StatusCodeRecord &Record = Listener.Records ()[0];
  ExpectSentAs (Record, 0x90000002u, 0x03050007u, gEfiStatusCodeSpecificDataGuid);
  EXPECT_THAT (Listener.Assertions (), ElementsAre ("ASSERT [KelvaneDxe] Pkg/Driver.cpp(12): Pointer != ((void *) 0)"));
  EXPECT_EQ (P.BreakpointCount (), 0u);  // property mask 7: report and go on
}

// A failing constructor as the entry reports it: the ASSERT_EFI_ERROR message
// with the status by name, then the fixed description. The print-level
// constructor itself fails here (its protocol cannot be installed) and still
// loads the configuration, which lets the error message through.
TEST_F (DiagnosticsTest, FailedCallIsReportedWithItsStatusByName)
{
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 2}}));
  P.FailCall ("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  Load ();
  EXPECT_EQ (MaskProtocol (), nullptr);
  EXPECT_EQ (Level (), 0x80000000u);
  EXPECT_THAT (Listener.DebugMessages (), testing::Contains ("\nASSERT_EFI_ERROR (Status = Out of Resources)\n"));
  EXPECT_THAT (Listener.Assertions (), testing::Contains (MatchesRegex (
    R"(ASSERT \[KelvaneDxe\] TolvinChipsetPkg/CommonChipset/KelvaneDxe/AutoGen\.cpp\([0-9]+\): !EFI_ERROR \(Status\))")));
}

// What a failed assertion does under each debug and status code property
// mask: whether the record goes out, and whether the breakpoint is taken.
struct PropertyCase {
  const char *Variant;
  bool        Reported;
  unsigned    Breakpoints;
};

class PropertyMaskTest : public DiagnosticsTest, public testing::WithParamInterface<PropertyCase> {};

TEST_P (PropertyMaskTest, FailedAssertionReportsAndBreaksAsTheMasksSay)
{
  Load (GetParam ().Variant);
  SetLevel (0xFFFFFFFF);
  Listener.Clear ();
  M->Call<decltype (DebugAssert)> ("DebugAssert", "Pkg/Driver.cpp", UINTN{7}, "FALSE");
  EXPECT_EQ (Listener.Assertions ().size (), GetParam ().Reported ? 1u : 0u);
  EXPECT_EQ (P.BreakpointCount (), GetParam ().Breakpoints);
  // Bit 4 wins over bit 5: the dead loop is never entered here.
  EXPECT_THAT (Listener.DebugMessages (), IsEmpty ());
}

INSTANTIATE_TEST_SUITE_P (Variants, PropertyMaskTest, testing::Values (
  PropertyCase{"KelvaneDxeNative", true, 0},
  PropertyCase{"KelvaneDxeDiagBreakpoint", true, 1},      // 0x37
  PropertyCase{"KelvaneDxeDiagNoErrorCodes", false, 1},   // error codes off, breakpoint still taken
  PropertyCase{"KelvaneDxeDiagNoDebugCodes", true, 0}
), [](const auto &Info) { return std::string (Info.param.Variant); });

TEST_F (DiagnosticsTest, DebugCodesOffSendNoMessageThoughPrintingIsEnabled)
{
  Load ("KelvaneDxeDiagNoDebugCodes");
  SetLevel (0xFFFFFFFF);
  Listener.Clear ();
  Print (DEBUG_ERROR, "not sent\n");
  EXPECT_THAT (Listener.Records (), IsEmpty ());
}

// With assertions and printing off, a start-up full of failures says nothing.
TEST_F (DiagnosticsTest, QuietBuildReportsNothing)
{
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 4}}));
  P.FailCall ("InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  Load ("KelvaneDxeDiagQuiet");
  EXPECT_EQ (Level (), 0xFFFFFFCFu);
  EXPECT_THAT (Listener.Records (), IsEmpty ());
}

// Every function and global of the four diagnostics libraries can be found
// by name in the module, as a debugger or the host needs them.
TEST_F (DiagnosticsTest, EveryFunctionAndGlobalIsFoundByName)
{
  Load ("KelvaneDxeNative", false);
  for (const char *Name : {
         "DebugAssertEnabled", "DebugPrintEnabled", "DebugPrintLevelEnabled", "DebugPrint", "DebugAssert",
         "IsFlagWidthOrPrecision",
         "GetDebugPrintErrorLevel", "DebugMessageConfigToMask", "DxeDebugPrintErrorLevelLibConstructor",
         "DxeDebugPrintErrorLevelLibDestructor", "DebugPrintErrorLevelExitBootServicesNotify", "GetDebugMask",
         "SetDebugMask", "mDebugPrintErrorLevelSystemTable", "mDebugPrintErrorLevel", "mDebugPrintErrorLevelLoaded",
         "mDebugPrintErrorLevelExitBootServicesEvent", "mDebugPrintErrorLevelBootServicesEnded", "mDebugMaskProtocol",
         "ReportProgressCodeEnabled", "ReportErrorCodeEnabled", "ReportDebugCodeEnabled", "ReportStatusCodeEx",
         "FindStatusCodeService", "IsCodeTypeEnabled", "SendStatusCode", "mReportStatusCodeLibStatusCodeProtocol",
         "CpuDeadLoop", "PrintCallerModule", "GetModuleNameFromImage", "PeCoffLoaderGetPdbPointer",
         "DeadLoopRead16", "DeadLoopRead32", "mCpuDeadLoopIndex"}) {
    EXPECT_NE (M->Symbol (Name), nullptr) << Name;
  }
}

}  // namespace
}  // namespace kelvane::host
