// PE32+ image files: validation, mapping and base relocation, independent of
// where the memory comes from. LoadedImage (LoadedImage.h) puts these steps
// together on a Platform; tests and tools may use them on plain buffers.
//
// Every check reads the file through bounds-checked offsets, so a malformed
// or truncated file is refused with an ImageError whose text names the file,
// the structure and the offending value; nothing is read outside the buffer.
#ifndef KELVANE_HOST_LOADER_PE_IMAGE_H_
#define KELVANE_HOST_LOADER_PE_IMAGE_H_

#include "Io/InputFile.h"

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane::host {

class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An image file. A DXE driver is a few hundred KiB, one signed for Secure
// Boot a few KiB more; 64 MiB is far past any driver and still quick to read.
inline constexpr InputKind kImageInput{"an image", 64u << 20};

struct PeSection {
  std::string Name;         // up to 8 characters, NUL padding removed
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;  // mapped extent; a zero field in the file is taken as SizeOfRawData
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;

  bool Executable () const;
  bool Writable () const;
};

struct PeLayout {
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;  // file header
  uint16_t Subsystem = 0;
  uint64_t ImageBase = 0;        // the base the linker chose
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t EntryPoint = 0;       // RVA
  uint32_t RelocationRva = 0;    // base relocation directory; Size 0 when there is none
  uint32_t RelocationSize = 0;
  uint32_t DebugRva = 0;         // debug directory; Size 0 when there is none
  uint32_t DebugSize = 0;
  std::vector<PeSection> Sections;

  bool RelocationsStripped () const;
};

// Largest SizeOfImage accepted: far above any DXE driver, small enough that a
// corrupt header cannot ask for gigabytes.
inline constexpr uint32_t MaxImageSize = 64u << 20;

// Validates File as an x86-64 PE32+ EFI image and returns its layout.
// Checks: DOS header and "MZ"; e_lfanew and "PE\0\0" within the file;
// machine 0x8664; optional header magic 0x20B and size; EFI subsystem (10,
// 11, 12); alignments (powers of two, FileAlignment <= SectionAlignment);
// SizeOfImage (non-zero, a multiple of SectionAlignment, at most
// MaxImageSize); SizeOfHeaders (covers the section table, within the file
// and the image); every section (aligned, ascending, not overlapping the
// headers or each other, inside SizeOfImage, raw data inside the file); the
// entry point inside an executable section; no import table (an EFI image
// links nothing); the relocation directory inside the image.
// Name is used in the error texts (usually the file name).
PeLayout ParsePeImage (std::span<const uint8_t> File, const std::string &Name = "image");

// Copies the headers and each section's raw data into Memory (at least
// SizeOfImage bytes) and zero-fills everything else.
void MapPeImage (const PeLayout &Layout, std::span<const uint8_t> File, std::span<uint8_t> Memory);

// Applies the base relocations of an image mapped in Memory so that it runs
// at NewBase: DIR64 adds the 64-bit delta, HIGHLOW its low 32 bits, ABSOLUTE
// is padding. Any other type, a block that does not fit the directory, or a
// fixup outside the image throws ImageError; Memory is then partly relocated
// and must not run. Returns the number of fixups applied.
size_t RelocatePeImage (const PeLayout &Layout, std::span<uint8_t> Memory, uint64_t NewBase,
                        const std::string &Name = "image");

// What an image is made of, for a test that watches the image build: the
// layout (ParsePeImage's checks, imports aside), the base relocation entries
// by type (ABSOLUTE padding counted) and the modules it imports (import and
// delay-import directories, "import NAME" / "delay import NAME").
struct PeListing {
  PeLayout                         Layout;
  std::map<unsigned, size_t>       Relocations;  // by type
  std::vector<std::string>         Imports;
  std::string Text () const;  // one line per section, then relocations and imports
};
// Throws ImageError as ParsePeImage does, except for an import table.
PeListing ListPeImage (std::span<const uint8_t> File, const std::string &Name = "image");
std::string RelocationTypeName (unsigned Type);  // "DIR64", "ABSOLUTE", "HIGHLOW", "type N"

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_PE_IMAGE_H_
