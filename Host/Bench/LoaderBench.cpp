// The loader's costs: loading and starting the real KelvaneDxe.efi, and one
// emulated port read (a fault, the decoder, the trampoline, the platform).
#include "Loader/LoadedImage.h"

#include "Tests/Loader/TinyImage.h"

#include <Guid/Guids.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace kelvane::host {
namespace {

std::vector<uint8_t> ReadImage ()
{
  std::ifstream In (KELVANE_EFI_IMAGE_PATH, std::ios::binary);
  return std::vector<uint8_t> ((std::istreambuf_iterator<char> (In)), std::istreambuf_iterator<char> ());
}

void LoadKelvaneDxe (benchmark::State &State)
{
  const std::vector<uint8_t> File = ReadImage ();
  for (auto _ : State) {
    Platform P;
    auto Image = LoadedImage::Load (P, File);
    benchmark::DoNotOptimize (Image->Base ());
  }
}
BENCHMARK (LoadKelvaneDxe);

// Start-up with the TSC frequency already published, so the calibration's
// wait (real time, or its bound) does not dominate.
void StartKelvaneDxe (benchmark::State &State)
{
  const std::vector<uint8_t> File = ReadImage ();
  for (auto _ : State) {
    Platform P;
    static uint64_t Frequency = 2000000000;
    P.InstallConfigurationTable (gTscFrequencyGuid, &Frequency);
    auto Image = LoadedImage::Load (P, File);
    benchmark::DoNotOptimize (Image->Start ());
  }
}
BENCHMARK (StartKelvaneDxe);

// A tiny image whose entry reads port 0x80 a thousand times.
void EmulatedPortRead (benchmark::State &State)
{
  test::TinyImage I;
  I.Sections.push_back (test::TinySection{".text", test::SectionCode,
                                          {0xB9, 0xE8, 0x03, 0x00, 0x00,   // mov ecx, 1000
                                           0xBA, 0x80, 0x00, 0x00, 0x00,   // mov edx, 0x80
                                           0xED,                           // in eax, dx
                                           0xFF, 0xC9,                     // dec ecx
                                           0x75, 0xFB,                     // jnz back to the in
                                           0x31, 0xC0, 0xC3}});            // xor eax, eax; ret
  Platform P;
  P.SetIoLogEnabled (State.range (0) != 0);
  auto Image = LoadedImage::Load (P, I.Build ());
  for (auto _ : State) {
    benchmark::DoNotOptimize (Image->Start ());
    if (State.range (0) != 0) {
      P.ClearIoLog ();
    }
  }
  State.SetItemsProcessed (State.iterations () * 1000);
}
BENCHMARK (EmulatedPortRead)->ArgName ("IoLog")->Arg (0)->Arg (1);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
