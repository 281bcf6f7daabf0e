// The kit's CopyMem, as the module's own copy runs it: a memmove for every
// pair of buffers, whatever their alignment and overlap, touching nothing
// outside the destination. Each case places the destination and the source
// in one 8-byte aligned buffer and copies every length from 0 to 33, so the
// word-wise part runs with heads and tails of every size, or not at all.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <Library/BaseMemoryLib.h>

#include "Module/NativeModule.h"
#include "Platform/Platform.h"

namespace kelvane::host {
namespace {

struct CopyCase {
  const char *Name;
  size_t      Destination;  // offsets into the aligned buffer
  size_t      Source;
};

constexpr size_t MaxLength = 33;

class CopyMemTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P (CopyMemTest, CopiesAsMemmoveForEveryLengthUpTo33)
{
  const CopyCase &Case = GetParam ();
  Platform P;
  auto     M    = NativeModule::Load (P);
  auto    *Copy = KV_SYM (*M, CopyMem);
  ASSERT_NE (Copy, nullptr);

  for (size_t Length = 0; Length <= MaxLength; Length++) {
    SCOPED_TRACE (::testing::Message () << Length << " bytes");
    alignas (8) std::array<UINT8, 96> Buffer;
    for (size_t Index = 0; Index < Buffer.size (); Index++) {
      Buffer[Index] = static_cast<UINT8> (Index * 7 + 1);
    }
    std::array<UINT8, 96> Expected = Buffer;
    std::memmove (Expected.data () + Case.Destination, Expected.data () + Case.Source, Length);

    EXPECT_EQ (Copy (Buffer.data () + Case.Destination, Buffer.data () + Case.Source, Length),
               Buffer.data () + Case.Destination);
    EXPECT_EQ (Buffer, Expected);
  }
}

// Offsets from the buffer's 8-byte aligned start. "Same offset" pairs lie at
// the same distance from an 8-byte boundary and copy in words; the others
// copy byte by byte. An overlap "down" has the destination below the source
// (copied from the start), "up" above it (copied from the end).
INSTANTIATE_TEST_SUITE_P (
  Cases, CopyMemTest,
  ::testing::Values (
    CopyCase{"ApartBothAligned", 0, 48},
    CopyCase{"ApartSameOffset", 3, 51},
    CopyCase{"ApartOtherOffsets", 1, 50},
    CopyCase{"ApartSourceBelow", 53, 5},
    CopyCase{"OverlapDownOneWord", 0, 8},
    CopyCase{"OverlapDownSameOffset", 5, 21},
    CopyCase{"OverlapDownOneByte", 4, 5},
    CopyCase{"OverlapDownOtherOffsets", 2, 13},
    CopyCase{"OverlapUpOneWord", 8, 0},
    CopyCase{"OverlapUpSameOffset", 21, 5},
    CopyCase{"OverlapUpOneByte", 5, 4},
    CopyCase{"OverlapUpOtherOffsets", 13, 2},
    CopyCase{"SameBuffer", 6, 6}),
  [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace kelvane::host
