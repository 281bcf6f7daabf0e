#include "Loader/LoadedImage.h"

#include "Loader/FaultHandler.h"
#include "Loader/Watchdog.h"
#include "Module/ModuleCall.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <sys/mman.h>

namespace kelvane::host {

namespace {

constexpr uint64_t PageSize = 4096;
constexpr uint64_t Below4G = 0xFFFFFFFFull;

uint64_t AlignUp (uint64_t V, uint64_t A) { return (V + A - 1) & ~(A - 1); }

int SectionProtection (const PeSection &S)
{
  // Every page stays readable: the fault handler decodes instructions near
  // the end of a code section and must never fault itself.
  return PROT_READ | (S.Writable () ? PROT_WRITE : 0) | (S.Executable () ? PROT_EXEC : 0);
}

}  // namespace

LoadedImage::LoadedImage (Platform &P, LoadedImageOptions Options) : P_ (P), Options_ (std::move (Options)) {}

std::unique_ptr<LoadedImage> LoadedImage::Load (Platform &P, const std::filesystem::path &Path, LoadedImageOptions Options)
{
  std::string Bytes;
  try {
    Bytes = ReadInputFile (Path, kImageInput);
  } catch (const InputError &E) {
    throw ImageError (E.what ());
  }
  return Load (P, std::span (reinterpret_cast<const uint8_t *> (Bytes.data ()), Bytes.size ()), std::move (Options),
               Path.filename ().string ());
}

std::unique_ptr<LoadedImage> LoadedImage::Load (Platform &P, std::span<const uint8_t> File, LoadedImageOptions Options,
                                                const std::string &FileName)
{
  std::unique_ptr<LoadedImage> Image (new LoadedImage (P, std::move (Options)));
  Image->Map (File, FileName);  // on a throw the destructor gives back what was taken
  return Image;
}

void LoadedImage::Map (std::span<const uint8_t> File, const std::string &FileName)
{
  Layout_ = ParsePeImage (File, FileName);
  const uint64_t Align = std::max<uint64_t> (Layout_.SectionAlignment, PageSize);
  const bool     Fixed = Layout_.RelocationsStripped ();
  EFI_PHYSICAL_ADDRESS Address = Below4G;
  EFI_ALLOCATE_TYPE    Type = AllocateMaxAddress;
  Pages_ = AlignUp (Layout_.SizeOfImage, PageSize) / PageSize;
  if (Fixed) {
    // Without relocations the image runs only where it was linked to.
    if (Layout_.ImageBase % PageSize != 0 || Layout_.ImageBase + Layout_.SizeOfImage > Below4G + 1) {
      throw ImageError (fmt::format ("{}: relocations stripped, and its base {:#x} is not a page below 4 GB", FileName,
                                     Layout_.ImageBase));
    }
    Address = Layout_.ImageBase;
    Type = AllocateAddress;
  } else {
    // Sections aligned beyond a page need a base aligned as much.
    Pages_ += Align / PageSize - 1;
  }

  const EFI_STATUS Status = P_.BootServices ()->AllocatePages (Type, Options_.CodeType, Pages_, &Address);
  if (EFI_ERROR (Status)) {
    Pages_ = 0;
    throw ImageError (fmt::format ("{}: cannot allocate {} pages below 4 GB for the image: {}", FileName,
                                   AlignUp (Layout_.SizeOfImage, PageSize) / PageSize, StatusName (Status)));
  }
  Allocation_ = Address;
  Base_ = Fixed ? Address : AlignUp (Address, Align);

  const std::span<uint8_t> Memory (reinterpret_cast<uint8_t *>(Base_), Layout_.SizeOfImage);
  MapPeImage (Layout_, File, Memory);
  if (Base_ != Layout_.ImageBase) {
    RelocatePeImage (Layout_, Memory, Base_, FileName);
  }
  Protect ();

  Range_ = RegisterImageRange (Base_, Layout_.SizeOfImage, &P_, FileName.c_str ());
  if (Range_ < 0) {
    throw ImageError (fmt::format ("{}: more than {} images loaded at once", FileName, MaxImageRanges));
  }
  TscTrap_ = std::make_unique<TscTrapScope> ();
  ImageHandle_ = P_.CreateImageHandle (Options_.Name, reinterpret_cast<void *>(Base_), Layout_.SizeOfImage,
                                       Options_.CodeType, Options_.InSmm);
}

void LoadedImage::Protect ()
{
  // One protection per page: the union of every section on it (sections
  // share pages when SectionAlignment is below the page size); headers and
  // pages no section covers are read-only.
  const size_t     Count = AlignUp (Layout_.SizeOfImage, PageSize) / PageSize;
  std::vector<int> Protection (Count, PROT_READ);
  for (const PeSection &S : Layout_.Sections) {
    if (S.VirtualSize == 0) {
      continue;
    }
    const uint64_t End = AlignUp (uint64_t{S.VirtualAddress} + S.VirtualSize, Layout_.SectionAlignment);
    for (uint64_t Page = S.VirtualAddress / PageSize; Page < Count && Page * PageSize < End; ++Page) {
      Protection[Page] |= SectionProtection (S);
    }
  }
  for (size_t First = 0; First < Count;) {
    size_t Last = First;
    while (Last + 1 < Count && Protection[Last + 1] == Protection[First]) {
      ++Last;
    }
    if (mprotect (reinterpret_cast<void *>(Base_ + First * PageSize), (Last - First + 1) * PageSize,
                  Protection[First]) != 0) {
      throw ImageError (fmt::format ("mprotect of image pages at {:#x}: {}", Base_ + First * PageSize,
                                     std::strerror (errno)));
    }
    First = Last + 1;
  }
}

LoadedImage::~LoadedImage ()
{
  TscTrap_.reset ();
  UnregisterImageRange (Range_);
  // A platform destroyed first has already unmapped every page it handed out.
  if (Platform::CurrentOrNull () != &P_) {
    return;
  }
  if (ImageHandle_ != nullptr) {
    // Nothing may call into the code once its pages are gone.
    P_.ForgetModule (ImageHandle_, reinterpret_cast<void *>(Base_), Layout_.SizeOfImage);
  }
  if (Pages_ != 0) {
    P_.ReleasePages (Allocation_, Pages_);
  }
}

EFI_STATUS LoadedImage::Start ()
{
  using EntryPoint = EFI_STATUS (EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  const auto Entry = reinterpret_cast<EntryPoint>(Base_ + Layout_.EntryPoint);
  Platform::ModuleScope Scope (P_, ImageHandle_);
  // An SMM image's entry runs in SMM and may still use boot services.
  Platform::ContextScope Context (P_, Options_.InSmm ? ExecutionContext::SmmEntry : ExecutionContext::Dxe);
  WatchdogScope         Watch ("the entry point of " + Options_.Name, Options_.Watchdog);
  return CallModule ({"the entry point", Options_.Name.c_str ()}, Entry, ImageHandle_, P_.SystemTable ());
}

}  // namespace kelvane::host
