// The JSON board format: fields become the right config bytes, every error
// names file, line, column and field, and a written board reads back equal.
#include "Board/BoardJson.h"
#include "Board/BoardKeys.h"
#include "Board/BoardPlatform.h"
#include "Platform/Platform.h"
#include "Board/DefaultBoard.h"
#include "TempDir.h"

#include <Guid/Guids.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace kelvane::host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the message of the BoardError that parsing throws. The fixed text for success lets a
// table case expect acceptance, as VariableOtherGuid does; an exception of another type is not
// caught and fails the calling test.
std::string ErrorOf (const std::string &Text) {
  try {
    ParseBoardJson (Text, "board.json");
  } catch (const BoardError &E) {
    return E.what ();
  }
  return "(no error)";
}

// A board with one of everything the format can hold, in unusual values.
Board FeatureBoard () {
  // The values differ from one another and mostly from zero, so a field that is dropped, swapped
  // or reset to its default by the writer or the reader shows up as an inequality.
  Board B;
  B.Name = "feature board";
  BoardRootBridge R0;
  R0.BusStart = 0;
  R0.BusEnd = 0x3F;
  R0.Label = "first";
  AddressSpace Mem;
  Mem.ResType = 0;
  Mem.Min = 0xC0000000;
  Mem.Max = 0xCFFFFFFF;
  Mem.Granularity = 32;
  Mem.GeneralFlags = 0x0C;
  AddressSpace Bus;
  Bus.Min = 0;
  Bus.Max = 0x3F;
  R0.Resources = {Mem, Bus};
  BoardRootBridge R1;
  // A second segment with a single bus, so start and end are equal. F1 below sits on exactly this
  // bus; a function outside the root bridges' bus ranges would be refused.
  R1.Segment = 1;
  R1.BusStart = 0x40;
  R1.BusEnd = 0x40;
  // A DWORD bus descriptor (23 bytes behind its header), then the end tag.
  R1.RawDescriptors = std::vector<uint8_t> (3 + 0x17 + 2, 0);
  (*R1.RawDescriptors)[0] = 0x87;
  (*R1.RawDescriptors)[1] = 0x17;
  (*R1.RawDescriptors)[3] = 0x02;
  (*R1.RawDescriptors)[26] = 0x79;
  B.RootBridges = {R0, R1};

  BoardFunction F0;
  // The order is segment, bus, device, function: this is 0000:00:1f.3, on a bus that R0 covers.
  F0.Location = {0, 0x00, 0x1F, 3};
  F0.Config.assign (256, 0x5A);
  F0.ReadOnly = {{0x2C, 4}, {0x40, 1}};
  // The quotes must be escaped on writing and unescaped on reading.
  F0.Label = "with \"quotes\"";
  // The second entry covers 0x40..0x53 and so shares bytes with the read-only byte at 0x40 and the
  // write-once range at 0x50. Overlap is refused within the reset list and within the write-once
  // list, not between the different lists.
  F0.Reset = {{0x2C, {0x86, 0x80}}, {0x40, std::vector<uint8_t> (20, 0xA5)}};
  F0.WriteOnce = {{0x2C, 4, true}, {0x50, 2, false}};
  BoardFunction F1;
  F1.Location = {1, 0x40, 0x00, 0};
  F1.Config.assign (4096, 0);
  // The last byte of the 4096-byte space is the one that is not zero, so output that stopped early
  // or left out the tail would not read back equal.
  F1.Config[0xFFF] = 0xEE;
  B.Functions = {F0, F1};

  ChipsetServicesDesc Cs;
  Cs.Size = 47;
  Cs.HasProgramChipsetSsid = false;
  // The defaults are set apart from the rules' own values, so a rule that took over a default by
  // mistake, or a default taken from a rule, would be noticed.
  Cs.DefaultResult = EFI_DEVICE_ERROR;
  Cs.DefaultWrite = false;
  Cs.DefaultBootScript = true;
  // This rule selects by address and the next one by vendor ID alone. Between them the match
  // fields are seen both set and unset, and an unset one must stay unset after the round trip.
  ChipsetRule Ra;
  Ra.Bus = 0;
  Ra.Device = 0x1F;
  Ra.Function = 3;
  Ra.Result = EFI_SUCCESS;
  Ra.Write = false;
  ChipsetRule Rb;
  Rb.VendorId = 0x8086;
  // The error bit with code 0x123, which has no standard UEFI name, so it cannot travel as a
  // status name. It also needs the full 64 bits: a double would round the low 0x123 away.
  Rb.Result = 0x8000000000000123ull;
  Rb.BootScript = true;
  Cs.Rules = {Ra, Rb};
  B.ChipsetServices = Cs;

  BoardVariable V;
  V.Name = u"DebugMessageConfig";
  V.Vendor = Guid::FromEfi (gDebugMessageConfigGuid);
  V.Data = {4, 0, 0, 0, 1};
  BoardVariable W;
  W.Name = u"Sk\u00e5l";  // non-ASCII names survive
  W.Vendor = *Guid::Parse ("01234567-89ab-cdef-0123-456789abcdef");
  W.Attributes = 3;
  B.Variables = {V, W};
  B.Hobs = {{Guid::FromEfi (gDebugMessageConfigGuid), {0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}}};

  FlashMapDesc M;
  M.DigestAlgorithm = 1;
  M.CorruptChecksum = true;
  M.CurrentSku = 3;
  FlashRegionDesc Reg;
  Reg.Type = Guid::FromEfi (gFlashMapSkuRegionTypeGuid);
  Reg.Id = {3, 0, 0xFF, 0xFF, 0, 0x80};
  Reg.Size = 0x100;
  Reg.Attributes = 1;
  // Three bytes in a region of 0x100: contents shorter than the region are allowed, while longer
  // ones are an error, as the FlashContents case shows.
  Reg.Contents = {1, 2, 3};
  Reg.Fill = 0;
  Reg.CorruptDigest = true;
  M.Regions = {Reg};
  B.FlashMap = M;

  // One protocol switched off and one explicitly on, so both values have to be carried through the
  // text.
  B.Protocols = {{"hash", false}, {"hii_font", true}};
  // The same event twice in a row: the boot flow is a sequence, and neither its order nor its
  // repeats may be lost.
  B.BootFlow = {BootEvent::PciEnumerationComplete, BootEvent::PciEnumerationComplete, BootEvent::S3Resume};
  // Larger than a signed 32-bit integer can hold (2147483647) and not a round number, so both
  // truncation and rounding would change it.
  B.TscFrequencyHz = 3'000'000'001;
  B.PmTimerBits = 32;
  return B;
}

