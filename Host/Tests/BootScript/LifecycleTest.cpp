// The record's lifecycle: constructors of the first and later modules, the
// DXE and SMM branches, the ready-to-lock and boot-time-end points, and the
// destructor.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace kelvane::host::test {
namespace {

using testing::ElementsAre;
using testing::Each;

// Tells record pages from table pages by size: a DXE record takes one page, while a table starts
// with eight.
std::vector<PageAllocation> OnePagers (const Platform &P) {
  std::vector<PageAllocation> Out;
  for (const auto &A : P.PageAllocations ()) {
    if (A.Pages == 1) {
      Out.push_back (A);
    }
  }
  return Out;
}

TEST (Lifecycle, FirstDxeConstructorCreatesAndPublishesTheRecord)
{
  Platform P;
  ScriptModule First{P, "KelvaneDxe", false};
  ScriptModule Second{P, "OtherDxe", false};
  // Both modules are prepared before the event count is taken and the call log cleared, so what is
  // counted below comes from Initialize alone.
  First.Prepare ();
  Second.Prepare ();
  const size_t EventsBefore = P.OpenEventCount ();
  P.ClearCalls ();
  ASSERT_EQ (First.Initialize (), EFI_SUCCESS);

  // The platform's pages all lie below 2 GB: the request shows the 4 GB limit.
  const auto Allocations = P.CallsTo ("AllocatePages");
  ASSERT_EQ (Allocations.size (), 1u);
  EXPECT_THAT (Allocations[0].Detail, testing::StartsWith ("AllocateMaxAddress EfiReservedMemoryType 1 pages below 0xffffffff"));
  const auto Events = P.CallsTo ("CreateEvent");
  ASSERT_EQ (Events.size (), 1u);
  EXPECT_THAT (Events[0].Detail, testing::HasSubstr ("TPL_CALLBACK"));

  const auto Pages = OnePagers (P);
  ASSERT_EQ (Pages.size (), 1u);
  EXPECT_EQ (Pages[0].Type, EfiReservedMemoryType);
  EXPECT_LT (Pages[0].Base, 0x100000000ull);
  // The PCD carries the record's address; this is how later modules find it.
  EXPECT_EQ (DxeRecordPcd (P), Pages[0].Base);
  EXPECT_EQ (uintptr_t (First.Record ()), Pages[0].Base);
  // All 24 bytes of the record start as zero. ScriptBase is therefore 0, which means no table yet:
  // the first append creates it.
  EXPECT_THAT (BytesAt (Pages[0].Base, 24), Each (0));
  EXPECT_NE (First.Global<EFI_EVENT> ("mEventDxeSmmReadyToLock"), nullptr);
  // Marks this module as the record's creator, the one whose destructor has to free it.
  EXPECT_TRUE (First.Global<BOOLEAN> ("mPrivateDataAllocated"));
  EXPECT_EQ (P.OpenEventCount (), EventsBefore + 1);
  EXPECT_EQ (First.Global<EFI_SMM_SYSTEM_TABLE2 *> ("mBootScriptSmst"), nullptr);

  // A later module takes the published record and registers nothing.
  ASSERT_EQ (Second.Initialize (), EFI_SUCCESS);
  // The same pointer, not a copy, so an append by either module moves the length both of them see.
  EXPECT_EQ (Second.Record (), First.Record ());
  EXPECT_EQ (OnePagers (P).size (), 1u);
  EXPECT_EQ (P.OpenEventCount (), EventsBefore + 1);
  EXPECT_EQ (Second.Global<EFI_EVENT> ("mEventDxeSmmReadyToLock"), nullptr);

  // Both record into the one table, in call order.
  ASSERT_EQ (First.Append32 (kLpcSsid, 1), EFI_SUCCESS);
  ASSERT_EQ (Second.Append32 (kLpcSsid, 2), EFI_SUCCESS);
  // The 13-byte header is written once, not once per module: 13 + 2 * 23 = 59.
  EXPECT_EQ (First.Record ()->ScriptLength, 13u + 2 * kEntry32);

  // Its destructor frees nothing and unpublishes nothing.
  const auto PagesBefore = P.PageAllocations ().size ();
  ASSERT_EQ (Second.Destruct (), EFI_SUCCESS);
  EXPECT_EQ (P.PageAllocations ().size (), PagesBefore);
  // The PCD must outlive a module that did not create the record, or the next constructor would
  // start a second one.
  EXPECT_EQ (DxeRecordPcd (P), Pages[0].Base);
  EXPECT_EQ (P.OpenEventCount (), EventsBefore + 1);
}

TEST (Lifecycle, DxeModuleOnAPlatformWithSmmStopsAtGetSmstLocation)
{
  Platform P;
  // Installed before the module is constructed, so that its constructor finds the SMM protocols.
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  ScriptModule Dxe{P, "KelvaneDxe", false};
  P.ClearCalls ();
  ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS);

