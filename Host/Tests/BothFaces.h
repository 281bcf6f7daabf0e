// Tests that reach the module only through its entry, the platform and the
// devices run on both faces: the native build and the loaded KelvaneDxe.efi.
// A suite parameterised by Face is instantiated with KELVANE_ON_BOTH_FACES;
// one with its own cases too takes std::tuple<Face, Case> and
// KELVANE_ON_BOTH_FACES_WITH. The names end in /Native or /Image.
#ifndef KELVANE_HOST_TESTS_BOTH_FACES_H_
#define KELVANE_HOST_TESTS_BOTH_FACES_H_

#include "Run/Module.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace kelvane::host::test {

inline std::string FaceTestName (const testing::TestParamInfo<Face> &I) { return std::string (FaceName (I.param)); }

// A case with a Name keeps it; others are numbered.
template <typename Case>
std::string FaceAndCaseTestName (const testing::TestParamInfo<std::tuple<Face, Case>> &I)
{
  const std::string Face = std::string (FaceName (std::get<0> (I.param)));
  if constexpr (requires { std::string (std::get<1> (I.param).Name); }) {
    return std::string (std::get<1> (I.param).Name) + "_" + Face;
  } else {
    return std::to_string (I.index) + "_" + Face;
  }
}

// A fixture (with a Face member Which that its loading follows) made into a
// suite over both faces, or over both faces and Case.
template <typename Fixture>
class OnBothFaces : public Fixture, public testing::WithParamInterface<Face> {
 protected:
  void SetUp () override
  {
    this->Which = this->GetParam ();
    Fixture::SetUp ();
  }
};

template <typename Fixture, typename C>
class OnBothFacesWith : public Fixture, public testing::WithParamInterface<std::tuple<Face, C>> {
 protected:
  void SetUp () override
  {
    this->Which = std::get<0> (this->GetParam ());
    Fixture::SetUp ();
  }
  const C &Case () const { return std::get<1> (this->GetParam ()); }
};

}  // namespace kelvane::host::test

#define KELVANE_ON_BOTH_FACES(Suite)                                                                              \
  INSTANTIATE_TEST_SUITE_P (, Suite, ::testing::Values (::kelvane::host::Face::Native, ::kelvane::host::Face::Image), \
                            ::kelvane::host::test::FaceTestName)

// Cases: a ::testing::Values (...) of the suite's own case type.
#define KELVANE_ON_BOTH_FACES_WITH(Suite, Case, Cases)                                                            \
  INSTANTIATE_TEST_SUITE_P (, Suite,                                                                              \
                            ::testing::Combine (::testing::Values (::kelvane::host::Face::Native,                 \
                                                                   ::kelvane::host::Face::Image),                 \
                                                Cases),                                                           \
                            ::kelvane::host::test::FaceAndCaseTestName<Case>)

#endif  // KELVANE_HOST_TESTS_BOTH_FACES_H_