TEST (BoardJson, WrittenBoardsReadBackEqual) {
  for (Board B : {DefaultBoard (), FeatureBoard ()}) {
    SCOPED_TRACE (B.Name);
    // Checks the fixture itself first, so a board that breaks the rules is reported here and not
    // as a fault of the round trip.
    ValidateBoard (B, "test");
    std::string Text = BoardToJson (B);
    Board Again = ParseBoardJson (Text, "written.json");
    // Source takes part in the comparison but tells where a board came from, not what it holds, so
    // it is made equal before comparing.
    Again.Source = B.Source;
    EXPECT_EQ (Again, B);
    // Writing the parsed board again must give identical text. This also catches differences in
    // order or number format that comparing the boards would not show.
    EXPECT_EQ (BoardToJson (Again), Text);
  }
}

TEST (BoardJson, ExamplesLoadAndTheDefaultBoardFileMatchesTheBuiltInBoard) {
  const std::filesystem::path Dir = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";
  size_t                      Loaded = 0;
  for (const auto &E : std::filesystem::directory_iterator (Dir)) {
    // Other files may lie in the directory; only those ending in .json have to load as boards.
    if (E.path ().extension () != ".json") continue;
    SCOPED_TRACE (E.path ().string ());
    EXPECT_NO_THROW (LoadBoardFile (E.path ()));
    ++Loaded;
  }
  // Without this check an empty directory would let the loop above pass without having tested
  // anything.
  EXPECT_GT (Loaded, 0u);
  Board FromFile = LoadBoardFile (Dir / "default-board.json");
  Board Builtin = DefaultBoard ();
  FromFile.Source = Builtin.Source;
  EXPECT_EQ (FromFile, Builtin) << "regenerate examples/default-board.json from DefaultBoard ()";
  // The file is the writer's output, byte for byte: the writer's key order
  // (the key declaration's) is the file's.
  std::ifstream     In (Dir / "default-board.json", std::ios::binary);
  // The stream was opened in binary mode, so line ends are compared as they are stored; the empty
  // braces stand for the end-of-stream iterator.
  const std::string Text{std::istreambuf_iterator<char> (In), {}};
  EXPECT_EQ (BoardToJson (FromFile), Text);
}

