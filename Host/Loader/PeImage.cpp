/*
 * Turns the bytes of a PE32+ EFI image into a checked layout, copies them into memory as the
 * section table asks, moves the copy to another base and describes an image as text. ParseHeaders
 * checks the headers and the section table for both ParsePeImage and ListPeImage; the first then
 * refuses imports, the second reports them. For loading, the order is ParsePeImage, MapPeImage
 * with the same file bytes, then RelocatePeImage on the mapped copy. The later steps index memory
 * with the layout's values, so they depend on the parser having accepted them. Relocation blocks
 * are the exception: the parser bounds just their directory, and each block is checked as it is
 * walked.
 */
#include "Loader/PeImage.h"

#include <IndustryStandard/PeImage.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvane::host {

namespace {

constexpr uint16_t FileRelocsStripped = 0x0001;
// Slots of the optional header's data directory array. ParseHeaders zeroes slots beyond the file's
// declared count, so reading one that the file does not carry gives size 0.
constexpr size_t   DirectoryImport = 1;
constexpr size_t   DirectoryDelayImport = 13;

// Clearing the lowest set bit leaves 0 for a power of two: 0x1000 & 0xFFF is 0, 0x1800 & 0x17FF is
// 0x1000. Zero needs its own test because it would pass the mask.
bool IsPowerOfTwo (uint64_t V) { return V != 0 && (V & (V - 1)) == 0; }
// Rounds up by masking, which works when A is a power of two: 0x1234 with 0x1000 gives 0x2000,
// while 0x2000 stays as it is.
uint64_t AlignUp (uint64_t V, uint64_t A) { return (V + A - 1) & ~(A - 1); }

// Bounds-checked reads of little-endian structures from the file.
class Reader {
 public:
  // Keeps a view of the bytes and a reference to the name, copying neither, so both must outlive
  // the reader.
  Reader (std::span<const uint8_t> Bytes, const std::string &Name) : Bytes_ (Bytes), Name_ (Name) {}

  template <typename T>
  T Get (uint64_t Offset, const char *What) const
  {
    // The offset is compared first so that the subtraction cannot wrap. In a file of 0x40 bytes, a
    // 4-byte read at 0x3E finds 2 bytes left and fails.
    if (Offset > Bytes_.size () || sizeof (T) > Bytes_.size () - Offset) {
      Fail ("{} at file offset {:#x} ({} bytes) lies beyond the end of the file ({:#x} bytes)", What, Offset,
            sizeof (T), Bytes_.size ());
    }
    T Value;
    // Copied rather than cast, since a file offset need not be aligned for T.
    std::memcpy (&Value, Bytes_.data () + Offset, sizeof (T));
    return Value;
  }

  template <typename... Args>
  [[noreturn]] void Fail (fmt::format_string<Args...> Format, Args &&...A) const
  {
    // Leaves by exception, so the code after a failed check can take the checked condition as
    // true.
    throw ImageError (Name_ + ": " + fmt::format (Format, std::forward<Args> (A)...));
  }

  uint64_t Size () const { return Bytes_.size (); }

 private:
  std::span<const uint8_t> Bytes_;
  const std::string       &Name_;
};

// The header's name field has no terminator when the name fills it, so the loop is bounded by the
// array as well as by a zero byte. Unprintable bytes become '?' to keep messages and listings
// readable.
std::string SectionName (const EFI_IMAGE_SECTION_HEADER &H)
{
  std::string Name;
  for (UINT8 C : H.Name) {
    if (C == 0) {
      break;
    }
    Name.push_back (C >= 0x20 && C < 0x7F ? static_cast<char>(C) : '?');
  }
  return Name;
}

}  // namespace

// Either flag is enough: a section marked as code counts even without the execute flag. This
// decides both where the entry point may lie and which pages LoadedImage maps executable.
bool PeSection::Executable () const
{
  return (Characteristics & (EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_CNT_CODE)) != 0;
}

