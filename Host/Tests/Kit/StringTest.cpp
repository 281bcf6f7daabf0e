// The kit's bounded string copy, as the module's own copy runs it.
#include <gtest/gtest.h>

#include <cstring>

#include <Library/BaseLib.h>

#include "Module/NativeModule.h"
#include "Platform/Platform.h"

namespace kelvane::host {
namespace {

// One row of the table below; Name becomes the test's suffix, so it must be unique and use only
// letters, digits or underscores.
struct CopyCase {
  const char   *Name;
  const char   *Source;
  // The size the copy is told, not the array's real size. No row goes above 8, so a copy that
  // respects it stays inside Destination.
  UINTN         DestMax;
  RETURN_STATUS Expected;
  const char   *After;  // what the 8-byte destination, preset to "xxxxxxx", holds afterwards
};

class AsciiStrCpySTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P (AsciiStrCpySTest, CopiesWhatFitsAndLeavesTheDestinationOtherwise)
{
  const CopyCase &Case = GetParam ();
  Platform P;
  auto     M    = NativeModule::Load (P);
  auto    *Copy = KV_SYM (*M, AsciiStrCpyS);
  ASSERT_NE (Copy, nullptr);

  char Destination[8];
  // Seven x's and their NUL are exactly 8 bytes, so the array is filled and still a terminated
  // string when the copy refuses, as EXPECT_STREQ needs.
  std::memcpy (Destination, "xxxxxxx", sizeof (Destination));
  EXPECT_EQ (Copy (Destination, Case.DestMax, Case.Source), Case.Expected);
  EXPECT_STREQ (Destination, Case.After);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, AsciiStrCpySTest,
  ::testing::Values (
    CopyCase{"Fits", "abc", 8, RETURN_SUCCESS, "abc"},
    CopyCase{"ExactFitWithNul", "abcdefg", 8, RETURN_SUCCESS, "abcdefg"},
    CopyCase{"OneTooLong", "abcdefg", 7, RETURN_BUFFER_TOO_SMALL, "xxxxxxx"},
    CopyCase{"EmptySource", "", 1, RETURN_SUCCESS, ""},
    CopyCase{"ZeroDestMax", "a", 0, RETURN_INVALID_PARAMETER, "xxxxxxx"}),
  [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace kelvane::host
