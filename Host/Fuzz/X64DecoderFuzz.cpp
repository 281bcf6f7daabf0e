// The fault handler's instruction decoder on any bytes: what it reads stays
// within the bytes it is given, what it answers is an instruction the host
// can emulate and step over, and it answers the same however many bytes
// follow the instruction.
#include "Fuzz/FuzzSupport.h"
#include "Loader/X64Decoder.h"

#include <algorithm>
#include <vector>

using namespace kelvane::host;

namespace {

bool Same (const PrivilegedInstruction &A, const PrivilegedInstruction &B)
{
  return A.Op == B.Op && A.Length == B.Length && A.Width == B.Width && A.PortInDx == B.PortInDx && A.Port == B.Port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  // A copy of exactly Size bytes: ASan reports any read past Available.
  const std::vector<uint8_t> Bytes (Data, Data + Size);
  const PrivilegedInstruction I = DecodePrivilegedInstruction (Bytes.data (), Bytes.size ());
  if (I.Op == PrivilegedOp::None) {
    return 0;
  }
  if (I.Length == 0 || I.Length > MaxInstructionLength || I.Length > Size) {
    fuzz::Fail ("a decoded instruction's length is outside the bytes given");
  }
  const bool InOut = I.Op == PrivilegedOp::In || I.Op == PrivilegedOp::Out;
  if (InOut != (I.Width == 1 || I.Width == 2 || I.Width == 4)) {
    fuzz::Fail ("an in/out without a width of 1, 2 or 4 bytes, or a width on another instruction");
  }
  // Just the instruction's bytes decode the same: it was not cut off, and
  // what follows it played no part.
  const std::vector<uint8_t> Exact (Bytes.begin (), Bytes.begin () + I.Length);
  if (!Same (I, DecodePrivilegedInstruction (Exact.data (), Exact.size ()))) {
    fuzz::Fail ("the instruction decodes differently without the bytes after it");
  }
  // One byte fewer is an instruction cut off by the end of what may be read.
  if (DecodePrivilegedInstruction (Exact.data (), Exact.size () - 1).Op != PrivilegedOp::None) {
    fuzz::Fail ("an instruction cut short by one byte still decodes");
  }
  return 0;
}