bool PeSection::Writable () const { return (Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0; }

bool PeLayout::RelocationsStripped () const { return (Characteristics & FileRelocsStripped) != 0; }

namespace {

// The checks of ParsePeImage except the one on imports; the import and
// delay-import directories are handed back for ListPeImage.
PeLayout ParseHeaders (std::span<const uint8_t> File, const std::string &Name, EFI_IMAGE_DATA_DIRECTORY *Imports,
                       EFI_IMAGE_DATA_DIRECTORY *DelayImports)
{
  const Reader R (File, Name);
  PeLayout     L;

  const auto Dos = R.Get<EFI_IMAGE_DOS_HEADER> (0, "DOS header");
  if (Dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    R.Fail ("bad DOS signature {:#06x} (expected \"MZ\")", Dos.e_magic);
  }
  // Widened to 64 bits so that the offsets added to it below cannot wrap.
  const uint64_t Pe = Dos.e_lfanew;
  const auto Signature = R.Get<UINT32> (Pe, "PE signature (e_lfanew)");
  if (Signature != EFI_IMAGE_NT_SIGNATURE) {
    R.Fail ("bad PE signature {:#010x} at file offset {:#x} (expected \"PE\\0\\0\")", Signature, Pe);
  }
  const auto FileHeader = R.Get<EFI_IMAGE_FILE_HEADER> (Pe + 4, "COFF file header");
  if (FileHeader.Machine != IMAGE_FILE_MACHINE_X64) {
    R.Fail ("machine {:#06x} is not x86-64 (0x8664)", FileHeader.Machine);
  }
  L.Machine = FileHeader.Machine;
  L.Characteristics = FileHeader.Characteristics;

  // The optional header follows the 4-byte signature and the 20-byte file header: with e_lfanew
  // 0x80 it starts at 0x98.
  const uint64_t Optional = Pe + 4 + sizeof (EFI_IMAGE_FILE_HEADER);
  const auto Magic = R.Get<UINT16> (Optional, "optional header magic");
  if (Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    R.Fail ("optional header magic {:#06x} is not PE32+ (0x20b)", Magic);
  }
  constexpr uint64_t FixedPart = OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  if (FileHeader.SizeOfOptionalHeader < FixedPart) {
    R.Fail ("SizeOfOptionalHeader {:#x} is smaller than the PE32+ optional header ({:#x})",
            FileHeader.SizeOfOptionalHeader, FixedPart);
  }
  // Read the optional header through a zeroed full-size copy: the file's
  // header may carry fewer than 16 directories.
  EFI_IMAGE_OPTIONAL_HEADER64 Opt;
  std::memset (&Opt, 0, sizeof (Opt));
  // Takes the smaller size so that a short header does not pull in section table bytes and a long
  // one does not overrun Opt.
  const uint64_t OptSize = std::min<uint64_t> (FileHeader.SizeOfOptionalHeader, sizeof (Opt));
  if (Optional + OptSize > R.Size ()) {
    R.Fail ("optional header at file offset {:#x} ({:#x} bytes) lies beyond the end of the file ({:#x} bytes)",
            Optional, OptSize, R.Size ());
  }
  std::memcpy (&Opt, File.data () + Optional, OptSize);
  // The declared directories must fit the header's stated size, which guarantees that they were
  // copied into Opt. Six directories, for example, need 112 + 6 * 8 = 160 bytes.
  if (Opt.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      FixedPart + 8ull * Opt.NumberOfRvaAndSizes > FileHeader.SizeOfOptionalHeader) {
    R.Fail ("NumberOfRvaAndSizes {} does not fit the optional header ({:#x} bytes)", Opt.NumberOfRvaAndSizes,
            FileHeader.SizeOfOptionalHeader);
  }
  // The header may be longer than its directory count needs, in which case the copy also brought
  // in bytes past the last declared entry. Clearing them makes those directories absent.
  for (UINT32 I = Opt.NumberOfRvaAndSizes; I < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES; ++I) {
    Opt.DataDirectory[I] = {0, 0};
  }

  if (Opt.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION && Opt.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER &&
      Opt.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
    R.Fail ("subsystem {} is not an EFI application or driver (10, 11, 12)", Opt.Subsystem);
  }
  L.Subsystem = Opt.Subsystem;
  L.DebugRva = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress;
  L.DebugSize = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG].Size;
  // AlignUp's mask relies on powers of two, and refusing zero here keeps the modulo tests below
  // from dividing by it.
  if (!IsPowerOfTwo (Opt.SectionAlignment) || !IsPowerOfTwo (Opt.FileAlignment) ||
      Opt.FileAlignment > Opt.SectionAlignment) {
    R.Fail ("SectionAlignment {:#x} and FileAlignment {:#x} must be powers of two with FileAlignment <= SectionAlignment",
            Opt.SectionAlignment, Opt.FileAlignment);
  }
  // The size is the file's own claim and sets how much memory gets allocated, so it is capped
  // before anything uses it.
  if (Opt.SizeOfImage == 0 || Opt.SizeOfImage % Opt.SectionAlignment != 0 || Opt.SizeOfImage > MaxImageSize) {
    R.Fail ("SizeOfImage {:#x} must be a non-zero multiple of SectionAlignment {:#x} and at most {:#x}",
            Opt.SizeOfImage, Opt.SectionAlignment, MaxImageSize);
  }
  L.ImageBase = Opt.ImageBase;
  L.SizeOfImage = Opt.SizeOfImage;
  L.SizeOfHeaders = Opt.SizeOfHeaders;
  L.SectionAlignment = Opt.SectionAlignment;
  L.FileAlignment = Opt.FileAlignment;
  L.EntryPoint = Opt.AddressOfEntryPoint;

  // The table starts after the header's stated size, not after the size of the structure, because
  // the two may differ.
  const uint64_t SectionTable = Optional + FileHeader.SizeOfOptionalHeader;
  const uint64_t SectionTableEnd = SectionTable + uint64_t{FileHeader.NumberOfSections} * sizeof (EFI_IMAGE_SECTION_HEADER);
  if (FileHeader.NumberOfSections == 0) {
    R.Fail ("the image has no sections");
  }
  if (SectionTableEnd > R.Size ()) {
    R.Fail ("section table at file offset {:#x} ({} sections) lies beyond the end of the file ({:#x} bytes)",
            SectionTable, FileHeader.NumberOfSections, R.Size ());
  }
  // MapPeImage copies SizeOfHeaders bytes from the file to the start of the image, so the value
  // has to fit both.
  if (Opt.SizeOfHeaders < SectionTableEnd || Opt.SizeOfHeaders > R.Size () || Opt.SizeOfHeaders > Opt.SizeOfImage) {
    R.Fail ("SizeOfHeaders {:#x} must cover the section table (ends at {:#x}) and lie within the file ({:#x} bytes) "
            "and the image ({:#x} bytes)",
            Opt.SizeOfHeaders, SectionTableEnd, R.Size (), Opt.SizeOfImage);
  }

  uint64_t NextFree = Opt.SizeOfHeaders;  // lowest RVA the next section may start at
  for (UINT16 I = 0; I < FileHeader.NumberOfSections; ++I) {
    const auto H = R.Get<EFI_IMAGE_SECTION_HEADER> (SectionTable + I * sizeof (EFI_IMAGE_SECTION_HEADER), "section header");
    PeSection  S;
    S.Name = SectionName (H);
    S.VirtualAddress = H.VirtualAddress;
    // A zero VirtualSize falls back to the raw size, so a section with 0x200 raw bytes still
    // occupies 0x200 bytes in memory. If both are zero the section stays in the list but takes no
    // space.
    S.VirtualSize = H.VirtualSize != 0 ? H.VirtualSize : H.SizeOfRawData;
    S.RawOffset = H.PointerToRawData;
    S.RawSize = H.SizeOfRawData;
    S.Characteristics = H.Characteristics;
    const std::string Which = fmt::format ("section {} ({})", I, S.Name);

    if (S.VirtualAddress % Opt.SectionAlignment != 0) {
      R.Fail ("{}: address {:#x} is not a multiple of SectionAlignment {:#x}", Which, S.VirtualAddress, Opt.SectionAlignment);
    }
    // Sections must be listed in ascending address order; one placed below an earlier section is
    // refused even if it would fit a gap.
    if (S.VirtualAddress < NextFree) {
      R.Fail ("{}: address {:#x} overlaps the headers or the previous section (free from {:#x})", Which,
              S.VirtualAddress, NextFree);
    }
    // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass the test.
    const uint64_t End = uint64_t{S.VirtualAddress} + S.VirtualSize;
    if (End > Opt.SizeOfImage) {
      R.Fail ("{}: [{:#x}, {:#x}) lies outside the image (SizeOfImage {:#x})", Which, S.VirtualAddress, End,
              Opt.SizeOfImage);
    }
    // Without raw data the file offset is not used, so its value does not matter.
    if (S.RawSize != 0 && uint64_t{S.RawOffset} + S.RawSize > R.Size ()) {
      R.Fail ("{}: raw data at file offset {:#x} ({:#x} bytes) lies beyond the end of the file ({:#x} bytes)", Which,
              S.RawOffset, S.RawSize, R.Size ());
    }
    NextFree = AlignUp (End, Opt.SectionAlignment);
    L.Sections.push_back (std::move (S));
  }

  // The headers occupy the start of the image and sections begin after them, so an entry point of
  // 0 is refused here too.
  bool EntryInCode = false;
  for (const PeSection &S : L.Sections) {
    EntryInCode |= S.Executable () && L.EntryPoint >= S.VirtualAddress && L.EntryPoint < uint64_t{S.VirtualAddress} + S.VirtualSize;
  }
  if (!EntryInCode) {
    R.Fail ("entry point {:#x} does not lie in an executable section", L.EntryPoint);
  }

  *Imports = Opt.DataDirectory[DirectoryImport];
  *DelayImports = Opt.DataDirectory[DirectoryDelayImport];
  const EFI_IMAGE_DATA_DIRECTORY Reloc = Opt.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Reloc.Size != 0 && uint64_t{Reloc.VirtualAddress} + Reloc.Size > Opt.SizeOfImage) {
    R.Fail ("base relocation directory [{:#x}, +{:#x}) lies outside the image (SizeOfImage {:#x})", Reloc.VirtualAddress,
            Reloc.Size, Opt.SizeOfImage);
  }
  // With size 0 the address is dropped as well, so start and end of the directory are both 0 and
  // the relocation loops do not run.
  L.RelocationRva = Reloc.Size != 0 ? Reloc.VirtualAddress : 0;
  L.RelocationSize = Reloc.Size;
  return L;
}

}  // namespace

