/*
 * Walks one instruction front to back with a single cursor, Index: prefixes, an optional REX byte,
 * the opcode, then an immediate or further opcode bytes. Each read follows a check against
 * Available, and running out returns a default result, whose Op is None. On success Index stands
 * just past the last byte and becomes Length.
 */
#include "Loader/X64Decoder.h"

namespace kelvane::host {

PrivilegedInstruction DecodePrivilegedInstruction (const uint8_t *Bytes, size_t Available)
{
  PrivilegedInstruction Result;
  if (Available > MaxInstructionLength) {
    Available = MaxInstructionLength;
  }

  bool   OperandSize16 = false;
  size_t Index = 0;
  for (; Index < Available; ++Index) {
    const uint8_t B = Bytes[Index];
    if (B == 0x66) {
      OperandSize16 = true;
    } else if (B == 0x67 || B == 0x26 || B == 0x2E || B == 0x36 || B == 0x3E || B == 0x64 || B == 0x65) {
      // Address size and segment overrides change nothing for these forms.
    } else {
      break;
    }
  }
  if (Index < Available && (Bytes[Index] & 0xF0) == 0x40) {
    // A REX prefix only counts when the opcode follows it directly.
    ++Index;
  }
  if (Index >= Available) {
    return {};
  }

  // A prefix after REX lands here as the opcode, so 48 66 ED gives None.
  const uint8_t Opcode = Bytes[Index++];
  const uint8_t WideWidth = OperandSize16 ? 2 : 4;
  switch (Opcode) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      if (Index >= Available) {
        return {};
      }
      // Bit 1 of the opcode selects out and bit 0 the wide form: E7 is out with Width 4, 66 E7 has
      // Width 2, and E4 is in with Width 1.
      Result.Op = (Opcode & 0x02) != 0 ? PrivilegedOp::Out : PrivilegedOp::In;
      Result.Width = (Opcode & 0x01) != 0 ? WideWidth : 1;
      Result.Port = Bytes[Index++];
      break;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      Result.Op = (Opcode & 0x02) != 0 ? PrivilegedOp::Out : PrivilegedOp::In;
      Result.Width = (Opcode & 0x01) != 0 ? WideWidth : 1;
      Result.PortInDx = true;
      break;
    case 0xFA:
      Result.Op = PrivilegedOp::Cli;
      break;
    case 0xFB:
      Result.Op = PrivilegedOp::Sti;
      break;
    case 0xCC:
      Result.Op = PrivilegedOp::Int3;
      break;
    case 0x0F:
      if (Index < Available && Bytes[Index] == 0x31) {
        Result.Op = PrivilegedOp::Rdtsc;
        Index += 1;
      } else if (Index + 1 < Available && Bytes[Index] == 0x01 && Bytes[Index + 1] == 0xF9) {
        Result.Op = PrivilegedOp::Rdtscp;
        Index += 2;
      } else {
        return {};
      }
      break;
    default:
      return {};
  }
  Result.Length = static_cast<uint8_t>(Index);
  return Result;
}

}  // namespace kelvane::host
