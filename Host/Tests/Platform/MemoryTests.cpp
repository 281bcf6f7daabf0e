// Page and pool memory: pages really lie below the limit asked for, frees
// are checked against what was allocated, the pool ledger shows leaks,
// foreign pointers and double frees, and fresh memory is never zero.
#include "Platform/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace kelvane::host::test {
namespace {

struct PageCase {
  const char          *Title;
  EFI_ALLOCATE_TYPE    Type;
  EFI_PHYSICAL_ADDRESS Memory;  // limit or address
  UINTN                Pages;
  EFI_STATUS           Expect;
};
void PrintTo (const PageCase &C, std::ostream *Os) { *Os << C.Title; }

class AllocatePages : public ::testing::TestWithParam<PageCase> {};

TEST_P (AllocatePages, HonoursTypeAndLimit)
{
  const PageCase &Case = GetParam ();
  Platform P;
  EFI_PHYSICAL_ADDRESS Memory = Case.Memory;
  EFI_STATUS S = P.BootServices ()->AllocatePages (Case.Type, EfiReservedMemoryType, Case.Pages, &Memory);
  ASSERT_EQ (S, Case.Expect) << StatusName (S);
  if (EFI_ERROR (S)) {
    EXPECT_TRUE (P.PageAllocations ().empty ());
    return;
  }
  EXPECT_EQ (Memory & EFI_PAGE_MASK, 0u);
  if (Case.Type == AllocateMaxAddress) {
    EXPECT_LE (Memory + EFI_PAGES_TO_SIZE (Case.Pages) - 1, Case.Memory);
  }
  if (Case.Type == AllocateAddress) {
    EXPECT_EQ (Memory, Case.Memory);
  }
  EXPECT_LT (Memory + EFI_PAGES_TO_SIZE (Case.Pages), 0x100000000ull);
  // The pages are real memory at that address.
  auto *Bytes = reinterpret_cast<uint8_t *>(Memory);
  std::memset (Bytes, 0xA5, EFI_PAGES_TO_SIZE (Case.Pages));
  EXPECT_EQ (Bytes[EFI_PAGES_TO_SIZE (Case.Pages) - 1], 0xA5);
  auto List = P.PageAllocations ();
  ASSERT_EQ (List.size (), 1u);
  EXPECT_EQ (List[0].Base, Memory);
  EXPECT_EQ (List[0].Pages, Case.Pages);
  EXPECT_EQ (List[0].Type, EfiReservedMemoryType);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, AllocatePages,
  ::testing::Values (PageCase{"AnyPages", AllocateAnyPages, 0, 3, EFI_SUCCESS},
                     PageCase{"Below4G", AllocateMaxAddress, 0xFFFFFFFF, 7, EFI_SUCCESS},
                     PageCase{"BelowAnOddLimit", AllocateMaxAddress, 0x60000FFF, 2, EFI_SUCCESS},
                     PageCase{"AtAddress", AllocateAddress, 0x50000000, 4, EFI_SUCCESS},
                     PageCase{"AtUnalignedAddress", AllocateAddress, 0x50000800, 1, EFI_NOT_FOUND},
                     PageCase{"LimitBelowAllMemory", AllocateMaxAddress, 0x1000, 1, EFI_NOT_FOUND},
                     PageCase{"ZeroPages", AllocateAnyPages, 0, 0, EFI_INVALID_PARAMETER},
                     PageCase{"BadType", MaxAllocateType, 0, 1, EFI_INVALID_PARAMETER}),
  [] (const auto &Info) { return std::string (Info.param.Title); });

TEST (Pages, AllocationsDoNotOverlapAndFreesAreChecked)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF, B = 0xFFFFFFFF;
  ASSERT_EQ (Bs->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 4, &A), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePages (AllocateMaxAddress, EfiRuntimeServicesData, 2, &B), EFI_SUCCESS);
  EXPECT_TRUE (B + EFI_PAGES_TO_SIZE (2) <= A || A + EFI_PAGES_TO_SIZE (4) <= B);
  EFI_PHYSICAL_ADDRESS Clash = A + EFI_PAGE_SIZE;
  EXPECT_EQ (Bs->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &Clash), EFI_NOT_FOUND);

  EXPECT_EQ (Bs->FreePages (A + EFI_PAGES_TO_SIZE (4), 1), EFI_NOT_FOUND) << "past the allocation";
  EXPECT_EQ (Bs->FreePages (A, 5), EFI_NOT_FOUND) << "longer than the allocation";
  EXPECT_EQ (Bs->FreePages (A + 1, 1), EFI_INVALID_PARAMETER);
  // A part may go back; the rest stays allocated.
  ASSERT_EQ (Bs->FreePages (A + EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ (Bs->FreePages (A + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND) << "freed twice";
  auto List = P.PageAllocations ();
  ASSERT_EQ (List.size (), 3u);
  size_t Total = 0;
  for (auto &L : List) {
    Total += L.Pages;
  }
  EXPECT_EQ (Total, 4u);
  EXPECT_EQ (Bs->FreePages (A, 1), EFI_SUCCESS);
  EXPECT_EQ (Bs->FreePages (A + EFI_PAGES_TO_SIZE (3), 1), EFI_SUCCESS);
  EXPECT_EQ (Bs->FreePages (B, 2), EFI_SUCCESS);
  EXPECT_TRUE (P.PageAllocations ().empty ());
}

TEST (Pool, LedgerShowsOutstandingForeignAndDoubleFrees)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  void *A = nullptr, *B = nullptr;
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 24, &A), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePool (EfiRuntimeServicesData, 8, &B), EFI_SUCCESS);
  auto Out = P.PoolAllocations ();
  ASSERT_EQ (Out.size (), 2u);
  EXPECT_EQ (Out[0].Buffer, A);
  EXPECT_EQ (Out[0].Size, 24u);
  EXPECT_EQ (Out[1].Type, EfiRuntimeServicesData);

  int NotPool = 0;
  EXPECT_EQ (Bs->FreePool (&NotPool), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->FreePool (nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (P.DoubleFreeCount (), 0u) << "a foreign pointer is not a double free";
  ASSERT_EQ (Bs->FreePool (A), EFI_SUCCESS);
  EXPECT_EQ (Bs->FreePool (A), EFI_INVALID_PARAMETER);
  EXPECT_EQ (P.DoubleFreeCount (), 1u);
  Out = P.PoolAllocations ();
  ASSERT_EQ (Out.size (), 1u);
  EXPECT_EQ (Out[0].Buffer, B);

  void *Bad = &NotPool;
  EXPECT_EQ (Bs->AllocatePool (EfiConventionalMemory, 8, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, ~UINTN (0), &Bad), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Bad, &NotPool);
}

// A loaded image's stores are not watched by the sanitizers; this one stands
// in for them.
__attribute__ ((no_sanitize_address, noinline)) void UnwatchedStore (volatile uint8_t *Where, uint8_t Value)
{
  *Where = Value;
}

// A write past the end of a pool buffer shows in the ledger, whether the
// buffer is still outstanding or freed since; one up to the end does not.
TEST (Pool, WritesPastTheEndAreCounted)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  void *A = nullptr, *B = nullptr, *Empty = nullptr;
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 24, &A), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 5, &B), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 0, &Empty), EFI_SUCCESS);
  std::memset (A, 0xFD, 24);
  EXPECT_EQ (P.PoolOverrunCount (), 0u);

  UnwatchedStore (static_cast<uint8_t *>(B) + 5, 0);
  EXPECT_EQ (P.PoolOverrunCount (), 1u);
  UnwatchedStore (static_cast<uint8_t *>(A) + 24 + 15, 0x12);
  EXPECT_EQ (P.PoolOverrunCount (), 2u);
  ASSERT_EQ (Bs->FreePool (A), EFI_SUCCESS);
  EXPECT_EQ (P.PoolOverrunCount (), 2u) << "a freed buffer's overrun stays counted";
  ASSERT_EQ (Bs->FreePool (Empty), EFI_SUCCESS);
  EXPECT_EQ (P.PoolOverrunCount (), 2u);
}

