// A whole boot of the host build of the module on a board made from the
// input, any boot flow, SMM locked before or after the driver's ready-to-lock
// work, and an S3 resume at the end that must bring back every register the
// boot programmed on segment 0 (NativeBoot.h). libFuzzer sees the driver's
// branches, which a boot of the image hides from it.
#include "Fuzz/NativeBoot.h"

using namespace kelvane::host;

KELVANE_FUZZ_MAP_FIRMWARE_FIRST

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  fuzz::NativeBoot (In, 0);
  return 0;
}
