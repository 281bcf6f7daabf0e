// Page and pool memory. Pages are real mappings at their physical address in
// a window below 2 GB, allocated top-down below the limit like the firmware's
// allocator; pool buffers come from the host heap (so the sanitizers see
// overruns) and are tracked in a ledger.
//
// Nothing handed out is zero: pages and pool arrive filled with
// FreshMemoryFill, as a board's memory holds whatever was there before, so a
// missing initialisation reads a recognisable pattern instead of the zeros a
// new host mapping or heap block would give.
//
// A pool buffer starts 8 bytes into its heap block, so its address is 8-byte
// aligned and never 16-byte aligned: UEFI promises 8, and a board's pool may
// give exactly that, so code that assumes 16 (an aligned SSE access, an
// alignment assertion) trips here as it would there. The 8
// bytes in front and 16 guard bytes behind hold PoolGuardFill: poisoned for
// ASan, so the sanitized host build reports a write outside the buffer at
// once, and checked when the buffer is freed or counted, so a loaded image
// (which no sanitizer watches) is caught too.
#include "Platform/PlatformImpl.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelvane::host {

namespace {

constexpr UINTN MaxPagesPerCall = 0x10000;         // 256 MB: more is refused, not attempted
constexpr UINTN MaxPoolSize = 256ull * 1024 * 1024;

constexpr size_t  PoolHeadBytes = 8;    // in front of the buffer, inside the 16-byte aligned heap block
constexpr size_t  PoolGuardBytes = 16;  // behind the buffer
constexpr uint8_t PoolGuardFill = 0xFD;
static_assert (PoolGuardFill != FreshMemoryFill, "a dump must tell the guard bytes from fresh ones");

uint8_t *Head (void *Buffer) { return static_cast<uint8_t *>(Buffer) - PoolHeadBytes; }
uint8_t *Tail (void *Buffer, size_t Size) { return static_cast<uint8_t *>(Buffer) + Size; }

// A heap block for Size caller bytes, 16-byte aligned so the buffer that
// starts PoolHeadBytes into it is 8 mod 16; null when the heap has none.
void *AllocateGuarded (size_t Size)
{
  void *Block = nullptr;
  if (posix_memalign (&Block, 16, PoolHeadBytes + Size + PoolGuardBytes) != 0) {
    return nullptr;
  }
  uint8_t *Buffer = static_cast<uint8_t *>(Block) + PoolHeadBytes;
  std::memset (Block, PoolGuardFill, PoolHeadBytes);
  std::memset (Buffer, FreshMemoryFill, Size);
  std::memset (Tail (Buffer, Size), PoolGuardFill, PoolGuardBytes);
  ASAN_POISON_MEMORY_REGION (Block, PoolHeadBytes);
  ASAN_POISON_MEMORY_REGION (Tail (Buffer, Size), PoolGuardBytes);
  return Buffer;
}

bool GuardIntact (void *Buffer, size_t Size)
{
  auto Intact = [] (uint8_t *Guard, size_t Length) {
    ASAN_UNPOISON_MEMORY_REGION (Guard, Length);
    bool Same = std::all_of (Guard, Guard + Length, [] (uint8_t B) { return B == PoolGuardFill; });
    ASAN_POISON_MEMORY_REGION (Guard, Length);
    return Same;
  };
  return Intact (Head (Buffer), PoolHeadBytes) && Intact (Tail (Buffer, Size), PoolGuardBytes);
}

void FreeGuarded (void *Buffer, size_t Size)
{
  ASAN_UNPOISON_MEMORY_REGION (Head (Buffer), PoolHeadBytes);
  ASAN_UNPOISON_MEMORY_REGION (Tail (Buffer, Size), PoolGuardBytes);
  std::free (Head (Buffer));
}

bool ValidMemoryType (EFI_MEMORY_TYPE Type)
{
  auto T = static_cast<uint32_t>(Type);
  if (T == EfiConventionalMemory || T == EfiPersistentMemory || T == EfiUnacceptedMemoryType) {
    return false;
  }
  // OEM (0x70000000..0x7FFFFFFF) and OS (0x80000000..) ranges are allowed.
  return T < EfiMaxMemoryType || T >= 0x70000000u;
}

bool MapAt (EFI_PHYSICAL_ADDRESS Base, UINTN Pages)
{
  void *Want = reinterpret_cast<void *>(Base);
  void *Got = mmap (Want, EFI_PAGES_TO_SIZE (Pages), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Got == MAP_FAILED) {
    return false;
  }
  if (Got != Want) {  // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
    munmap (Got, EFI_PAGES_TO_SIZE (Pages));
    return false;
  }
  return true;
}

}  // namespace