// ---- Fresh memory -------------------------------------------------------------
// What a caller reads before it writes is the fill pattern, never zero, so a
// missing initialisation shows; and pool is only as aligned as UEFI promises.

// Offset of the first byte that does not hold the fill, Size when all do.
size_t FirstNotFresh (const void *Buffer, size_t Size)
{
  const auto *B = static_cast<const uint8_t *>(Buffer);
  return size_t (std::find_if (B, B + Size, [] (uint8_t V) { return V != FreshMemoryFill; }) - B);
}

struct FreshPageCase {
  const char          *Title;
  EFI_ALLOCATE_TYPE    Type;
  EFI_MEMORY_TYPE      MemoryType;
  EFI_PHYSICAL_ADDRESS Memory;  // limit or address
  UINTN                Pages;
};
void PrintTo (const FreshPageCase &C, std::ostream *Os) { *Os << C.Title; }

class FreshPages : public ::testing::TestWithParam<FreshPageCase> {};

TEST_P (FreshPages, EveryByteHoldsTheFill)
{
  const FreshPageCase &Case = GetParam ();
  Platform P;
  EFI_PHYSICAL_ADDRESS Memory = Case.Memory;
  ASSERT_EQ (P.BootServices ()->AllocatePages (Case.Type, Case.MemoryType, Case.Pages, &Memory), EFI_SUCCESS);
  const size_t Size = EFI_PAGES_TO_SIZE (Case.Pages);
  EXPECT_EQ (FirstNotFresh (reinterpret_cast<void *>(Memory), Size), Size);
}

