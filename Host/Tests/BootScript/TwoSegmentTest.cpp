// examples/two-segment-board.json booted and resumed from S3 on both faces:
// segment 0 and segment 1 both decode bus 0, with a NIC at 0000:00:03.0 and
// an NVMe drive at 0001:00:03.0. A boot script entry has no segment and a
// resume executes it on segment 0, so the driver records segment 0's writes
// only: they all come back, the NIC keeps its own value rather than the
// drive's, and each segment 1 function is named in the log and holds its
// power-on value after the resume.
#include "BothFaces.h"

#include "Board/BoardJson.h"
#include "Board/BoardPlatform.h"
#include "Run/BootFlow.h"
#include "Run/Module.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <filesystem>

namespace kelvane::host::test {
namespace {

struct BoardFunctionCase {
  PciLocation Location;
  uint32_t    PowerOn;  // register 0x2C as the firmware before the driver left it
  uint32_t    Chosen;   // the driver's value: device ID, vendor ID
};

const BoardFunctionCase kFunctions[] = {
    {{0, 0x00, 0x00, 0}, 0x00000000u, 0x20208086u},  // segment 0 host bridge
    {{0, 0x00, 0x03, 0}, 0x00000000u, 0x15338086u},  // NIC
    {{1, 0x00, 0x00, 0}, 0x00000000u, 0x09A28086u},  // segment 1 host bridge
    {{1, 0x00, 0x03, 0}, 0xA801144Du, 0xA808144Du},  // NVMe drive
};

uint32_t Register2C (const ConfigState &State, const PciLocation &L)
{
  const auto Bytes = FindState (State, L);
  EXPECT_TRUE (Bytes) << L.ToString ();
  return !Bytes ? 0 : uint32_t (ReadState (*Bytes, 0x2C, 4));
}

class TwoSegmentBoot : public testing::Test {
 protected:
  Face           Which = Face::Native;
  Board          Input = LoadBoardFile (std::filesystem::path (KELVANE_SOURCE_DIR) / "examples/two-segment-board.json");
  Platform       P;
  BoardPlatform  Bp;
  BootFlowRecord Record;
  std::unique_ptr<Module> Driver;

  void SetUp () override
  {
    OneClockForBothFaces (P);
    Bp = BuildBoardPlatform (P, Input);
    ASSERT_NE (Bp.Smm, nullptr);
    ASSERT_NE (Bp.Listener, nullptr);
    ModuleLoadOptions Options;
    Options.Which = Which;
    Driver = LoadModule (P, Options);
    ASSERT_EQ (Driver->Start (), EFI_SUCCESS);
    Record = RunBootFlow (P, Bp,
                          {BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock, BootEvent::ExitBootServices,
                           BootEvent::S3Resume},
                          nullptr);
    ASSERT_TRUE (Record.LastS3.has_value ());
  }

  std::vector<std::string> Messages () const
  {
    std::vector<std::string> Out;
    for (const StatusCodeEntry &S : Record.StatusCodes) {
      if (S.Kind == StatusCodeKind::DebugMessage) {
        Out.push_back (S.Text);
      }
    }
    return Out;
  }
};

class TwoSegment : public OnBothFaces<TwoSegmentBoot> {};

// Segment 0's values come back from the script; segment 1's were written at
// boot but nothing gives them back, and nothing meant for segment 1 lands on
// segment 0's function at the same address.
TEST_P (TwoSegment, SegmentZeroComesBackAndSegmentOneIsLeftAtPowerOn)
{
  const S3Replay &S3 = *Record.LastS3;
  ASSERT_TRUE (S3.Report.Ok ()) << S3.Report.Errors.front ();
  for (const BoardFunctionCase &F : kFunctions) {
    SCOPED_TRACE (F.Location.ToString ());
    EXPECT_EQ (Register2C (S3.Before, F.Location), F.Chosen) << "programmed at boot";
    // A writable subsystem ID register resets to 0 at the power cycle.
    EXPECT_EQ (Register2C (S3.After, F.Location), F.Location.Segment == 0 ? F.Chosen : 0u);
  }
  EXPECT_EQ (Register2C (S3.After, {0, 0x00, 0x03, 0}), 0x15338086u) << "the NIC holds its own value, not the drive's";

  ASSERT_EQ (S3.Report.Writes.size (), 2u);
  for (const ReplayedWrite &W : S3.Report.Writes) {
    EXPECT_EQ (W.Status, EFI_SUCCESS);
    EXPECT_EQ (W.Segment, 0u);
  }
  for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
}

// One message per segment 1 function, naming segment, bus, device and
// function; none for segment 0.
TEST_P (TwoSegment, EachSegmentOneFunctionIsNamedInTheLog)
{
  std::vector<std::string> Named;
  for (const std::string &M : Messages ()) {
    if (M.find ("not restored after S3") != std::string::npos) {
      Named.push_back (M);
    }
  }
  EXPECT_EQ (Named, (std::vector<std::string>{
                        "PCI 0001:00:00.0: subsystem ID not restored after S3: the boot script cannot address segment 0001\n",
                        "PCI 0001:00:03.0: subsystem ID not restored after S3: the boot script cannot address segment 0001\n"}));
}

// The closed table, byte for byte, as the lock box saved it: the header, one
// entry for each segment 0 function at its exact address, the terminator.
TEST_P (TwoSegment, TheSavedTableHoldsSegmentZeroEntriesOnly)
{
  auto Entry = [] (uint64_t Address, uint32_t Value) {
    std::vector<uint8_t> E = {0x04, 0x00, 23, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    for (int I = 0; I < 8; ++I) E.push_back (uint8_t (Address >> (8 * I)));
    for (int I = 0; I < 4; ++I) E.push_back (uint8_t (Value >> (8 * I)));
    return E;
  };
  std::vector<uint8_t> Body;
  for (const auto &E : {Entry (EFI_PCI_ADDRESS (0, 0x00, 0, 0x2C), 0x20208086u), Entry (EFI_PCI_ADDRESS (0, 0x03, 0, 0x2C), 0x15338086u)}) {
    Body.insert (Body.end (), E.begin (), E.end ());
  }
  Body.insert (Body.end (), {0xFF, 0x00, 0x03});
  const size_t Length = 13 + Body.size ();  // 62: the table length in the header
  const std::vector<uint8_t> Header = {0xAA, 0x00, 13, 0x01, 0x00, uint8_t (Length), 0x00, 0x00, 0x00};

  const LockBox *Saved = Bp.Smm->LockBoxes ().Find (gBootScriptDataLockBoxGuid);
  ASSERT_NE (Saved, nullptr);
  ASSERT_GE (Saved->Data.size (), Length);
  const std::vector<uint8_t> Table (Saved->Data.begin (), Saved->Data.begin () + std::ptrdiff_t (Length));
  EXPECT_EQ (std::vector<uint8_t> (Table.begin (), Table.begin () + 9), Header);
  EXPECT_EQ (std::vector<uint8_t> (Table.begin () + 13, Table.end ()), Body);  // the header's reserved bytes are not the driver's

  const DecodedBootScript Decoded = DecodeBootScript (Saved->Data);
  ASSERT_TRUE (Decoded.Ok ()) << Decoded.Error;
  EXPECT_EQ (Decoded.EndOffset, Length);
  EXPECT_EQ (Record.BootScript.Table, Table) << "the table the driver closed is the one it saved";
}

KELVANE_ON_BOTH_FACES (TwoSegment);

}  // namespace
}  // namespace kelvane::host::test
