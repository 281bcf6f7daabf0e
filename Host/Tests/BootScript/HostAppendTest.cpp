// Host code appending to the shared table through the DXE record (as chipset
// code with its own copy of the library does): it leaves the record, the
// table and the page ledger exactly as the library's own append would, and
// where the table cannot take the entry it changes nothing.
#include "BootScriptFixture.h"

#include "Smm/BootScriptAppend.h"
#include "Smm/BootScriptDecoder.h"

#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <optional>

namespace kelvane::host::test {
namespace {

constexpr UINT64 kChipsetSsid = EFI_PCI_ADDRESS (0, 0x17, 0, 0x2C);

// The encoded entry is 19 bytes of header followed by the four value bytes, 23 in all. Boot relies
// on that split when it hands only the value to the library.
std::vector<uint8_t> ChipsetEntry () {
  const uint8_t Value[4] = {0x86, 0x80, 0x82, 0xA1};
  return EncodePciConfigWrite (S3BootScriptWidthUint32, kChipsetSsid, Value);
}

// What an append leaves behind that anyone can see.
struct Traces {
  UINT64 ScriptBase = 0;
  UINT32 ScriptLength = 0;
  UINT16 PageCount = 0;
  std::vector<uint8_t> Table;  // the bytes in use
  std::vector<std::pair<UINTN, EFI_MEMORY_TYPE>> Pages;  // the page ledger: sizes and types
  size_t Allocations = 0, Frees = 0;
  // Compares member by member, so a field added here joins the check by itself. ScriptBase takes
  // part too: two boots can only match if fresh platforms give out the same addresses.
  bool operator== (const Traces &) const = default;
};

Traces TracesOf (Platform &P, const BOOT_SCRIPT_PRIVATE_DATA &R) {
  // The braces fill Traces in declaration order, with Table and Pages left empty for the lines
  // below; moving a field in the struct means moving it here.
  Traces T{R.ScriptBase, R.ScriptLength, R.PageCount, {}, {}, P.CallsTo ("AllocatePages").size (),
           P.CallsTo ("FreePages").size ()};
  // Without a table there are no bytes to read, so Table stays empty.
  if (R.ScriptBase != 0) T.Table = TableBytes (R);
  for (const PageAllocation &A : P.PageAllocations ()) T.Pages.emplace_back (A.Pages, A.Type);
  return T;
}

// Gives each entry its own PCI address, 32 devices to a bus from bus 1 on: I = 1066 gives bus 1 +
// 33 = 34, device 10. A failed assertion leaves only this helper, not its caller.
void Prefill (ScriptModule &Dxe, unsigned Entries) {
  for (unsigned I = 0; I < Entries; I++) {
    ASSERT_EQ (Dxe.Append32 (EFI_PCI_ADDRESS (1 + (I >> 5), I & 31, 0, 0x2C), I), EFI_SUCCESS) << I;
  }
}

struct SameAsLibraryCase {
  const char *Name;
  unsigned    Before;  // library entries before the append
  // Counts the chipset's entry but not the library entry that Boot adds last, hence the extra
  // kEntry32 in the test.
  UINT32      Length;  // ScriptLength after it
  UINT16      Pages;
};
void PrintTo (const SameAsLibraryCase &C, std::ostream *Os) { *Os << C.Name; }

// One boot on a fresh platform: Before library entries, the chipset's entry
// (by the library, or by host code), then one more library entry.
Traces Boot (const SameAsLibraryCase &C, bool ByHost) {
  Platform     P;
  ScriptModule Dxe{P, "KelvaneDxe", false};
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void and this one returns
  // its Traces.
  EXPECT_EQ (Dxe.Construct (), EFI_SUCCESS);
  Prefill (Dxe, C.Before);
  const std::vector<uint8_t> Entry = ChipsetEntry ();
  if (ByHost) {
    // Gets the platform but no module, so it has to find the record through what the DXE module
    // published.
    const BootScriptAppendResult Result = AppendBootScriptEntry (P, Entry);
    EXPECT_TRUE (Result.Appended ()) << Result.Why;
    // The offset is where the entry starts: for the first entry 36 - 23 = 13, right behind the
    // table header.
    EXPECT_EQ (Result.Offset, C.Length - kEntry32);
  } else {
    // Skips the 19 header bytes, since the library builds the header from the other arguments;
    // both ways then record the same value.
    EXPECT_EQ (Dxe.Append (S3BootScriptWidthUint32, kChipsetSsid, 1, Entry.data () + 19), EFI_SUCCESS);
  }
  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 0x121410DE), EFI_SUCCESS);
  return TracesOf (P, *Dxe.Record ());
}

class HostAppend : public testing::TestWithParam<SameAsLibraryCase> {};

TEST_P (HostAppend, LeavesWhatTheLibrarysOwnAppendLeaves) {
  const SameAsLibraryCase &C = GetParam ();
  const Traces Library = Boot (C, false), Host = Boot (C, true);
  EXPECT_EQ (Host.ScriptLength, C.Length + kEntry32);
  EXPECT_EQ (Host.PageCount, C.Pages);
  // The absolute checks above are needed beside this one, which would also pass if both ways were
  // wrong alike.
  EXPECT_EQ (Host, Library);
  // The entry sits where the calls put it, and the library's next one follows
  // (the table is open: the decoder gets the terminator a close would write).
  std::vector<uint8_t> Closed = Host.Table;
  Closed.insert (Closed.end (), {0xFF, 0x00, 0x03});
  const DecodedBootScript D = DecodeBootScript (Closed);
  ASSERT_TRUE (D.Ok ()) << D.Error;
  const auto Writes = D.PciConfigWrites ();
  // Has to stop on a mismatch, since the lines below index up to C.Before + 1.
  ASSERT_EQ (Writes.size (), C.Before + 2u);
  EXPECT_EQ (Writes[C.Before].Address, kChipsetSsid);
  EXPECT_EQ (Writes[C.Before].Value (), 0xA1828086u);
  EXPECT_EQ (Writes[C.Before + 1].Address, kLpcSsid);
}