INSTANTIATE_TEST_SUITE_P (
  Types, FreshPages,
  ::testing::Values (FreshPageCase{"AnyPages", AllocateAnyPages, EfiBootServicesData, 0, 3},
                     FreshPageCase{"BelowALimit", AllocateMaxAddress, EfiRuntimeServicesCode, 0x60000FFF, 2},
                     FreshPageCase{"AtAddress", AllocateAddress, EfiACPIMemoryNVS, 0x50000000, 1},
                     FreshPageCase{"ManyPagesBelow4G", AllocateMaxAddress, EfiReservedMemoryType, 0xFFFFFFFF, 257}),
  [] (const auto &Info) { return std::string (Info.param.Title); });

class FreshPool : public ::testing::TestWithParam<size_t> {};

// Two buffers live at once, so neither is only the heap's first block; each
// is filled, 8 mod 16, writable to its last byte and guarded on both sides;
// the handed-out addresses free their heap blocks (ASan would report a free
// of the wrong address, and a leak at exit).
TEST_P (FreshPool, FilledEightModSixteenAndGuardedOnBothSides)
{
  const size_t Size = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  void *Under = nullptr, *Over = nullptr;
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, Size, &Under), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePool (EfiRuntimeServicesData, Size, &Over), EFI_SUCCESS);
  for (void *B : {Under, Over}) {
    EXPECT_EQ (reinterpret_cast<uintptr_t>(B) % 16, 8u) << B;
    EXPECT_EQ (FirstNotFresh (B, Size), Size) << B;
    std::memset (B, 0, Size);
  }
  EXPECT_EQ (P.PoolOverrunCount (), 0u) << "every byte of a buffer is the caller's";

  UnwatchedStore (static_cast<uint8_t *>(Under) - 1, 0);
  EXPECT_EQ (P.PoolOverrunCount (), 1u) << "a write just in front";
  UnwatchedStore (static_cast<uint8_t *>(Over) + Size, 0);
  EXPECT_EQ (P.PoolOverrunCount (), 2u) << "a write just behind";

  EXPECT_EQ (Bs->FreePool (Under), EFI_SUCCESS);
  EXPECT_EQ (Bs->FreePool (Over), EFI_SUCCESS);
  EXPECT_TRUE (P.PoolAllocations ().empty ());
  EXPECT_EQ (P.PoolOverrunCount (), 2u) << "freed buffers' overruns stay counted";
  EXPECT_EQ (Bs->FreePool (Under), EFI_INVALID_PARAMETER);
  EXPECT_EQ (P.DoubleFreeCount (), 1u);
}

