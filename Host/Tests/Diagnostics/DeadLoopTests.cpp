// The dead-loop locator: debug paths from PE32, PE32+ and TE images made
// here and from the real KelvaneDxe.efi, the name rules, the downward scan
// for the image base, and a dead loop that a test thread releases, in the
// host build and in an image built with LTO.
#include "DiagnosticsFixture.h"
#include "Loader/LoadedImage.h"

#include <IndustryStandard/PeImage.h>
#include <Library/BaseLib.h>
#include <Library/DeadLoopLib.h>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

// Image layouts are written with designated initializers that leave the
// defaults of the fields they do not name.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvane::host {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

const std::string CallerGuidText = "6E5D7B2A-41C3-4F0B-9A27-5BC08D13E471";

template <typename T>
void Put (std::vector<uint8_t> &Image, size_t Offset, T Value)
{
  if (Image.size () < Offset + sizeof (T)) {
    Image.resize (Offset + sizeof (T));
  }
  std::memcpy (Image.data () + Offset, &Value, sizeof (T));
}

void PutBytes (std::vector<uint8_t> &Image, size_t Offset, const std::string &Bytes)
{
  if (Image.size () < Offset + Bytes.size () + 1) {
    Image.resize (Offset + Bytes.size () + 1);
  }
  std::memcpy (Image.data () + Offset, Bytes.data (), Bytes.size ());
  Image[Offset + Bytes.size ()] = 0;
}

struct DebugEntry {
  uint32_t    Type = EFI_IMAGE_DEBUG_TYPE_CODEVIEW;
  std::string Signature = "RSDS";
  std::string Path;
  std::optional<uint32_t> SizeOfData;  // none: the CodeView data's real size
};

// Where the CodeView data of entry k lies (as an RVA); the entries are at 0x200.
constexpr uint32_t EntriesRva = 0x200;
uint32_t CodeViewRva (size_t Index) { return static_cast<uint32_t>(0x400 + 0x400 * Index); }

size_t CodeViewHeaderSize (const std::string &Signature)
{
  return Signature == "NB10" ? 16 : Signature == "MTOC" ? 20 : 24;
}

void PutEntries (std::vector<uint8_t> &Image, size_t EntriesAt, int64_t Adjustment, const std::vector<DebugEntry> &Entries)
{
  for (size_t Index = 0; Index < Entries.size (); Index++) {
    const DebugEntry &Entry = Entries[Index];
    size_t At = EntriesAt + Index * sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
    uint32_t Size = Entry.SizeOfData.value_or (static_cast<uint32_t>(CodeViewHeaderSize (Entry.Signature) + Entry.Path.size () + 1));
    Put<uint32_t>(Image, At + 12, Entry.Type);
    Put<uint32_t>(Image, At + 16, Size);
    Put<uint32_t>(Image, At + 20, CodeViewRva (Index));
    size_t Data = static_cast<size_t>(CodeViewRva (Index) + Adjustment);
    PutBytes (Image, Data, Entry.Signature);
    PutBytes (Image, Data + CodeViewHeaderSize (Entry.Signature), Entry.Path);
  }
}

struct PeLayout {
  uint16_t Machine = IMAGE_FILE_MACHINE_X64;
  uint16_t Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  bool     Plus = true;          // which optional header layout the directory is written in
  uint32_t RvaCount = 16;
  bool     DosStub = true;       // "MZ" in front; without it the PE header is the image's start
  std::vector<DebugEntry> Entries = {DebugEntry{}};
  bool     Stripped = false;     // debug directory size 0
};

