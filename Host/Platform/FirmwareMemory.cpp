// Firmware memory: where everything a module is handed and dereferences
// lives (the tables, the configuration table, the HOB list, the interfaces of
// the protocols the platform provides, pool). It is mapped in the page
// window, below the pages the allocator hands out top-down, and every region
// and pool chunk has a PROT_NONE page on either side: a write that runs off
// one of them faults instead of landing in the simulator's own heap, and a
// write that stays inside is damage the platform finds (CheckTables, the pool
// guard bytes), never a silent change of host state.
#include "Platform/PlatformImpl.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace kelvane::host {

namespace {

constexpr size_t PageBytes = EFI_PAGE_SIZE;
constexpr size_t PoolChunkBytes = 1u << 20;

size_t RoundUpToPages (size_t Bytes) { return (Bytes + PageBytes - 1) & ~(PageBytes - 1); }

// A PROT_NONE reservation of Size bytes at the lowest free address of the
// window at or above From, stepping by Step; null when the window has none.
uint8_t *ReserveInWindow (uintptr_t From, size_t Size, size_t Step)
{
  for (uintptr_t At = From; At + Size <= Platform::PageWindowEnd; At += Step) {
    void *Want = reinterpret_cast<void *>(At);
    void *Got = mmap (Want, Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (Got == MAP_FAILED) {
      continue;
    }
    if (Got != Want) {
      munmap (Got, Size);
      continue;
    }
    return static_cast<uint8_t *>(Got);
  }
  return nullptr;
}

[[noreturn]] void OutOfFirmwareMemory (const char *What, size_t Bytes)
{
  std::fprintf (stderr, "kelvane: the simulated platform has no firmware memory left for %s (%zu bytes)\n", What, Bytes);
  std::abort ();
}

}  // namespace

FirmwareArena::FirmwareArena ()
{
  // Several platforms may live in one process (a test's second board):
  // each takes the next free reservation.
  Base_ = ReserveInWindow (Platform::PageWindowBase, ReservedBytes, ReservedBytes);
  if (Base_ == nullptr) {
    OutOfFirmwareMemory ("its tables", ReservedBytes);
  }
  Used_ = PageBytes;  // the guard page in front of the first region
}

FirmwareArena::~FirmwareArena ()
{
  for (const Chunk &C : Chunks_) {
    munmap (C.Base - PageBytes, C.Size + 2 * PageBytes);
  }
  munmap (Base_, ReservedBytes);
}

void *FirmwareArena::Region (size_t Bytes)
{
  const size_t Size = RoundUpToPages (Bytes == 0 ? 1 : Bytes);
  if (Size + PageBytes > ReservedBytes - Used_) {
    OutOfFirmwareMemory ("a structure", Bytes);
  }
  uint8_t *Start = Base_ + Used_;
  if (mprotect (Start, Size, PROT_READ | PROT_WRITE) != 0) {
    OutOfFirmwareMemory ("a structure", Bytes);
  }
  Used_ += Size + PageBytes;  // and the guard page behind it
  return Start;
}

bool FirmwareArena::Holds (const void *Address) const
{
  auto *A = static_cast<const uint8_t *>(Address);
  return A >= Base_ && A < Base_ + ReservedBytes;
}

// First fit over the free ranges of every chunk; a new chunk (with its guard
// pages) when none fits. Blocks are 16-byte multiples at 16-byte aligned
// addresses.
void *FirmwareArena::AllocateBlock (size_t Bytes)
{
  const size_t Size = (Bytes + 15) & ~size_t (15);
  for (auto It = Free_.begin (); It != Free_.end (); ++It) {
    if (It->second >= Size) {
      const uintptr_t Start = It->first;
      const size_t Left = It->second - Size;
      Free_.erase (It);
      if (Left != 0) {
        Free_[Start + Size] = Left;
      }
      return reinterpret_cast<void *>(Start);
    }
  }
  const size_t ChunkSize = std::max (PoolChunkBytes, RoundUpToPages (Size));
  if (NextChunk_ == 0) {
    NextChunk_ = reinterpret_cast<uintptr_t>(Base_) + ReservedBytes;
  }
  uint8_t *Reserved = ReserveInWindow (NextChunk_, ChunkSize + 2 * PageBytes, PageBytes);
  if (Reserved == nullptr) {
    return nullptr;
  }
  uint8_t *Start = Reserved + PageBytes;
  if (mprotect (Start, ChunkSize, PROT_READ | PROT_WRITE) != 0) {
    munmap (Reserved, ChunkSize + 2 * PageBytes);
    return nullptr;
  }
  Chunks_.push_back ({Start, ChunkSize});
  NextChunk_ = reinterpret_cast<uintptr_t>(Start) + ChunkSize + PageBytes;
  if (ChunkSize > Size) {
    Free_[reinterpret_cast<uintptr_t>(Start) + Size] = ChunkSize - Size;
  }
  return Start;
}

void FirmwareArena::FreeBlock (void *Block, size_t Bytes)
{
  const size_t Size = (Bytes + 15) & ~size_t (15);
  uintptr_t Start = reinterpret_cast<uintptr_t>(Block);
  size_t Length = Size;
  // Merge with the free neighbours; ranges of two chunks never touch (a guard
  // page lies between), so a merge never spans chunks.
  auto Next = Free_.lower_bound (Start);
  if (Next != Free_.end () && Next->first == Start + Length) {
    Length += Next->second;
    Next = Free_.erase (Next);
  }
  if (Next != Free_.begin ()) {
    auto Prev = std::prev (Next);
    if (Prev->first + Prev->second == Start) {
      Start = Prev->first;
      Length += Prev->second;
      Free_.erase (Prev);
    }
  }
  Free_[Start] = Length;
}

}  // namespace kelvane::host
