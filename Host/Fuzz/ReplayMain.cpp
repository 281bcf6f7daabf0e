// Runs a libFuzzer harness over the files named on the command line, for
// builds without libFuzzer (and to replay a crash a fuzzing run found).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size);

int main (int Argc, char **Argv)
{
  for (int Index = 1; Index < Argc; Index++) {
    std::ifstream File (Argv[Index], std::ios::binary);
    if (!File) {
      std::fprintf (stderr, "%s: cannot read\n", Argv[Index]);
      return 2;
    }
    std::vector<uint8_t> Bytes ((std::istreambuf_iterator<char> (File)), {});
    LLVMFuzzerTestOneInput (Bytes.data (), Bytes.size ());
  }
  return 0;
}