std::vector<uint8_t> MakePe (const PeLayout &Layout)
{
  std::vector<uint8_t> Image (0x400, 0);
  size_t Header = 0;
  if (Layout.DosStub) {
    Put<uint16_t>(Image, 0, EFI_IMAGE_DOS_SIGNATURE);
    Header = 0x80;
    Put<uint32_t>(Image, 0x3C, 0xABCD0000u | static_cast<uint32_t>(Header));  // only the low 16 bits count
  }
  Put<uint32_t>(Image, Header, EFI_IMAGE_NT_SIGNATURE);
  Put<uint16_t>(Image, Header + 4, Layout.Machine);
  Put<uint16_t>(Image, Header + 0x18, Layout.Magic);
  Put<uint32_t>(Image, Header + (Layout.Plus ? 0x84 : 0x74), Layout.RvaCount);
  size_t Directory = Header + (Layout.Plus ? 0xB8 : 0xA8);
  Put<uint32_t>(Image, Directory, EntriesRva);
  Put<uint32_t>(Image, Directory + 4, Layout.Stripped ? 0 : static_cast<uint32_t>(Layout.Entries.size () * sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)));
  PutEntries (Image, EntriesRva, 0, Layout.Entries);
  Image.resize (Image.size () + 64, 0);
  return Image;
}

// A TE image whose tool stripped 0x100 header bytes: its RVAs are those of
// the original image, 0x100 - 40 bytes further than in the TE file.
std::vector<uint8_t> MakeTe (const std::vector<DebugEntry> &Entries, uint32_t DirectoryRva = 0x400)
{
  constexpr uint16_t StrippedSize = 0x100;
  constexpr int64_t Adjustment = 40 - int64_t{StrippedSize};
  std::vector<uint8_t> Image (0x400, 0);
  Put<uint16_t>(Image, 0, EFI_TE_IMAGE_HEADER_SIGNATURE);
  Put<uint16_t>(Image, 2, IMAGE_FILE_MACHINE_X64);
  Put<uint16_t>(Image, 6, StrippedSize);
  Put<uint32_t>(Image, 0x20, DirectoryRva);
  Put<uint32_t>(Image, 0x24, static_cast<uint32_t>(Entries.size () * sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)));
  if (DirectoryRva != 0) {
    PutEntries (Image, static_cast<size_t>(DirectoryRva + Adjustment), Adjustment, Entries);
  }
  Image.resize (Image.size () + 64, 0);
  return Image;
}

class DeadLoopTest : public DiagnosticsTest {
 protected:
  void SetUp () override
  {
    Load ();
    Listener.Clear ();
  }

  // What PeCoffLoaderGetPdbPointer finds, as a string; nullopt for null.
  std::optional<std::string> PdbPath (std::vector<uint8_t> &Image)
  {
    auto *Path = static_cast<const char *>(M->Call<decltype (PeCoffLoaderGetPdbPointer)> ("PeCoffLoaderGetPdbPointer", static_cast<VOID *>(Image.data ())));
    if (Path == nullptr) {
      return std::nullopt;
    }
    EXPECT_GE (Path, reinterpret_cast<const char *>(Image.data ()));
    EXPECT_LT (Path, reinterpret_cast<const char *>(Image.data () + Image.size ()));
    return std::string (Path);
  }

  EFI_STATUS ModuleName (std::vector<uint8_t> &Image, std::string &Out, UINTN Size = 256)
  {
    std::vector<CHAR8> Buffer (Size, 0);
    EFI_STATUS Status = M->Call<decltype (GetModuleNameFromImage)> ("GetModuleNameFromImage", static_cast<VOID *>(Image.data ()), Buffer.data (), Size);
    Out.assign (Buffer.data (), strnlen (Buffer.data (), Buffer.size ()));
    return Status;
  }

  void PrintCaller (uint64_t Address)
  {
    M->Call<decltype (PrintCallerModule)> ("PrintCallerModule", static_cast<UINTN>(Address));
  }
};

struct PdbCase {
  const char                *What;
  std::vector<uint8_t>       Image;
  std::optional<std::string> Path;
};

