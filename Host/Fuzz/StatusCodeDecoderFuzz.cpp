// libFuzzer harness for the status code decoder. Input: code type (4 bytes),
// code value (4 bytes), then the status code data. The same bytes also serve
// as the memory that pointer arguments may point into, at a made-up address,
// so the string, GUID and time readers are exercised too.
//
// The normal build gives this harness a driver that replays the files named
// on its command line; `./kelvane.sh fuzz [seconds]` builds it with clang's
// libFuzzer and runs it.
#include "StatusCode/StatusCodeDecoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t InputAddress = 0x10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 8) {
    return 0;
  }
  uint32_t Type = 0;
  uint32_t Value = 0;
  std::memcpy (&Type, Data, 4);
  std::memcpy (&Value, Data + 4, 4);
  kelvane::host::MemoryReader Memory = [Data, Size](uint64_t Address, std::span<uint8_t> Buffer) -> size_t {
    if (Address < InputAddress || Address - InputAddress >= Size) {
      return 0;
    }
    size_t Offset = static_cast<size_t>(Address - InputAddress);
    size_t Count = std::min (Buffer.size (), Size - Offset);
    std::memcpy (Buffer.data (), Data + Offset, Count);
    return Count;
  };
  kelvane::host::DecodedStatusCode Decoded =
    kelvane::host::DecodeStatusCode (Type, Value, std::span<const uint8_t> (Data + 8, Size - 8), "Fuzz", Memory);
  // Every outcome is bounded text.
  if (Decoded.Text.size () > 1000000) {
    __builtin_trap ();
  }
  return 0;
}