INSTANTIATE_TEST_SUITE_P (Sizes, FreshPool, ::testing::Values (0, 1, 7, 8, 24, 4096),
                          [] (const auto &Info) { return "Bytes" + std::to_string (Info.param); });

#if defined(__SANITIZE_ADDRESS__)
// In the sanitized build a write just outside a pool buffer stops the run at
// the write, on either side.
TEST (FreshPoolDeathTest, SanitizedWritesOutsideTheBufferStopAtOnce)
{
  Platform P;
  void *Buffer = nullptr;
  ASSERT_EQ (P.BootServices ()->AllocatePool (EfiBootServicesData, 24, &Buffer), EFI_SUCCESS);
  volatile uint8_t *Bytes = static_cast<uint8_t *>(Buffer);
  EXPECT_DEATH (Bytes[-1] = 0, "use-after-poison");
  EXPECT_DEATH (Bytes[24] = 0, "use-after-poison");
  EXPECT_EQ (P.BootServices ()->FreePool (Buffer), EFI_SUCCESS);
}
#endif

// What host services may follow: a range wholly inside one block the
// platform gave out, and nothing that strays past it, into a freed block or
// into a module image that has gone.
TEST (GaveOut, OnlyRangesInsideOneLiveBlock)
{
  Platform P;
  EFI_PHYSICAL_ADDRESS Pages = Platform::PageWindowEnd - 1;
  ASSERT_EQ (P.BootServices ()->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 2, &Pages), EFI_SUCCESS);
  void *Pool = nullptr;
  ASSERT_EQ (P.BootServices ()->AllocatePool (EfiBootServicesData, 24, &Pool), EFI_SUCCESS);
  const UINT64 Buffer = reinterpret_cast<uintptr_t> (Pool);
  static uint8_t Image[64];
  EFI_HANDLE Module = P.CreateImageHandle ("Image", Image, sizeof (Image));
  const UINT64 ImageBase = reinterpret_cast<uintptr_t> (Image);
  const UINT64 Hobs = reinterpret_cast<uintptr_t> (P.HobList ());

  struct Case {
    const char *What;
    UINT64      Address;
    UINT64      Length;
    bool        Expect;
  } Cases[] = {
    {"both pages", Pages, 2 * EFI_PAGE_SIZE, true},
    {"the last page byte", Pages + 2 * EFI_PAGE_SIZE - 1, 1, true},
    {"one byte past the pages", Pages + 2 * EFI_PAGE_SIZE - 1, 2, false},
    {"the pool buffer", Buffer, 24, true},
    {"one byte past the pool buffer", Buffer + 1, 24, false},
    {"the HOB list's start", Hobs, 8, true},
    {"the module image", ImageBase + 8, 56, true},
    {"past the module image", ImageBase + 8, 57, false},
    {"address 0", 0, 1, false},
    {"a range that wraps", Pages, ~UINT64 (0), false},
    {"far from anything", 0x7FFF00000000ull, 1, false},
    {"no bytes, anywhere", 0x10, 0, true},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ (P.GaveOut (C.Address, C.Length), C.Expect) << C.What;
  }

  ASSERT_EQ (P.BootServices ()->FreePages (Pages + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_TRUE (P.GaveOut (Pages, EFI_PAGE_SIZE)) << "the page still allocated";
  EXPECT_FALSE (P.GaveOut (Pages + EFI_PAGE_SIZE, 1)) << "the freed page";
  ASSERT_EQ (P.BootServices ()->FreePool (Pool), EFI_SUCCESS);
  EXPECT_FALSE (P.GaveOut (Buffer, 1)) << "the freed pool buffer";
  P.ForgetModule (Module, Image, sizeof (Image));
  EXPECT_FALSE (P.GaveOut (ImageBase, 1)) << "the image of a module that is gone";
}

}  // namespace
}  // namespace kelvane::host::test