TEST_F (DeadLoopTest, FindsTheCodeViewPathInEachImageLayout)
{
  const std::string Path = "c:\\build\\X64\\Driver.pdb";
  DebugEntry Rsds{.Path = Path};
  DebugEntry Nb10{.Signature = "NB10", .Path = Path};
  DebugEntry Mtoc{.Signature = "MTOC", .Path = Path};
  DebugEntry Other{.Type = 4, .Path = "not this"};
  DebugEntry Empty{.Path = "not this either", .SizeOfData = 0};
  DebugEntry UnknownSignature{.Signature = "XXXX", .Path = "nor this"};

  PdbCase Cases[] = {
    {"PE32+ RSDS", MakePe ({.Entries = {Rsds}}), Path},
    {"PE32+ NB10", MakePe ({.Entries = {Nb10}}), Path},
    {"PE32+ MTOC", MakePe ({.Entries = {Mtoc}}), Path},
    {"PE32 by machine", MakePe ({.Machine = IMAGE_FILE_MACHINE_I386, .Magic = 0x999, .Plus = false, .Entries = {Rsds}}), Path},
    {"PE32 by magic", MakePe ({.Machine = 0x01C4, .Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC, .Plus = false, .Entries = {Rsds}}), Path},
    {"PE32+ by magic", MakePe ({.Machine = 0xAA64, .Magic = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC, .Entries = {Rsds}}), Path},
    {"Itanium PE32+", MakePe ({.Machine = IMAGE_FILE_MACHINE_IA64, .Entries = {Rsds}}), Path},
    {"no DOS stub", MakePe ({.DosStub = false, .Entries = {Rsds}}), Path},
    {"CodeView after other entries", MakePe ({.Entries = {Other, Empty, UnknownSignature, Rsds}}), Path},
    {"x64 with a PE32 magic", MakePe ({.Magic = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC, .Entries = {Rsds}}), std::nullopt},
    {"unknown machine and magic", MakePe ({.Machine = 0x01C4, .Magic = 0x999, .Entries = {Rsds}}), std::nullopt},
    {"six data directories", MakePe ({.RvaCount = 6, .Entries = {Rsds}}), std::nullopt},
    {"stripped debug directory", MakePe ({.Entries = {Rsds}, .Stripped = true}), std::nullopt},
    {"only entries that do not count", MakePe ({.Entries = {Other, UnknownSignature}}), std::nullopt},
    {"TE RSDS", MakeTe ({Rsds}), Path},
    {"TE NB10 after another entry", MakeTe ({Other, Nb10}), Path},
    {"TE without debug directory", MakeTe ({Rsds}, 0), std::nullopt},
    {"neither PE nor TE", std::vector<uint8_t> (0x200, 0x41), std::nullopt},
  };
  for (PdbCase &Case : Cases) {
    EXPECT_EQ (PdbPath (Case.Image), Case.Path) << Case.What;
  }
}

TEST_F (DeadLoopTest, NullImageIsAsserted)
{
  EXPECT_EQ (M->Call<decltype (PeCoffLoaderGetPdbPointer)> ("PeCoffLoaderGetPdbPointer", static_cast<VOID *>(nullptr)), nullptr);
  EXPECT_THAT (Listener.Assertions (), ElementsAre (testing::EndsWith ("): Pe32Data != ((void *) 0)")));
}

struct NameCase {
  std::string Path;
  EFI_STATUS  Status;
  std::string Name;
};

// The last path component within the first 246 characters, cut at its first
// dot, with ".efi".
TEST_F (DeadLoopTest, NamesTheImageFromItsDebugPath)
{
  // The walk sees indexes 0..245; the separator at 246 behind "Early" is past it.
  std::string Deep = std::string (240, 'd') + "\\Early\\" + std::string (20, 'x') + "\\Late.pdb";
  NameCase Cases[] = {
    {"c:\\work\\Build\\DEBUG\\Name.pdb", EFI_SUCCESS, "Name.efi"},
    {"/work/Build/DEBUG/Name.pdb", EFI_SUCCESS, "Name.efi"},
    {"/mixed\\seps/Name.dll", EFI_SUCCESS, "Name.efi"},
    {"dir/a.b.pdb", EFI_SUCCESS, "a.efi"},
    {"dir/NoDot", EFI_SUCCESS, "NoDot.efi"},
    {"", EFI_SUCCESS, ".efi"},
    {"dir/", EFI_SUCCESS, ".efi"},
    {Deep, EFI_SUCCESS, "Early\\" + std::string (20, 'x') + "\\Late.efi"},
    {std::string (245, 'n'), EFI_SUCCESS, std::string (245, 'n') + ".efi"},
    {std::string (246, 'n'), EFI_NOT_FOUND, ""},
  };
  for (const NameCase &Case : Cases) {
    std::vector<uint8_t> Image = MakePe ({.Entries = {DebugEntry{.Path = Case.Path}}});
    std::string Name;
    EXPECT_EQ (ModuleName (Image, Name), Case.Status) << Case.Path;
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ (Name, Case.Name) << Case.Path;
    }
  }
}