  EXPECT_EQ (CallsNaming (P, "LocateProtocol", gEfiSmmBase2ProtocolGuid), 3u);
  const auto Smst = Smm.CallsTo ("GetSmstLocation");
  ASSERT_EQ (Smst.size (), 1u);
  // The module does not run from SMM, so it is refused the SMM system table. That refusal, not a
  // missing protocol, is what keeps it on the DXE branch.
  EXPECT_EQ (Smst[0].Result, EFI_UNSUPPORTED);
  EXPECT_EQ (Dxe.Global<EFI_SMM_SYSTEM_TABLE2 *> ("mBootScriptSmst"), nullptr);
  EXPECT_EQ (Dxe.Global<BOOT_SCRIPT_PRIVATE_DATA *> ("mS3BootScriptSmmPtr"), nullptr);
  EXPECT_TRUE (Smm.SmramAllocations ().empty ());
  EXPECT_EQ (SmmRecordPcd (P), 0u);
  // With the SMM branch left out, the module still creates and publishes the DXE record as it
  // would without SMM.
  EXPECT_EQ (uintptr_t (Dxe.Record ()), DxeRecordPcd (P));
}

using ReadyToLock = DxeAndSmm;

TEST_F (ReadyToLock, DxePointClosesLocksAndSavesWithFourLockBoxCalls)
{
  // The run right after the registration found no protocol and did nothing.
  EXPECT_TRUE (Smm.LockBoxes ().Requests ().empty ());
  // A reference to the live record, so the checks after the signal see what the notification
  // changed.
  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  EXPECT_FALSE (R.Locked);

  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 0x121410DE), EFI_SUCCESS);
  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);

  EXPECT_TRUE (R.Locked);
  // SmmCopy is set only in the copy made in SMRAM; the DXE record keeps it clear even when locked.
  EXPECT_FALSE (R.SmmCopy);
  const auto &Req = Smm.LockBoxes ().Requests ();
  // Two pairs of save and set-attributes, first for the table and then for its base. The count
  // must hold before the entries are indexed.
  ASSERT_EQ (Req.size (), 4u);
  EXPECT_EQ (Req[0].Command, UINT32 (LOCK_BOX_COMMAND_SAVE));
  EXPECT_EQ (GuidName (Req[0].Guid), GuidName (gBootScriptDataLockBoxGuid));
  EXPECT_EQ (Req[0].Buffer, R.ScriptBase);
  // Eight pages of 4096 bytes, although the single entry fills only 36 bytes and the terminator
  // three more.
  EXPECT_EQ (Req[0].Length, 32768u) << "the whole allocation, not ScriptLength";
  EXPECT_EQ (Req[1].Command, UINT32 (LOCK_BOX_COMMAND_SET_ATTRIBUTES));
  EXPECT_EQ (GuidName (Req[1].Guid), GuidName (gBootScriptDataLockBoxGuid));
  EXPECT_EQ (Req[1].Attributes, LOCK_BOX_RESTORE_IN_PLACE);
  EXPECT_EQ (Req[2].Command, UINT32 (LOCK_BOX_COMMAND_SAVE));
  EXPECT_EQ (GuidName (Req[2].Guid), GuidName (gBootScriptTableBaseLockBoxGuid));
  // Saves the ScriptBase field itself, 8 bytes inside the record, so that the table's address can
  // be restored as well as its contents.
  EXPECT_EQ (Req[2].Buffer, uintptr_t (&R.ScriptBase));
  EXPECT_EQ (Req[2].Length, 8u);
  EXPECT_EQ (Req[3].Command, UINT32 (LOCK_BOX_COMMAND_SET_ATTRIBUTES));
  EXPECT_EQ (GuidName (Req[3].Guid), GuidName (gBootScriptTableBaseLockBoxGuid));
  EXPECT_EQ (Req[3].Attributes, LOCK_BOX_RESTORE_IN_PLACE);
  for (const auto &Q : Req) {
    EXPECT_EQ (Q.Status, EFI_SUCCESS) << LockBoxCommandName (Q.Command);
  }
  const LockBox *Data = Smm.LockBoxes ().Find (gBootScriptDataLockBoxGuid);
  ASSERT_NE (Data, nullptr);
  EXPECT_EQ (Data->Data, BytesAt (R.ScriptBase, 32768));
  // The terminator sits right behind the one entry, at 13 + 23 = 36. Finding it in the lock box
  // shows that the table was closed before it was saved.
  EXPECT_THAT (std::vector<uint8_t> (Data->Data.begin () + 36, Data->Data.begin () + 39), ElementsAre (0xFF, 0x00, 0x03));

  // A second installation finds the table locked.
  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
  // Still the four requests of the first signal: a locked record is not saved again.
  EXPECT_EQ (Smm.LockBoxes ().Requests ().size (), 4u);
}

