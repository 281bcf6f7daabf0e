// The S3 check on plain data: what the boot programmed (the access log of a
// walk, the chipset services' visits), the saved entries the resume replayed
// and every function before the power cycle and after the replay. Each case
// is one way a board's resume can lose or damage a value, or keep it.
#include "Run/S3Check.h"

#include "Board/BoardJson.h"
#include "Board/DefaultBoard.h"
#include "Board/PciIds.h"
#include "Run/Report.h"
#include "Run/Simulation.h"

#include <Library/S3BootScriptLib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;

constexpr PciLocation Nic{0, 0, 3, 0};
constexpr PciLocation Disk{0, 0, 4, 0};
constexpr PciLocation SegmentOneNic{1, 0, 3, 0};

// A 256-byte function whose 0x2C holds Value.
std::vector<uint8_t> Space (uint32_t Value) {
  std::vector<uint8_t> Bytes (256, 0);
  for (unsigned I = 0; I < 4; ++I) Bytes[0x2C + I] = uint8_t (Value >> (8 * I));
  return Bytes;
}

// A 32-bit write of Value into 0x2C of L, as a walk logs it.
PciAccess BootWrite (const PciLocation &L, uint32_t Value) {
  PciAccess A = AccessAt (EFI_PCI_ADDRESS (L.Bus, L.Device, L.Function, 0x2C));
  A.Write = true;
  A.Segment = L.Segment;
  A.Bytes = 4;
  A.Width = EfiPciWidthUint32;
  A.Value = Value;
  return A;
}

// A replayed entry writing Value into 0x2C of L (segment 0: entries carry none).
ReplayedWrite Entry (uint32_t Offset, const PciLocation &L, uint32_t Value) {
  ReplayedWrite W;
  W.Entry.Offset = Offset;
  W.Entry.OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE;
  W.Entry.Width = 2;
  W.Entry.Count = 1;
  W.Entry.Address = uint64_t (L.Bus) << 24 | uint64_t (L.Device) << 16 | uint64_t (L.Function) << 8 | 0x2C;
  W.Entry.Data = {uint8_t (Value), uint8_t (Value >> 8), uint8_t (Value >> 16), uint8_t (Value >> 24)};
  return W;
}

struct FunctionState {
  PciLocation Location;
  uint32_t    AtBootEnd;     // 0x2C before the power cycle
  uint32_t    AfterResume;   // 0x2C after the replay
};

struct CheckCase {
  const char *Name;
  std::vector<FunctionState> Functions;
  std::vector<PciAccess>     Boot;       // the walk's writes
  std::vector<PciLocation>   Chipset;    // programmed by the chipset services (0x2C, value AtBootEnd)
  std::vector<ReplayedWrite> Replay;
  std::vector<std::string>   ResumeErrors;
  bool        Strict = false;
  bool        Ok;
  S3Verdict   Verdict;                   // of the first check
  const char *Reason;                    // part of the first check's reason
  std::optional<uint64_t> Programmed = std::nullopt;  // the first check's programmed value, when shown
};

S3Outcome Check (const CheckCase &C) {
  S3Replay Replay;
  for (const FunctionState &F : C.Functions) {
    Replay.Before.Add (F.Location, Space (F.AtBootEnd));
    Replay.After.Add (F.Location, Space (F.AfterResume));
  }
  Replay.Report.Writes = C.Replay;
  Replay.Report.Errors = C.ResumeErrors;
  std::vector<FunctionOutcome> Functions;
  for (const PciAccess &A : C.Boot) {
    FunctionOutcome F;
    F.Location = {uint16_t (A.Segment), A.Bus, A.Device, A.Function};
    F.WrittenBy = Writer::Generic;
    F.Register = 0x2C;
    F.SsidSvid = uint32_t (A.Value);
    Functions.push_back (F);
  }
  for (const PciLocation &L : C.Chipset) {
    FunctionOutcome F;
    F.Location = L;
    F.WrittenBy = Writer::Chipset;
    F.Register = 0x2C;
    for (const FunctionState &S : C.Functions)
      if (S.Location == L) F.SsidSvid = S.AtBootEnd;
    Functions.push_back (F);
  }
  PciAccessLog Log;
  for (const PciAccess &A : C.Boot) Log.Append (A);
  const std::vector<WalkSpan> Walks{{0, C.Boot.size ()}};
  return CheckS3Resume ({Replay, Functions, Log, Walks, {}, C.Strict});
}

class S3CheckCases : public ::testing::TestWithParam<CheckCase> {};

