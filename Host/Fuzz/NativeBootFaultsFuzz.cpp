// The native whole boot of NativeBootFuzz with up to three service calls
// failed, on the DXE side or the SMM side, each the how-manieth call and with
// the status the input chooses: the driver's answer to any of them may be a
// boot that programs less, but never a crash, a sanitizer report or a hang.
#include "Fuzz/NativeBoot.h"

using namespace kelvane::host;

KELVANE_FUZZ_MAP_FIRMWARE_FIRST

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  fuzz::NativeBoot (In, 3);
  return 0;
}