// With no entry before the lock there is no table to save: the two script
// lock box calls fail (reported), the base lock box holds 8 zero bytes, and
// no append succeeds afterwards.
TEST_F (ReadyToLock, LockBeforeAnyEntrySavesOnlyTheZeroBase)
{
  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
  EXPECT_TRUE (Dxe.Record ()->Locked);
  EXPECT_EQ (Smm.LockBoxes ().Find (gBootScriptDataLockBoxGuid), nullptr);
  const LockBox *Base = Smm.LockBoxes ().Find (gBootScriptTableBaseLockBoxGuid);
  ASSERT_NE (Base, nullptr);
  // The zeros are ScriptBase as it stood at the lock, when no table had been allocated.
  EXPECT_THAT (Base->Data, Each (0));
  // The client refused the save itself; the attributes went to a lock box the
  // SMM side does not know.
  ASSERT_EQ (Smm.LockBoxes ().Requests ().size (), 3u);
  // This first request is the set-attributes call for the script lock box. Its save never reached
  // the SMM side, so there is no such lock box to find.
  EXPECT_EQ (Smm.LockBoxes ().Requests ()[0].Status, EFI_NOT_FOUND);
  const auto Asserts = Listener.Assertions ();
  // One for the refused save and one for the attributes that found no lock box.
  ASSERT_EQ (Asserts.size (), 2u);
  for (const auto &A : Asserts) {
    EXPECT_THAT (A, testing::HasSubstr ("BootScriptLifecycle.cpp"));
  }

  Smm.InstallSmmReadyToLock ();
  // The record is locked with no table behind it. The SMM module fares no better, since its copy
  // takes over both the lock and the zero base.
  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (SmmModule.Append32 (kLpcSsid, 1), EFI_OUT_OF_RESOURCES);
  // Every allocation being one page long rules out a table, which would take eight.
  EXPECT_TRUE (P.PageAllocations ().size () == OnePagers (P).size ()) << "no table was created";
}