// With 23 bytes an entry, 1067 entries end at 13 + 1067 * 23 = 24554. The next one ends at 24577,
// one byte past six pages (24576), so fewer than two of the eight pages stay free and the table
// goes to ten.
INSTANTIATE_TEST_SUITE_P (
    Cases, HostAppend,
    testing::Values (SameAsLibraryCase{"CreatesTheTableOnARecordWithout", 0, 13 + kEntry32, 8},
                     SameAsLibraryCase{"AppendsBehindTheLastEntry", 3, 13 + 4 * kEntry32, 8},
                     SameAsLibraryCase{"GrowsByTwoPagesAtThe1068thEntry", 1067, 24554 + kEntry32, 10}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

struct RefusedCase {
  const char *Name;
  std::function<void (Platform &, ScriptModule &)> Arrange;
  BootScriptAppendStatus Status;
  const char *Why;
};
void PrintTo (const RefusedCase &C, std::ostream *Os) { *Os << C.Name; }

class HostAppendRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P (HostAppendRefused, ChangesNothing) {
  Platform     P;
  ScriptModule Dxe{P, "KelvaneDxe", false};
  GetParam ().Arrange (P, Dxe);
  // Read from the PCD and not from the module, because some cases construct no module or publish
  // an address of their own.
  const BOOT_SCRIPT_PRIVATE_DATA *R = reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA *> (uintptr_t (DxeRecordPcd (P)));
  // Guards the copy and the comparison below: in the case that publishes 0x1000, reading through
  // the pointer would touch memory the platform never gave out.
  const bool Readable = R != nullptr && P.GaveOut (uintptr_t (R), sizeof (*R));
  std::optional<BOOT_SCRIPT_PRIVATE_DATA> RecordBefore;
  if (Readable) RecordBefore = *R;
  const size_t PagesBefore = P.PageAllocations ().size ();

  const BootScriptAppendResult Result = AppendBootScriptEntry (P, ChipsetEntry ());
  EXPECT_EQ (Result.Status, GetParam ().Status);
  EXPECT_THAT (Result.Why, testing::HasSubstr (GetParam ().Why));
  if (Readable) {
    EXPECT_EQ (std::memcmp (&*RecordBefore, R, sizeof (*R)), 0) << "the record is unchanged";
  }
  EXPECT_EQ (P.PageAllocations ().size (), PagesBefore);
}

void Construct (Platform &, ScriptModule &Dxe) { ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS); }

INSTANTIATE_TEST_SUITE_P (
    Cases, HostAppendRefused,
    testing::Values (
        RefusedCase{"NoRecordYet", [] (Platform &, ScriptModule &) {}, BootScriptAppendStatus::NoRecord,
                    "no boot script record exists yet"},
        RefusedCase{"LockedAtReadyToLock",
                    [] (Platform &P, ScriptModule &Dxe) {
                      Construct (P, Dxe);
                      Prefill (Dxe, 2);
                      Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
                    },
                    BootScriptAppendStatus::Locked, "closed and locked"},
        RefusedCase{"TheFirstAllocationFails",
                    [] (Platform &P, ScriptModule &Dxe) {
                      Construct (P, Dxe);
                      // Set only after Construct, which allocates the record's own page with the
                      // same call; the failure is meant for the table.
                      P.FailCall ("AllocatePages");
                    },
                    BootScriptAppendStatus::NoRoom, "could not be created: AllocatePages returned EFI_OUT_OF_RESOURCES"},
        RefusedCase{"TheGrowthFails",
                    [] (Platform &P, ScriptModule &Dxe) {
                      Construct (P, Dxe);
                      Prefill (Dxe, 1067);
                      // Comes after the prefill, whose first entry allocates the eight pages, so
                      // that it hits the growth for entry 1068.
                      P.FailCall ("AllocatePages");
                    },
                    BootScriptAppendStatus::NoRoom, "could not grow to 10 pages"},
        RefusedCase{"ThePcdPointsAtNoMemoryGivenOut",
                    [] (Platform &P, ScriptModule &) { P.SetPcd64 (gMdeModulePkgTokenSpaceGuid, 0x30000, 0x1000); },
                    BootScriptAppendStatus::Damaged, "PcdBootScriptPrivateDataPtr holds 0x1000"},
        RefusedCase{"TheRecordsLengthRunsPastItsPages",
                    [] (Platform &P, ScriptModule &Dxe) {
                      Construct (P, Dxe);
                      Prefill (Dxe, 1);
                      // One byte more than the table's eight pages hold (32769 against 32768). The
                      // entry before it is needed so that there is a table at all.
                      Dxe.Record ()->ScriptLength = 8 * EFI_PAGE_SIZE + 1;
                    },
                    BootScriptAppendStatus::Damaged, "describes no table the platform gave out"}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

}  // namespace
}  // namespace kelvane::host::test
