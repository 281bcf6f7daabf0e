// Runs a libFuzzer harness over the inputs named on the command line (files,
// or directories whose files run in name order), for builds without
// libFuzzer: ctest replays every target's starting corpus and the inputs
// that once made it crash. A failing input ends the run as it would under
// libFuzzer, with the sanitizer's report; the last line names the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size);

int main (int Argc, char **Argv)
{
  namespace fs = std::filesystem;
  std::vector<fs::path> Inputs;
  for (int Index = 1; Index < Argc; Index++) {
    std::error_code Ec;
    if (fs::is_directory (Argv[Index], Ec)) {
      std::vector<fs::path> Files;
      for (const fs::directory_entry &E : fs::directory_iterator (Argv[Index], Ec)) {
        if (E.is_regular_file ()) {
          Files.push_back (E.path ());
        }
      }
      std::sort (Files.begin (), Files.end ());
      Inputs.insert (Inputs.end (), Files.begin (), Files.end ());
    } else {
      Inputs.emplace_back (Argv[Index]);
    }
  }
  for (const fs::path &Path : Inputs) {
    std::ifstream File (Path, std::ios::binary);
    if (!File) {
      std::fprintf (stderr, "%s: cannot read\n", Path.c_str ());
      return 2;
    }
    std::vector<uint8_t> Bytes ((std::istreambuf_iterator<char> (File)), {});
    std::fprintf (stderr, "replaying %s (%zu bytes)\n", Path.c_str (), Bytes.size ());
    LLVMFuzzerTestOneInput (Bytes.data (), Bytes.size ());
  }
  std::printf ("%zu inputs replayed\n", Inputs.size ());
  return 0;
}
