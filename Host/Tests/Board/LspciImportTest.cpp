// Importing `lspci -xxx` / `-xxxx` text: what real dumps look like, the root
// bridges derived from them, and inputs that must end in a clear error.
#include "Board/Import.h"

#include "Board/BoardJson.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <streambuf>

namespace kelvane::host {
namespace {

using ::testing::HasSubstr;

// Sixteen rows of a 256-byte dump with the given first bytes, the rest 0.
std::string Rows (std::vector<uint8_t> Head, size_t Size = 256) {
  // Pads a short head with zeros and cuts a longer one to Size. Size has to be a multiple of 16,
  // because the inner loop reads a full row from Head each time.
  Head.resize (Size, 0);
  std::string S;
  for (size_t Off = 0; Off < Size; Off += 16) {
    // Offsets take two digits up to f0 and three from 100 on, so a 4096-byte dump ends with the
    // row "ff0:".
    S += Off < 0x100 ? fmt::format ("{:02x}:", Off) : fmt::format ("{:03x}:", Off);
    // With a two-digit offset a row is 3 + 16 * 3 = 51 characters, 52 with its newline. The PlainX
    // case below counts on that when it cuts the text after four rows.
    for (size_t I = Off; I < Off + 16; ++I) S += fmt::format (" {:02x}", Head[I]);
    S += "\n";
  }
  return S;
}

// The same 256 bytes as a single row: "00:" and every byte.
std::string OneRow (std::vector<uint8_t> Head) {
  Head.resize (256, 0);
  std::string S = "00:";
  for (uint8_t Byte : Head) S += fmt::format (" {:02x}", Byte);
  return S + "\n";
}

// A bridge header: vendor/device, class 0604, header type 1, buses.
std::vector<uint8_t> BridgeHead (uint16_t V, uint16_t D, uint8_t Pri, uint8_t Sec, uint8_t Sub) {
  // 0x1B bytes reach just far enough to hold the subordinate bus at 0x1A; Rows fills in the
  // remainder.
  std::vector<uint8_t> H (0x1B, 0);
  // PCI stores these words low byte first: vendor 0x8086 becomes 86 80.
  H[0] = uint8_t (V), H[1] = uint8_t (V >> 8), H[2] = uint8_t (D), H[3] = uint8_t (D >> 8);
  // The base class 06 sits at 0x0B, above the subclass 04 at 0x0A. Header type 1 is what gives
  // bytes 0x18 to 0x1A their meaning as bus numbers.
  H[0x0A] = 0x04, H[0x0B] = 0x06, H[0x0E] = 0x01;
  H[0x18] = Pri, H[0x19] = Sec, H[0x1A] = Sub;
  return H;
}

// The name passed here is the prefix of the positions in error messages, so the expected texts
// below start with "dump.txt:".
Board Import (const std::string &Text) {
  std::istringstream In (Text);
  return ImportLspci (In, "dump.txt");
}

// Only BoardError is turned into text; another exception type escapes and fails the test. An
// import that succeeds gives "(no error)", which contains none of the expected messages, so the
// check fails readably.
std::string ErrorOf (const std::string &Text) {
  try {
    Import (Text);
  } catch (const BoardError &E) {
    return E.what ();
  }
  return "(no error)";
}

TEST (LspciImport, ReadsVerboseDumpsWithAndWithoutDomains) {
  // As `lspci -vvv -xxx` prints it (verbose lines indented, a blank line
  // after each function), with the tool's own warning mixed in.
  std::string Text =
      "lspci: Unable to load libkmod resources: error -2\n"
      "00:1c.0 PCI bridge: Intel Corporation C620 Series Chipset Family PCI Express Root Port #1 (rev f9) (prog-if 00 [Normal decode])\n"
      "\tControl: I/O+ Mem+ BusMaster+ SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- FastB2B- DisINTx+\r\n"
      "\tBus: primary=00, secondary=01, subordinate=02, sec-latency=0\n"
      "\tCapabilities: [90] Subsystem: Super Micro Computer Inc Device 0953\n"
      "\t\tKernel driver in use: pcieport\n" +
      Rows (BridgeHead (0x8086, 0xA190, 0, 1, 2)) +
      "\n"
      "01:00.0 PCI bridge: ASPEED Technology, Inc. AST1150 PCI-to-PCI Bridge (rev 04) (prog-if 00 [Normal decode])\n" +
      Rows (BridgeHead (0x1A03, 0x1150, 1, 2, 2)) +
      "\n"
      "0000:02:00.0 VGA compatible controller: ASPEED Technology, Inc. ASPEED Graphics Family (rev 41) (prog-if 00 [VGA controller])\n"
      "\tSubsystem: Super Micro Computer Inc Device 0953\n" +
      Rows ({0x03, 0x1A, 0x00, 0x20}) +
      "\n"
      "0001:17:00.0 PCI bridge: Intel Corporation Sky Lake-E PCI Express Root Port A (rev 04)\n" +
      Rows (BridgeHead (0x8086, 0x2030, 0x17, 0x18, 0x18), 4096) +
      "\n"
      "0001:18:00.0 Non-Volatile memory controller: Samsung Electronics Co Ltd NVMe SSD Controller 172Xa/172Xb (rev 01)\n" +
      Rows ({0x4D, 0x14, 0x22, 0xA8}) + "\n";
  Board B = Import (Text);
  ASSERT_EQ (B.Functions.size (), 5u);
  // The header "00:1c.0" names no domain and counts as segment 0, the same segment as the function
  // written "0000:02:00.0".
  EXPECT_EQ (B.Functions[0].Location, (PciLocation{0, 0x00, 0x1C, 0}));
  EXPECT_EQ (B.Functions[0].DeviceId (), 0xA190);
  EXPECT_EQ (B.Functions[2].Location, (PciLocation{0, 0x02, 0x00, 0}));
  // The row starts 03 1a, which read low byte first is 0x1A03.
  EXPECT_EQ (B.Functions[2].VendorId (), 0x1A03);
  EXPECT_EQ (B.Functions[3].Location, (PciLocation{1, 0x17, 0x00, 0}));
  EXPECT_EQ (B.Functions[3].Config.size (), 4096u);
  EXPECT_EQ (B.Functions[4].VendorId (), 0x144D);
  // Segment 0: bus 00 is the only root bus (01 and 02 lie behind bridges);
  // segment 1: bus 17.
  ASSERT_EQ (B.RootBridges.size (), 2u);
  EXPECT_EQ (B.RootBridges[0].Segment, 0);
  EXPECT_EQ (B.RootBridges[0].BusStart, 0x00);
  // With a single root bus in the segment, its range runs up to the last possible bus number,
  // 0xFF, beyond the highest bus seen.
  EXPECT_EQ (B.RootBridges[0].BusEnd, 0xFF);
  EXPECT_EQ (B.RootBridges[1].Segment, 1);
  EXPECT_EQ (B.RootBridges[1].BusStart, 0x17);
  EXPECT_EQ (B.RootBridges[1].BusEnd, 0xFF);
  // The rest of the board keeps its defaults.
  EXPECT_FALSE (B.ChipsetServices.has_value ());
  EXPECT_TRUE (B.Protocols.empty ());
  EXPECT_EQ (B.BootFlow, DefaultBootFlow ());
}

TEST (LspciImport, RootBridgesSplitAtEachRootBus) {
  struct Case {
    const char *Name;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> Functions;
    std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> Expected;  // segment, first, last
  };
  const std::vector<uint8_t> Plain = {0x86, 0x80, 0x00, 0x00};
  // A bus with functions is a root bus unless a bridge's secondary to subordinate range covers it,
  // and each range ends just before the next root bus. In "two sockets" the buses are 00, 02, 17,
  // 19 and 80; 01-02 covers 02 and 18-19 covers 19, which leaves 00-16, 17-7F and 80-FF. In the
  // second case secondary and subordinate are both 0, and taking that as a range would hide bus 00
  // itself. The last case lists domain 2 first but expects the result ordered by segment.
  const std::vector<Case> Cases = {
      {"two sockets",
       {{"00:00.0", Plain}, {"00:1c.0", BridgeHead (0x8086, 0xA190, 0, 1, 2)}, {"02:00.0", Plain},
        {"17:00.0", BridgeHead (0x8086, 0x2030, 0x17, 0x18, 0x19)}, {"19:00.0", Plain}, {"80:00.0", Plain}},
       {{0, 0x00, 0x16}, {0, 0x17, 0x7F}, {0, 0x80, 0xFF}}},
      {"a bridge whose range was never configured hides no bus",
       {{"00:00.0", BridgeHead (0x8086, 0x2030, 0, 0, 0)}, {"40:00.0", Plain}},
       {{0, 0x00, 0x3F}, {0, 0x40, 0xFF}}},
      {"a CardBus bridge's range counts like a bridge's",
       {{"00:00.0", [] { auto H = BridgeHead (0x104C, 0xAC56, 0, 6, 9); H[0x0B] = 0x06, H[0x0A] = 0x07, H[0x0E] = 0x02; return H; }()},
        {"07:00.0", Plain}},
       {{0, 0x00, 0xFF}}},
      {"domains one after the other",
       {{"0002:00:00.0", Plain}, {"0000:10:00.0", Plain}, {"0002:80:00.0", Plain}},
       {{0, 0x10, 0xFF}, {2, 0x00, 0x7F}, {2, 0x80, 0xFF}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    std::string Text;
    for (const auto &[Address, Head] : C.Functions) Text += Address + " device\n" + Rows (Head);
    Board B = Import (Text);
    // Collected as tuples so that one comparison checks the number, order and limits of the ranges
    // together.
    std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> Got;
    for (const BoardRootBridge &R : B.RootBridges) Got.emplace_back (R.Segment, R.BusStart, R.BusEnd);
    EXPECT_EQ (Got, C.Expected);
  }
}

TEST (LspciImport, WrittenDumpsReadBackEqual) {
  BoardFunction Small;
  Small.Location = {0, 0x3B, 0x00, 1};
  Small.Config.assign (256, 0);
  // Since 7 is odd, I * 7 modulo 256 gives each byte value exactly once, so a swapped or shifted
  // byte shows up in the comparison.
  for (size_t I = 0; I < 256; ++I) Small.Config[I] = uint8_t (I * 7);
  // A newline copied into the header would start a line of its own in the dump. The test asks that
  // location and bytes survive such a label; it does not compare the label.
  Small.Label = "NIC port 1\nwith a newline";
  BoardFunction Large;
  Large.Location = {0x12, 0xAF, 0x1F, 7};
  Large.Config.assign (4096, 0xC3);
  std::string Text = FormatLspciDump ({Small, Large});
  Board       B = Import (Text);
  ASSERT_EQ (B.Functions.size (), 2u);
  EXPECT_EQ (B.Functions[0].Location, Small.Location);
  EXPECT_EQ (B.Functions[0].Config, Small.Config);
  EXPECT_EQ (B.Functions[1].Location, Large.Location);
  EXPECT_EQ (B.Functions[1].Config, Large.Config);
  // Large has no label, so its header carries the text "PCI function".
  EXPECT_THAT (Text, HasSubstr ("0012:af:1f.7 PCI function\n00: c3"));
  EXPECT_THAT (Text, HasSubstr ("\nff0: c3"));
}

struct BadDump {
  const char *Name;
  // A std::string rather than a C string, because the Utf16 and Binary cases contain NUL bytes and
  // give their length. Their literals are split after the hex escapes, as a following 0 or E would
  // be read as one more hex digit.
  std::string Text;
  // Looked for as a substring, so a case may leave out the start or the end of the message.
  const char *Error;
  // Prints the name alone, which keeps texts such as the 1 MiB line of HugeLine out of the test
  // output.
  friend void PrintTo (const BadDump &B, std::ostream *Os) { *Os << B.Name; }
};

class LspciImportErrors : public ::testing::TestWithParam<BadDump> {};

TEST_P (LspciImportErrors, SayWhatAndWhere) { EXPECT_THAT (ErrorOf (GetParam ().Text), HasSubstr (GetParam ().Error)); }

std::string WithRow (int Row, const std::string &Replacement) {
  std::string Text = "00:00.0 Host bridge\n" + Rows ({0x86, 0x80});
  size_t      Pos = 0;
  for (int I = 0; I < Row + 1; ++I) Pos = Text.find ('\n', Pos) + 1;
  size_t End = Text.find ('\n', Pos);
  // The old row's newline is kept from End on, so Replacement must not bring its own.
  return Text.substr (0, Pos) + Replacement + Text.substr (End);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, LspciImportErrors,
    ::testing::Values (
        BadDump{"NotHex", WithRow (2, "20: 00 00 00 zz 00 00 00 00 00 00 00 00 00 00 00 00"),
                "dump.txt:4:13: expected config bytes \" hh\" after \"20:\", found \" zz 00"},
        BadDump{"NotBytes", WithRow (2, "20: hello"), "dump.txt:4:4: expected config bytes \" hh\" after \"20:\""},
        BadDump{"TwoSpaces", WithRow (2, "20:  00 00"), "dump.txt:4:4: expected config bytes"},
        BadDump{"TrailingText", WithRow (1, "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  garbage"),
                "dump.txt:3:52: expected config bytes"},
        BadDump{"BeyondFff", "00:00.0 a\n" + Rows ({1}) + "ff8: 00 00 00 00 00 00 00 00 00\n",
                "dump.txt:18: config bytes beyond offset 0xfff for function 0000:00:00.0"},
        BadDump{"RowsOnly", "00: 86 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", "dump.txt: no PCI functions found"},
        BadDump{"OnlyHeader", "00:00.0 Host bridge\n\n01:00.0 VGA\n" + Rows ({1}),
                "dump.txt:1: function 0000:00:00.0 has no config dump; run lspci with -xxx"},
        BadDump{"PlainX", "00:00.0 Host bridge\n" + Rows ({1}).substr (0, 4 * 52),
                "function 0000:00:00.0 has config bytes only up to 0x3f; expected 256 (lspci -xxx) or 4096 (lspci -xxxx)"},
        BadDump{"CutInExtendedSpace", "00:00.0 a\n" + Rows ({1}) + "100: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n",
                "dump.txt:18: function 0000:00:00.0 stops at 0x10f, inside its extended configuration space; expected 256 "
                "bytes (lspci -xxx) or 4096 (lspci -xxxx): the dump is cut short"},
        BadDump{"Twice", "00:00.0 a\n" + Rows ({1}) + "0000:00:00.0 b\n" + Rows ({1}),
                "dump.txt:18: function 0000:00:00.0 appears twice (first at line 1)"},
        BadDump{"CrOnly", "00:00.0 a\r" + Rows ({1}), "dump.txt:1: a carriage return (CR) inside the line"},
        BadDump{"Utf16", std::string ("\xFF\xFE" "0\0" "0\0", 6) + "\n", "dump.txt:1: the file is UTF-16 text"},
        BadDump{"BigDomain", "10000:00:00.0 a\n" + Rows ({1}), "dump.txt:1: domain 10000 does not fit a 16-bit PCI segment"},
        BadDump{"Empty", "", "dump.txt: no PCI functions found"},
        BadDump{"Binary", std::string ("\x7f" "ELF\x02\x01\x01\0\0\0", 10) + "\n", "dump.txt: no PCI functions found"},
        BadDump{"HugeLine", "00:00.0 " + std::string (1 << 20, 'x') + "\n",
                "dump.txt:1: line longer than 65536 characters"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

// Produces an endless-looking dump lazily: Count functions, each a header and
// its 256 bytes on one row (a row may carry any number of bytes), without
// ever holding the text. The cap counts functions, not rows: one row apiece
// keeps the two imports of 65,536 functions and more to a second or two in
// the sanitizer build.
class GeneratedDump : public std::streambuf {
 public:
  explicit GeneratedDump (size_t Count) : Count_ (Count), Rows_ (OneRow ({0x86, 0x80})) {}

 protected:
  // The stream calls this when the current chunk is used up. It has to make the next chunk the
  // read area and return its first character without consuming it.
  int_type underflow () override {
    if (Next_ >= Count_) return traits_type::eof ();
    size_t F = Next_++;
    // Splits the index into 3 bits of function, 5 of device, 8 of bus and the domain above them:
    // 65535 gives 0000:ff:1f.7 and 65536 gives 0001:00:00.0. No address repeats, so the duplicate
    // check cannot end the import before the cap does.
    Chunk_ = fmt::format ("{:04x}:{:02x}:{:02x}.{:x} Device\n", F >> 16, (F >> 8) & 0xFF, (F >> 3) & 0x1F, F & 7);
    Chunk_ += Rows_;
    // Set only once the chunk is complete, because appending may move the string's storage.
    setg (Chunk_.data (), Chunk_.data (), Chunk_.data () + Chunk_.size ());
    return traits_type::to_int_type (Chunk_[0]);
  }

 private:
  size_t      Count_;
  std::string Rows_;
  size_t      Next_ = 0;
  // The stream's read pointers point into this string, so it is a member and changes only in
  // underflow.
  std::string Chunk_;
};

TEST (LspciImport, AHundredThousandFunctionsEndInAClearError) {
  GeneratedDump Gen (100000);
  std::istream  In (&Gen);
  try {
    ImportLspci (In, "huge.txt");
    ADD_FAILURE () << "no error";
  } catch (const BoardError &E) {
    EXPECT_THAT (E.what (), HasSubstr (fmt::format ("huge.txt:{}: more than 65536 functions", 65536 * 2 + 1)));
  }
  // The cap itself is a size a board may have.
  GeneratedDump AtCap (65536);
  std::istream  In2 (&AtCap);
  EXPECT_EQ (ImportLspci (In2, "cap.txt").Functions.size (), 65536u);
}

// A file above its limit is refused from its size, before any of it is read
// (the message gives the size the file has): a sparse file one byte over each
// limit.
TEST (LspciImportLimits, AFileAboveItsLimitIsRefusedBeforeItIsRead) {
  test::TempDir Dir;
  struct Case {
    const char *Name;
    uint64_t    Size;
    // Picks the importer, and with it the wording and the limit expected in the message.
    bool        Dump;
  };
  for (const Case &C : {Case{"dump.txt", kMaxDumpBytes + 1, true}, Case{"board.json", kMaxInputBytes + 1, false}}) {
    const std::filesystem::path P = Dir.Write (C.Name, "");
    // Extends the empty file to its size without writing data, so the test need not produce that
    // many bytes.
    std::filesystem::resize_file (P, C.Size);
    try {
      if (C.Dump) ImportLspciFile (P);
      else LoadBoardFile (P);
      ADD_FAILURE () << C.Name << " was read";
    } catch (const BoardError &E) {
      EXPECT_THAT (E.what (), HasSubstr (fmt::format ("{}: is {} bytes; the most {} can be is {} bytes", P.string (), C.Size,
                                                      C.Dump ? "an lspci dump" : "a board file",
                                                      C.Dump ? kMaxDumpBytes : kMaxInputBytes)));
    }
  }
}

}  // namespace
}  // namespace kelvane::host