TEST (BoardJson, FieldsBuildTheConfigSpace) {
  // Three functions with different header layouts: a multi-function PCI bridge with a capability
  // chain, a CardBus bridge, and an ordinary function with 4096 bytes of config space. Numbers are
  // given both as hexadecimal strings and as plain decimals, since the format takes either.
  Board B = ParseBoardJson (R"({
    "functions": [
      { "address": "00:1c.0", "vendor_id": "0x8086", "device_id": 41360, "class": "0x060400",
        "header_type": "0x81", "bridge": { "primary": 0, "secondary": 1, "subordinate": 2 },
        "capabilities": [ { "offset": "0x40", "id": "0x10" },
                          { "offset": "0x90", "id": "0x0d", "data": "00 00 86 80 34 12" },
                          { "offset": "0xa0", "id": 1, "next": "0x40" } ],
        "read_only": [ { "offset": "0x94", "length": 4 } ] },
      { "address": "05:00.0", "vendor_id": "0x104c", "device_id": "0xac56", "header_type": 2,
        "subsystem_vendor_id": "0x1111", "capabilities": [ { "offset": "0x80", "id": 13 } ],
        "capability_pointer": "0x83" },
      { "address": "0001:02:00.0", "size": 4096, "vendor_id": "0x10de", "device_id": "0x1db4",
        "subsystem_id": "0x1214", "bytes": { "0x100": "aa bb", "0x06": "00 00" } }
    ] })",
                            "board.json");
  // ASSERT rather than EXPECT, because the lines below index the three functions and would read
  // out of bounds if one were missing.
  ASSERT_EQ (B.Functions.size (), 3u);
  const auto &Rp = B.Functions[0].Config;
  EXPECT_EQ (Rp[0x00], 0x86);
  EXPECT_EQ (Rp[0x03], 0xA1);  // 41360 = 0xA190
  // The class code 0x060400 is stored little-endian from 0x09: interface 00, then subclass 04 at
  // 0x0A, then base class 06 at 0x0B.
  EXPECT_EQ (Rp[0x0B], 0x06);
  EXPECT_EQ (Rp[0x0A], 0x04);
  // Header type 1 with the multi-function bit 0x80 must be kept whole, while the layout is chosen
  // by the low bits.
  EXPECT_EQ (Rp[0x0E], 0x81);
  // Bus numbers of a type 1 header: primary at 0x18, secondary at 0x19, subordinate at 0x1A.
  EXPECT_EQ (Rp[0x19], 0x01);
  EXPECT_EQ (Rp[0x1A], 0x02);
  EXPECT_EQ (Rp[0x06] & 0x10, 0x10);  // capability list bit set by the list
  EXPECT_EQ (Rp[0x34], 0x40);
  // The byte after a capability's ID is its next pointer. The first two entries give no "next", so
  // each is linked to the entry that follows it in the list.
  EXPECT_EQ (Rp[0x41], 0x90);  // chained in order...
  EXPECT_EQ (Rp[0x91], 0xA0);
  EXPECT_EQ (Rp[0xA1], 0x40);  // ...and the last one loops back as told
  EXPECT_EQ (Rp[0x90], 0x0D);
  // Capability data starts behind the ID and next bytes: for the entry at 0x90 the first data byte
  // lands at 0x92, so the third (86) is at 0x94 and the sixth (12) at 0x97.
  EXPECT_EQ (Rp[0x94], 0x86);
  EXPECT_EQ (Rp[0x97], 0x12);
  EXPECT_EQ (B.Functions[0].ReadOnly, (std::vector<ReadOnlyRange>{{0x94, 4}}));

  const auto &Cb = B.Functions[1].Config;
  // The list alone would have put 0x80 here; the explicit "capability_pointer" wins.
  EXPECT_EQ (Cb[0x14], 0x83);  // CardBus: first pointer at 0x14, overridden
  EXPECT_EQ (Cb[0x34], 0x00);
  EXPECT_EQ (Cb[0x40], 0x11);  // CardBus subsystem registers live at 0x40
  // The offset where an ordinary function keeps its subsystem vendor ID must stay untouched on a
  // CardBus bridge.
  EXPECT_EQ (Cb[0x2C], 0x00);

  const auto &Big = B.Functions[2].Config;
  EXPECT_EQ (B.Functions[2].Location, (PciLocation{1, 2, 0, 0}));
  ASSERT_EQ (Big.size (), 4096u);
  // 0x1214 in little-endian order: the low byte 14 at 0x2E, the high byte 12 at 0x2F.
  EXPECT_EQ (Big[0x2E], 0x14);
  EXPECT_EQ (Big[0x2F], 0x12);
  // Raw "bytes" may reach beyond the first 256 bytes because this function asked for a size of
  // 4096.
  EXPECT_EQ (Big[0x100], 0xAA);
  EXPECT_EQ (Big[0x101], 0xBB);
  // Without "root_bridges": one per root bus. Bus 05 lies outside the
  // bridge's 01..02, so it is a root bus of its own.
  ASSERT_EQ (B.RootBridges.size (), 3u);
  // Buses 01 and 02 lie behind the bridge at 00:1c.0 and get no root bridge of their own. The
  // range runs up to the bus before the next root bus, 05, hence 00..04.
  EXPECT_EQ (std::tie (B.RootBridges[0].Segment, B.RootBridges[0].BusStart, B.RootBridges[0].BusEnd),
             std::make_tuple (uint16_t (0), uint8_t (0x00), uint8_t (0x04)));
  // The last root bridge of a segment takes the remaining buses up to FF.
  EXPECT_EQ (std::tie (B.RootBridges[1].Segment, B.RootBridges[1].BusStart, B.RootBridges[1].BusEnd),
             std::make_tuple (uint16_t (0), uint8_t (0x05), uint8_t (0xFF)));
  // Segments are counted separately: the lowest bus in use in segment 1 is 02, so its range starts
  // there, whatever segment 0 holds.
  EXPECT_EQ (std::tie (B.RootBridges[2].Segment, B.RootBridges[2].BusStart, B.RootBridges[2].BusEnd),
             std::make_tuple (uint16_t (1), uint8_t (0x02), uint8_t (0xFF)));
  // Defaults of everything not given.
  EXPECT_FALSE (B.ChipsetServices.has_value ());
  // A protocol that the file does not mention counts as present; it takes an explicit false to
  // remove it.
  EXPECT_TRUE (B.ProtocolPresent ("hii_font"));
  EXPECT_EQ (B.BootFlow, DefaultBootFlow ());
}

struct BadBoard {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores, as GoogleTest requires.
  const char *Name;
  const char *Text;
  // The position is file:line:column, counted from 1. A wrong value is reported where the value
  // starts, as in TooWide (2:15), but an unknown or duplicate key where the key starts, as in Typo
  // (3:27).
  const char *Error;  // expected substring, position included
  // Makes GoogleTest print a failing case by its name instead of dumping the struct's raw bytes.
  friend void PrintTo (const BadBoard &B, std::ostream *Os) { *Os << B.Name; }
};

