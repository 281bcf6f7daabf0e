// The table's bytes and its page arithmetic while it is open: creation,
// entry layout, growth, refused widths and sizes, failed allocations.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

namespace kelvane::host::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

struct OpenTable : testing::Test {
  Platform            P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  ScriptModule Dxe{P, "KelvaneDxe", false};
  void SetUp () override { ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS); }

  std::vector<PageAllocation> TablePages () const {
    std::vector<PageAllocation> Out;
    for (const auto &A : P.PageAllocations ()) {
      if (A.Pages > 1) {
        Out.push_back (A);
      }
    }
    return Out;
  }
};

TEST_F (OpenTable, FirstAppendCreatesEightPagesBelow4GbWithHeaderAndEntry)
{
  P.ClearCalls ();
  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 0x121410DE), EFI_SUCCESS);

  // Every page this platform hands out lies below 2 GB, so only the request
  // itself shows that the table is asked for below 4 GB.
  const auto Allocations = P.CallsTo ("AllocatePages");
  ASSERT_EQ (Allocations.size (), 1u);
  EXPECT_THAT (Allocations[0].Detail, testing::StartsWith ("AllocateMaxAddress EfiReservedMemoryType 8 pages below 0xffffffff"));

  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  EXPECT_EQ (R.ScriptLength, 36u);
  EXPECT_EQ (R.PageCount, 8u);
  const auto Pages = TablePages ();
  ASSERT_EQ (Pages.size (), 1u);
  EXPECT_EQ (Pages[0].Base, R.ScriptBase);
  EXPECT_EQ (Pages[0].Pages, 8u);
  EXPECT_EQ (Pages[0].Type, EfiReservedMemoryType);
  EXPECT_LE (R.ScriptBase + 8 * EFI_PAGE_SIZE, 0x100000000ull);

  // The header's four reserved bytes are left as the pages held them: the
  // platform's fill, which fresh pages always hold.
  EXPECT_THAT (BytesAt (R.ScriptBase, 9), ElementsAre (0xAA, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00));
  EXPECT_THAT (BytesAt (R.ScriptBase + 9, 4), testing::Each (FreshMemoryFill));
  EXPECT_THAT (BytesAt (R.ScriptBase + 13, 23),
               ElementsAre (0x04, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2C, 0x03, 0x1F, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0xDE, 0x10, 0x14, 0x12));
  // Still open: no terminator behind the entry.
  EXPECT_NE (BytesAt (R.ScriptBase + 36, 3), (std::vector<uint8_t>{0xFF, 0x00, 0x03}));
}

TEST_F (OpenTable, GrowsByTwoPagesAtThe1068thEntryCopyingOnlyTheBytesInUse)
{
  for (unsigned I = 0; I < 1067; I++) {
    ASSERT_EQ (Dxe.Append32 (EFI_PCI_ADDRESS (I >> 5, I & 31, 0, 0x2C), I), EFI_SUCCESS) << I;
  }
  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  ASSERT_EQ (R.ScriptLength, 24554u);
  ASSERT_EQ (R.PageCount, 8u);
  const UINT64 OldBase = R.ScriptBase;
  const auto Before = TableBytes (R);
  P.ClearCalls ();

  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 0x121410DE), EFI_SUCCESS);

  EXPECT_EQ (R.PageCount, 10u);
  EXPECT_NE (R.ScriptBase, OldBase);
  EXPECT_EQ (R.ScriptLength, 24554u + kEntry32);
  EXPECT_EQ (BytesAt (R.ScriptBase, 24554), Before);
  EXPECT_THAT (BytesAt (R.ScriptBase + 24554, 3), ElementsAre (0x04, 0x00, 0x17));
  const auto Pages = TablePages ();
  ASSERT_EQ (Pages.size (), 1u) << "the old 8 pages are given back";
  EXPECT_EQ (Pages[0].Base, R.ScriptBase);
  EXPECT_EQ (Pages[0].Pages, 10u);
  const auto Allocations = P.CallsTo ("AllocatePages");
  ASSERT_EQ (Allocations.size (), 1u);
  EXPECT_THAT (Allocations[0].Detail, testing::StartsWith ("AllocateMaxAddress EfiReservedMemoryType 10 pages below 0xffffffff"));
  EXPECT_EQ (P.CallsTo ("FreePages").size (), 1u);
}

struct WidthCase {
  UINT32        Width;
  UINTN         Count;
  RETURN_STATUS Status;
  UINT8         Length;  // of the entry when accepted
};

void PrintTo (const WidthCase &C, std::ostream *Os) { *Os << "width " << C.Width << " count " << C.Count; }

class Widths : public OpenTable, public testing::WithParamInterface<WidthCase> {};