TEST_F (DeadLoopTest, NameBufferArgumentsAreChecked)
{
  std::vector<uint8_t> Image = MakePe ({.Entries = {DebugEntry{.Path = "Driver.pdb"}}});
  std::vector<CHAR8> Buffer (256, 'z');
  auto Call = [&](VOID *ImageBase, CHAR8 *Out, UINTN Size) {
    return M->Call<decltype (GetModuleNameFromImage)> ("GetModuleNameFromImage", ImageBase, Out, Size);
  };
  EXPECT_EQ (Call (nullptr, Buffer.data (), 256), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Call (Image.data (), nullptr, 256), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Call (Image.data (), Buffer.data (), 0), EFI_INVALID_PARAMETER);
  // No room for more than the reserve: refused rather than written past.
  EXPECT_EQ (Call (Image.data (), Buffer.data (), 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Buffer[0], 'z');
  EXPECT_EQ (Call (Image.data (), Buffer.data (), 11), EFI_NOT_FOUND);  // one character of room
  std::vector<uint8_t> Stripped = MakePe ({.Stripped = true});
  EXPECT_EQ (Call (Stripped.data (), Buffer.data (), 256), EFI_NOT_FOUND);
}

// Memory for the scan: zeros, 16-byte aligned, with "MZ" where a test puts it.
struct ScanArea {
  explicit ScanArea (size_t Size) : Bytes (Size + 16, 0) {}
  uint8_t *Base () { return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(Bytes.data ()) + 15) & ~uintptr_t{15}); }
  uint64_t Address (size_t Offset) { return reinterpret_cast<uint64_t>(Base () + Offset); }
  std::vector<uint8_t> Bytes;
};

TEST_F (DeadLoopTest, PrintsTheImageThatHoldsTheAddress)
{
  std::vector<uint8_t> Named = MakePe ({.Entries = {DebugEntry{.Path = "/build/DEBUG/Driver.pdb"}}});
  std::vector<uint8_t> Stripped = MakePe ({.Stripped = true});
  // Heap addresses here lie above 4 GB: the record carries their low 32 bits.
  for (auto *Image : {&Named, &Stripped}) {
    ASSERT_EQ (reinterpret_cast<uintptr_t>(Image->data ()) % 16, 0u);
    ASSERT_GT (reinterpret_cast<uint64_t>(Image->data ()), 0xFFFFFFFFull);
  }
  PrintCaller (reinterpret_cast<uint64_t>(Named.data ()) + 0x40);
  PrintCaller (reinterpret_cast<uint64_t>(Stripped.data ()) + 0x4B);
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre (
    fmt::format ("Module[Driver.efi], 0x{:X}:0x40\n", static_cast<uint32_t>(reinterpret_cast<uint64_t>(Named.data ()))),
    fmt::format ("Module[{}], 0x{:X}:0x4B\n", CallerGuidText, static_cast<uint32_t>(reinterpret_cast<uint64_t>(Stripped.data ())))));
  for (const StatusCodeRecord &Record : Listener.Records ()) {
    EXPECT_EQ (Record.ErrorLevel, 0x88000000u);  // passes the default level
  }
}

TEST_F (DeadLoopTest, ScanReachesDown0x1FFFF0Bytes)
{
  ScanArea Area (0x200100);
  Area.Base ()[0x10] = 'M';
  Area.Base ()[0x11] = 'Z';
  // Rounded down to 16, the address lies exactly 0x1FFFF0 above the "MZ": found.
  PrintCaller (Area.Address (0x10 + 0x1FFFF0 + 5));
  // 0x200000 above: the last probe is 16 bytes short of it.
  PrintCaller (Area.Address (0x10 + 0x200000 + 5));
  uint32_t Base = static_cast<uint32_t>(Area.Address (0x10));
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre (
    fmt::format ("Module[{}], 0x{:X}:0x1FFFF5\n", CallerGuidText, Base),
    "Cannot find Module base address...\n"));
}