PeLayout ParsePeImage (std::span<const uint8_t> File, const std::string &Name)
{
  EFI_IMAGE_DATA_DIRECTORY Imports, DelayImports;
  PeLayout L = ParseHeaders (File, Name, &Imports, &DelayImports);
  // Presence is judged by the directory's size, not by whether its table holds a descriptor.
  if (Imports.Size != 0) {
    throw ImageError (fmt::format ("{}: the image has an import table (RVA {:#x}); an EFI image imports nothing", Name,
                                   Imports.VirtualAddress));
  }
  return L;
}

void MapPeImage (const PeLayout &Layout, std::span<const uint8_t> File, std::span<uint8_t> Memory)
{
  // ParsePeImage has checked every range used here against File and SizeOfImage.
  std::memset (Memory.data (), 0, Layout.SizeOfImage);
  // Memory was zeroed first, so gaps between sections and section tails without file data read as
  // zero.
  std::memcpy (Memory.data (), File.data (), Layout.SizeOfHeaders);
  for (const PeSection &S : Layout.Sections) {
    // With 0x200 raw and 0x123 virtual bytes, the file padding past 0x123 is left out. With 0x200
    // raw and 0x1000 virtual, the remaining 0xE00 bytes stay zero.
    const uint32_t Copy = std::min (S.RawSize, S.VirtualSize);
    if (Copy != 0) {
      std::memcpy (Memory.data () + S.VirtualAddress, File.data () + S.RawOffset, Copy);
    }
  }
}