// A refused request leaves no trace: not even the table is created.
TEST_P (Widths, AreStoredAsGivenOrRefusedBeforeAnythingIsReserved)
{
  const WidthCase &C = GetParam ();
  std::vector<uint8_t> Data (std::min<UINTN> (C.Count, 256) * 8, 0x5A);
  EXPECT_EQ (Dxe.Append (C.Width, kLpcSsid, C.Count, Data.data ()), C.Status);

  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  if (EFI_ERROR (C.Status)) {
    EXPECT_EQ (R.ScriptBase, 0u);
    EXPECT_EQ (R.ScriptLength, 0u);
    EXPECT_TRUE (TablePages ().empty ());
    return;
  }
  ASSERT_EQ (R.ScriptLength, 13u + C.Length);
  const auto Entry = BytesAt (R.ScriptBase + 13, C.Length);
  EXPECT_EQ (Entry[2], C.Length);
  UINT32 Width, Count;
  std::memcpy (&Width, &Entry[3], 4);
  std::memcpy (&Count, &Entry[7], 4);
  EXPECT_EQ (Width, C.Width);
  EXPECT_EQ (Count, C.Count);
}

INSTANTIATE_TEST_SUITE_P (
    Codes, Widths,
    testing::Values (WidthCase{S3BootScriptWidthUint64, 1, EFI_INVALID_PARAMETER, 0},
                     WidthCase{S3BootScriptWidthFifoUint64, 1, EFI_INVALID_PARAMETER, 0},
                     WidthCase{S3BootScriptWidthFillUint64, 1, EFI_INVALID_PARAMETER, 0},
                     WidthCase{12, 1, EFI_SUCCESS, 20},  // 1-byte elements from its low bits
                     WidthCase{S3BootScriptWidthFifoUint16, 3, EFI_SUCCESS, 25},
                     // The entry's one-byte Length bounds the data at 236 bytes.
                     WidthCase{S3BootScriptWidthUint32, 59, EFI_SUCCESS, 255},
                     WidthCase{S3BootScriptWidthUint32, 60, EFI_INVALID_PARAMETER, 0},
                     WidthCase{S3BootScriptWidthUint8, 236, EFI_SUCCESS, 255},
                     WidthCase{S3BootScriptWidthUint8, 237, EFI_INVALID_PARAMETER, 0},
                     WidthCase{15, 30, EFI_INVALID_PARAMETER, 0},  // 8-byte elements: 240 bytes
                     WidthCase{S3BootScriptWidthUint16, UINTN (1) << 63, EFI_INVALID_PARAMETER, 0}));

TEST_F (OpenTable, CountWithoutBufferIsRefused)
{
  EXPECT_EQ (Dxe.Append (S3BootScriptWidthUint32, kLpcSsid, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Dxe.Record ()->ScriptBase, 0u);
}

TEST_F (OpenTable, CloseWithoutTableWritesNothing)
{
  const auto Before = BytesAt (uintptr_t (Dxe.Record ()), sizeof (BOOT_SCRIPT_PRIVATE_DATA));
  EXPECT_EQ (Dxe.Close (), nullptr);
  EXPECT_EQ (BytesAt (uintptr_t (Dxe.Record ()), sizeof (BOOT_SCRIPT_PRIVATE_DATA)), Before);
  EXPECT_TRUE (TablePages ().empty ());
}

TEST_F (OpenTable, CloseWritesTerminatorAndTableLengthWithoutCountingIt)
{
  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 1), EFI_SUCCESS);
  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  EXPECT_EQ (Dxe.Close (), reinterpret_cast<UINT8 *> (uintptr_t (R.ScriptBase)));
  EXPECT_THAT (BytesAt (R.ScriptBase + 36, 3), ElementsAre (0xFF, 0x00, 0x03));
  EXPECT_THAT (BytesAt (R.ScriptBase + 5, 4), ElementsAre (39, 0, 0, 0));
  EXPECT_EQ (R.ScriptLength, 36u);

  // Before the lock the next entry simply overwrites the terminator.
  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 2), EFI_SUCCESS);
  EXPECT_THAT (BytesAt (R.ScriptBase + 36, 3), ElementsAre (0x04, 0x00, 0x17));
}

// A failed first or growing allocation is refused with the record and the
// old table as they were.
TEST_F (OpenTable, FailedAllocationLeavesRecordAndTableUnchanged)
{
  P.FailCall ("AllocatePages");
  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 1), EFI_OUT_OF_RESOURCES);
  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  EXPECT_EQ (R.ScriptBase, 0u);
  EXPECT_EQ (R.PageCount, 0u);
  EXPECT_EQ (R.ScriptLength, 0u);

  for (unsigned I = 0; I < 1067; I++) {
    ASSERT_EQ (Dxe.Append32 (kLpcSsid, I), EFI_SUCCESS);
  }
  const BOOT_SCRIPT_PRIVATE_DATA Full = R;
  const auto Before = TableBytes (R);
  P.FailCall ("AllocatePages");
  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (std::memcmp (&R, &Full, sizeof (R)), 0);
  EXPECT_EQ (TableBytes (R), Before);

  const auto Asserts = Listener.Assertions ();
  ASSERT_EQ (Asserts.size (), 2u);
  for (const auto &A : Asserts) {
    EXPECT_THAT (A, testing::HasSubstr ("BootScriptSave.cpp"));
    EXPECT_THAT (A, testing::EndsWith ("!EFI_ERROR (Status)"));
  }

  // The next request, with memory to be had, grows the table as usual.
  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 0), EFI_SUCCESS);
  EXPECT_EQ (R.PageCount, 10u);
}

}  // namespace
}  // namespace kelvane::host::test