EFI_STATUS Platform::Impl::AllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                                          EFI_PHYSICAL_ADDRESS *Memory)
{
  if (Memory == nullptr || !ValidMemoryType (MemoryType) ||
      (Type != AllocateAnyPages && Type != AllocateMaxAddress && Type != AllocateAddress)) {
    return EFI_INVALID_PARAMETER;
  }
  if (NumberOfPages == 0 || NumberOfPages > MaxPagesPerCall) {
    return NumberOfPages == 0 ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  const UINTN Size = EFI_PAGES_TO_SIZE (NumberOfPages);

  auto Overlapping = [&] (EFI_PHYSICAL_ADDRESS Base) -> const PageAllocation * {
    // The allocation starting at or below the end of the candidate range.
    auto It = Pages.lower_bound (Base + Size);
    if (It == Pages.begin ()) {
      return nullptr;
    }
    --It;
    const PageAllocation &A = It->second;
    return A.Base + EFI_PAGES_TO_SIZE (A.Pages) > Base ? &A : nullptr;
  };

  EFI_PHYSICAL_ADDRESS Base = 0;
  if (Type == AllocateAddress) {
    Base = *Memory;
    if ((Base & EFI_PAGE_MASK) != 0 || Base < PageWindowBase || Base + Size > PageWindowEnd ||
        Overlapping (Base) != nullptr || !MapAt (Base, NumberOfPages)) {
      return EFI_NOT_FOUND;
    }
  } else {
    EFI_PHYSICAL_ADDRESS Top = PageWindowEnd;
    if (Type == AllocateMaxAddress) {
      // *Memory is the highest address the allocation may use.
      if (*Memory < PageWindowBase + Size - 1) {
        return EFI_NOT_FOUND;
      }
      Top = std::min<EFI_PHYSICAL_ADDRESS> (Top, (*Memory + 1) & ~EFI_PHYSICAL_ADDRESS (EFI_PAGE_MASK));
    }
    // Top-down: below the highest free range under Top that the host lets us map.
    bool Found = false;
    while (Top >= PageWindowBase + Size) {
      EFI_PHYSICAL_ADDRESS Candidate = Top - Size;
      if (const PageAllocation *A = Overlapping (Candidate)) {
        Top = A->Base;
        continue;
      }
      if (MapAt (Candidate, NumberOfPages)) {
        Base = Candidate;
        Found = true;
        break;
      }
      Top -= EFI_PAGE_SIZE;  // something of the host's lives there: step past it
    }
    if (!Found) {
      return Type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    }
  }
  std::memset (reinterpret_cast<void *>(Base), FreshMemoryFill, Size);
  Pages[Base] = {Base, NumberOfPages, MemoryType};
  MapKey++;
  *Memory = Base;
  return EFI_SUCCESS;
}

// Any page range inside one allocation may be freed; the rest stays.
EFI_STATUS Platform::Impl::FreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages)
{
  if ((Memory & EFI_PAGE_MASK) != 0 || NumberOfPages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = Pages.upper_bound (Memory);
  if (It == Pages.begin ()) {
    return EFI_NOT_FOUND;
  }
  --It;
  PageAllocation A = It->second;
  const EFI_PHYSICAL_ADDRESS AEnd = A.Base + EFI_PAGES_TO_SIZE (A.Pages);
  // Compared in pages first, so a huge count cannot wrap the end address.
  if (Memory >= AEnd || NumberOfPages > ((AEnd - Memory) >> EFI_PAGE_SHIFT)) {
    return EFI_NOT_FOUND;
  }
  const EFI_PHYSICAL_ADDRESS End = Memory + EFI_PAGES_TO_SIZE (NumberOfPages);
  MapKey++;
  munmap (reinterpret_cast<void *>(Memory), EFI_PAGES_TO_SIZE (NumberOfPages));
  Pages.erase (It);
  if (A.Base < Memory) {
    Pages[A.Base] = {A.Base, EFI_SIZE_TO_PAGES (Memory - A.Base), A.Type};
  }
  if (End < AEnd) {
    Pages[End] = {End, EFI_SIZE_TO_PAGES (AEnd - End), A.Type};
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer)
{
  if (Buffer == nullptr || !ValidMemoryType (PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > MaxPoolSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *P = AllocateGuarded (Size);
  if (P == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  FreedPool.erase (P);  // the heap reused the address: it is live again
  Pool[P] = {{P, Size, PoolType}, PoolSeq++};
  MapKey++;
  *Buffer = P;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::FreePool (void *Buffer, UINT64 Caller)
{
  auto It = Pool.find (Buffer);
  if (It == Pool.end ()) {
    if (Buffer != nullptr && FreedPool.count (Buffer) != 0) {
      DoubleFrees++;
      AddFinding ("FreePool", fmt::format ("{} was freed already; refused with EFI_INVALID_PARAMETER", Buffer), Caller);
    } else {
      AddFinding ("FreePool", fmt::format ("{} is not a pool buffer the platform gave out; refused with EFI_INVALID_PARAMETER",
                                           Buffer), Caller);
    }
    return EFI_INVALID_PARAMETER;
  }
  const size_t Size = It->second.A.Size;
  if (!GuardIntact (Buffer, Size)) {
    PoolOverruns++;
    if (ReportedOverruns.erase (Buffer) == 0) {
      AddFinding ("FreePool", fmt::format ("the {}-byte pool buffer at {} was written outside its bounds (its guard bytes "
                                           "changed)", Size, Buffer), Caller);
    }
  }
  ReportedOverruns.erase (Buffer);
  Pool.erase (It);
  MapKey++;
  FreedPool.insert (Buffer);
  std::memset (Buffer, FreshMemoryFill, Size);
  ASAN_POISON_MEMORY_REGION (Buffer, Size);
  Quarantine.push_back ({Buffer, Size});
  QuarantineBytes += Size;
  // Bounded: the oldest go back to the heap, checked on the way out.
  constexpr size_t MaxQuarantineBytes = 32u << 20, MaxQuarantined = 1u << 16;
  while (QuarantineBytes > MaxQuarantineBytes || Quarantine.size () > MaxQuarantined) {
    const Quarantined Q = Quarantine.front ();
    Quarantine.pop_front ();
    QuarantineBytes -= Q.Size;
    CheckQuarantined (Q);
    FreedPool.erase (Q.Buffer);
    ASAN_UNPOISON_MEMORY_REGION (Q.Buffer, Q.Size);
    FreeGuarded (Q.Buffer, Q.Size);
  }
  return EFI_SUCCESS;
}

void Platform::Impl::CheckQuarantined (const Quarantined &Q)
{
  auto *B = static_cast<uint8_t *>(Q.Buffer);
  ASAN_UNPOISON_MEMORY_REGION (B, Q.Size);
  const uint8_t *Hit = std::find_if (B, B + Q.Size, [] (uint8_t X) { return X != FreshMemoryFill; });
  if (Hit != B + Q.Size) {
    AddFinding ("FreePool", fmt::format ("the {}-byte pool buffer at {} was written after it was freed (byte 0x{:X} holds "
                                         "0x{:02X})", Q.Size, Q.Buffer, Hit - B, *Hit), 0);
    std::memset (B, FreshMemoryFill, Q.Size);  // one finding per write
  }
  ASAN_POISON_MEMORY_REGION (B, Q.Size);
}

void Platform::Impl::ReleaseQuarantined ()
{
  for (const Quarantined &Q : Quarantine) {
    ASAN_UNPOISON_MEMORY_REGION (Q.Buffer, Q.Size);
    FreeGuarded (Q.Buffer, Q.Size);
  }
  Quarantine.clear ();
  QuarantineBytes = 0;
}

size_t Platform::CheckPool ()
{
  Impl &I = *Impl_;
  const size_t Before = I.Findings.size ();
  I.CheckTables (0);
  for (auto &[Buffer, E] : I.Pool) {
    if (!GuardIntact (Buffer, E.A.Size) && I.ReportedOverruns.insert (Buffer).second) {
      I.AddFinding ("AllocatePool", fmt::format ("the {}-byte pool buffer at {} (still allocated) was written outside its "
                                                 "bounds (its guard bytes changed)", E.A.Size, Buffer), 0);
    }
  }
  for (const Impl::Quarantined &Q : I.Quarantine) {
    I.CheckQuarantined (Q);
  }
  return I.Findings.size () - Before;
}

void Platform::Impl::ReleaseAllMemory ()
{
  for (auto &[Base, A] : Pages) {
    munmap (reinterpret_cast<void *>(Base), EFI_PAGES_TO_SIZE (A.Pages));
  }
  Pages.clear ();
  for (auto &[P, E] : Pool) {
    FreeGuarded (P, E.A.Size);
  }
  Pool.clear ();
  ReleaseQuarantined ();
}

std::vector<PageAllocation> Platform::PageAllocations () const
{
  std::vector<PageAllocation> Out;
  for (auto &[Base, A] : Impl_->Pages) {
    Out.push_back (A);
  }
  return Out;
}

std::vector<PoolAllocation> Platform::PoolAllocations () const
{
  std::vector<const Impl::PoolEntry *> Entries;
  for (auto &[P, E] : Impl_->Pool) {
    Entries.push_back (&E);
  }
  std::sort (Entries.begin (), Entries.end (), [] (auto *A, auto *B) { return A->Seq < B->Seq; });
  std::vector<PoolAllocation> Out;
  for (auto *E : Entries) {
    Out.push_back (E->A);
  }
  return Out;
}

EFI_STATUS Platform::ReleasePages (EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages)
{
  return Impl_->FreePages (Memory, NumberOfPages);
}

size_t Platform::DoubleFreeCount () const { return Impl_->DoubleFrees; }

size_t Platform::PoolOverrunCount () const
{
  size_t N = Impl_->PoolOverruns;
  for (auto &[P, E] : Impl_->Pool) {
    N += GuardIntact (P, E.A.Size) ? 0 : 1;
  }
  return N;
}

bool Platform::GaveOut (UINT64 Address, UINT64 Length) const
{
  const Impl &I = *Impl_;
  if (Length == 0) {
    return true;
  }
  if (Length > UINT64_MAX - Address) {
    return false;
  }
  auto Within = [&] (UINT64 Base, UINT64 Size) {
    return Address >= Base && Address - Base <= Size && Length <= Size - (Address - Base);
  };
  if (auto It = I.Pages.upper_bound (Address); It != I.Pages.begin ()) {
    --It;
    if (Within (It->second.Base, EFI_PAGES_TO_SIZE (It->second.Pages))) {
      return true;
    }
  }
  if (auto It = I.Pool.upper_bound (reinterpret_cast<void *>(static_cast<uintptr_t>(Address))); It != I.Pool.begin ()) {
    --It;
    if (Within (reinterpret_cast<uintptr_t>(It->second.A.Buffer), It->second.A.Size)) {
      return true;
    }
  }
  if (Within (reinterpret_cast<uintptr_t>(I.HobBuffer.get ()), I.HobCapacity)) {
    return true;
  }
  for (const auto &[Handle, Range] : I.ImageRanges) {
    if (Within (Range.first, Range.second)) {
      return true;
    }
  }
  return false;
}

// The OS takes boot-services memory at ExitBootServices; what a module
// left there is gone, and what it writes there later lands in the OS's
// memory. A loaded image's pages are kept: the host still unloads it.
void Platform::Impl::RetireBootServicesMemory ()
{
  auto BootServices = [] (EFI_MEMORY_TYPE T) { return T == EfiBootServicesCode || T == EfiBootServicesData; };
  auto ImagePages = [&] (UINT64 Base, UINT64 Size) {
    return std::any_of (ImageRanges.begin (), ImageRanges.end (), [&] (const auto &R) {
      return R.second.first < Base + Size && Base < R.second.first + R.second.second;
    });
  };
  for (const auto &[Base, A] : Pages) {
    const UINT64 Size = EFI_PAGES_TO_SIZE (A.Pages);
    if (BootServices (A.Type) && !ImagePages (Base, Size)) {
      std::memset (reinterpret_cast<void *>(Base), RetiredMemoryFill, Size);
      Retired.push_back ({Base, Size, A.Type, true});
    }
  }
  for (const auto &[Buffer, E] : Pool) {
    if (BootServices (E.A.Type) && E.A.Size != 0) {
      std::memset (Buffer, RetiredMemoryFill, E.A.Size);
      Retired.push_back ({reinterpret_cast<uintptr_t>(Buffer), E.A.Size, E.A.Type, false});
    }
  }
}

bool Platform::InRetiredMemory (UINT64 Address, UINT64 Length) const
{
  const UINT64 End = Length > UINT64_MAX - Address ? UINT64_MAX : Address + Length;
  return Length != 0 && std::any_of (Impl_->Retired.begin (), Impl_->Retired.end (), [&] (const Impl::RetiredRange &R) {
           return R.Base < End && Address < R.Base + R.Size;
         });
}

size_t Platform::CheckRetiredMemory ()
{
  size_t Damaged = 0;
  for (Impl::RetiredRange &R : Impl_->Retired) {
    const auto *B = reinterpret_cast<const uint8_t *>(R.Base);
    const uint8_t *Hit = std::find_if (B, B + R.Size, [] (uint8_t X) { return X != RetiredMemoryFill; });
    if (Hit == B + R.Size) {
      continue;
    }
    Damaged++;
    if (R.Reported) {
      continue;
    }
    R.Reported = true;
    Impl_->AddFinding ("ExitBootServices",
                       fmt::format ("a write into boot-services memory after ExitBootServices: {} {} at 0x{:X} ({} bytes), "
                                    "byte 0x{:X} holds 0x{:02X}; the OS owns it now",
                                    R.Type == EfiBootServicesCode ? "EfiBootServicesCode" : "EfiBootServicesData", R.Pages ? "pages" : "pool", R.Base, R.Size, Hit - B, *Hit),
                       0);
  }
  return Damaged;
}

}  // namespace kelvane::host
