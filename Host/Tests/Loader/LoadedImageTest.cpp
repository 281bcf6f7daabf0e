// Loading hand-made PE32+ images on a Platform: placement, relocation,
// protections, independent globals, and the emulated privileged instructions.
#include "Loader/LoadedImage.h"

#include "TinyImage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace kelvane::host {
namespace {

using test::Code;
using test::Get64;
using test::TinyImage;
using test::TinySection;
using testing::HasSubstr;

TinyImage ImageWith (const Code &Text, std::vector<uint8_t> Data = std::vector<uint8_t> (0x40, 0))
{
  TinyImage I;
  I.Sections.push_back (TinySection{".text", test::SectionCode, Text.Bytes});
  I.Sections.push_back (TinySection{".rdata", test::SectionRdata, {1, 2, 3, 4}});
  I.Sections.push_back (TinySection{".data", test::SectionData, std::move (Data)});
  return I;
}
constexpr uint32_t DataRvaAfterRdata = 0x3000;

// The entry returns *(*(UINT64 **) .data): right only if the pointer at
// .data + 0 was relocated to the loaded copy of .data + 0x10.
std::vector<uint8_t> RelocatedPointerImage ()
{
  Code C;
  C.RipRelative ({0x48, 0x8B, 0x05}, DataRvaAfterRdata)  // mov rax, [rip + .data]
      ({0x48, 0x8B, 0x00})                               // mov rax, [rax]
      ({0xC3});                                          // ret
  TinyImage I = ImageWith (C);
  std::vector<uint8_t> &Data = I.Sections[2].Bytes;
  test::Put64 (Data, 0, I.ImageBase + DataRvaAfterRdata + 0x10);
  test::Put64 (Data, 0x10, 0xC0FFEE);
  I.Relocations = {{DataRvaAfterRdata, 10}};
  return I.Build ();
}

// Protection of the page at Address in /proc/self/maps, as "r-x" etc.
std::string PageProtection (uint64_t Address)
{
  std::ifstream Maps ("/proc/self/maps");
  std::string   Line;
  while (std::getline (Maps, Line)) {
    uint64_t Low = 0, High = 0;
    char     Dash = 0;
    std::string Perms;
    std::istringstream In (Line);
    In >> std::hex >> Low >> Dash >> High >> Perms;
    if (Address >= Low && Address < High) {
      return Perms.substr (0, 3);
    }
  }
  return "unmapped";
}

TEST (LoadedImage, RunsRelocatedBelow4GWithItsImageHandle)
{
  Platform P;
  auto Image = LoadedImage::Load (P, RelocatedPointerImage (), {.Name = "Tiny", .InSmm = true});
  EXPECT_NE (Image->Base (), 0x180000000u);
  EXPECT_LT (Image->Base () + Image->Size (), 0x100000000u);
  EXPECT_EQ (Image->Base () % 4096, 0u);
  EXPECT_EQ (Get64 (Image->Address (DataRvaAfterRdata)), Image->Base () + DataRvaAfterRdata + 0x10);

  const EFI_LOADED_IMAGE_PROTOCOL *Li = P.LoadedImage (Image->ImageHandle ());
  ASSERT_NE (Li, nullptr);
  EXPECT_EQ (reinterpret_cast<uint64_t>(Li->ImageBase), Image->Base ());
  EXPECT_EQ (Li->ImageSize, 0x5000u);
  EXPECT_EQ (Li->ImageCodeType, EfiBootServicesCode);
  const ModuleContext *M = P.ModuleOf (Image->ImageHandle ());
  ASSERT_NE (M, nullptr);
  EXPECT_EQ (M->Name, "Tiny");
  EXPECT_TRUE (M->InSmm);

  EXPECT_EQ (Image->Start (), 0xC0FFEEu);
}

TEST (LoadedImage, SetsSectionProtections)
{
  Platform P;
  auto Image = LoadedImage::Load (P, RelocatedPointerImage ());
  EXPECT_EQ (PageProtection (Image->Base ()), "r--");            // headers
  EXPECT_EQ (PageProtection (Image->Base () + 0x1000), "r-x");   // .text
  EXPECT_EQ (PageProtection (Image->Base () + 0x2000), "r--");   // .rdata
  EXPECT_EQ (PageProtection (Image->Base () + 0x3000), "rw-");   // .data
  EXPECT_EQ (PageProtection (Image->Base () + 0x4000), "r--");   // .reloc
}

TEST (LoadedImage, EachLoadHasItsOwnGlobals)
{
  Code C;  // return ++Counter, Counter in .data
  C.RipRelative ({0x48, 0x8B, 0x05}, DataRvaAfterRdata)   // mov rax, [rip + Counter]
      ({0x48, 0xFF, 0xC0})                                // inc rax
      .RipRelative ({0x48, 0x89, 0x05}, DataRvaAfterRdata)  // mov [rip + Counter], rax
      ({0xC3});
  const std::vector<uint8_t> File = ImageWith (C).Build ();
  Platform P;
  auto A = LoadedImage::Load (P, File, {.Name = "A"});
  auto B = LoadedImage::Load (P, File, {.Name = "B"});
  EXPECT_NE (A->Base (), B->Base ());
  EXPECT_NE (A->ImageHandle (), B->ImageHandle ());
  EXPECT_EQ (A->Start (), 1u);
  EXPECT_EQ (A->Start (), 2u);
  EXPECT_EQ (B->Start (), 1u);
}

TEST (LoadedImage, RefusalsNameTheFileAndGiveThePagesBack)
{
  Platform P;
  const size_t Before = P.PageAllocations ().size ();

  TinyImage Bad = ImageWith (Code{}({0xC3}));
  Bad.Relocations = {{DataRvaAfterRdata, 4}};  // HIGHADJ: not produced for x86-64, refused
  try {
    LoadedImage::Load (P, Bad.Build (), {}, "bad.efi");
    ADD_FAILURE () << "accepted";
  } catch (const ImageError &E) {
    EXPECT_THAT (E.what (), HasSubstr ("bad.efi: relocation block at RVA 0x4000, entry 0: unsupported relocation type 4"));
  }
  EXPECT_EQ (P.PageAllocations ().size (), Before);

  P.FailCall ("AllocatePages");
  try {
    LoadedImage::Load (P, RelocatedPointerImage (), {}, "tiny.efi");
    ADD_FAILURE () << "accepted";
  } catch (const ImageError &E) {
    EXPECT_THAT (E.what (), HasSubstr ("tiny.efi: cannot allocate 5 pages below 4 GB for the image: EFI_OUT_OF_RESOURCES"));
  }

  try {
    LoadedImage::Load (P, std::filesystem::path ("/nonexistent/KelvaneDxe.efi"));
    ADD_FAILURE () << "accepted";
  } catch (const ImageError &E) {
    EXPECT_THAT (E.what (), HasSubstr ("/nonexistent/KelvaneDxe.efi: cannot read: No such file or directory"));
  }
}

TEST (LoadedImage, ImageWithoutRelocationsRunsOnlyAtItsOwnBase)
{
  // The entry reads .data through an absolute address: right only at ImageBase.
  auto Stripped = [] (uint64_t Base) {
    Code C;
    C.Imm64 ({0x48, 0xB8}, Base + DataRvaAfterRdata)  // movabs rax, .data
        ({0x48, 0x8B, 0x00})                          // mov rax, [rax]
        ({0xC3});
    std::vector<uint8_t> Data (0x10, 0);
    test::Put64 (Data, 0, 0x5EED);
    TinyImage I = ImageWith (C, Data);
    I.ImageBase = Base;
    std::vector<uint8_t> File = I.Build ();
    test::Put16 (File, test::TinyFileHeader + 18, 0x2023);  // + relocations stripped
    return File;
  };
  Platform P;
  auto Image = LoadedImage::Load (P, Stripped (0x50000000));
  EXPECT_EQ (Image->Base (), 0x50000000u);
  EXPECT_EQ (Image->Start (), 0x5EEDu);

  try {
    LoadedImage::Load (P, Stripped (0x180000000), {}, "high.efi");
    ADD_FAILURE () << "accepted";
  } catch (const ImageError &E) {
    EXPECT_THAT (E.what (), HasSubstr ("high.efi: relocations stripped, and its base 0x180000000 is not a page below 4 GB"));
  }
}

// Records every port access with the platform's virtual interrupt flag at
// that moment, and answers reads with a value that shows the width asked.
class PortRecorder : public IoPortHandler {
 public:
  explicit PortRecorder (Platform &P) : P_ (P) {}
  uint32_t Read (uint16_t Port, unsigned Width) override
  {
    Log.push_back ({'R', Port, Width, 0, P_.InterruptsEnabled ()});
    return 0xA1B2C3D4;
  }
  void Write (uint16_t Port, unsigned Width, uint32_t Value) override
  {
    Log.push_back ({'W', Port, Width, Value, P_.InterruptsEnabled ()});
  }
  struct Access {
    char     Kind;
    uint16_t Port;
    unsigned Width;
    uint32_t Value;
    bool     InterruptsEnabled;
    bool operator== (const Access &) const = default;
  };
  std::vector<Access> Log;

