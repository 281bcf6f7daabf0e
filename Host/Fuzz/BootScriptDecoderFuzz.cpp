// The boot script decoder on any table bytes, and every accessor of what it
// decoded. Entries it keeps lie inside the bytes, in order.
#include "Fuzz/FuzzSupport.h"
#include "Smm/BootScriptDecoder.h"

#include <span>

using namespace kelvane::host;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  DecodedBootScript Script = DecodeBootScript (std::span<const uint8_t> (Data, Size));
  uint64_t Sum = 0;
  uint32_t Next = 0;
  for (const BootScriptEntry &E : Script.Entries) {
    if (E.Offset < Next || E.Offset + size_t (E.Length) > Size) {
      fuzz::Fail ("an entry lies outside the table or out of order");
    }
    Next = E.Offset + E.Length;
    Sum += E.Value () + E.Bus () + E.Device () + E.Function () + E.Register () + E.ElementSize ();
    Sum += BootScriptOpCodeName (E.OpCode).size ();
  }
  Sum += Script.PciConfigWrites ().size ();
  if (Script.Terminated && Script.EndOffset > Size) {
    fuzz::Fail ("the terminator lies past the table");
  }
  // Keeps the accessors' results alive.
  return Sum == 0x5A5A5A5A5A5A5A5Aull ? -1 : 0;
}
