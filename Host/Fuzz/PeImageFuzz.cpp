// The PE/COFF loader on any file: validation, mapping and relocation on a
// plain buffer, then the whole load onto a platform (pages below 4 GB,
// section protections, image handle) and its unload. Nothing runs the image.
#include "Fuzz/FuzzSupport.h"
#include "Loader/LoadedImage.h"
#include "Loader/PeImage.h"

#include <span>
#include <vector>

using namespace kelvane::host;

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  std::span<const uint8_t> File (Data, Size);
  PeLayout Layout;
  try {
    Layout = ParsePeImage (File, "fuzz.efi");
  } catch (const ImageError &) {
    return 0;
  }

  std::vector<uint8_t> Memory (Layout.SizeOfImage);
  MapPeImage (Layout, File, Memory);
  try {
    RelocatePeImage (Layout, Memory, 0x7F000000ull, "fuzz.efi");
  } catch (const ImageError &) {
    // Refused part way: the image must not run, and nothing here runs it.
  }

  Platform P;
  try {
    std::unique_ptr<LoadedImage> Image = LoadedImage::Load (P, File, {}, "fuzz.efi");
    if (Image->Base () == 0 || Image->Base () + Image->Size () > 0x100000000ull) {
      fuzz::Fail ("the image was mapped outside the first 4 GB");
    }
  } catch (const ImageError &) {
  }
  return 0;
}
