// The status code decoder on records built byte by byte: what a console shows
// for each conversion, and how records that do not decode are shown.
#include "StatusCode/StatusCodeDecoder.h"

#include <Guid/StatusCodeDataTypeDebug.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kelvane::host {
namespace {

// Memory that pointer arguments point into: a few regions at made-up addresses.
class FakeMemory {
 public:
  // Hands out addresses 64 KiB apart: the first region sits at 0x7F000000, the second at
  // 0x7F010000. Nothing checks the length, so a region must stay within 0x10000 bytes or it would
  // run into the next one's addresses.
  uint64_t Put (std::vector<uint8_t> Bytes)
  {
    uint64_t Address = Next_;
    Next_ += 0x10000;
    Regions_[Address] = std::move (Bytes);
    return Address;
  }
  // The terminating NUL is stored as part of the region, so a string read that reaches the
  // region's end has already met its terminator.
  uint64_t PutAscii (const std::string &Text)
  {
    std::vector<uint8_t> Bytes (Text.begin (), Text.end ());
    Bytes.push_back (0);
    return Put (Bytes);
  }
  // Each character is stored low byte first, as the firmware's 16-bit strings are in memory, and
  // the terminator is two zero bytes.
  uint64_t PutUcs2 (const std::u16string &Text)
  {
    std::vector<uint8_t> Bytes;
    for (char16_t C : Text) {
      Bytes.push_back (static_cast<uint8_t>(C));
      Bytes.push_back (static_cast<uint8_t>(C >> 8));
    }
    Bytes.push_back (0);
    Bytes.push_back (0);
    return Put (Bytes);
  }
  // The returned reader keeps a pointer to this object, so the FakeMemory must outlive it and must
  // not be moved. Regions added after this call are still seen, because the map is searched on
  // each read.
  MemoryReader Reader () const
  {
    return [this](uint64_t Address, std::span<uint8_t> Buffer) -> size_t {
      // upper_bound gives the first region that starts above the address, so the one before it is
      // the only candidate to hold the address. If there is none before it, the address lies below
      // all regions and nothing can be read.
      auto It = Regions_.upper_bound (Address);
      if (It == Regions_.begin ()) {
        return 0;
      }
      --It;
      uint64_t Offset = Address - It->first;
      // An address in the gap after a region's last byte finds that region as its candidate, but
      // is not part of it.
      if (Offset >= It->second.size ()) {
        return 0;
      }
      // A read that crosses the region's end is shortened, not refused: with 5 bytes at
      // 0x7F000000, asking for 64 bytes at 0x7F000003 returns 2. The count tells the caller how
      // much of its buffer was filled.
      size_t Count = std::min<size_t>(Buffer.size (), It->second.size () - Offset);
      std::memcpy (Buffer.data (), It->second.data () + Offset, Count);
      return Count;
    };
  }