TEST_F (ReadyToLock, SmmPointCopiesTheDxeRecordIntoSmramOnce)
{
  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 1), EFI_SUCCESS);
  {
    // The DXE notification waits for the TPL to drop; SMM ready to lock comes
    // first and runs it itself, so the copy is of the locked record.
    TplGuard Raised (TPL_NOTIFY);
    // The notification runs at TPL_CALLBACK, below the raised TPL_NOTIFY, so the signal only
    // leaves it pending; the next line confirms that nothing is locked yet.
    Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
    ASSERT_FALSE (Dxe.Record ()->Locked);
    Smm.InstallSmmReadyToLock ();
  }

  BOOT_SCRIPT_PRIVATE_DATA *SmmRecord = SmmModule.Record ();
  // Before this point the SMM module shared the DXE record; the SMM ready-to-lock handler switches
  // it to its own.
  ASSERT_NE (SmmRecord, Dxe.Record ());
  EXPECT_EQ (uintptr_t (SmmRecord), SmmRecordPcd (P));
  EXPECT_TRUE (Smm.InSmram (SmmRecord, sizeof (*SmmRecord)));
  EXPECT_TRUE (Dxe.Record ()->Locked);
  EXPECT_EQ (Smm.LockBoxes ().Requests ().size (), 4u);
  // Built from the DXE record with the one flag that may differ, so the comparison covers all
  // other fields, the lock included.
  BOOT_SCRIPT_PRIVATE_DATA Expected = *Dxe.Record ();
  Expected.SmmCopy = TRUE;
  EXPECT_EQ (std::memcmp (SmmRecord, &Expected, sizeof (Expected)), 0);

  // A second SMM module switches to the same copy and leaves it as it is.
  ScriptModule Second{P, "OtherSmm", true};
  ASSERT_EQ (Second.Construct (), EFI_SUCCESS);
  // Moves the SMM copy ahead of the DXE record. If the second installation copied again, this
  // entry's length would be lost and the comparison below would fail.
  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 2), EFI_SUCCESS);
  const BOOT_SCRIPT_PRIVATE_DATA Before = *SmmRecord;
  Smm.InstallSmmReadyToLock ();
  EXPECT_EQ (Second.Record (), SmmRecord);
  EXPECT_EQ (std::memcmp (SmmRecord, &Before, sizeof (Before)), 0);
  // Both SMM modules share one allocation; the second finds it through the SMM PCD instead of
  // making its own.
  EXPECT_EQ (Smm.SmramAllocations ().size (), 1u);
  // Each module needs this notification to switch its own pointer, so there is one registration
  // per module.
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 2u);
  EXPECT_EQ (Smm.NotifyRegistrationCount (gSmmExitBootServicesProtocolGuid), 1u) << "only the record's creator";
}

