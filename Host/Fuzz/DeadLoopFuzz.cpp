// The firmware's dead-loop image scan (host build of the module) on any
// image bytes: the debug path search through PE32, PE32+ and TE headers and
// CodeView entries, the name it makes of the path, and the downward scan for
// "MZ" with the messages it reports.
//
// An image's header fields are RVAs the locator follows without bounds, as a
// loaded image guarantees they stay inside it. Here the input sits in a
// reserved window large enough for every address those fields can reach
// (2 MB below for the scan, 64 KB below for a TE adjustment, 4 GB above for
// a 32-bit RVA, and a debug directory of at most 1 MB behind that); what the
// input does not cover reads as zero. A loaded image's debug directory holds
// a few entries; a size beyond 1 MB is cut to below it, where the TE or PE
// header would keep it, so the walk over it stays short. The scan down from
// the caller stops at the first "MZ" on a 16-byte boundary, which in a real
// image is its own header: one deeper in the input is taken apart ("Mz"), so
// every header the locator reads is the one the window is laid out for.
#include "Fuzz/FuzzSupport.h"
#include "StatusCode/StatusCodeListener.h"

#include <Library/DeadLoopLib.h>
#include "../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

using namespace kelvane::host;

namespace {

constexpr size_t Below = (2u << 20) + (64u << 10);
constexpr size_t Above = (4ull << 30) + (4u << 20);
constexpr uint32_t MaxDirectorySize = 1u << 20;

// Cuts every field the locator may read as the debug directory's size (TE at
// 0x24 from the header, PE32 at 0xAC, PE32+ at 0xBC) to below MaxDirectorySize.
void BoundDirectorySizes (uint8_t *Image)
{
  size_t Header = 0;
  if (Image[0] == 'M' && Image[1] == 'Z') {
    Header = (Image[0x3C] | (Image[0x3D] << 8));
  }
  for (size_t Field : {Header + 0x24, Header + 0xAC, Header + 0xBC}) {
    uint32_t Size = 0;
    std::memcpy (&Size, Image + Field, sizeof (Size));
    Size %= MaxDirectorySize;
    std::memcpy (Image + Field, &Size, sizeof (Size));
  }
}

uint8_t *Window ()
{
  static uint8_t *Base = [] {
    void *M = mmap (nullptr, Below + Above, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (M == MAP_FAILED) {
      fuzz::Fail ("cannot reserve the image window");
    }
    return static_cast<uint8_t *> (M);
  }();
  return Base;
}

}  // namespace

KELVANE_FUZZ_MAP_FIRMWARE_FIRST

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  fuzz::FuzzInput In (Data, Size);
  const uint8_t Flags = In.U8 ();
  const size_t BufferSize = (Flags & 0x80) != 0 ? In.U8 () : DEAD_LOOP_NAME_SIZE;
  const size_t CallerOffset = In.U16 ();
  std::span<const uint8_t> Image = In.Rest ();
  if (Image.size () > (1u << 20)) {
    return 0;
  }

  uint8_t *ImageBase = Window () + Below;
  if (!Image.empty ()) {
    std::memcpy (ImageBase, Image.data (), Image.size ());
  }
  for (size_t Offset = 16; Offset + 1 < Image.size (); Offset += 16) {
    if (ImageBase[Offset] == 'M' && ImageBase[Offset + 1] == 'Z') {
      ImageBase[Offset + 1] = 'z';
    }
  }
  BoundDirectorySizes (ImageBase);

  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  {
    fuzz::Attached Module (P);
    fuzz::Firmware::Get ().Construct ({"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
                                       "HobLibConstructor", "DxeDebugPrintErrorLevelLibConstructor"});
    FW_CALL (PeCoffLoaderGetPdbPointer, static_cast<VOID *> (ImageBase));
    std::vector<CHAR8> Name (BufferSize + 1, 0);
    FW_CALL (GetModuleNameFromImage, static_cast<VOID *> (ImageBase), Name.data (), UINTN (BufferSize));
    if (Name[BufferSize] != 0) {
      fuzz::Fail ("the name ran past its buffer");
    }
    // The scan finds the first "MZ" at or below the address; the image's own
    // is there when the input starts with one.
    if ((Flags & 1) != 0) {
      FW_CALL (PrintCallerModule, reinterpret_cast<UINTN> (ImageBase) + CallerOffset);
    }
  }
  Listener.DebugMessages ();
  // Put the window back to zeros for the next input.
  std::fill (ImageBase, ImageBase + std::max<size_t> (Image.size (), 0x10000 + 0x100), 0);
  return 0;
}