class BoardJsonErrors : public ::testing::TestWithParam<BadBoard> {};

TEST_P (BoardJsonErrors, NameFileLineColumnAndField) {
  // A substring match, so a case can leave out the parts it does not care about; Typo, for
  // example, stops after the first two keys of the list.
  EXPECT_THAT (ErrorOf (GetParam ().Text), HasSubstr (GetParam ().Error));
}

std::string Repeated (size_t Count, const std::string &Item) {
  std::string Out;
  for (size_t I = 0; I < Count; ++I) Out += (I ? ",\n" : "") + Item;
  return Out;
}

// The documented limits are the enforced ones: 1024 HOBs of 100 bytes fit
// (the platform's HOB list holds the 512 KiB all HOBs may take), and the
// HOB that takes the list past 512 KiB is named with its position. Flash
// regions are checked against the 256 MiB flash the same way.
TEST (BoardJson, HobAndFlashLimitsAreCheckedWhereTheyAre) {
  std::string       Data100;
  for (int I = 0; I < 100; ++I) Data100 += I ? " 5a" : "5a";
  const std::string Hob = R"({ "guid": "gTscFrequencyGuid", "data": ")" + Data100 + "\" }";
  // 1024 HOBs of 100 data bytes need about 127 KB with their 24 bytes of header and GUID, well
  // under the limit of 524288.
  Board B = ParseBoardJson ("{ \"hobs\": [\n" + Repeated (1024, Hob) + " ] }", "board.json");
  EXPECT_EQ (B.Hobs.size (), 1024u);
  Platform P;
  // Builds the platform as well, so that what the parser accepts is shown to fit into the HOB list
  // the platform really makes.
  EXPECT_NO_THROW (BuildBoardPlatform (P, B));

  std::string Big;
  // 60000 data bytes keep a single HOB below the 65535 that its 16-bit length field can express,
  // so the total is what fails, not the one HOB.
  for (int I = 0; I < 60000; ++I) Big += I ? " 00" : "00";
  const std::string BigHob = R"({ "guid": "gTscFrequencyGuid", "data": ")" + Big + "\" }";
  EXPECT_THAT (ErrorOf ("{ \"hobs\": [\n" + Repeated (9, BigHob) + " ] }"),
               HasSubstr ("board.json:10:1: hobs[8]: the HOBs up to this one take 540216 bytes of the HOB list; all "
                          "HOBs together take at most 524288"));

  const std::string Region = R"({ "type": "gVariableRegionTypeGuid", "size": "0x1000000" })";
  EXPECT_THAT (ErrorOf ("{ \"flash_map\": { \"regions\": [\n" + Repeated (17, Region) + " ] } }"),
               HasSubstr ("board.json:18:46: flash_map.regions[16].size: the regions up to this one need 0x11000000 "
                          "bytes of flash; the flash holds at most 0x10000000"));
}

const std::string kOneFunction = R"({ "functions": [ { "address": "00:00.0", "vendor_id": 1, "device_id": 2 } ] })";