TEST_F (ReadyToLock, BootTimeEndSavesTheBootTimeCopyOnceWithResumedFlagOnlyInTheLockBox)
{
  RecordAndLock (2);
  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 3), EFI_SUCCESS);
  BOOT_SCRIPT_PRIVATE_DATA &R = *SmmModule.Record ();
  // The table lies outside SMRAM, where anyone may change it: make it differ
  // from its lock box, so the restore in place shows.
  const UINT32 LastEntry = R.ScriptLength - kEntry32;
  // Overwrites the first value byte, which follows the entry's 19 header bytes. It held 3, the
  // value appended above.
  reinterpret_cast<uint8_t *> (uintptr_t (R.ScriptBase))[LastEntry + 19] = 0xEE;
  // Drops the requests made by the lock and the append, so that the four counted below belong to
  // the end of boot time.
  Smm.LockBoxes ().ClearRequests ();

  Smm.InstallSmmLegacyBoot ();
  // The second of the two events finds BootTimeEnded already set and must not save again, or the
  // request count below would double.
  Smm.InstallSmmExitBootServices ();

  EXPECT_TRUE (R.BootTimeEnded);
  // Includes the three bytes of the terminator, which ScriptLength leaves out.
  EXPECT_EQ (R.BootTimeLength, R.ScriptLength + 3);
  // The live record must not claim a resume during this boot. Only the saved copy carries the
  // flag, so it appears once the lock box is restored.
  EXPECT_FALSE (R.ResumedFromS3);
  const auto &Req = Smm.LockBoxes ().Requests ();
  ASSERT_EQ (Req.size (), 4u) << "restore, boot-time save, record save, attributes; once";
  EXPECT_EQ (Req[0].Command, UINT32 (LOCK_BOX_COMMAND_RESTORE));
  // A zero buffer asks for a restore in place, to the address the data was saved from. This undoes
  // the 0xEE written above.
  EXPECT_EQ (Req[0].Buffer, 0u);
  EXPECT_EQ (GuidName (Req[1].Guid), GuidName (gBootScriptBootTimeLockBoxGuid));
  EXPECT_EQ (GuidName (Req[2].Guid), GuidName (gBootScriptSmmPrivateDataLockBoxGuid));
  EXPECT_EQ (Req[3].Attributes, LOCK_BOX_RESTORE_IN_PLACE);

  const LockBox *BootTime = Smm.LockBoxes ().Find (gBootScriptBootTimeLockBoxGuid);
  ASSERT_NE (BootTime, nullptr);
  // Only the bytes in use are kept here, terminator included, unlike the script lock box, which
  // takes the whole allocation.
  EXPECT_EQ (BootTime->Data, BytesAt (R.ScriptBase, R.BootTimeLength));
  EXPECT_EQ (BootTime->Data[LastEntry + 19], 3) << "the table was put back from its lock box first";
  EXPECT_EQ (BootTime->Attributes, 0u);

  const LockBox *Record = Smm.LockBoxes ().Find (gBootScriptSmmPrivateDataLockBoxGuid);
  ASSERT_NE (Record, nullptr);
  ASSERT_EQ (Record->Data.size (), 24u);
  // The lock box remembers the record's own address, so a restore in place puts the saved flags
  // back into the live SMM record.
  EXPECT_EQ (Record->Home, uintptr_t (&R));
  // These byte offsets depend on the 24-byte record layout; a field added or moved in the record
  // shifts them.
  EXPECT_EQ (Record->Data[21], 1) << "ResumedFromS3 in the saved copy";
  EXPECT_EQ (Record->Data[15], 1) << "BootTimeEnded in the saved copy";
  EXPECT_TRUE (Record->RestoreInPlace ());
}

TEST (Lifecycle, CreatorsDestructorFreesOnlyItsRecordAndLeavesTheTable)
{
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  ScriptModule Creator{P, "KelvaneDxe", false};
  ASSERT_EQ (Creator.Construct (), EFI_SUCCESS);
  // Kept as plain numbers, because the destructor frees the record they are read from.
  const uintptr_t Record = uintptr_t (Creator.Record ());
  ASSERT_EQ (Creator.Append32 (kLpcSsid, 1), EFI_SUCCESS);
  const UINT64 Table = Creator.Record ()->ScriptBase;
  const size_t Events = P.OpenEventCount ();
  P.ClearCalls ();

  Listener.Clear ();
  ASSERT_EQ (Creator.Destruct (), EFI_SUCCESS);

  EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("S3BootScriptLibDeinitialize() in KelvaneDxe module\n"));
  EXPECT_TRUE (Listener.Assertions ().empty ());
  // The ready-to-lock event goes with the record; left open, its handler could still run for a
  // module that is gone.
  EXPECT_EQ (P.OpenEventCount (), Events - 1);
  const auto Frees = P.CallsTo ("FreePages");
  // Exactly one free, for the record. The table's eight pages stay allocated, as the checks on the
  // page list confirm.
  ASSERT_EQ (Frees.size (), 1u);
  EXPECT_EQ (Frees[0].Result, EFI_SUCCESS);
  // Cleared so that a later constructor does not pick up the address of freed memory.
  EXPECT_EQ (DxeRecordPcd (P), 0u);
  const auto Pages = P.PageAllocations ();
  EXPECT_TRUE (std::none_of (Pages.begin (), Pages.end (), [&] (const auto &A) { return A.Base == Record; }));
  EXPECT_TRUE (std::any_of (Pages.begin (), Pages.end (), [&] (const auto &A) { return A.Base == Table && A.Pages == 8; }));
  // Nothing appends through the freed record any more.
  EXPECT_EQ (Creator.Append32 (kLpcSsid, 2), EFI_OUT_OF_RESOURCES);

  // A module constructed afterwards starts a new record and a new table.
  ScriptModule Next{P, "NextDxe", false};
  ASSERT_EQ (Next.Construct (), EFI_SUCCESS);
  EXPECT_TRUE (Next.Global<BOOLEAN> ("mPrivateDataAllocated"));
  ASSERT_EQ (Next.Append32 (kLpcSsid, 3), EFI_SUCCESS);
  // The old table still occupies its pages, so the new one has to lie elsewhere.
  EXPECT_NE (Next.Record ()->ScriptBase, Table);
  // One header and one entry, 13 + 23: nothing of the first creator's table is carried over.
  EXPECT_EQ (Next.Record ()->ScriptLength, 36u);
}

