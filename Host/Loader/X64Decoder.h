// Decoder for the few privileged x86-64 instructions a loaded firmware image
// executes and the host emulates: port I/O, cli/sti, int3, and rdtsc/rdtscp
// (which fault while the thread runs with its TSC trapped, Loader/TscTrap.h). It runs inside
// a signal handler, so it only reads the bytes it is given, allocates
// nothing and keeps no state.
#ifndef KELVANE_HOST_LOADER_X64_DECODER_H_
#define KELVANE_HOST_LOADER_X64_DECODER_H_

#include <cstddef>
#include <cstdint>

namespace kelvane::host {

enum class PrivilegedOp : uint8_t {
  None,  // not an instruction the host emulates
  In,    // in al/ax/eax, imm8 or dx
  Out,   // out imm8 or dx, al/ax/eax
  Cli,
  Sti,
  Int3,
  Rdtsc,   // 0F 31
  Rdtscp,  // 0F 01 F9
};

struct PrivilegedInstruction {
  PrivilegedOp Op = PrivilegedOp::None;
  uint8_t      Length = 0;    // bytes including prefixes; the RIP advance
  uint8_t      Width = 0;     // In/Out: 1, 2 or 4 bytes
  bool         PortInDx = false;  // In/Out: port in dx, else in Port
  uint8_t      Port = 0;      // In/Out with an imm8 port
};

// The longest instruction x86-64 accepts; longer prefix runs fault with #UD.
inline constexpr size_t MaxInstructionLength = 15;

// Decodes the instruction at Bytes[0]. Available is how many bytes may be
// read (the decoder never reads beyond it). Accepted prefixes: 0x66 (16-bit
// operand size for in/out), 0x67, segment overrides, and one REX prefix
// directly before the opcode (REX.W does not widen in/out). Anything else,
// including the string forms ins/outs and an instruction cut off by
// Available, gives Op == None.
PrivilegedInstruction DecodePrivilegedInstruction (const uint8_t *Bytes, size_t Available);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_X64_DECODER_H_