// Adds the distance between the linked and the new base to each address the relocation blocks
// point at, and returns how many were changed. Run it once per mapped copy, while the pages are
// writable: a second run would add the distance again. On a throw, fixups already made remain in
// Memory.
size_t RelocatePeImage (const PeLayout &Layout, std::span<uint8_t> Memory, uint64_t NewBase, const std::string &Name)
{
  auto Fail = [&Name] (const std::string &Text) { throw ImageError (Name + ": " + Text); };
  // Unsigned wrap-around handles a move downwards. From 0x180000000 to 0x7F000000 the delta is
  // 0xFFFFFFFEFF000000, and adding it to 0x180001000 gives 0x7F001000.
  const uint64_t Delta = NewBase - Layout.ImageBase;
  const uint64_t DirEnd = uint64_t{Layout.RelocationRva} + Layout.RelocationSize;
  size_t Applied = 0;

  uint64_t Block = Layout.RelocationRva;
  while (Block < DirEnd) {
    if (DirEnd - Block < sizeof (EFI_IMAGE_BASE_RELOCATION)) {
      Fail (fmt::format ("relocation block at RVA {:#x}: header cut off by the end of the directory ({:#x})", Block, DirEnd));
    }
    EFI_IMAGE_BASE_RELOCATION Header;
    std::memcpy (&Header, Memory.data () + Block, sizeof (Header));
    // The lower limit makes each pass move forward, since a size of 0 would loop forever. The
    // upper one keeps the entries inside the directory, which the parser has placed inside the
    // image.
    if (Header.SizeOfBlock < sizeof (Header) || Header.SizeOfBlock % 2 != 0 || Header.SizeOfBlock > DirEnd - Block) {
      Fail (fmt::format ("relocation block at RVA {:#x}: SizeOfBlock {:#x} does not fit the directory (ends at {:#x})",
                         Block, Header.SizeOfBlock, DirEnd));
    }
    const size_t Count = (Header.SizeOfBlock - sizeof (Header)) / 2;
    for (size_t I = 0; I < Count; ++I) {
      uint16_t Entry;
      std::memcpy (&Entry, Memory.data () + Block + sizeof (Header) + 2 * I, 2);
      // The top four bits are the type and the low twelve an offset into the block's page. Entry
      // 0xA123 in a block for 0x2000 is a DIR64 fixup at 0x2123.
      const unsigned Type = Entry >> 12;
      const uint64_t Target = uint64_t{Header.VirtualAddress} + (Entry & 0xFFF);
      const size_t   Width = Type == EFI_IMAGE_REL_BASED_DIR64 ? 8 : 4;
      // ABSOLUTE entries are padding that touches no memory, so they are skipped before the range
      // test and are not counted.
      if (Type == EFI_IMAGE_REL_BASED_ABSOLUTE) {
        continue;
      }
      if (Type != EFI_IMAGE_REL_BASED_DIR64 && Type != EFI_IMAGE_REL_BASED_HIGHLOW) {
        Fail (fmt::format ("relocation block at RVA {:#x}, entry {}: unsupported relocation type {} "
                           "(only ABSOLUTE, HIGHLOW and DIR64)", Block, I, Type));
      }
      // The whole field must fit: with SizeOfImage 0x5000, a DIR64 fixup at 0x4FFA would end at
      // 0x5002 and is refused.
      if (Target + Width > Layout.SizeOfImage) {
        Fail (fmt::format ("relocation block at RVA {:#x}, entry {}: fixup at RVA {:#x} lies outside the image "
                           "(SizeOfImage {:#x})", Block, I, Target, Layout.SizeOfImage));
      }
      if (Width == 8) {
        uint64_t V;
        std::memcpy (&V, Memory.data () + Target, 8);
        V += Delta;
        std::memcpy (Memory.data () + Target, &V, 8);
      } else {
        uint32_t V;
        std::memcpy (&V, Memory.data () + Target, 4);
        // Works modulo 2^32, so the result is a complete address only if it lies below 4 GB, which
        // is where LoadedImage puts its images.
        V += static_cast<uint32_t>(Delta);
        std::memcpy (Memory.data () + Target, &V, 4);
      }
      ++Applied;
    }
    // Header is a local copy, so a fixup that lands on this block cannot alter the step.
    Block += Header.SizeOfBlock;
  }
  return Applied;
}

