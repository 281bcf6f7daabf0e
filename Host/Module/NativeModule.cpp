// Loads a private copy of the host build of the module: the shared object is
// copied into an anonymous memory file and opened through /proc/self/fd, so
// the dynamic loader sees a new file each time and maps new globals.
#include "Module/NativeModule.h"

#include "Module/Installed.h"
#include "Module/ModuleCall.h"
#include "Module/Shim/HostPrimitives.h"

#include <fmt/format.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace kelvane::host {

namespace {

// The module's primitives call back into the platform it was loaded on.
UINT32 PrimIoRead (VOID *Context, UINT16 Port, UINT8 Width) { return static_cast<Platform *>(Context)->IoRead (Port, Width); }
VOID PrimIoWrite (VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value) { static_cast<Platform *>(Context)->IoWrite (Port, Width, Value); }
UINT64 PrimReadTsc (VOID *Context) { return static_cast<Platform *>(Context)->ReadTsc (); }
VOID PrimPause (VOID *Context) { static_cast<Platform *>(Context)->CpuPause (); }
VOID PrimBreakpoint (VOID *Context) { static_cast<Platform *>(Context)->Breakpoint (); }
VOID PrimSetInterruptFlag (VOID *Context, BOOLEAN Enabled) { static_cast<Platform *>(Context)->SetInterruptsEnabled (Enabled != 0); }
BOOLEAN PrimGetInterruptFlag (VOID *Context) { return static_cast<Platform *>(Context)->InterruptsEnabled () ? TRUE : FALSE; }

struct ImageRange {
  uintptr_t Base = 0;
  uint64_t  Size = 0;
};

// The span of the object's loaded segments, for the loaded image protocol.
ImageRange RangeOf (void *Dl)
{
  // The link map supplies the load bias of this one object, which is the key for finding its
  // program headers below. A failed query gives an empty range (base 0, size 0), not an error.
  struct link_map *Map = nullptr;
  if (dlinfo (Dl, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) {
    return {};
  }
  struct Search {
    uintptr_t  Addr;
    ImageRange Found;
  } S{Map->l_addr, {}};
  dl_iterate_phdr (
    [] (struct dl_phdr_info *Info, size_t, void *Data) -> int {
      auto *S = static_cast<Search *>(Data);
      // dlpi_addr is the same load bias as l_addr. Returning 0 moves on to the next loaded object;
      // the 1 below ends the walk.
      if (Info->dlpi_addr != S->Addr) {
        return 0;
      }
      // Lo and Hi start crossed, so an object without a PT_LOAD segment leaves the range empty.
      // p_memsz covers .bss as well as the bytes from the file. With a bias of 0x10000 and
      // segments at 0x0 (0x1800 long) and 0x2000 (0x500 long), Lo is 0x10000, Hi is 0x12500 and
      // the size 0x2500, the gap included.
      uintptr_t Lo = UINTPTR_MAX, Hi = 0;
      for (int K = 0; K < Info->dlpi_phnum; K++) {
        const auto &Ph = Info->dlpi_phdr[K];
        if (Ph.p_type == PT_LOAD) {
          Lo = std::min<uintptr_t> (Lo, Info->dlpi_addr + Ph.p_vaddr);
          Hi = std::max<uintptr_t> (Hi, Info->dlpi_addr + Ph.p_vaddr + Ph.p_memsz);
        }
      }
      if (Hi > Lo) {
        S->Found = {Lo, Hi - Lo};
      }
      return 1;
    },
    &S);
  return S.Found;
}

}  // namespace

KELVANE_HOST_PRIMITIVES PlatformPrimitives (Platform &P)
{
  // Filled by position, so the order must follow the fields of KELVANE_HOST_PRIMITIVES. The table
  // keeps P's address and must not be used once P is gone.
  return {&P, PrimIoRead, PrimIoWrite, PrimReadTsc, PrimPause, PrimBreakpoint, PrimSetInterruptFlag, PrimGetInterruptFlag};
}

// The header only forward-declares this type, so the NativeModule destructor, which frees Prims_,
// has to be defined where the type is complete.
struct NativeModulePrimitives {
  KELVANE_HOST_PRIMITIVES Table;
};

NativeModule::NativeModule (Platform &P, NativeModuleOptions Options) : P_ (P), Options_ (std::move (Options)) {}

namespace {

std::string ModulePath (const std::string &Variant)
{
  return fmt::format ("{}/lib{}.so", NativeModuleDir ().string (), Variant);
}

// Files read ahead (NativeModule::ReadAhead) and copies opened ahead
// (NativeModule::OpenAhead), by variant; Load takes them before the disk.
std::map<std::string, std::vector<char>> &FilesRead ()
{
  static std::map<std::string, std::vector<char>> Files;
  return Files;
}
// Plain handles without a destructor: the holder must dlclose Dl and then close Fd. Load passes
// both to a NativeModule, whose destructor does so.
struct OpenCopy {
  int   Fd = -1;
  void *Dl = nullptr;
};
// A multimap, because a variant may be opened ahead several times; each entry serves one Load.
std::multimap<std::string, OpenCopy> &CopiesOpened ()
{
  static std::multimap<std::string, OpenCopy> Copies;
  return Copies;
}

std::vector<char> ReadModuleFile (const std::string &Variant)
{
  // A hit returns a copy of the kept bytes. A miss reads the disk and stores nothing; only
  // ReadAhead adds to the map.
  if (auto It = FilesRead ().find (Variant); It != FilesRead ().end ()) return It->second;
  const std::string Path = ModulePath (Variant);
  std::ifstream In (Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error (fmt::format ("native module {}: cannot open {} (is the variant built?)", Variant, Path));
  }
  // In one read: a byte at a time through a stream iterator is a quarter of
  // a sanitizer build's whole boot, and a fault sweep boots thousands.
  In.seekg (0, std::ios::end);
  // tellg gives -1 on failure; clamping it to 0 keeps the cast to size_t from asking for a huge
  // buffer.
  std::vector<char> Bytes (static_cast<size_t> (std::max<std::streamoff> (In.tellg (), 0)));
  In.seekg (0, std::ios::beg);
  In.read (Bytes.data (), static_cast<std::streamsize> (Bytes.size ()));
  // Reading fewer bytes than asked also sets the fail state, so a file that shrank since it was
  // measured ends here.
  if (!In) {
    throw std::runtime_error (fmt::format ("native module {}: cannot read {}", Variant, Path));
  }
  return Bytes;
}

// A fresh private copy: the bytes in a memory file, opened by the dynamic loader.
OpenCopy OpenModuleCopy (const std::string &Variant)
{
  const std::string       Path = ModulePath (Variant);
  const std::vector<char> Bytes = ReadModuleFile (Variant);
  OpenCopy                Copy;
  Copy.Fd = memfd_create (("kelvane-" + Variant).c_str (), MFD_CLOEXEC);
  if (Copy.Fd < 0) {
    throw std::runtime_error (fmt::format ("native module {}: memfd_create failed", Path));
  }
  // write may take less than it is offered: if it takes 60000 of 100000 bytes, the next round
  // offers the 40000 from offset 60000. The error paths close the descriptor by hand, since
  // OpenCopy does not.
  size_t Done = 0;
  while (Done < Bytes.size ()) {
    ssize_t N = write (Copy.Fd, Bytes.data () + Done, Bytes.size () - Done);
    if (N <= 0) {
      close (Copy.Fd);
      throw std::runtime_error (fmt::format ("native module {}: cannot copy it into memory", Path));
    }
    Done += static_cast<size_t>(N);
  }
  const std::string FdPath = fmt::format ("/proc/self/fd/{}", Copy.Fd);
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // one copy's symbols from being used to resolve those of objects loaded later. The module's
  // static initialisers run inside this call, before Load has set gKelvaneHostPrimitives, so they
  // see no machine.
  Copy.Dl = dlopen (FdPath.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (Copy.Dl == nullptr) {
    const char *Why = dlerror ();
    close (Copy.Fd);
    throw std::runtime_error (fmt::format ("native module {}: {}", Path, Why != nullptr ? Why : "dlopen failed"));
  }
  return Copy;
}

}  // namespace

void NativeModule::ReadAhead (const std::string &Variant)
{
  if (!FilesRead ().count (Variant)) FilesRead ().emplace (Variant, ReadModuleFile (Variant));
}

void NativeModule::OpenAhead (const std::string &Variant) { CopiesOpened ().emplace (Variant, OpenModuleCopy (Variant)); }

std::unique_ptr<NativeModule> NativeModule::Load (Platform &P, NativeModuleOptions Options)
{
  OpenCopy Copy;
  if (auto It = CopiesOpened ().find (Options.Variant); It != CopiesOpened ().end ()) {
    // Taken by value before the erase, which invalidates It. Removing the entry keeps two
    // instances from sharing one set of globals.
    Copy = It->second;
    CopiesOpened ().erase (It);
  } else {
    Copy = OpenModuleCopy (Options.Variant);
  }
  // Options is moved from here on, so the code below reads M->Options_. Once Fd_ and Dl_ are set,
  // M owns the copy and a throw below unloads it.
  std::unique_ptr<NativeModule> M (new NativeModule (P, std::move (Options)));
  M->Fd_ = Copy.Fd;
  M->Dl_ = Copy.Dl;

  // The symbol is itself a pointer variable, so Sym gives the address of that pointer, and the
  // store through Slot sets it in this copy alone.
  auto **Slot = M->Sym<KELVANE_HOST_PRIMITIVES *> ("gKelvaneHostPrimitives");
  if (Slot == nullptr) {
    throw std::runtime_error (fmt::format ("native module {}: no gKelvaneHostPrimitives (not a Kelvane module?)",
                                           ModulePath (M->Options_.Variant)));
  }
  // On the heap and owned by M, because the module keeps the table's address for as long as it is
  // loaded.
  M->Prims_ = std::make_unique<NativeModulePrimitives> ();
  M->Prims_->Table = PlatformPrimitives (P);
  *Slot = &M->Prims_->Table;

  ImageRange R = RangeOf (M->Dl_);
  M->ImageBase_ = reinterpret_cast<void *>(R.Base);
  M->ImageSize_ = R.Size;
  M->ImageHandle_ = P.CreateImageHandle (M->Options_.Name, M->ImageBase_, M->ImageSize_, M->Options_.CodeType, M->Options_.InSmm);
  return M;
}

NativeModule::~NativeModule ()
{
  // Only addresses are compared, so a module that outlives its platform never touches it. The
  // platform forgets the image while it is still mapped.
  if (Platform::CurrentOrNull () == &P_) {
    P_.ForgetModule (ImageHandle_, ImageBase_, ImageSize_);
  }
  // Unloading runs the module's own static destructors. Prims_ is a member and is freed after this
  // body, so the table is still there for them.
  if (Dl_ != nullptr) {
    dlclose (Dl_);
  }
  // Closed only after the unload: while the descriptor is open its number cannot be reused, so no
  // two loaded copies share a /proc/self/fd path, by which the loader could take one for the
  // other.
  if (Fd_ >= 0) {
    close (Fd_);
  }
}

EFI_STATUS NativeModule::Start ()
{
  using Entry = EFI_STATUS (EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto *E = reinterpret_cast<Entry> (Symbol ("_ModuleEntryPoint"));
  if (E == nullptr) {
    throw std::runtime_error (fmt::format ("native module {}: no _ModuleEntryPoint", Options_.Variant));
  }
  // Both scopes last until CallModule has returned and checked the registers, and then end in
  // reverse order.
  Platform::ModuleScope  Scope (P_, ImageHandle_);
  // An SMM image's entry runs in SMM and may still use boot services.
  Platform::ContextScope Context (P_, Options_.InSmm ? ExecutionContext::SmmEntry : ExecutionContext::Dxe);
  return CallModule ({"the entry point", Options_.Name.c_str ()}, E, ImageHandle_, P_.SystemTable ());
}

EFI_HANDLE NativeModule::ImageHandle () const { return ImageHandle_; }
const NativeModuleOptions &NativeModule::Options () const { return Options_; }
void *NativeModule::ImageBase () const { return ImageBase_; }
uint64_t NativeModule::ImageSize () const { return ImageSize_; }

void *NativeModule::Symbol (const char *Name) const
{
  return Dl_ != nullptr ? dlsym (Dl_, Name) : nullptr;
}

}  // namespace kelvane::host