TEST_F (ReadyToLock, SmmCreatorsDestructorCancelsItsRegistrationsAndFreesTheSmmRecord)
{
  // The three registrations and the SMRAM block are checked first, so the zeros after the
  // destructor show a removal and not something that was never there.
  ASSERT_EQ (Smm.NotifyRegistrationCount (gSmmExitBootServicesProtocolGuid), 1u);
  ASSERT_EQ (Smm.NotifyRegistrationCount (gSmmLegacyBootProtocolGuid), 1u);
  ASSERT_EQ (Smm.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 1u);
  ASSERT_EQ (Smm.SmramAllocations ().size (), 1u);
  const auto DxePages = P.PageAllocations ().size ();

  ASSERT_EQ (SmmModule.Destruct (), EFI_SUCCESS);

  EXPECT_EQ (Smm.NotifyRegistrationCount (gSmmExitBootServicesProtocolGuid), 0u);
  EXPECT_EQ (Smm.NotifyRegistrationCount (gSmmLegacyBootProtocolGuid), 0u);
  // A handler left registered would run against the SMRAM record that has just been freed.
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 0u);
  EXPECT_TRUE (Smm.SmramAllocations ().empty ());
  EXPECT_EQ (Smm.SmramDoubleFreeCount (), 0u);
  // The SMM module clears only its own PCD, so the two records are withdrawn independently.
  EXPECT_EQ (SmmRecordPcd (P), 0u);
  EXPECT_NE (DxeRecordPcd (P), 0u) << "the DXE record belongs to the DXE module";
  EXPECT_EQ (P.PageAllocations ().size (), DxePages);
}

// A record that cannot be allocated stays absent: nothing is published or
// registered, and no entry can be added through it.
TEST (Lifecycle, FailedDxeRecordAllocationLeavesTheRecordAbsent)
{
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  ScriptModule Dxe{P, "KelvaneDxe", false};
  Dxe.Prepare ();
  const size_t Events = P.OpenEventCount ();
  // Set after Prepare, so that it meets the record allocation in Initialize.
  P.FailCall ("AllocatePages");
  // The constructor reports success even so; the failure shows only in the assertion message and
  // the missing record.
  ASSERT_EQ (Dxe.Initialize (), EFI_SUCCESS);

  EXPECT_EQ (Dxe.Record (), nullptr);
  EXPECT_EQ (DxeRecordPcd (P), 0u);
  EXPECT_FALSE (Dxe.Global<BOOLEAN> ("mPrivateDataAllocated"));
  EXPECT_EQ (P.OpenEventCount (), Events);
  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 1), EFI_OUT_OF_RESOURCES);
  // With no record there is no table to close, and the caller gets a null pointer instead of an
  // empty table.
  EXPECT_EQ (Dxe.Close (), nullptr);
  EXPECT_TRUE (P.PageAllocations ().empty ());
  EXPECT_THAT (Listener.Assertions (), ElementsAre (testing::AllOf (testing::HasSubstr ("BootScriptLifecycle.cpp"),
                                                                   testing::EndsWith ("!EFI_ERROR (Status)"))));
  EXPECT_EQ (Dxe.Destruct (), EFI_SUCCESS);
  // The creator flag was never set, so the destructor has nothing of its own to free.
  EXPECT_TRUE (P.CallsTo ("FreePages").empty ());
}

