// The table after the lock: DXE appends refused, SMM appends through the SMM
// copy of the record using the reserve pages, each one closing the table and
// updating the script lock box; and the first SMM append after a resume.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

namespace kelvane::host::test {
namespace {

using testing::ElementsAre;

using LockedTable = DxeAndSmm;

TEST_F (LockedTable, DxeAppendAfterTheLockIsRefusedAndChangesNothing)
{
  RecordAndLock (3);
  const BOOT_SCRIPT_PRIVATE_DATA &R = *Dxe.Record ();
  ASSERT_TRUE (R.Locked);
  EXPECT_EQ (R.ScriptLength, 13u + 3 * kEntry32);
  EXPECT_THAT (BytesAt (R.ScriptBase + R.ScriptLength, 3), ElementsAre (0xFF, 0x00, 0x03));
  const auto Table = BytesAt (R.ScriptBase, R.ScriptLength + 3);

  EXPECT_EQ (Dxe.Append32 (kLpcSsid, 0x121410DE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (R.ScriptLength, 13u + 3 * kEntry32);
  EXPECT_EQ (BytesAt (R.ScriptBase, R.ScriptLength + 3), Table);
  EXPECT_EQ (Table[5], R.ScriptLength + 3);
}

TEST_F (LockedTable, SmmAppendReplacesTheTerminatorAndUpdatesTheLockBoxByEntryPlusThree)
{
  RecordAndLock (2);
  const BOOT_SCRIPT_PRIVATE_DATA &R = *SmmModule.Record ();
  ASSERT_TRUE (R.SmmCopy);
  const UINT32 Offset = R.ScriptLength;
  Smm.LockBoxes ().ClearRequests ();

  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 0x121410DE), EFI_SUCCESS);

  EXPECT_EQ (R.ScriptLength, Offset + kEntry32);
  EXPECT_THAT (BytesAt (R.ScriptBase + Offset, 3), ElementsAre (0x04, 0x00, 0x17));
  EXPECT_THAT (BytesAt (R.ScriptBase + R.ScriptLength, 3), ElementsAre (0xFF, 0x00, 0x03));
  UINT32 TableLength;
  std::memcpy (&TableLength, reinterpret_cast<void *> (uintptr_t (R.ScriptBase + 5)), 4);
  EXPECT_EQ (TableLength, R.ScriptLength + 3);

  ASSERT_EQ (Smm.LockBoxes ().Requests ().size (), 1u);
  const LockBoxRequest &U = Smm.LockBoxes ().Requests ()[0];
  EXPECT_EQ (U.Command, UINT32 (LOCK_BOX_COMMAND_UPDATE));
  EXPECT_EQ (GuidName (U.Guid), GuidName (gBootScriptDataLockBoxGuid));
  EXPECT_EQ (U.Offset, Offset);
  EXPECT_EQ (U.Length, kEntry32 + 3);
  EXPECT_EQ (U.Status, EFI_SUCCESS);
  const LockBox *Box = Smm.LockBoxes ().Find (gBootScriptDataLockBoxGuid);
  ASSERT_NE (Box, nullptr);
  EXPECT_EQ (std::vector<uint8_t> (Box->Data.begin () + Offset, Box->Data.begin () + Offset + kEntry32 + 3),
             BytesAt (R.ScriptBase + Offset, kEntry32 + 3));
  // The lock box's header keeps the TableLength of the save.
  UINT32 SavedLength;
  std::memcpy (&SavedLength, Box->Data.data () + 5, 4);
  EXPECT_EQ (SavedLength, Offset + 3);

  // The DXE record keeps what it had at the SMM ready-to-lock point.
  EXPECT_EQ (Dxe.Record ()->ScriptLength, Offset);
}

TEST_F (LockedTable, LockedTableUsesItsReservePagesAndNeverGrows)
{
  RecordAndLock (1);
  const BOOT_SCRIPT_PRIVATE_DATA &R = *SmmModule.Record ();
  P.ClearCalls ();
  unsigned Accepted = 0;
  while (R.ScriptLength + kEntry32 + 3 <= 8 * EFI_PAGE_SIZE) {
    ASSERT_EQ (SmmModule.Append32 (kLpcSsid, Accepted++), EFI_SUCCESS);
  }
  // 36 + 1423 x 23 = 32765: the last that leaves room for the terminator.
  EXPECT_EQ (Accepted, 1423u);
  EXPECT_EQ (R.ScriptLength, 32765u);

  EXPECT_EQ (SmmModule.Append32 (kLpcSsid, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (R.ScriptLength, 32765u);
  EXPECT_EQ (R.PageCount, 8u);
  EXPECT_TRUE (P.CallsTo ("AllocatePages").empty ());
  // Only the terminator's 3 bytes are left: even a 19-byte entry without data is refused.
  UINT8 Byte = 0;
  EXPECT_EQ (SmmModule.Append (S3BootScriptWidthUint8, kLpcSsid, 0, &Byte), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (R.ScriptLength, 32765u);
}

// The lock box may miss an entry the SMM side refused; the append itself
// stands and the failure is reported.
TEST_F (LockedTable, FailedLockBoxUpdateIsReportedAndTheAppendStands)
{
  RecordAndLock (1);
  const BOOT_SCRIPT_PRIVATE_DATA &R = *SmmModule.Record ();
  const UINT32 Offset = R.ScriptLength;
  Listener.Clear ();
  Smm.FailCall ("LockBoxUpdate", 1, EFI_DEVICE_ERROR);

  EXPECT_EQ (SmmModule.Append32 (kLpcSsid, 0x121410DE), EFI_SUCCESS);
  EXPECT_EQ (R.ScriptLength, Offset + kEntry32);
  EXPECT_THAT (BytesAt (R.ScriptBase + Offset, 3), ElementsAre (0x04, 0x00, 0x17));
  const LockBox *Box = Smm.LockBoxes ().Find (gBootScriptDataLockBoxGuid);
  EXPECT_THAT (std::vector<uint8_t> (Box->Data.begin () + Offset, Box->Data.begin () + Offset + 3), ElementsAre (0xFF, 0x00, 0x03));
  EXPECT_THAT (Listener.Assertions (), ElementsAre (testing::AllOf (testing::HasSubstr ("BootScriptSave.cpp"),
                                                                   testing::EndsWith ("!EFI_ERROR (Status)"))));
}

// After the boot-time copy, SMM appends at runtime; the resume puts the SMM
// record back with ResumedFromS3 set, and the first append after it drops
// everything recorded after boot time ended.
TEST_F (LockedTable, FirstSmmAppendAfterResumeDropsEntriesAddedAfterBootTime)
{
  RecordAndLock (2);
  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 0xAAAA0001), EFI_SUCCESS);  // before boot time ends: kept
  Smm.InstallSmmExitBootServices ();
  const BOOT_SCRIPT_PRIVATE_DATA &R = *SmmModule.Record ();
  ASSERT_TRUE (R.BootTimeEnded);
  const UINT32 BootTimeLength = R.BootTimeLength;
  ASSERT_EQ (BootTimeLength, 13u + 3 * kEntry32 + 3);
  const auto BootTime = BytesAt (R.ScriptBase, BootTimeLength);

  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 0xBBBB0001), EFI_SUCCESS);  // runtime: dropped at resume
  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 0xBBBB0002), EFI_SUCCESS);
  ASSERT_FALSE (R.ResumedFromS3);

  const S3ResumeReport Resume = Smm.SimulateS3Resume ();
  ASSERT_TRUE (R.ResumedFromS3) << "the SMM record came back from its lock box";
  EXPECT_EQ (Resume.Script.PciConfigWrites ().size (), 5u) << "the runtime entries are still in the saved script";
  // The table lies in reserved memory outside SMRAM: whatever changed it since
  // the resume is undone by the boot-time copy.
  reinterpret_cast<uint8_t *> (uintptr_t (R.ScriptBase))[13 + 19] = 0xEE;
  Smm.LockBoxes ().ClearRequests ();

  ASSERT_EQ (SmmModule.Append32 (kLpcSsid, 0xCCCC0001), EFI_SUCCESS);
  EXPECT_FALSE (R.ResumedFromS3);
  // The boot-time copy goes back over the table, then from offset 0 into the
  // script lock box; then the entry itself.
  const auto &Req = Smm.LockBoxes ().Requests ();
  ASSERT_EQ (Req.size (), 3u);
  EXPECT_EQ (Req[0].Command, UINT32 (LOCK_BOX_COMMAND_RESTORE));
  EXPECT_EQ (GuidName (Req[0].Guid), GuidName (gBootScriptBootTimeLockBoxGuid));
  EXPECT_EQ (Req[0].Buffer, R.ScriptBase);
  EXPECT_EQ (Req[0].Length, BootTimeLength);
  EXPECT_EQ (Req[1].Command, UINT32 (LOCK_BOX_COMMAND_UPDATE));
  EXPECT_EQ (GuidName (Req[1].Guid), GuidName (gBootScriptDataLockBoxGuid));
  EXPECT_EQ (Req[1].Offset, 0u);
  EXPECT_EQ (Req[1].Buffer, R.ScriptBase);
  EXPECT_EQ (Req[1].Length, BootTimeLength);
  EXPECT_EQ (Req[2].Offset, BootTimeLength - 3);
  for (const auto &Q : Req) {
    EXPECT_EQ (Q.Status, EFI_SUCCESS) << LockBoxCommandName (Q.Command);
  }
  EXPECT_EQ (R.ScriptLength, BootTimeLength - 3 + kEntry32);
  // The boot-time entries as they were; only the header's TableLength moved on.
  EXPECT_EQ (BytesAt (R.ScriptBase + 9, BootTimeLength - 3 - 9), std::vector<uint8_t> (BootTime.begin () + 9, BootTime.end () - 3));
  UINT32 TableLength;
  std::memcpy (&TableLength, reinterpret_cast<void *> (uintptr_t (R.ScriptBase + 5)), 4);
  EXPECT_EQ (TableLength, R.ScriptLength + 3);
  UINT32 Value;
  std::memcpy (&Value, reinterpret_cast<void *> (uintptr_t (R.ScriptBase + BootTimeLength - 3 + 19)), 4);
  EXPECT_EQ (Value, 0xCCCC0001u);
  EXPECT_THAT (BytesAt (R.ScriptBase + R.ScriptLength, 3), ElementsAre (0xFF, 0x00, 0x03));

  // The script lock box got the boot-time bytes from offset 0 and the new entry.
  const LockBox *Box = Smm.LockBoxes ().Find (gBootScriptDataLockBoxGuid);
  ASSERT_NE (Box, nullptr);
  const auto Decoded = DecodeBootScript (Box->Data);
  ASSERT_TRUE (Decoded.Ok ()) << Decoded.Error;
  const auto Writes = Decoded.PciConfigWrites ();
  ASSERT_EQ (Writes.size (), 4u);
  EXPECT_EQ (Writes[2].Value (), 0xAAAA0001u);
  EXPECT_EQ (Writes[3].Value (), 0xCCCC0001u);
}

}  // namespace
}  // namespace kelvane::host::test
