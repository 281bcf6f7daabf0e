// One walk on each of three board shapes makes the accesses its algorithm
// calls for and no more: the count the board itself gives, with the
// capability search giving a looping list up after its 63 entries.
#include "Board/BoardPlatform.h"
#include "Board/WalkMinimum.h"
#include "PciTestSupport.h"

namespace kelvane::host::test {
namespace {

struct ShapeCase {
  std::string Name;     // of a WalkShape
  size_t      Refused;  // calls for a bus the root bridge does not decode
};

class WalkMinimum : public ::testing::TestWithParam<std::tuple<Face, ShapeCase>> {};

TEST_P (WalkMinimum, OneWalkMakesTheBoardsCountOfAccesses)
{
  const auto &[Which, Case] = GetParam ();
  const std::string &Name = Case.Name;
  for (const WalkShape &Shape : WalkShapes ()) {
    if (Shape.Name != Name) {
      continue;
    }
    Platform P;
    OneClockForBothFaces (P);
    BoardPlatform Bp = BuildBoardPlatform (P, Shape.Input);
    ModuleLoadOptions Options;
    Options.Which = Which;
    std::unique_ptr<Module> M = LoadModule (P, Options);
    ASSERT_EQ (M->Start (), EFI_SUCCESS);
    Bp.Machine->ClearAccesses ();
    uint8_t Marker = 0;
    P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, &Marker);

    EXPECT_EQ (Bp.Machine->Accesses ().size (), WalkMinimumAccesses (Shape.Input, kDriverCapabilitySearchEntries));
    EXPECT_EQ (P.Findings ().size (), Case.Refused);
    for (const Finding &F : P.Findings ()) {
      EXPECT_NE (F.What.find ("bus 0x1 is outside the root bridge's buses 0x0..0x0"), std::string::npos) << F.What;
    }
    return;
  }
  FAIL () << "no shape " << Name;
}

KELVANE_ON_BOTH_FACES_WITH (WalkMinimum, ShapeCase,
                            ::testing::Values (ShapeCase {"default", 0}, ShapeCase {"deep_bridges", 0},
                                              // The walk probes bus 1 of a one-bus root bridge: one
                                              // class-word read for each of its 32 device slots.
                                              ShapeCase {"wide_flat", 32}));

}  // namespace
}  // namespace kelvane::host::test