 private:
  uint64_t Next_ = 0x7F000000;
  std::map<uint64_t, std::vector<uint8_t>> Regions_;
};

// Builds the record without its header: the level in the first 4 bytes, then the argument slots,
// then the format. The vector starts out zeroed, which supplies both the unused slots and the
// format's NUL. With the format at offset 100, "x" gives 102 bytes.
std::vector<uint8_t> DebugRecord (uint32_t Level, const std::string &Format, const std::vector<uint64_t> &Slots)
{
  std::vector<uint8_t> Record (DEBUG_INFO_FORMAT_OFFSET + Format.size () + 1, 0);
  std::memcpy (Record.data (), &Level, 4);
  // Values beyond the record's slot count are dropped, since writing them would run into the
  // format string.
  for (size_t Index = 0; Index < Slots.size () && Index < DEBUG_INFO_ARGUMENT_SLOTS; Index++) {
    std::memcpy (Record.data () + DEBUG_INFO_ARGUMENTS_OFFSET + 8 * Index, &Slots[Index], 8);
  }
  std::memcpy (Record.data () + DEBUG_INFO_FORMAT_OFFSET, Format.data (), Format.size ());
  return Record;
}

// Puts the 20-byte header in front of a record: its own size in bytes 0 and 1, the record's size
// in bytes 2 and 3, and the type GUID from byte 4. The record's size leaves out the header and has
// 16 bits, so a record must stay below 65536 bytes for the two to agree.
std::vector<uint8_t> WithHeader (const std::vector<uint8_t> &Record, const EFI_GUID &Type)
{
  // Sized once and filled: gcc's -O2 -Warray-bounds misreads an insert after
  // the header as a copy past its end.
  std::vector<uint8_t> Data (sizeof (EFI_STATUS_CODE_DATA) + Record.size ());
  uint16_t HeaderSize = sizeof (EFI_STATUS_CODE_DATA);
  uint16_t Size = static_cast<uint16_t>(Record.size ());
  std::memcpy (Data.data (), &HeaderSize, 2);
  std::memcpy (Data.data () + 2, &Size, 2);
  std::memcpy (Data.data () + 4, &Type, sizeof (Type));
  std::copy (Record.begin (), Record.end (), Data.begin () + HeaderSize);
  return Data;
}

// Fields that are not written here stay zero, and so do the two NULs counted in the size. With the
// file name at offset 40, "a.c" and "x" give 40 + 4 + 2 = 46 bytes.
std::vector<uint8_t> AssertRecord (const std::string &File, uint32_t Line, const std::string &Expression)
{
  // The file name and the expression, each with its NUL, after the fixed part.
  std::vector<uint8_t> Record (DEBUG_ASSERT_FILE_NAME_OFFSET + File.size () + 1 + Expression.size () + 1, 0);
  std::memcpy (Record.data () + DEBUG_ASSERT_LINE_NUMBER_OFFSET, &Line, 4);
  auto FileAt = Record.begin () + DEBUG_ASSERT_FILE_NAME_OFFSET;
  std::copy (File.begin (), File.end (), FileAt);
  // The extra 1 steps over the file name's NUL; without it the two strings would run together.
  std::copy (Expression.begin (), Expression.end (), FileAt + static_cast<ptrdiff_t> (File.size () + 1));
  return Record;
}

struct FormatCase {
  const char           *Format;
  std::vector<uint64_t> Slots;
  const char           *Expected;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

// No memory reader is passed, so the cases keep to conversions whose slot is the value itself.
// Those that follow a pointer are tested with FakeMemory below.
TEST_P (FormatTest, FormatsLikeTheFirmwareConsole)
{
  const FormatCase &Case = GetParam ();
  DecodedStatusCode Decoded = DecodeDebugMessageRecord (DebugRecord (0x40, Case.Format, Case.Slots));
  ASSERT_FALSE (Decoded.Malformed) << Decoded.Text;
  EXPECT_EQ (Decoded.Text, Case.Expected);
  EXPECT_EQ (Decoded.ErrorLevel, 0x40u);
}

// Slots hold what the module packed: a 4-byte argument in the low half with
// anything above it, which the decoder must not show.
INSTANTIATE_TEST_SUITE_P (Conversions, FormatTest, testing::Values (
  FormatCase{"plain text\n", {}, "plain text\n"},
  FormatCase{"%d|%ld", {0xDEADBEEFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}, "-1|-1"},
  FormatCase{"%u %lu", {0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}, "4294967295 18446744073709551615"},
  FormatCase{"0x%x", {0x00007F12345678ABull}, "0x345678AB"},
  FormatCase{"0x%lx", {0x00007F12345678ABull}, "0x7F12345678AB"},
  FormatCase{"[%8X][%-6x][%06d][%+d][% d]", {0xBEEF, 0x1F, 42, 7, 7}, "[0000BEEF][1F    ][000042][+7][ 7]"},
  FormatCase{"%-08lx|", {0xABC}, "ABC     |"},
  FormatCase{"%.3d|%5.3d", {5, 5}, "005|  005"},
  FormatCase{"%d", {0x80000000}, "-2147483648"},
  FormatCase{"%ld", {0x8000000000000000ull}, "-9223372036854775808"},
  FormatCase{"%p", {0x1234ABCD}, "1234ABCD"},
  FormatCase{"%c%c", {'o', 0x0000FFFF00000000ull | 'k'}, "ok"},
  FormatCase{"%r %r %r %r", {0, 0x8000000000000002ull, 0x8000000000000009ull, 0x800000000000000Eull},
             "Success Invalid Parameter Out of Resources Not Found"},
  FormatCase{"%r|%r|%r", {0xA000000000000002ull, 0x8000000000000003ull, 0x4}, "Not Available Yet|Unsupported|Warning Buffer Too Small"},
  FormatCase{"%r", {0x8000000000000064ull}, "Unknown Status 0x8000000000000064"},
  FormatCase{"[%12r]", {0x8000000000000003ull}, "[ Unsupported]"},
  FormatCase{"100%% %i%d", {9}, "100% %i9"},
  FormatCase{"[%*d][%-*d]", {5, 42, 4, 1}, "[   42][1   ]"},
  FormatCase{"ends in %", {}, "ends in %"},
  FormatCase{"ends in %-", {}, "ends in %-"},
  FormatCase{"%,d", {1}, "%,d"}
));

// Covers the conversions whose slot is an address. The GUID and the time are placed as raw
// structure bytes, as they would lie in the module's memory. "%s" is given both a 16-bit and an
// 8-bit string and must show either one. Address 0 is shown as null, while 0x10 lies below all
// regions, so the reader returns 0 bytes and the address itself is shown.
TEST (DecoderTest, FollowsPointerArgumentsThroughTheReader)
{
  FakeMemory Memory;
  uint64_t Ascii = Memory.PutAscii ("KelvaneDxe");
  uint64_t Wide = Memory.PutUcs2 (u"DebugMessageConfig");
  EFI_GUID Guid = {0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
  std::vector<uint8_t> GuidBytes (16);
  std::memcpy (GuidBytes.data (), &Guid, 16);
  uint64_t GuidAddress = Memory.Put (GuidBytes);
  EFI_TIME Time{};
  Time.Year = 2026;
  Time.Month = 12;
  Time.Day = 2;
  Time.Hour = 9;
  Time.Minute = 5;
  std::vector<uint8_t> TimeBytes (sizeof (Time));
  std::memcpy (TimeBytes.data (), &Time, sizeof (Time));
  uint64_t TimeAddress = Memory.Put (TimeBytes);

  struct {
    const char           *Format;
    std::vector<uint64_t> Slots;
    const char           *Expected;
  } Cases[] = {
    {"%a() in %a module\n", {Memory.PutAscii ("S3BootScriptLibDeinitialize"), Ascii}, "S3BootScriptLibDeinitialize() in KelvaneDxe module\n"},
    {"[%12a][%-12a][%.3a]", {Ascii, Ascii, Ascii}, "[  KelvaneDxe][KelvaneDxe  ][Kel]"},
    {"[%*.*a]", {6, 4, Ascii}, "[  Kelv]"},
    {"%S|%s|%s", {Wide, Wide, Ascii}, "DebugMessageConfig|DebugMessageConfig|KelvaneDxe"},
    {"Module[%g]", {GuidAddress}, "Module[9A4E9246-D553-11D5-87E2-00062945C3B9]"},
    {"%t", {TimeAddress}, "12/02/2026  09:05"},
    {"%a|%g", {0, 0}, "<null string>|<null guid>"},
    {"%a", {0x10}, "<unreadable string at 0x10>"},
  };
  for (const auto &Case : Cases) {
    DecodedStatusCode Decoded = DecodeDebugMessageRecord (DebugRecord (0x80000000, Case.Format, Case.Slots), Memory.Reader ());
    EXPECT_EQ (Decoded.Text, Case.Expected) << Case.Format;
  }
}

// A missing reader is not an error of the record: the message still counts as well formed, and the
// pointer is shown in place of the string.
TEST (DecoderTest, ShowsPointersWithoutAReader)
{
  DecodedStatusCode Decoded = DecodeDebugMessageRecord (DebugRecord (0x40, "%a", {0xABC0}));
  EXPECT_FALSE (Decoded.Malformed);
  EXPECT_EQ (Decoded.Text, "<string at 0xABC0>");
}

// The region ends right at the NUL, so a read of more than 5 bytes comes back short. The decoder
// must accept the bytes it got and not take the short count for an unreadable string.
TEST (DecoderTest, ReadsAStringThatEndsAtTheEdgeOfReadableMemory)
{
  FakeMemory Memory;
  std::vector<uint8_t> Bytes = {'e', 'd', 'g', 'e', 0};
  uint64_t Address = Memory.Put (Bytes);
  DecodedStatusCode Decoded = DecodeDebugMessageRecord (DebugRecord (0x40, "%a", {Address}), Memory.Reader ());
  EXPECT_EQ (Decoded.Text, "edge");
}

TEST (DecoderTest, DecodesStatusCodeDataByItsDataType)
{
  DecodedStatusCode Message = DecodeStatusCode (
    EFI_DEBUG_CODE, DEBUG_INFO_CODE_VALUE, WithHeader (DebugRecord (0x88000000, "CpuDeadLoop, Caller address: 0x%x\n", {0x1234}), gEfiStatusCodeDataTypeDebugGuid), "KelvaneDxe");
  EXPECT_EQ (Message.Kind, StatusCodeKind::DebugMessage);
  EXPECT_EQ (Message.Text, "CpuDeadLoop, Caller address: 0x1234\n");
  EXPECT_EQ (Message.ErrorLevel, 0x88000000u);

  DecodedStatusCode Assertion = DecodeStatusCode (
    DEBUG_ASSERT_CODE_TYPE, DEBUG_ASSERT_CODE_VALUE,
    WithHeader (AssertRecord ("TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneEntry.cpp", 57, "KelvaneEvent != ((void *) 0)"), gEfiStatusCodeSpecificDataGuid),
    "KelvaneDxe");
  EXPECT_EQ (Assertion.Kind, StatusCodeKind::Assertion);
  EXPECT_EQ (Assertion.Text, "ASSERT [KelvaneDxe] TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneEntry.cpp(57): KelvaneEvent != ((void *) 0)");
  // Stops the test here if the assertion details are absent, since the next line reads through
  // them.
  ASSERT_TRUE (Assertion.Assertion);
  EXPECT_EQ (Assertion.Assertion->LineNumber, 57u);

  // An error code of another kind with the same data type is no assertion.
  DecodedStatusCode Other = DecodeStatusCode (EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x01010001,
                                              WithHeader ({1, 2, 3}, gEfiStatusCodeSpecificDataGuid), "KelvaneDxe");
  EXPECT_EQ (Other.Kind, StatusCodeKind::Other);
  // Three bytes would be far too short for an assertion record, so a clear Malformed flag shows
  // that they were not parsed as one.
  EXPECT_FALSE (Other.Malformed);

  DecodedStatusCode NoData = DecodeStatusCode (EFI_PROGRESS_CODE, 0x03051001, {}, "KelvaneDxe");
  EXPECT_EQ (NoData.Kind, StatusCodeKind::Other);
  EXPECT_EQ (NoData.Text, "status code type 0x00000001 value 0x03051001");
}

// Each record is exactly as long as its bytes, so reading past the end
// would be caught by the address sanitizer.
TEST (DecoderTest, ShowsRecordsThatDoNotDecodeAsSuch)
{
  // Holds twelve values, one for each slot a record has. The formats below take a thirteenth
  // argument, for which there is no slot.
  std::vector<uint64_t> Thirteen (12, 1);
  std::vector<uint8_t> Unterminated = DebugRecord (0x40, "no end", {});
  // Removes the format's NUL before the header is added, so the header's size still matches and
  // only the format itself is at fault.
  Unterminated.pop_back ();

  // The lengths sit right at the limits: 100 bytes end where the format would begin, and 41 bytes
  // leave one byte after the fixed part, where two NULs are the least an assertion needs.
  struct {
    const char          *What;
    std::vector<uint8_t> Data;
    StatusCodeKind       Kind;
  } Cases[] = {
    {"record without a format string", WithHeader (std::vector<uint8_t> (100, 0), gEfiStatusCodeDataTypeDebugGuid), StatusCodeKind::DebugMessage},
    {"format running past the record", WithHeader (Unterminated, gEfiStatusCodeDataTypeDebugGuid), StatusCodeKind::DebugMessage},
    {"thirteen conversions", WithHeader (DebugRecord (0x40, "%d%d%d%d%d%d%d%d%d%d%d%d%d", Thirteen), gEfiStatusCodeDataTypeDebugGuid), StatusCodeKind::DebugMessage},
    {"thirteenth slot taken by a star", WithHeader (DebugRecord (0x40, "%d%d%d%d%d%d%d%d%d%d%d%d%*", Thirteen), gEfiStatusCodeDataTypeDebugGuid), StatusCodeKind::DebugMessage},
    {"assertion without its description's NUL", WithHeader ([] { auto R = AssertRecord ("a.c", 1, "x"); R.pop_back (); return R; }(), gEfiStatusCodeSpecificDataGuid), StatusCodeKind::Assertion},
    {"assertion record too short", WithHeader (std::vector<uint8_t> (41, 0), gEfiStatusCodeSpecificDataGuid), StatusCodeKind::Assertion},
  };
  for (const auto &Case : Cases) {
    // The type and value must match the record's layout, or the decoder would sort it under
    // another kind and not try to parse it. The kind has to be kept even when the record turns out
    // malformed.
    EFI_STATUS_CODE_TYPE Type = Case.Kind == StatusCodeKind::Assertion ? DEBUG_ASSERT_CODE_TYPE : EFI_DEBUG_CODE;
    EFI_STATUS_CODE_VALUE Value = Case.Kind == StatusCodeKind::Assertion ? DEBUG_ASSERT_CODE_VALUE : DEBUG_INFO_CODE_VALUE;
    DecodedStatusCode Decoded = DecodeStatusCode (Type, Value, Case.Data, "KelvaneDxe");
    EXPECT_EQ (Decoded.Kind, Case.Kind) << Case.What;
    EXPECT_TRUE (Decoded.Malformed) << Case.What;
    EXPECT_EQ (Decoded.Text.front (), '<') << Case.What << ": " << Decoded.Text;
  }

  // Headers that do not match the bytes that came.
  std::vector<uint8_t> Good = WithHeader (DebugRecord (0x40, "x", {}), gEfiStatusCodeDataTypeDebugGuid);
  std::vector<uint8_t> SizeTooLarge = Good;
  // Byte 2 is the low byte of the record size: 102 becomes 103, one more than the bytes that
  // follow the header.
  SizeTooLarge[2] += 1;
  std::vector<uint8_t> HeaderTooSmall = Good;
  // A header size of 4 covers the two size fields but not the type GUID.
  HeaderTooSmall[0] = 4;
  // Twelve bytes end in the middle of the GUID, so not even the header is complete.
  std::vector<uint8_t> Truncated (Good.begin (), Good.begin () + 12);
  for (const auto *Data : {&SizeTooLarge, &HeaderTooSmall, &Truncated}) {
    DecodedStatusCode Decoded = DecodeStatusCode (EFI_DEBUG_CODE, DEBUG_INFO_CODE_VALUE, *Data, "KelvaneDxe");
    EXPECT_TRUE (Decoded.Malformed) << Decoded.Text;
  }
}

// Random damage to good records: every outcome is text, never a read outside
// the record (the sanitizers watch) and never a runaway output.
TEST (DecoderTest, SurvivesDamagedRecords)
{
  FakeMemory Memory;
  uint64_t Ascii = Memory.PutAscii ("name");
  // In the first seed "%g" and "%t" point at the 5 bytes of "name", fewer than a GUID or a time
  // takes, so short reads occur even where the damage misses those slots.
  std::vector<std::vector<uint8_t>> Seeds = {
    WithHeader (DebugRecord (0x40, "%a %*.*a %-08lx %r %g %t %c %%", {Ascii, 3, 2, Ascii, 5, 0, Ascii, Ascii, 'c'}), gEfiStatusCodeDataTypeDebugGuid),
    WithHeader (AssertRecord ("File.cpp", 10, "Expression"), gEfiStatusCodeSpecificDataGuid),
  };
  // The fixed seed makes each run apply the same damage, so a failure can be repeated.
  std::mt19937 Random (20261222);
  for (int Round = 0; Round < 20000; Round++) {
    // Even rounds take the debug message and odd rounds the assertion, in step with the type and
    // value chosen by Round % 2 below. A third seed would break that pairing.
    std::vector<uint8_t> Data = Seeds[Round % Seeds.size ()];
    int Edits = 1 + static_cast<int>(Random () % 8);
    for (int Edit = 0; Edit < Edits; Edit++) {
      switch (Random () % 3) {
        case 0: Data[Random () % Data.size ()] = static_cast<uint8_t>(Random ()); break;
        // The new length runs from 0 up to the present one, so this can empty the record or leave
        // it as it is.
        case 1: Data.resize (Random () % (Data.size () + 1)); break;
        default: Data.push_back (static_cast<uint8_t>(Random ())); break;
      }
      // An empty record ends the edits, because a further one could compute a remainder by zero.
      // This break leaves the loop, while those above leave only the switch. The empty record is
      // still decoded.
      if (Data.empty ()) {
        break;
      }
    }
    DecodedStatusCode Decoded = DecodeStatusCode (Round % 2 == 0 ? EFI_DEBUG_CODE : DEBUG_ASSERT_CODE_TYPE,
                                                  Round % 2 == 0 ? DEBUG_INFO_CODE_VALUE : DEBUG_ASSERT_CODE_VALUE,
                                                  Data, "KelvaneDxe", Memory.Reader ());
    // Damage to a slot read by "*" can turn a width of 3 into many millions, so the limit checks
    // that padding does not follow such a value.
    ASSERT_LT (Decoded.Text.size (), 100000u);
  }
}

}  // namespace
}  // namespace kelvane::host
