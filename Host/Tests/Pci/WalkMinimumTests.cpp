// One walk on each of three board shapes makes the accesses its algorithm
// calls for and no more: the count the board itself gives, with the
// capability search giving a looping list up after its 63 entries.
#include "Board/BoardPlatform.h"
#include "Board/WalkMinimum.h"
#include "PciTestSupport.h"

namespace kelvane::host::test {
namespace {

class WalkMinimum : public ::testing::TestWithParam<std::string> {};

TEST_P (WalkMinimum, OneWalkMakesTheBoardsCountOfAccesses)
{
  for (const WalkShape &Shape : WalkShapes ()) {
    if (Shape.Name != GetParam ()) {
      continue;
    }
    Platform P;
    static UINT64 Frequency = Platform::DefaultTscHz;  // no calibration wait at start-up
    P.InstallConfigurationTable (gTscFrequencyGuid, &Frequency);
    BoardPlatform Bp = BuildBoardPlatform (P, Shape.Input);
    std::unique_ptr<NativeModule> M = NativeModule::Load (P);
    ASSERT_EQ (M->Start (), EFI_SUCCESS);
    Bp.Machine->ClearAccesses ();
    uint8_t Marker = 0;
    P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, &Marker);

    EXPECT_EQ (Bp.Machine->Accesses ().size (), WalkMinimumAccesses (Shape.Input, kDriverCapabilitySearchEntries));
    return;
  }
  FAIL () << "no shape " << GetParam ();
}

INSTANTIATE_TEST_SUITE_P (Shapes, WalkMinimum, ::testing::Values ("default", "deep_bridges", "wide_flat"),
                          [] (const ::testing::TestParamInfo<std::string> &I) { return I.param; });

}  // namespace
}  // namespace kelvane::host::test