// Maps the image into a scratch buffer because the directories give RVAs, not file offsets. No
// fixups are applied, so the contents are read as linked, and images with imports are accepted.
PeListing ListPeImage (std::span<const uint8_t> File, const std::string &Name)
{
  PeListing                L;
  EFI_IMAGE_DATA_DIRECTORY Imports, DelayImports;
  L.Layout = ParseHeaders (File, Name, &Imports, &DelayImports);
  std::vector<uint8_t> Memory (L.Layout.SizeOfImage);
  MapPeImage (L.Layout, File, Memory);
  auto Fits = [&] (uint64_t Rva, uint64_t Length) { return Rva <= Memory.size () && Length <= Memory.size () - Rva; };
  // Does no range check; callers must first make sure that four bytes exist at Rva.
  auto Read32 = [&] (uint64_t Rva) {
    uint32_t V;
    std::memcpy (&V, Memory.data () + Rva, 4);
    return V;
  };

  // Every entry of every block, ABSOLUTE padding included; a block that does
  // not fit is refused as RelocatePeImage refuses it.
  const uint64_t DirEnd = uint64_t{L.Layout.RelocationRva} + L.Layout.RelocationSize;
  for (uint64_t Block = L.Layout.RelocationRva; Block < DirEnd;) {
    // Fewer than 8 bytes left means there is no room for a block header; size 0 then sends it into
    // the same refusal as a bad size.
    const uint32_t Size = DirEnd - Block >= 8 ? Read32 (Block + 4) : 0;
    if (Size < 8 || Size % 2 != 0 || Size > DirEnd - Block) {
      throw ImageError (fmt::format ("{}: relocation block at RVA {:#x} does not fit the directory (ends at {:#x})", Name,
                                     Block, DirEnd));
    }
    for (uint64_t At = Block + 8; At < Block + Size; At += 2) {
      uint16_t Entry;
      std::memcpy (&Entry, Memory.data () + At, 2);
      // Counts types that RelocatePeImage would refuse as well, so the listing can show why an
      // image does not load.
      ++L.Relocations[Entry >> 12];
    }
    Block += Size;
  }

  // The names of the modules the import and delay-import descriptors name;
  // a name cut off by the end of the image is listed as far as it goes.
  auto NameAt = [&] (uint64_t Rva) {
    std::string N;
    // An RVA outside the image gives an empty name, and the 256-character limit stops a run of
    // bytes with no terminator.
    for (; Rva < Memory.size () && Memory[Rva] != 0 && N.size () < 256; ++Rva) {
      N.push_back (Memory[Rva] >= 0x20 && Memory[Rva] < 0x7F ? char (Memory[Rva]) : '?');
    }
    return N;
  };
  auto Walk = [&] (const EFI_IMAGE_DATA_DIRECTORY &D, uint32_t Stride, uint32_t NameField, const char *Kind) {
    // The directory's size only tells whether there is a table. Its end is the first all-zero
    // descriptor or, failing that, the end of the image.
    for (uint64_t At = D.VirtualAddress; D.Size != 0; At += Stride) {
      if (!Fits (At, Stride)) {
        L.Imports.push_back (fmt::format ("{} directory at RVA {:#x} runs past the image", Kind, D.VirtualAddress));
        return;
      }
      if (std::all_of (Memory.begin () + At, Memory.begin () + At + Stride, [] (uint8_t B) { return B == 0; })) {
        return;
      }
      L.Imports.push_back (fmt::format ("{} {}", Kind, NameAt (Read32 (At + NameField))));
    }
  };
  // An import descriptor is 20 bytes with the name's RVA at offset 12; a delay-import descriptor
  // is 32 bytes with it at offset 4.
  Walk (Imports, 20, 12, "import");
  Walk (DelayImports, 32, 4, "delay import");
  // Reports a table that starts with its terminator. Otherwise the listing could say "none" for an
  // image that ParsePeImage refuses by directory size.
  if (Imports.Size != 0 && L.Imports.empty ()) {
    L.Imports.push_back (fmt::format ("import directory at RVA {:#x} ({:#x} bytes) with no descriptor",
                                      Imports.VirtualAddress, Imports.Size));
  }
  return L;
}