// Some expectations need working out. CapOverlap: ID, next and three data bytes from 0x40 reach
// 0x44, where the second capability starts. CapPastEnd: 2 + 6 bytes from 0xfc end beyond 0xff.
// ResetOverlap: the key "44" is decimal, thus 0x2c, and its four bytes cover 0x2e. Overlap: a
// missing "bus_end" means ff. CrLineEnds: a lone carriage return ends a line. Deep: the 65th
// bracket is the first one too many. VariableOtherGuid must be accepted, because a variable is
// identified by name and GUID together.
INSTANTIATE_TEST_SUITE_P (
    Cases, BoardJsonErrors,
    ::testing::Values (
        BadBoard{"Syntax", "{\n  \"name\": \"x\"\n  \"functions\": []\n}",
                 "board.json:3:3: a comma is missing before this value (or a closing bracket before it)"},
        // The comma at fault, not the line before it.
        BadBoard{"TrailingComma", "{\n  \"name\": \"x\",\n  \"functions\": [],\n}",
                 "board.json:3:18: a comma before '}' that no value follows: JSON allows no trailing comma; remove it"},
        BadBoard{"TrailingCommaInArray", "{\n  \"name\": \"x\",\n  \"functions\": [\n    {},\n  ]\n}",
                 "board.json:4:7: a comma before ']' that no value follows"},
        BadBoard{"Unfinished", "{\n  \"name\": \"x\",\n", "the file ends before the JSON does"},
        BadBoard{"BareWord", "{\n  \"name\": tru\n}", "board.json:2:11: not a JSON value: text needs double quotes"},
        BadBoard{"Empty", "", "board.json:1:1: "},
        BadBoard{"Typo", "{\n \"functions\": [\n  { \"address\": \"00:00.0\", \"vender_id\": 1 } ] }",
                 "board.json:3:27: functions[0].vender_id: unknown key (expected one of: address, label"},
        BadBoard{"TooWide", "{ \"functions\": [ { \"address\": \"00:00.0\",\n \"vendor_id\": \"0x10000\", \"device_id\": 1 } ] }",
                 "board.json:2:15: functions[0].vendor_id: expected a number 0..0xffff, got \"0x10000\""},
        BadBoard{"Negative", "{ \"cpu\": { \"tsc_frequency_hz\": -5 } }",
                 "board.json:1:32: cpu.tsc_frequency_hz: expected a number 0..0xffffffffffffffff, got -5"},
        BadBoard{"WrongType", "{ \"functions\": { } }", "board.json:1:16: functions: expected an array"},
        BadBoard{"NotHex", "{ \"functions\": [ { \"address\": \"00:00.0\", \"config\": \"86 8g\" } ] }",
                 "functions[0].config: character 4 ('8g') is not part of a hex byte"},
        BadBoard{"ShortConfig", "{ \"functions\": [ { \"address\": \"00:00.0\", \"config\": \"86 80\" } ] }",
                 "board.json:1:18: functions[0]: config: expected 256 or 4096 bytes, got 2"},
        BadBoard{"RowOffset", "{ \"functions\": [ { \"address\": \"00:00.0\", \"config\": [\"00: 86 80\", \"10: 00\"] } ] }",
                 "functions[0].config[1]: row offset 0x10 does not follow the 0x2 bytes before it"},
        BadBoard{"BadAddress", "{ \"functions\": [ { \"address\": \"00:20.0\", \"vendor_id\": 1, \"device_id\": 2 } ] }",
                 "functions[0].address: expected a PCI address \"BB:DD.F\""},
        BadBoard{"NoIds", "{ \"functions\": [ { \"address\": \"00:01.0\" } ] }",
                 "functions[0]: a function without \"config\" needs \"vendor_id\" and \"device_id\""},
        BadBoard{"Twice", "{ \"functions\": [\n { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2 },\n { \"address\": \"0000:00:01.0\", \"vendor_id\": 1, \"device_id\": 2 } ] }",
                 "board.json:3:15: functions[1].address: function 0000:00:01.0 is listed twice (first as functions[0])"},
        BadBoard{"DuplicateKey", "{ \"name\": \"a\",\n  \"name\": \"b\" }", "board.json:2:3: duplicate key \"name\""},
        BadBoard{"OffTheRootBridges", "{ \"root_bridges\": [ { \"bus_start\": 0, \"bus_end\": 15 } ],\n \"functions\": [ { \"address\": \"10:00.0\", \"vendor_id\": 1, \"device_id\": 2 } ] }",
                 "board.json:2:30: functions[0].address: bus 10 of segment 0000 lies in no root bridge's bus range"},
        BadBoard{"Overlap", "{ \"root_bridges\": [ { \"bus_start\": 0, \"bus_end\": 15 }, { \"bus_start\": 15 } ] }",
                 "board.json:1:56: root_bridges[1]: its buses 0f..ff overlap those of root bridge 0000:00 (00..0f)"},
        BadBoard{"NoEndTag", "{ \"root_bridges\": [ { \"bus_start\": 0, \"descriptors\": \"87 17 00 02 79 00\" } ] }",
                 "board.json:1:54: root_bridges[0].descriptors: the descriptor at byte 0 runs past the 6 bytes"},
        BadBoard{"QwordCutShort", "{ \"root_bridges\": [ { \"bus_start\": 0,\n  \"descriptors\": \"8a 0c 00 02 00 00 00 00 00 00 00 00 00 00 00 79 00\" } ] }",
                 "board.json:2:18: root_bridges[0].descriptors: the QWORD descriptor at byte 0 is cut short: it declares 12 bytes behind its header, a QWORD descriptor has 43"},
        BadBoard{"CrLineEnds", "{\r \"functions\": { }\r}", "board.json:2:15: functions: expected an array"},
        BadBoard{"Utf8Bom", "\xEF\xBB\xBF{ }", "board.json:1:1: the file begins with a UTF-8 byte-order mark"},
        BadBoard{"Utf16", "\xFF\xFE{ }", "board.json:1:1: the file is UTF-16 text; board files are UTF-8"},
        BadBoard{"VariableTwice", "{ \"variables\": [ { \"name\": \"Setup\", \"guid\": \"gDebugMessageConfigGuid\", \"data\": \"00\" },\n  { \"name\": \"Setup\", \"guid\": \"gDebugMessageConfigGuid\", \"data\": \"01\" } ] }",
                 "board.json:2:13: variables[1].name: the same name and GUID"},
        BadBoard{"VariableOtherGuid", "{ \"variables\": [ { \"name\": \"Setup\", \"guid\": \"gDebugMessageConfigGuid\", \"data\": \"00\" },\n  { \"name\": \"Setup\", \"guid\": \"gTscFrequencyGuid\", \"data\": \"01\" } ] }",
                 "(no error)"},
        BadBoard{"CapOverlap", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"header_type\": 1,\n \"capabilities\": [ { \"offset\": \"0x40\", \"id\": 1, \"data\": \"00 00 00\" }, { \"offset\": \"0x44\", \"id\": 5 } ] } ] }",
                 "functions[0]: capabilities[1]: overlaps another capability at 0x40"},
        BadBoard{"CapPastEnd", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"header_type\": 1,\n \"capabilities\": [ { \"offset\": \"0xfc\", \"id\": 13, \"data\": \"00 00 01 02 03 04\" } ] } ] }",
                 "capabilities[0]: 8 bytes at 0xfc run past the 256-byte config space"},
        BadBoard{"BridgeSubsystem", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"header_type\": 1, \"subsystem_id\": 5 } ] }",
                 "subsystem: a PCI-to-PCI bridge keeps its subsystem IDs in capability 0x0D"},
        BadBoard{"ReadOnlyOutside", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"read_only\": [ { \"offset\": 255, \"length\": 2 } ] } ] }",
                 "functions[0].read_only[0]: range 0xff+2 lies outside the 256-byte config space"},
        BadBoard{"ResetPastEnd", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2,\n \"reset\": { \"0xfe\": \"00 00 00\" } } ] }",
                 "board.json:2:21: functions[0].reset.0xfe: 3 bytes at 0xfe run past the 256-byte config space"},
        BadBoard{"ResetOverlap", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2,\n \"reset\": { \"44\": \"00 00 00 00\", \"0x2e\": \"01\" } } ] }",
                 "board.json:2:42: functions[0].reset.0x2e: 0x2e+1 overlaps the bytes given at 0x2c"},
        BadBoard{"ResetOffset", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"reset\": { \"0x1000\": \"00\" } } ] }",
                 "functions[0].reset.0x1000: expected an offset 0..0xfff as the key"},
        BadBoard{"ResetEmpty", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"reset\": { \"0x2c\": \"\" } } ] }",
                 "functions[0].reset.0x2c: expected at least one byte"},
        BadBoard{"ResetNotAnObject", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"reset\": \"00\" } ] }",
                 "functions[0].reset: expected an object {\"0x40\": \"01 02\", ...}, got \"00\""},
        BadBoard{"WriteOnceOutside", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2,\n \"write_once\": [ { \"offset\": \"0xfe\", \"length\": 4 } ] } ] }",
                 "board.json:2:18: functions[0].write_once[0]: range 0xfe+4 lies outside the 256-byte config space"},
        BadBoard{"WriteOnceOverlap", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"write_once\": [\n { \"offset\": \"0x2e\", \"length\": 2 },\n { \"offset\": \"0x2c\", \"length\": 4, \"written_before_boot\": true } ] } ] }",
                 "board.json:3:2: functions[0].write_once[1]: range 0x2c+4 overlaps functions[0].write_once[0] (0x2e+2)"},
        BadBoard{"WriteOnceLength", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"write_once\": [ { \"offset\": \"0x2c\" } ] } ] }",
                 "functions[0].write_once[0]: missing key \"length\""},
        BadBoard{"WriteOnceFlag", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"write_once\": [ { \"offset\": \"0x2c\", \"length\": 4, \"written_before_boot\": 1 } ] } ] }",
                 "functions[0].write_once[0].written_before_boot: expected true or false, got 1"},
        BadBoard{"WriteOnceKey", "{ \"functions\": [ { \"address\": \"00:01.0\", \"vendor_id\": 1, \"device_id\": 2, \"write_once\": [ { \"offset\": \"0x2c\", \"length\": 4, \"before_boot\": true } ] } ] }",
                 "functions[0].write_once[0].before_boot: unknown key (expected one of: offset, length, written_before_boot)"},
        BadBoard{"Status", "{ \"chipset_services\": { \"rules\": [ { \"address\": \"00:17.0\", \"result\": \"EFI_BOGUS\" } ] } }",
                 "chipset_services.rules[0].result: unknown status name \"EFI_BOGUS\""},
        BadBoard{"ChipsetSegment", "{ \"chipset_services\": { \"rules\": [ { \"address\": \"0001:00:17.0\" } ] } }",
                 "chipset_services.rules[0].address: the chipset services see no segment"},
        BadBoard{"VariableGuid", "{ \"variables\": [ { \"name\": \"Setup\", \"data\": \"00\" } ] }",
                 "variables[0]: missing key \"guid\" (only \"DebugMessageConfig\" has a default)"},
        BadBoard{"Guid", "{ \"hobs\": [ { \"guid\": \"not-a-guid\", \"data\": \"\" } ] }",
                 "hobs[0].guid: expected a GUID"},
        BadBoard{"Protocol", "{ \"protocols\": { \"hii_fnot\": false } }",
                 "board.json:1:18: protocols.hii_fnot: unknown standard protocol (expected one of: hii_string"},
        BadBoard{"BootEvent", "{ \"boot_flow\": [ \"pci_enumeration_complete\", \"s4\" ] }",
                 "board.json:1:46: boot_flow[1]: expected one of"},
        BadBoard{"TimerBits", "{ \"cpu\": { \"pm_timer_bits\": 16 } }", "cpu.pm_timer_bits: expected 24 or 32"},
        BadBoard{"FlashContents", "{ \"flash_map\": { \"regions\": [ { \"type\": \"gVariableRegionTypeGuid\", \"size\": 2, \"contents\": \"01 02 03\" } ] } }",
                 "flash_map.regions[0].contents: 3 bytes of contents exceed the region's size 2"},
        BadBoard{"Deep", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]",
                 "board.json:1:65: nesting deeper than 64 levels"},
        BadBoard{"NotAnObject", "[1, 2]", "board.json:1:1: expected an object"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

// The reader's unknown-key check at every place of a board file comes from
// the key declaration: its error lists exactly the keys declared there.
TEST (BoardJson, AnUnknownKeyIsRefusedWithTheKeysDeclaredWhereItSits) {
  // The fields a function cannot do without, so that the unknown key is the sole mistake in the
  // cases that use it.
  const std::string Fn = R"("address": "00:00.0", "vendor_id": 1, "device_id": 2)";
  // Each text puts the key "zz" at one place of the format. Several leave out required keys, such
  // as "length" in WriteOnce, so the unknown key has to be reported ahead of a missing one.
  const std::pair<KeyPlace, std::string> Cases[] = {
      {KeyPlace::TopLevel, R"({"zz": 1})"},
      {KeyPlace::Import, R"({"import": {"zz": 1}})"},
      {KeyPlace::RootBridge, R"({"root_bridges": [{"zz": 1}]})"},
      {KeyPlace::Resource, R"({"root_bridges": [{"bus_start": 0, "resources": [{"zz": 1}]}]})"},
      {KeyPlace::Function, R"({"functions": [{)" + Fn + R"(, "zz": 1}]})"},
      {KeyPlace::Bridge, R"({"functions": [{)" + Fn + R"(, "bridge": {"zz": 1}}]})"},
      {KeyPlace::Capability, R"({"functions": [{)" + Fn + R"(, "capabilities": [{"zz": 1}]}]})"},
      {KeyPlace::ReadOnly, R"({"functions": [{)" + Fn + R"(, "read_only": [{"zz": 1}]}]})"},
      {KeyPlace::WriteOnce, R"({"functions": [{)" + Fn + R"(, "write_once": [{"zz": 1}]}]})"},
      {KeyPlace::ChipsetServices, R"({"chipset_services": {"zz": 1}})"},
      {KeyPlace::Rule, R"({"chipset_services": {"rules": [{"zz": 1}]}})"},
      {KeyPlace::Variable, R"({"variables": [{"zz": 1}]})"},
      {KeyPlace::Hob, R"({"hobs": [{"zz": 1}]})"},
      {KeyPlace::FlashMap, R"({"flash_map": {"zz": 1}})"},
      {KeyPlace::Region, R"({"flash_map": {"regions": [{"zz": 1}]}})"},
      {KeyPlace::Sku, R"({"flash_map": {"regions": [{"type": "gVariableRegionTypeGuid", "sku": {"zz": 1}}]}})"},
      {KeyPlace::Cpu, R"({"cpu": {"zz": 1}})"},
  };
  std::set<KeyPlace> Covered;
  for (const auto &[Place, Text] : Cases) {
    SCOPED_TRACE (KeyPlaceName (Place));
    Covered.insert (Place);
    std::string Keys;
    for (std::string_view K : KeysAt (Place)) Keys += (Keys.empty () ? "" : ", ") + std::string (K);
    // The closing parenthesis belongs to the expected text: with it the list must match in full
    // and in declaration order, and an additional key in the message would fail.
    EXPECT_THAT (ErrorOf (Text), HasSubstr ("zz: unknown key (expected one of: " + Keys + ")"));
  }
  // Fails as soon as a key is declared at a place that has no case above, so a new place cannot go
  // untested.
  for (const BoardKey &K : BoardKeys ()) EXPECT_TRUE (Covered.count (K.Place)) << KeyPlaceName (K.Place);
}

// Board files name GUIDs from the one table of names: each name a board may
// use reads as its GUID and is written back by name; other names of the
// table stay log names only.
TEST (BoardJson, GuidNamesComeFromTheOneTable) {
  std::ifstream     In (std::filesystem::path (KELVANE_SOURCE_DIR) / "docs" / "board-format.md");
  const std::string Docs{std::istreambuf_iterator<char> (In), {}};
  const size_t      Values = Docs.find ("- **GUIDs**");
  // Stops here if the heading is gone from the document: substr with npos as its start would
  // throw.
  ASSERT_NE (Values, std::string::npos);
  // Cuts out the GUID bullet alone, up to the next bullet, so a name mentioned elsewhere in the
  // document does not count. The search starts one character later to avoid finding the same
  // bullet; if none follows, the length is still large enough to take the rest.
  const std::string GuidValues = Docs.substr (Values, Docs.find ("- **", Values + 1) - Values);
  size_t            InBoards = 0;
  for (const NamedGuid &E : GuidNames ()) {
    SCOPED_TRACE (std::string (E.Name));
    // Doubled braces are fmt's escape for single ones. For gTscFrequencyGuid the text is {"hobs":
    // [{"guid": "gTscFrequencyGuid", "data": "00"}]}.
    const std::string Text = fmt::format (R"({{"hobs": [{{"guid": "{}", "data": "00"}}]}})", E.Name);
    // A name kept for logs gets the same error as text that is no GUID, and there is nothing
    // further to check for it.
    if (!E.InBoardFiles) {
      EXPECT_THAT (ErrorOf (Text), HasSubstr ("hobs[0].guid: expected a GUID"));
      continue;
    }
    ++InBoards;
    EXPECT_THAT (GuidValues, HasSubstr (fmt::format ("`{}`", E.Name))) << "docs/board-format.md, \"Values\"";
    Board B = ParseBoardJson (Text, "board.json");
    ASSERT_EQ (B.Hobs.size (), 1u);
    // The HOB's Name field holds the GUID itself, not its text, so it is compared with the table's
    // value.
    EXPECT_EQ (B.Hobs[0].Name, Guid::FromEfi (*E.Guid));
    EXPECT_THAT (BoardToJson (B), HasSubstr (fmt::format (R"("guid": "{}")", E.Name)));
  }
  // Guards against a table in which no name is marked for board files, where the checks above
  // would be skipped without notice.
  EXPECT_GT (InBoards, 0u);
}

TEST (BoardJson, FilesThatCannotBeReadNameThePath) {
  test::TempDir Dir;
  // The inner handler checks the message and then rethrows; without the rethrow EXPECT_THROW would
  // see no exception and fail.
  EXPECT_THROW (
      {
        try {
          LoadBoardFile (Dir.Path () / "missing.json");
        } catch (const BoardError &E) {
          EXPECT_THAT (E.what (), HasSubstr ("missing.json: cannot read"));
          throw;
        }
      },
      BoardError);
  EXPECT_THROW (
      {
        try {
          // The directory itself is passed: it exists but is not a file, and must give its own
          // message instead of a failed read.
          LoadBoardFile (Dir.Path ());
        } catch (const BoardError &E) {
          EXPECT_THAT (E.what (), HasSubstr ("not a regular file"));
          throw;
        }
      },
      BoardError);
}

TEST (BoardJson, ImportsADumpAndOverlaysTheBoardsFields) {
  test::TempDir Dir;
  std::string   Dump = "00:00.0 Host bridge: Intel Corporation Device 2020\n";
  // Writes a 256-byte config space as a hex dump: sixteen rows labelled 00: to f0: with sixteen
  // bytes each. Only the first four bytes are not zero: vendor 0x8086 and device 0x2020, both
  // little-endian.
  for (int Row = 0; Row < 16; ++Row) {
    Dump += fmt::format ("{:02x}:", Row * 16);
    // The mask matters where char is signed: 0x86 would otherwise be negative and be printed with
    // a minus sign instead of as "86".
    for (int I = 0; I < 16; ++I) Dump += Row == 0 && I < 4 ? fmt::format (" {:02x}", "\x86\x80\x20\x20"[I] & 0xFF) : " 00";
    Dump += "\n";
  }
  Dir.Write ("dumps/host.txt", Dump);
  // The import gives the dump's path relative to the board file. Function 00:00.0 is in both the
  // dump and the JSON, 00:01.0 in the JSON alone.
  auto Path = Dir.Write ("board.json", R"({
    "import": { "lspci": "dumps/host.txt" },
    "functions": [ { "address": "00:00.0", "subsystem_vendor_id": "0x15d9", "read_only": [ { "offset": "0x2c", "length": 4 } ] },
                   { "address": "00:01.0", "vendor_id": "0x8086", "device_id": "0x2021" } ],
    "chipset_services": { "rules": [ { "address": "00:00.0" } ] } })");
  Board B = LoadBoardFile (Path);
  // Two, not three: the JSON entry for 00:00.0 is laid over the imported function and not added
  // beside it.
  ASSERT_EQ (B.Functions.size (), 2u);
  EXPECT_EQ (B.Functions[0].DeviceId (), 0x2020);           // from the dump...
  // The JSON entry gives no vendor or device ID, which is allowed here because the dump supplies
  // them; the subsystem vendor replaces the zeros the dump has at 0x2C.
  EXPECT_EQ (B.Functions[0].Read16 (0x2C), 0x15D9);         // ...with the board's field on top
  EXPECT_EQ (B.Functions[0].ReadOnly.size (), 1u);
  EXPECT_EQ (B.Functions[1].DeviceId (), 0x2021);
  ASSERT_TRUE (B.ChipsetServices.has_value ());
  // The rule names just an address, so its result falls back to success.
  EXPECT_EQ (B.ChipsetServices->Rules.at (0).Result, EFI_SUCCESS);
  EXPECT_FALSE (B.ChipsetServices->Rules.at (0).BootScript) << "a chipset write is left out of the boot script unless asked";
  EXPECT_FALSE (B.ChipsetServices->DefaultBootScript);

  // Root bridges given with an import: an imported function they do not
  // reach is named at the import.
  auto Off = Dir.Write ("off.json", R"({ "import": { "lspci": "dumps/host.txt" },
    "root_bridges": [ { "bus_start": "0x10" } ] })");
  try {
    LoadBoardFile (Off);
    // Reached only when loading succeeds. Without it a board that is wrongly accepted would pass
    // the test silently.
    ADD_FAILURE () << "no error";
  } catch (const BoardError &E) {
    // The root bridge covers 10..ff, which leaves out the dump's bus 00. That function has no line
    // of its own in the JSON, so the position is that of the "import" object, at column 13.
    EXPECT_THAT (E.what (), HasSubstr ("off.json:1:13: import: function 0000:00:00.0: bus 00 of segment 0000 lies in "
                                       "no root bridge's bus range"));
  }

  auto Broken = Dir.Write ("broken.json", R"({ "import": { "lspci": "dumps/none.txt" } })");
  try {
    LoadBoardFile (Broken);
    ADD_FAILURE () << "no error";
  } catch (const BoardError &E) {
    // Column 24 is the start of the path string. The message about the dump file itself follows
    // the prefix; it is checked separately because the directory in front of "none.txt" is a
    // temporary one that the test does not spell out.
    EXPECT_THAT (E.what (), HasSubstr ("broken.json:1:24: import.lspci: cannot import: "));
    EXPECT_THAT (E.what (), HasSubstr ("none.txt: cannot read"));
  }
}

}  // namespace
}  // namespace kelvane::host