TEST_F (DeadLoopTest, AddressZeroPrintsNothing)
{
  PrintCaller (0);
  EXPECT_THAT (Listener.Records (), IsEmpty ());
}

// Below 16 the rounded address is 0 itself: the scan stops before its first
// probe, reading nothing (address 0 is not mapped here).
TEST_F (DeadLoopTest, ScanStopsAtAddressZero)
{
  PrintCaller (0xF);
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("Cannot find Module base address...\n"));
}

// The real image, laid out in memory at its section addresses as a loader
// would: its CodeView path names it.
std::vector<uint8_t> ReadFile (const char *Path)
{
  std::ifstream File (Path, std::ios::binary);
  return {std::istreambuf_iterator<char> (File), {}};
}

struct MappedImage {
  void    *Base = nullptr;
  size_t   Size = 0;
  uint32_t EntryPoint = 0;
  ~MappedImage () { std::free (Base); }
};

bool MapImage (const std::vector<uint8_t> &File, MappedImage &Image)
{
  if (File.size () < sizeof (EFI_IMAGE_DOS_HEADER)) {
    return false;
  }
  EFI_IMAGE_DOS_HEADER Dos;
  std::memcpy (&Dos, File.data (), sizeof (Dos));
  EFI_IMAGE_NT_HEADERS64 Nt;
  if (Dos.e_lfanew + sizeof (Nt) > File.size ()) {
    return false;
  }
  std::memcpy (&Nt, File.data () + Dos.e_lfanew, sizeof (Nt));
  Image.Size = (Nt.OptionalHeader.SizeOfImage + 0xFFF) & ~size_t{0xFFF};
  Image.Base = std::aligned_alloc (0x1000, Image.Size);
  std::memset (Image.Base, 0, Image.Size);
  auto *Bytes = static_cast<uint8_t *>(Image.Base);
  std::memcpy (Bytes, File.data (), std::min<size_t>(Nt.OptionalHeader.SizeOfHeaders, File.size ()));
  size_t Sections = Dos.e_lfanew + 4 + sizeof (EFI_IMAGE_FILE_HEADER) + Nt.FileHeader.SizeOfOptionalHeader;
  for (unsigned Index = 0; Index < Nt.FileHeader.NumberOfSections; Index++) {
    EFI_IMAGE_SECTION_HEADER Section;
    std::memcpy (&Section, File.data () + Sections + Index * sizeof (Section), sizeof (Section));
    size_t Length = std::min<size_t>(Section.SizeOfRawData, Section.VirtualSize);
    if (Section.PointerToRawData + Length > File.size () || Section.VirtualAddress + Length > Image.Size) {
      return false;
    }
    std::memcpy (Bytes + Section.VirtualAddress, File.data () + Section.PointerToRawData, Length);
  }
  Image.EntryPoint = Nt.OptionalHeader.AddressOfEntryPoint;
  return true;
}

TEST_F (DeadLoopTest, NamesTheRealImageKelvaneDxeEfi)
{
  std::vector<uint8_t> File = ReadFile (KELVANE_EFI_IMAGE_PATH);
  ASSERT_FALSE (File.empty ()) << KELVANE_EFI_IMAGE_PATH;
  MappedImage Image;
  ASSERT_TRUE (MapImage (File, Image));

  std::vector<CHAR8> Name (256, 0);
  EXPECT_EQ (M->Call<decltype (GetModuleNameFromImage)> ("GetModuleNameFromImage", Image.Base, Name.data (), UINTN{256}), EFI_SUCCESS);
  EXPECT_STREQ (Name.data (), "KelvaneDxe.efi");

  uint64_t Base = reinterpret_cast<uint64_t>(Image.Base);
  PrintCaller (Base + Image.EntryPoint);
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre (
    fmt::format ("Module[KelvaneDxe.efi], 0x{:X}:0x{:X}\n", static_cast<uint32_t>(Base), Image.EntryPoint)));
}