std::string PeListing::Text () const
{
  std::string Out = fmt::format ("SizeOfImage {:#x}, FileAlignment {:#x}, SectionAlignment {:#x}\n", Layout.SizeOfImage,
                                 Layout.FileAlignment, Layout.SectionAlignment);
  for (const PeSection &S : Layout.Sections) {
    // The 'r' is fixed, not read from the flags, matching LoadedImage, which keeps every page
    // readable.
    Out += fmt::format ("  section {:8} RVA {:#07x} size {:#07x} raw {:#07x} {}{}{} ({:#010x})\n", S.Name,
                        S.VirtualAddress, S.VirtualSize, S.RawSize, 'r', S.Writable () ? 'w' : '-',
                        S.Executable () ? 'x' : '-', S.Characteristics);
  }
  // The total includes ABSOLUTE padding and can exceed what RelocatePeImage returns: a block with
  // one DIR64 and one ABSOLUTE entry counts 2 here and 1 there.
  size_t Total = 0;
  for (const auto &[Type, Count] : Relocations) {
    Total += Count;
  }
  Out += fmt::format ("  relocations: {}", Total);
  for (const auto &[Type, Count] : Relocations) {
    Out += fmt::format (", {} {}", RelocationTypeName (Type), Count);
  }
  Out += "\n  imports: ";
  Out += Imports.empty () ? "none" : "";
  for (size_t I = 0; I < Imports.size (); ++I) {
    Out += (I ? ", " : "") + Imports[I];
  }
  return Out + "\n";
}

// Names the types RelocatePeImage accepts; others keep their number, such as "type 4".
std::string RelocationTypeName (unsigned Type)
{
  switch (Type) {
    case EFI_IMAGE_REL_BASED_ABSOLUTE: return "ABSOLUTE";
    case EFI_IMAGE_REL_BASED_HIGHLOW:  return "HIGHLOW";
    case EFI_IMAGE_REL_BASED_DIR64:    return "DIR64";
    default:                           return fmt::format ("type {}", Type);
  }
}

}  // namespace kelvane::host