TEST_P (S3CheckCases, JudgesEachProgrammedRegisterAsABoardWouldLeaveIt) {
  const CheckCase &C = GetParam ();
  const S3Outcome O = Check (C);
  EXPECT_EQ (O.Ok (), C.Ok);
  ASSERT_FALSE (O.Checks.empty ());
  const S3Check &First = O.Checks.front ();
  EXPECT_EQ (First.Verdict, C.Verdict) << S3VerdictName (First.Verdict);
  EXPECT_THAT (First.Reason, HasSubstr (C.Reason));
  EXPECT_EQ (First.Programmed, C.Programmed);
  EXPECT_EQ (O.Mismatches.size (), C.Ok ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P (
    , S3CheckCases,
    ::testing::Values (
        // The boot wrote 0x2C but its append failed: nothing restores it and
        // the power cycle cleared it.
        CheckCase{"AppendedEntryMissing", {{Nic, 0x15338086, 0}}, {BootWrite (Nic, 0x15338086)}, {}, {}, {}, false, false,
                  S3Verdict::NotInScript, "never in the boot script: programmed by the generic"},
        // The chipset services programmed it and recorded nothing.
        CheckCase{"ChipsetWriteNotRecorded", {{Nic, 0xA2828086, 0}}, {}, {Nic}, {}, {}, false, false,
                  S3Verdict::NotInScript, "never in the boot script: programmed by the chipset services"},
        // Written before the boot by firmware: the driver's write was ignored
        // at boot and the replay's at resume; the value it kept is back.
        CheckCase{"WriteOnceAlreadyWritten", {{Nic, 0x07371028, 0x07371028}}, {BootWrite (Nic, 0x15338086)}, {},
                  {Entry (0xD, Nic, 0x15338086)}, {}, false, true, S3Verdict::CameBack, "came back",
                  uint64_t (0x15338086)},
        // No entry, but the register resets to the programmed value.
        CheckCase{"ResetValueEqualsProgrammed", {{Nic, 0x15338086, 0x15338086}}, {BootWrite (Nic, 0x15338086)}, {}, {}, {},
                  false, true, S3Verdict::CameBack, "came back without an entry"},
        // The entry is there but its replay changed nothing.
        CheckCase{"NoOpReplay", {{Nic, 0x15338086, 0}}, {BootWrite (Nic, 0x15338086)}, {}, {Entry (0xD, Nic, 0x15338086)},
                  {}, false, false, S3Verdict::DidNotComeBack, "did not come back"},
        // Programmed on segment 1: no entry can address it.
        CheckCase{"LeftToThePlatform", {{SegmentOneNic, 0xA808144D, 0}}, {BootWrite (SegmentOneNic, 0xA808144D)}, {}, {},
                  {}, false, true, S3Verdict::LeftToPlatform, "left to the platform: segment 1 has no boot script entry"},
        CheckCase{"LeftToThePlatformStrict", {{SegmentOneNic, 0xA808144D, 0}}, {BootWrite (SegmentOneNic, 0xA808144D)}, {},
                  {}, {}, true, false, S3Verdict::LeftToPlatform, "left to the platform"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

TEST (S3Check, AStrayWriteNamesTheEntryTheValueAndWhatTheBootLeft) {
  const CheckCase C{"", {{Nic, 0x15338086, 0x15338086}, {Disk, 0x0000144D, 0xA808144D}}, {BootWrite (Nic, 0x15338086)}, {},
                    {Entry (0xD, Nic, 0x15338086), Entry (0x2A8, Disk, 0xA808144D)}, {}, false, false,
                    S3Verdict::StrayWrite, ""};
  const S3Outcome O = Check (C);
  ASSERT_EQ (O.Mismatches.size (), 1u);
  EXPECT_EQ (O.Mismatches[0].Verdict, S3Verdict::StrayWrite);
  EXPECT_EQ (O.Mismatches[0].Reason, "entry at offset 0x2a8 wrote 0xa808144d into 0000:00:04.0, which the boot left at 0x0000144d");
}

TEST (S3Check, AnEntryForNoFunctionNamesWhereItWrote) {
  const CheckCase C{"", {{Nic, 0x15338086, 0x15338086}}, {BootWrite (Nic, 0x15338086)}, {},
                    {Entry (0xD, Nic, 0x15338086), Entry (0x24, {0, 9, 0, 0}, 0x12345678)}, {}, false, false,
                    S3Verdict::NoFunction, ""};
  const S3Outcome O = Check (C);
  ASSERT_EQ (O.Mismatches.size (), 1u);
  EXPECT_EQ (O.Mismatches[0].Reason, "entry at offset 0x24 wrote 0x12345678 into 0000:09:00.0: no function answers at this address");
}

// A board the driver programmed nothing on loses nothing: the resume path's
// complaints (no lock boxes, no table) are reported, not failed.
TEST (S3Check, NothingProgrammedIsNothingToReplay) {
  const CheckCase C{"", {{Nic, 0x15338086, 0x15338086}}, {}, {}, {}, {"no boot script lock box: nothing to replay"}, false,
                    true, S3Verdict::CameBack, ""};
  const S3Outcome O = Check (C);
  EXPECT_TRUE (O.NothingProgrammed);
  EXPECT_TRUE (O.Ok ());
  EXPECT_TRUE (O.Checks.empty ());
  EXPECT_EQ (O.Errors.size (), 1u);
}

}  // namespace
}  // namespace kelvane::host::test

namespace kelvane::host::test {
namespace {

// The two-segment example, booted and resumed on both faces: segment 0's
// functions come back from their entries, segment 1's are left to the
// platform (named with their segment), which fails only a strict check.
TEST (S3CheckOnABoard, TwoSegmentsLeaveSegmentOneToThePlatform) {
  const Board B = LoadBoardFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "examples/two-segment-board.json");
  for (const bool Native : {true, false}) {
    SCOPED_TRACE (Native ? "native" : "image");
    SimulationOptions O;
    O.Native = Native;
    O.S3 = true;
    const SimulationResult R = RunSimulation (B, O);
    ASSERT_TRUE (R.S3.has_value ());
    EXPECT_TRUE (R.S3->Ok ());
    EXPECT_EQ (R.S3->Programmed, 4u);
    std::vector<std::string> Left, Back;
    for (const S3Check &C : R.S3->Checks) {
      if (C.Verdict == S3Verdict::LeftToPlatform) {
        Left.push_back (C.Location.ToString ());
        EXPECT_EQ (C.Reason, "left to the platform: segment 1 has no boot script entry");
        EXPECT_FALSE (C.EntryOffset.has_value ());
      } else {
        EXPECT_EQ (C.Verdict, S3Verdict::CameBack) << C.Location.ToString () << ": " << C.Reason;
        EXPECT_TRUE (C.EntryOffset.has_value ());
        Back.push_back (C.Location.ToString ());
      }
    }
    EXPECT_THAT (Left, testing::ElementsAre ("0001:00:00.0", "0001:00:03.0"));
    EXPECT_THAT (Back, testing::ElementsAre ("0000:00:00.0", "0000:00:03.0"));
    const std::string Text = FormatTextReport (R, PciIds ());
    EXPECT_THAT (Text, HasSubstr ("S3 resume: every programmed value came back (2 of 4 registers, 2 writes replayed; 2 left "
                                  "to the platform (segment 1 has no boot script entry))"));
    EXPECT_THAT (Text, HasSubstr ("  0001:00:03.0 0x2c: left to the platform: segment 1 has no boot script entry: "
                                  "0xa808144d after the boot, 0x00000000 after the resume (generic)"));

    O.StrictS3 = true;
    const SimulationResult Strict = RunSimulation (B, O);
    ASSERT_TRUE (Strict.S3.has_value ());
    EXPECT_FALSE (Strict.S3->Ok ());
    EXPECT_EQ (Strict.S3->Mismatches.size (), 2u);
  }
}

// The built-in board with one chipset rule that does not record its write:
// that function's value is lost at the resume and the check names it and
// its writer.
TEST (S3CheckOnABoard, AChipsetRuleThatDoesNotRecordFailsNamingTheFunctionAndItsWriter) {
  Board B = DefaultBoard ();
  ASSERT_TRUE (B.ChipsetServices.has_value ());
  ASSERT_FALSE (B.ChipsetServices->Rules.empty ());
  B.ChipsetServices->Rules[0].BootScript = false;
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  const SimulationResult R = RunSimulation (B, O);
  ASSERT_TRUE (R.S3.has_value ());
  EXPECT_FALSE (R.S3->Ok ());
  ASSERT_EQ (R.S3->Mismatches.size (), 1u);
  const S3Check &Lost = R.S3->Mismatches[0];
  EXPECT_EQ (Lost.Verdict, S3Verdict::NotInScript);
  EXPECT_EQ (Lost.Writer, "chipset services");
  EXPECT_EQ (Lost.Reason, "never in the boot script: programmed by the chipset services");
  EXPECT_THAT (FormatTextReport (R, PciIds ()),
               HasSubstr (Lost.Location.ToString () + " 0x2c: never in the boot script: programmed by the chipset services: "
                                                      "expected "));
}

}  // namespace
}  // namespace kelvane::host::test