// A failed assertion set to end in the dead loop: the caller and its module
// are reported, and the loop holds until its variable is written. A thread
// plays the debugger.
TEST_F (DiagnosticsTest, DeadLoopReportsItsCallerAndHoldsUntilReleased)
{
  Load ("KelvaneDxeDiagDeadLoop");
  Listener.Clear ();
  auto *Published = M->Sym<volatile UINTN *volatile> ("mCpuDeadLoopIndex");
  ASSERT_NE (Published, nullptr);
  ASSERT_EQ (*Published, nullptr);

  std::atomic<bool> Released{false};
  std::thread Debugger ([&] {
    auto Deadline = std::chrono::steady_clock::now () + std::chrono::seconds (60);
    while (*Published == nullptr) {
      if (std::chrono::steady_clock::now () > Deadline) {
        std::fprintf (stderr, "the dead loop never published its variable\n");
        std::abort ();
      }
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // Spinning for a while first shows that the loop does not end by itself.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    Released = true;
    **Published = 1;
  });
  M->Call<decltype (DebugAssert)> ("DebugAssert", "Pkg/Driver.cpp", UINTN{99}, "FALSE");
  Debugger.join ();
  EXPECT_TRUE (Released);
  EXPECT_EQ (*Published, nullptr);
  EXPECT_EQ (P.BreakpointCount (), 0u);

  // The return address lies in DebugAssert, in the module whose PE header
  // stands at the start of its code.
  uint64_t Header = reinterpret_cast<uint64_t>(M->Symbol ("gKelvaneHostImageHeader"));
  uint64_t Function = reinterpret_cast<uint64_t>(M->Symbol ("DebugAssert"));
  ASSERT_NE (Header, 0u);
  std::vector<std::string> Messages = Listener.DebugMessages ();
  ASSERT_EQ (Messages.size (), 2u);
  ASSERT_EQ (Listener.Records ().size (), 3u);
  EXPECT_EQ (Listener.Records ()[0].Kind, StatusCodeKind::Assertion);
  uint32_t Caller = 0;
  ASSERT_EQ (std::sscanf (Messages[0].c_str (), "CpuDeadLoop, Caller address: 0x%X\n", &Caller), 1) << Messages[0];
  uint64_t Offset = 0;
  uint32_t PrintedBase = 0;
  ASSERT_EQ (std::sscanf (Messages[1].c_str (), "Module[KelvaneDxe.efi], 0x%X:0x%lX\n", &PrintedBase, &Offset), 2) << Messages[1];
  EXPECT_EQ (PrintedBase, static_cast<uint32_t>(Header));
  EXPECT_EQ (static_cast<uint32_t>(Header + Offset), Caller);
  EXPECT_GT (Header + Offset, Function);
  EXPECT_LT (Header + Offset, Function + 0x1000);
}

// The symbols of an image's link map (lld-link /map) by RVA, and their RVAs
// by name; Text holds only those of the first section, the code.
struct LinkMap {
  std::map<uint32_t, std::string> Text;
  std::map<std::string, uint32_t> Rva;
};

LinkMap ReadLinkMap (const std::filesystem::path &Path)
{
  LinkMap Map;
  std::ifstream File (Path);
  const std::regex Preferred (R"(^\s*Preferred load address is ([0-9a-fA-F]+))");
  const std::regex Symbol (R"(^\s*([0-9a-fA-F]{4}):[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s)");
  uint64_t Base = 0;
  std::smatch Match;
  for (std::string Line; std::getline (File, Line);) {
    if (std::regex_search (Line, Match, Preferred)) {
      Base = std::stoull (Match[1], nullptr, 16);
    } else if (Base != 0 && std::regex_search (Line, Match, Symbol)) {
      uint32_t Rva = static_cast<uint32_t>(std::stoull (Match[3], nullptr, 16) - Base);
      Map.Rva[Match[2]] = Rva;
      if (std::stoul (Match[1], nullptr, 16) == 1) {
        Map.Text[Rva] = Match[2];
      }
    }
  }
  return Map;
}

// The image built with the dead loop enabled and loaded as a dispatcher
// loads it: a start-up step's failed status is asserted and the assertion
// ends in the loop. With LTO the loop's one caller could take it in, or
// reach it by a jump, and the loop would report its caller's caller; it
// reports the address behind its call in DebugAssert. A thread plays the
// debugger and releases every loop entered.
TEST_F (DiagnosticsPlatform, ImageDeadLoopReportsTheAddressBehindItsCallInTheCaller)
{
  const std::filesystem::path Efi = ImageVariantPath ("KelvaneDxeDiagDeadLoop");
  const LinkMap Map = ReadLinkMap (std::filesystem::path (Efi).replace_extension (".map"));
  ASSERT_TRUE (Map.Rva.contains ("DebugAssert")) << Efi;
  ASSERT_TRUE (Map.Rva.contains ("CpuDeadLoop")) << "CpuDeadLoop has no code of its own in " << Efi;
  ASSERT_TRUE (Map.Rva.contains ("mCpuDeadLoopIndex"));

  OneClockForBothFaces (P);
  std::unique_ptr<LoadedImage> Image = LoadedImage::Load (P, Efi);
  P.InstallConfigurationTable (gEfiDxeServicesTableGuid, nullptr);
  auto *Published = static_cast<volatile UINTN *volatile *>(Image->Address (Map.Rva.at ("mCpuDeadLoopIndex")));
  ASSERT_EQ (*Published, nullptr);

  std::atomic<bool> Returned{false};
  std::atomic<unsigned> Released{0};
  std::thread Debugger ([&] {
    auto Deadline = std::chrono::steady_clock::now () + std::chrono::seconds (60);
    while (!Returned) {
      if (std::chrono::steady_clock::now () > Deadline) {
        std::fprintf (stderr, "the image's entry never returned from its dead loops\n");
        std::abort ();
      }
      volatile UINTN *Loop = *Published;
      if (Loop == nullptr) {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        continue;
      }
      std::this_thread::sleep_for (std::chrono::milliseconds (20));  // it does not end by itself
      Released++;
      *Loop = 1;
      while (*Published == Loop) {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
      }
    }
  });
  EFI_STATUS Status = Image->Start ();
  Returned = true;
  Debugger.join ();
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (*Published, nullptr);
  EXPECT_EQ (P.BreakpointCount (), 0u);

  // Each loop's two messages: its caller, then the image and offset.
  std::vector<std::string> Messages = Listener.DebugMessages ();
  std::vector<std::pair<uint32_t, std::string>> Reports;
  for (size_t Index = 0; Index < Messages.size (); Index++) {
    uint32_t Caller = 0;
    if (std::sscanf (Messages[Index].c_str (), "CpuDeadLoop, Caller address: 0x%X\n", &Caller) == 1) {
      ASSERT_LT (Index + 1, Messages.size ());
      Reports.emplace_back (Caller, Messages[Index + 1]);
    }
  }
  ASSERT_GE (Reports.size (), 1u) << testing::PrintToString (Messages);
  EXPECT_EQ (Reports.size (), Released.load ());
  EXPECT_EQ (Reports.size (), Listener.Assertions ().size ());

  const uint32_t DeadLoop = Map.Rva.at ("CpuDeadLoop");
  for (const auto &[Caller, Located] : Reports) {
    EXPECT_EQ (Located, fmt::format ("Module[KelvaneDxeDiagDeadLoop.efi], 0x{:X}:0x{:X}\n", Image->Base (),
                                     Caller - Image->Base ()));
    uint32_t Return = static_cast<uint32_t>(Caller - Image->Base ());
    ASSERT_GT (Return, 5u);
    ASSERT_LT (Return, Image->Size ());
    // The function that holds the call is DebugAssert ...
    auto Holder = Map.Text.upper_bound (Return - 1);
    ASSERT_NE (Holder, Map.Text.begin ());
    EXPECT_EQ (std::prev (Holder)->second, "DebugAssert") << fmt::format ("return address RVA {:#x}", Return);
    // ... and the instruction before the address is a call of CpuDeadLoop.
    const auto *Code = static_cast<const uint8_t *>(Image->Address (Return - 5));
    int32_t Displacement = 0;
    std::memcpy (&Displacement, Code + 1, 4);
    EXPECT_EQ (Code[0], 0xE8) << "no call rel32 before RVA " << std::hex << Return;
    EXPECT_EQ (static_cast<uint32_t>(Return + Displacement), DeadLoop);
  }
}

}  // namespace
}  // namespace kelvane::host