// The SMM branch relies on a DXE module having published the DXE record.
// Without it the SMM module takes over nothing and registers nothing.
TEST (Lifecycle, SmmModuleWithoutDxeRecordReportsAndRegistersNothing)
{
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  ScriptModule SmmModule{P, "KelvaneSmm", true};
  // Here too the constructor returns success, and callers learn of the problem from their first
  // append.
  ASSERT_EQ (SmmModule.Construct (), EFI_SUCCESS);

  EXPECT_THAT (Listener.Assertions (), ElementsAre (testing::EndsWith ("mS3BootScriptTablePtr != ((void *) 0)")));
  EXPECT_EQ (SmmModule.Record (), nullptr);
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 0u);
  EXPECT_TRUE (Smm.SmramAllocations ().empty ());
  EXPECT_EQ (SmmModule.Append32 (kLpcSsid, 1), EFI_OUT_OF_RESOURCES);
  // Installing the protocol reaches no handler of this module, so the record stays null.
  Smm.InstallSmmReadyToLock ();
  EXPECT_EQ (SmmModule.Record (), nullptr);
}

// Without its notification the creator still publishes the record; only the
// lock never comes from DXE.
TEST (Lifecycle, FailedNotificationIsReportedAndTheTableStaysOpen)
{
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  ScriptModule Dxe{P, "KelvaneDxe", false};
  // Run before the failure is set, so that the failure falls on the event Initialize creates for
  // ready to lock.
  Dxe.Prepare ();
  P.FailCall ("CreateEvent");
  ASSERT_EQ (Dxe.Initialize (), EFI_SUCCESS);

  EXPECT_THAT (Listener.Assertions (), testing::Contains (testing::EndsWith ("mEventDxeSmmReadyToLock != ((void *) 0)")));
  EXPECT_EQ (Dxe.Global<EFI_EVENT> ("mEventDxeSmmReadyToLock"), nullptr);
  EXPECT_NE (DxeRecordPcd (P), 0u);
  // Appending needs only the published record and not the event, so it goes on working.
  ASSERT_EQ (Dxe.Append32 (kLpcSsid, 1), EFI_SUCCESS);
  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
  // No handler was registered for the signal, so nothing sets the lock.
  EXPECT_FALSE (Dxe.Record ()->Locked);
}

TEST (Lifecycle, FailedSmmRecordAllocationKeepsTheDxeRecordWhichRefusesSmmAppendsAfterTheLock)
{
  Platform P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  ScriptModule Dxe{P, "KelvaneDxe", false};
  ScriptModule SmmModule{P, "KelvaneSmm", true};
  ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS);
  // Set between the two constructors: the DXE record exists by then, and only the SMM module's
  // pool request can fail.
  Smm.FailCall ("SmmAllocatePool");
  ASSERT_EQ (SmmModule.Construct (), EFI_SUCCESS);

  EXPECT_EQ (SmmRecordPcd (P), 0u);
  EXPECT_EQ (SmmModule.Global<BOOT_SCRIPT_PRIVATE_DATA *> ("mS3BootScriptSmmPtr"), nullptr);
  EXPECT_FALSE (SmmModule.Global<BOOLEAN> ("mSmmPrivateDataAllocated"));
  // With no SMRAM copy to fill or save, the module asks for none of the SMM notifications.
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 0u);
  EXPECT_EQ (Smm.NotifyRegistrationCount (gSmmExitBootServicesProtocolGuid), 0u);

  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 1), EFI_SUCCESS) << "before the lock it shares the DXE record";
  Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
  Smm.InstallSmmReadyToLock ();
  // The module never switched records. The one it still uses was locked by the DXE signal, which
  // is why the next append is refused.
  EXPECT_EQ (SmmModule.Record (), Dxe.Record ());
  EXPECT_EQ (SmmModule.Append32 (kLpcSsid, 2), EFI_OUT_OF_RESOURCES);
  // Only the append made before the lock is counted, 13 + 23 = 36; the refused one left the length
  // alone.
  EXPECT_EQ (Dxe.Record ()->ScriptLength, 36u);
}

}  // namespace
}  // namespace kelvane::host::test