 private:
  Platform &P_;
};

void PrintTo (const PortRecorder::Access &A, std::ostream *Os)
{
  *Os << A.Kind << " port " << std::hex << A.Port << " width " << A.Width << " value " << A.Value
      << (A.InterruptsEnabled ? " IF=1" : " IF=0");
}

TEST (LoadedImage, EmulatesPortIoInterruptFlagAndBreakpoints)
{
  const uint32_t Out = DataRvaAfterRdata;  // results the image stores
  Code C;
  C({0xB8, 0x78, 0x56, 0x34, 0x12})        // mov eax, 0x12345678
   ({0xE6, 0x70})                          // out 0x70, al
   ({0x66, 0xE7, 0x72})                    // out 0x72, ax
   ({0xE7, 0x74})                          // out 0x74, eax
   ({0xBA, 0xF8, 0x0C, 0x00, 0x00})        // mov edx, 0xCF8
   .Imm64 ({0x48, 0xB9}, 0x1111222233334444)  // mov rcx, imm64
   .Imm64 ({0x49, 0xB8}, 0x5555666677778888)  // mov r8, imm64
   .Imm64 ({0x49, 0xBB}, 0x9999AAAABBBBCCCC)  // mov r11, imm64
   ({0x66, 0x49, 0x0F, 0x6E, 0xC0})        // movq xmm0, r8
   ({0xEE})                                // out dx, al
   ({0x66, 0xEF})                          // out dx, ax
   ({0xEF})                                // out dx, eax
   ({0xFA})                                // cli
   ({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF})  // mov rax, -1
   ({0xE4, 0x60})                          // in al, 0x60
   .RipRelative ({0x48, 0x89, 0x05}, Out + 0)  // mov [Out + 0], rax
   ({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF})
   ({0x66, 0xED})                          // in ax, dx
   .RipRelative ({0x48, 0x89, 0x05}, Out + 8)
   ({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF})
   ({0xED})                                // in eax, dx
   .RipRelative ({0x48, 0x89, 0x05}, Out + 16)
   ({0xFB})                                // sti
   ({0x66, 0xE5, 0x64})                    // in ax, 0x64
   .RipRelative ({0x48, 0x89, 0x0D}, Out + 24)  // mov [Out + 24], rcx
   .RipRelative ({0x4C, 0x89, 0x05}, Out + 32)  // mov [Out + 32], r8
   .RipRelative ({0x4C, 0x89, 0x1D}, Out + 40)  // mov [Out + 40], r11
   ({0x66, 0x48, 0x0F, 0x7E, 0xC0})        // movq rax, xmm0
   .RipRelative ({0x48, 0x89, 0x05}, Out + 48)
   ({0xCC})                                // int3
   ({0xCC})                                // int3
   ({0x31, 0xC0})                          // xor eax, eax
   ({0xC3});                               // ret

  Platform     P;
  PortRecorder Ports (P);
  P.MapIoPorts (0x60, 0x20, &Ports);
  P.MapIoPorts (0xCF8, 8, &Ports);
  P.SetInterruptsEnabled (true);
  auto Image = LoadedImage::Load (P, ImageWith (C).Build ());
  const unsigned Breakpoints = P.BreakpointCount ();

  ASSERT_EQ (Image->Start (), EFI_SUCCESS);
  using A = PortRecorder::Access;
  EXPECT_THAT (Ports.Log, testing::ElementsAre (
      A{'W', 0x70, 1, 0x78, true}, A{'W', 0x72, 2, 0x5678, true}, A{'W', 0x74, 4, 0x12345678, true},
      A{'W', 0xCF8, 1, 0x78, true}, A{'W', 0xCF8, 2, 0x5678, true}, A{'W', 0xCF8, 4, 0x12345678, true},
      A{'R', 0x60, 1, 0, false}, A{'R', 0xCF8, 2, 0, false}, A{'R', 0xCF8, 4, 0, false},
      A{'R', 0x64, 2, 0, true}));
  const uint8_t *Results = static_cast<const uint8_t *>(Image->Address (Out));
  EXPECT_EQ (Get64 (Results + 0), 0xFFFFFFFFFFFFFFD4u);  // in al keeps rax's upper bits
  EXPECT_EQ (Get64 (Results + 8), 0xFFFFFFFFFFFFC3D4u);  // in ax too
  EXPECT_EQ (Get64 (Results + 16), 0x00000000A1B2C3D4u); // in eax clears bits 63..32
  EXPECT_EQ (Get64 (Results + 24), 0x1111222233334444u); // registers the host call could clobber
  EXPECT_EQ (Get64 (Results + 32), 0x5555666677778888u);
  EXPECT_EQ (Get64 (Results + 40), 0x9999AAAABBBBCCCCu);
  EXPECT_EQ (Get64 (Results + 48), 0x5555666677778888u); // xmm0
  EXPECT_EQ (P.BreakpointCount () - Breakpoints, 2u);
  EXPECT_TRUE (P.InterruptsEnabled ());
}

// rdtsc and rdtscp read the platform's clock (edx:eax, upper halves cleared;
// rdtscp's ecx is processor 0); a port access moves it by its cost. Host code
// on the thread meanwhile still reads the real clock through the vDSO.
TEST (LoadedImage, RdtscAndRdtscpReadThePlatformsClock)
{
  const uint32_t Out = DataRvaAfterRdata;
  Code C;
  C.Imm64 ({0x48, 0xB8}, ~0ull)                   // mov rax, -1
   .Imm64 ({0x48, 0xBA}, ~0ull)                   // mov rdx, -1
   ({0x0F, 0x31})                                 // rdtsc
   .RipRelative ({0x48, 0x89, 0x05}, Out + 0)     // mov [Out + 0], rax
   .RipRelative ({0x48, 0x89, 0x15}, Out + 8)     // mov [Out + 8], rdx
   ({0xE4, 0x60})                                 // in al, 0x60
   .Imm64 ({0x48, 0xB9}, ~0ull)                   // mov rcx, -1
   ({0x0F, 0x01, 0xF9})                           // rdtscp
   .RipRelative ({0x48, 0x89, 0x05}, Out + 16)
   .RipRelative ({0x48, 0x89, 0x15}, Out + 24)
   .RipRelative ({0x48, 0x89, 0x0D}, Out + 32)    // mov [Out + 32], rcx
   ({0x31, 0xC0})                                 // xor eax, eax
   ({0xC3});                                      // ret

  Platform     P;
  PortRecorder Ports (P);
  P.MapIoPorts (0x60, 1, &Ports);
  P.SetTscFrequency (1'000'000'000);  // one tick per ns
  P.AdvanceClockNs (0x123456789);
  P.SetIoCostNs (1000);
  auto Image = LoadedImage::Load (P, ImageWith (C).Build ());
  EXPECT_TRUE (TscTrapScope::Active ());
  const auto Before = std::chrono::steady_clock::now ();
  ASSERT_EQ (Image->Start (), EFI_SUCCESS);
  EXPECT_GE (std::chrono::steady_clock::now (), Before);

  const uint8_t *Results = static_cast<const uint8_t *>(Image->Address (Out));
  EXPECT_EQ (Get64 (Results + 0), 0x23456789u);
  EXPECT_EQ (Get64 (Results + 8), 1u);
  EXPECT_EQ (Get64 (Results + 16), 0x23456789u + 1000);
  EXPECT_EQ (Get64 (Results + 24), 1u);
  EXPECT_EQ (Get64 (Results + 32), 0u);
  Image.reset ();
  EXPECT_FALSE (TscTrapScope::Active ());
}

// ASan's handler names the fault; without it the default action kills silently.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char *SegvReport = "SEGV";
#else
constexpr const char *SegvReport = "";
#endif

TEST (LoadedImageDeathTest, FaultsOutsideEveryImageReachThePreviousHandler)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  // Port I/O and int3 outside any loaded image are not emulated (the
  // handler is installed by the first load).
  {
    Platform P;
    LoadedImage::Load (P, ImageWith (Code{}({0x31, 0xC0, 0xC3})).Build ());
  }
  EXPECT_DEATH (__asm__ __volatile__ ("inb $0x80, %%al" ::: "rax"), SegvReport);
  EXPECT_DEATH (__asm__ __volatile__ ("int3"), "");
}

// An image that faults, or never returns, ends the run with exit status 1
// and one line naming the image, the offset and what happened; the entry is
// at offset 0x1000 of each image.
struct EndingCase {
  const char *What;
  Code        Text;
  const char *Message;  // a regular expression for the line on standard error
  uint32_t    Entry = 0x1000;
  bool        TextOnly = false;  // .text is the image's only (and last) section
};
void PrintTo (const EndingCase &C, std::ostream *Os) { *Os << C.What; }

// The entry creates a TPL_NOTIFY signal event whose notification (at 0x1080)
// is std; ret, and signals it: the notification runs before SignalEvent
// returns, through the platform's dispatch.
Code NotifyThatSetsTheDirectionFlag ()
{
  Code C;
  C({0x53})                          // push rbx
   ({0x48, 0x83, 0xEC, 0x30})        // sub rsp, 0x30
   ({0x48, 0x8B, 0x5A, 0x60})        // mov rbx, [rdx + BootServices]
   ({0xB9, 0x00, 0x02, 0x00, 0x00})  // mov ecx, EVT_NOTIFY_SIGNAL
   ({0xBA, 0x10, 0x00, 0x00, 0x00})  // mov edx, TPL_NOTIFY
   .RipRelative ({0x4C, 0x8D, 0x05}, 0x1080)  // lea r8, [notification]
   ({0x45, 0x31, 0xC9})              // xor r9d, r9d
   ({0x48, 0x8D, 0x44, 0x24, 0x28})  // lea rax, [rsp + 0x28]: the event
   ({0x48, 0x89, 0x44, 0x24, 0x20})  // mov [rsp + 0x20], rax
   ({0xFF, 0x53, 0x50})              // call [rbx + CreateEvent]
   ({0x48, 0x8B, 0x4C, 0x24, 0x28})  // mov rcx, [rsp + 0x28]
   ({0xFF, 0x53, 0x68})              // call [rbx + SignalEvent]
   ({0x31, 0xC0})                    // xor eax, eax
   ({0x48, 0x83, 0xC4, 0x30})        // add rsp, 0x30
   ({0x5B, 0xC3});                   // pop rbx; ret
  C.Bytes.resize (0x80, 0xCC);
  C({0xFD, 0xC3});                   // std; ret
  return C;
}

class ImageEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P (ImageEnding, NamesTheImageTheOffsetAndWhat)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  // Loaded in the dying child: a loaded image traps the TSC, which a child
  // cloned from this thread would inherit until it execs.
  EXPECT_EXIT (
      {
        Platform P;
        TinyImage Image = ImageWith (GetParam ().Text);
        if (GetParam ().TextOnly) {
          Image.Sections.resize (1);
        }
        Image.EntryRva = GetParam ().Entry;
        if (Image.EntryRva - 0x1000 >= Image.Sections[0].Bytes.size ()) {
          Image.Sections[0].VirtualSize = 0x1000;  // the entry in .text's zero-filled tail
        }
        LoadedImage::Load (P, Image.Build (), {.Name = "Tiny", .Watchdog = std::chrono::milliseconds (200)}, "tiny.efi")
            ->Start ();
      },
      ::testing::ExitedWithCode (1), GetParam ().Message);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, ImageEnding,
  ::testing::Values (
    EndingCase{"JmpToItself", Code{}({0xEB, 0xFE}),
               "watchdog: the entry point of Tiny did not return within 0.2 s; it was running in tiny.efi at offset "
               "0x1000\n"},
    // A polling loop that keeps calling the host (port reads) is still caught.
    EndingCase{"PollingLoop", Code{}({0xE4, 0x80, 0xEB, 0xFC}),
               "watchdog: the entry point of Tiny did not return within 0\\.2 s; "
               "(it was in host code .*, called from|it was running in) tiny.efi at offset 0x100[0-9A-F]"},
    EndingCase{"Ud2", Code{}({0x90, 0x0F, 0x0B}),
               "image tiny.efi: illegal instruction, at offset 0x1001 \\(bytes 0F 0B "},
    // hlt faults like in/out but is not emulated: it must not be skipped.
    EndingCase{"Hlt", Code{}({0xF4, 0x31, 0xC0, 0xC3}),
               "image tiny.efi: general protection fault .*, at offset 0x1000 \\(bytes F4 31 C0 C3\\)"},
    EndingCase{"WildRead", Code{}({0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3}),  // mov rax, [0x10]
               "image tiny.efi: access to unmapped memory at 0x10, at offset 0x1000"},
    EndingCase{"DivideByZero", Code{}({0x31, 0xC9, 0xF7, 0xF1, 0xC3}),  // xor ecx, ecx; div ecx
               "image tiny.efi: divide by zero, at offset 0x1002"},
    // Execution that leaves the image is the image's fault too: the call
    // (found from its return address), the jump, the end it ran off.
    EndingCase{"CallThroughNull", Code{}({0x90, 0x31, 0xC0, 0xFF, 0xD0, 0xC3}),  // xor eax, eax; call rax
               "image tiny.efi: call to unmapped memory at 0x0, at offset 0x1003 \\(bytes FF D0\\)\n"},
    EndingCase{"CallThroughNullPointerInData",
               Code{}.RipRelative ({0xFF, 0x15}, DataRvaAfterRdata)({0xC3}),  // call [rip + .data]: 0
               "image tiny.efi: call to unmapped memory at 0x0, at offset 0x1000 \\(bytes FF 15 FA 1F 00 00\\)\n"},
    EndingCase{"CallToTheHeap", Code{}.Imm64 ({0x48, 0xB8}, 0x7F0000000000)({0xFF, 0xD0, 0xC3}),
               "image tiny.efi: call to unmapped memory at 0x7F0000000000, at offset 0x100A \\(bytes FF D0\\)\n"},
    EndingCase{"JumpThroughNull", Code{}({0x31, 0xC0, 0xFF, 0xE0}),  // xor eax, eax; jmp rax
               "image tiny.efi: jump to unmapped memory at 0x0, at offset 0x1000 \\(the function the host called\\)\n"},
    EndingCase{"RunsOffTheImagesLastByte", Code{.Bytes = std::vector<uint8_t> (0x1000, 0x90)},  // a page of nop
               "image tiny.efi: execution ran off the image's last byte, at offset 0x2000\n", 0x1000, true},
    EndingCase{"RunsIntoData", Code{.Bytes = std::vector<uint8_t> (0x1000, 0x90)},
               "image tiny.efi: execution reached a page of the image that is not code, at offset 0x2000 "
               "\\(bytes 01 02 03 04\\)\n"},
    EndingCase{"EntryInTheZeroFilledTailOfText", Code{}({0xC3}),
               "image tiny.efi: access its protection forbids at 0x[0-9A-F]+, at offset 0x1800 "
               "\\(bytes 00 00 00 00: zero-filled, past the end of the code\\)\n",
               0x1800},
    // The calling convention, checked where the host's call returns.
    EndingCase{"ReturnsWithTheDirectionFlagSet", Code{}({0xFD, 0x31, 0xC0, 0xC3}),  // std; xor eax, eax; ret
               "image tiny.efi: broke the calling convention: returned with the direction flag set, at offset 0x1000 "
               "\\(the entry point of Tiny\\)\n"},
    EndingCase{"ReturnsWithRbxClobbered", Code{}.Imm64 ({0x48, 0xBB}, 0x5A5A)({0x31, 0xC0, 0xC3}),  // mov rbx, 0x5A5A
               "image tiny.efi: broke the calling convention: returned with rbx changed from 0x[0-9A-F]+ to 0x5A5A, "
               "at offset 0x1000 \\(the entry point of Tiny\\)\n"},
    EndingCase{"ReturnsWithEveryOtherKeptRegisterChanged",
               Code{}({0x55, 0x57, 0x56, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57})  // push rbp, rdi, rsi, r12-r15
                   ({0x48, 0x83, 0xC4, 0x38})                          // add rsp, 56: as if never pushed
                   ({0x48, 0xF7, 0xD5, 0x48, 0xF7, 0xD7, 0x48, 0xF7, 0xD6})  // not rbp, rdi, rsi
                   ({0x49, 0xF7, 0xD4, 0x49, 0xF7, 0xD5, 0x49, 0xF7, 0xD6, 0x49, 0xF7, 0xD7})  // not r12-r15
                   ({0x66, 0x0F, 0xEF, 0xF6, 0x66, 0x0F, 0x76, 0xF6})  // pxor xmm6, xmm6; pcmpeqd xmm6, xmm6
                   ({0x66, 0x45, 0x0F, 0xEF, 0xFF, 0x66, 0x45, 0x0F, 0x76, 0xFF})  // the same for xmm15
                   ({0x59, 0x51, 0x51, 0xC3}),  // pop rcx; push rcx; push rcx; ret: rsp 8 below
               "broke the calling convention: returned with rsp moved by -8 bytes, rbp changed from .*, rdi changed "
               "from .*, rsi changed from .*, r12 changed from .*, r13 changed from .*, r14 changed from .*, r15 "
               "changed from .*, xmm6 changed, xmm15 changed, at offset 0x1000 \\(the entry point of Tiny\\)\n"},
    // A notification the image registers runs through the same check.
    EndingCase{"NotificationReturnsWithTheDirectionFlagSet", NotifyThatSetsTheDirectionFlag (),
               "image tiny.efi: broke the calling convention: returned with the direction flag set, at offset 0x1080 "
               "\\(the notification function of Tiny\\)\n"}),
  [] (const auto &Info) { return std::string (Info.param.What); });

}  // namespace
}  // namespace kelvane::host
