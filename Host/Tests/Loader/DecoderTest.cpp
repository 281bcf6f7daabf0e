// The instruction decoder the fault handler relies on, on byte arrays.
#include "Loader/X64Decoder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <vector>

namespace kelvane::host {
namespace {

// Width is in bytes and stays 0 for operations without a port. Port counts only when PortInDx is
// false.
struct DecodeCase {
  const char          *What;
  std::vector<uint8_t> Bytes;  // followed by filler the decoder must not take
  PrivilegedOp         Op;
  uint8_t              Length;
  uint8_t              Width;
  bool                 PortInDx;
  uint8_t              Port;
};

// GoogleTest finds this by argument-dependent lookup and prints the description instead of the
// object's raw bytes.
void PrintTo (const DecodeCase &C, std::ostream *Os) { *Os << C.What; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P (DecodeTest, GivesOperationWidthPortAndLength)
{
  const DecodeCase &C = GetParam ();
  std::vector<uint8_t> Bytes = C.Bytes;
  // The filler is counted in the size passed on, so the decoder must find the instruction's end
  // itself: for {0xE4, 0x80} it is given 5 bytes and must answer Length 2.
  Bytes.insert (Bytes.end (), {0x90, 0x90, 0x90});
  const PrivilegedInstruction I = DecodePrivilegedInstruction (Bytes.data (), Bytes.size ());
  EXPECT_EQ (I.Op, C.Op);
  // A row expecting None has only its operation checked; its remaining columns are never compared.
  if (C.Op != PrivilegedOp::None) {
    EXPECT_EQ (I.Length, C.Length);
  }
  if (C.Op == PrivilegedOp::In || C.Op == PrivilegedOp::Out) {
    EXPECT_EQ (I.Width, C.Width);
    EXPECT_EQ (I.PortInDx, C.PortInDx);
    // With the port in DX the instruction carries no port number, so I.Port is left unchecked.
    if (!C.PortInDx) {
      EXPECT_EQ (I.Port, C.Port);
    }
  }
}

using enum PrivilegedOp;
// The pairs pin how width is chosen: 0xE5 alone reads 4 bytes, 0x66 before it makes that 2, yet
// 0x66 before the byte form 0xEC leaves it at 1. In "out imm8, al" the port 0xED is also the
// opcode of "in eax, dx", so a decoder that takes the operand for an opcode fails. The None rows
// are near misses: 0F 01 F8 differs from rdtscp only in its last byte.
INSTANTIATE_TEST_SUITE_P (
    Forms, DecodeTest,
    testing::Values (
        DecodeCase{"in al, imm8", {0xE4, 0x80}, In, 2, 1, false, 0x80},
        DecodeCase{"in eax, imm8", {0xE5, 0x71}, In, 2, 4, false, 0x71},
        DecodeCase{"in ax, imm8", {0x66, 0xE5, 0x71}, In, 3, 2, false, 0x71},
        DecodeCase{"in al, dx", {0xEC}, In, 1, 1, true, 0},
        DecodeCase{"in ax, dx", {0x66, 0xED}, In, 2, 2, true, 0},
        DecodeCase{"in eax, dx", {0xED}, In, 1, 4, true, 0},
        DecodeCase{"out imm8, al", {0xE6, 0xED}, Out, 2, 1, false, 0xED},
        DecodeCase{"out imm8, ax", {0x66, 0xE7, 0x70}, Out, 3, 2, false, 0x70},
        DecodeCase{"out imm8, eax", {0xE7, 0x70}, Out, 2, 4, false, 0x70},
        DecodeCase{"out dx, al", {0xEE}, Out, 1, 1, true, 0},
        DecodeCase{"out dx, ax", {0x66, 0xEF}, Out, 2, 2, true, 0},
        DecodeCase{"out dx, eax", {0xEF}, Out, 1, 4, true, 0},
        DecodeCase{"REX.W does not widen in", {0x48, 0xED}, In, 2, 4, true, 0},
        DecodeCase{"0x66 with REX", {0x66, 0x41, 0xEF}, Out, 3, 2, true, 0},
        DecodeCase{"segment and address-size prefixes", {0x2E, 0x67, 0x66, 0xEC}, In, 4, 1, true, 0},
        DecodeCase{"cli", {0xFA}, Cli, 1, 0, false, 0},
        DecodeCase{"sti", {0xFB}, Sti, 1, 0, false, 0},
        DecodeCase{"int3", {0xCC}, Int3, 1, 0, false, 0},
        DecodeCase{"rdtsc", {0x0F, 0x31}, Rdtsc, 2, 0, false, 0},
        DecodeCase{"rdtscp", {0x0F, 0x01, 0xF9}, Rdtscp, 3, 0, false, 0},
        DecodeCase{"rdtsc with REX", {0x48, 0x0F, 0x31}, Rdtsc, 3, 0, false, 0},
        DecodeCase{"another 0F 01 form (swapgs)", {0x0F, 0x01, 0xF8}, None, 0, 0, false, 0},
        DecodeCase{"rdmsr", {0x0F, 0x32}, None, 0, 0, false, 0},
        DecodeCase{"REX not directly before the opcode", {0x48, 0x66, 0xED}, None, 0, 0, false, 0},
        DecodeCase{"insb (string form)", {0x6C}, None, 0, 0, false, 0},
        DecodeCase{"rep outsb (string form)", {0xF3, 0x6E}, None, 0, 0, false, 0},
        DecodeCase{"lock prefix", {0xF0, 0xEC}, None, 0, 0, false, 0},
        DecodeCase{"int 3 two-byte form", {0xCD, 0x03}, None, 0, 0, false, 0},
        DecodeCase{"hlt", {0xF4}, None, 0, 0, false, 0},
        DecodeCase{"mov (no privileged op)", {0x48, 0x89, 0xC8}, None, 0, 0, false, 0}),
    [] (const testing::TestParamInfo<DecodeCase> &Info) {
      // GoogleTest accepts only letters, digits and underscores here, so "in al, imm8" becomes
      // "in_al__imm8". Descriptions that differ only in punctuation would collide, and duplicate
      // names are rejected.
      std::string Name;
      for (const char *P = Info.param.What; *P != 0; ++P) {
        // std::isalnum is undefined for negative values, which a plain char can hold, hence the
        // cast.
        Name.push_back (std::isalnum (static_cast<unsigned char>(*P)) ? *P : '_');
      }
      return Name;
    });

TEST (Decode, NeverReadsBeyondAvailable)
{
  // Cut-off forms: an imm8 port missing, or prefixes with no opcode. Each is
  // copied into an exact-size heap buffer, so ASan reports any read past it.
  const std::vector<std::vector<uint8_t>> Cut = {{}, {0xE4}, {0x66, 0xE7}, {0x66}, {0x66, 0x48}, {0x0F}, {0x0F, 0x01}};
  // The empty entry makes a zero-length allocation: a non-null pointer from which not even one
  // byte may be read.
  for (const auto &Bytes : Cut) {
    std::unique_ptr<uint8_t[]> Exact (new uint8_t[Bytes.size ()]);
    std::copy (Bytes.begin (), Bytes.end (), Exact.get ());
    EXPECT_EQ (DecodePrivilegedInstruction (Exact.get (), Bytes.size ()).Op, PrivilegedOp::None) << Bytes.size ();
  }

  // Fifteen 0x66 prefixes leave no room for the opcode within the limit.
  std::vector<uint8_t> Long (MaxInstructionLength, 0x66);
  // The opcode is present and within the size passed, so None here can only come from the length
  // limit, not from running out of bytes.
  Long.push_back (0xEC);
  EXPECT_EQ (DecodePrivilegedInstruction (Long.data (), Long.size ()).Op, PrivilegedOp::None);
  // One prefix fewer puts the opcode on the last permitted byte: 14 prefixes and 0xEC make 15. The
  // limit is therefore inclusive, and repeated prefixes are accepted.
  Long.erase (Long.begin ());
  EXPECT_EQ (DecodePrivilegedInstruction (Long.data (), Long.size ()).Op, PrivilegedOp::In);
}

}  // namespace
}  // namespace kelvane::host
