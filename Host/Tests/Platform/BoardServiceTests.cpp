// Services as a board gives them where the platform used to forgive or
// refuse: the TPL after a notification that returns raised, the declared PCD
// database, and timer events on the platform clock.
#include "Platform/Platform.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Library/PcdLib.h>
#include <Protocol/Pcd.h>

#include <algorithm>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

// ---- A notification that returns with the TPL raised --------------------------

struct LeftRaised {
  EFI_BOOT_SERVICES *Bs;
  EFI_TPL            RaiseTo;
};
// Drops the old TPL that RaiseTPL returns, so the notification has no way back by itself; the
// dispatcher that called it has to restore the level.
VOID EFIAPI RaiseAndReturn (EFI_EVENT, VOID *Context)
{
  auto *L = static_cast<LeftRaised *>(Context);
  L->Bs->RaiseTPL (L->RaiseTo);
}

// RaiseTo must not lie below NotifyTpl, because RaiseTPL may only go up. Equal levels are allowed
// and give the one row without a finding.
struct TplCase {
  const char *Title;
  EFI_TPL     NotifyTpl;
  EFI_TPL     RaiseTo;  // what the notification leaves
  bool        Finding;
};
void PrintTo (const TplCase &C, std::ostream *Os) { *Os << C.Title; }
struct NotificationTpl : testing::TestWithParam<TplCase> {};

// The checks on the level and on interrupts are the same for the row without a finding, so a
// finding reports the slip and does not take the place of the repair.
TEST_P (NotificationTpl, IsPutBackAndInterruptsComeBackOn)
{
  const TplCase &Case = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  // The event keeps only the address of this local as its context, so it has to outlive the last
  // signal.
  LeftRaised L{Bs, Case.RaiseTo};
  EFI_EVENT E = nullptr;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, Case.NotifyTpl, RaiseAndReturn, &L, &E), EFI_SUCCESS);
  // The notify TPL of each row is above TPL_APPLICATION, so the notification has run by the time
  // this returns and the checks below need no wait.
  ASSERT_EQ (Bs->SignalEvent (E), EFI_SUCCESS);

  EXPECT_EQ (P.CurrentTpl (), EFI_TPL (TPL_APPLICATION));
  EXPECT_TRUE (P.InterruptsEnabled ()) << "back below TPL_HIGH_LEVEL, interrupts are on";
  // The caller's own TPL still works: a raise to TPL_NOTIFY and back.
  EXPECT_EQ (Bs->RaiseTPL (TPL_NOTIFY), EFI_TPL (TPL_APPLICATION));
  Bs->RestoreTPL (TPL_APPLICATION);
  EXPECT_EQ (P.CurrentTpl (), EFI_TPL (TPL_APPLICATION));

  // Counts the findings of the dispatcher alone; one recorded by another service would not fail
  // this test.
  std::vector<Finding> Notify;
  for (const Finding &F : P.Findings ())
    if (F.Service == "Notify") Notify.push_back (F);
  if (Case.Finding) {
    ASSERT_EQ (Notify.size (), 1u);
    EXPECT_THAT (Notify[0].What, testing::HasSubstr ("returned at " + TplName (Case.RaiseTo) + ", not at its own " +
                                                     TplName (Case.NotifyTpl)));
  } else {
    EXPECT_TRUE (Notify.empty ());
  }
}

INSTANTIATE_TEST_SUITE_P (Cases, NotificationTpl,
                          testing::Values (TplCase{"CallbackLeavesHigh", TPL_CALLBACK, TPL_HIGH_LEVEL, true},
                                           TplCase{"NotifyLeavesHigh", TPL_NOTIFY, TPL_HIGH_LEVEL, true},
                                           TplCase{"CallbackLeavesNotify", TPL_CALLBACK, TPL_NOTIFY, true},
                                           TplCase{"CallbackLeavesItsOwn", TPL_CALLBACK, TPL_CALLBACK, false}),
                          [] (const auto &Info) { return std::string (Info.param.Title); });

// ---- The declared PCD database ------------------------------------------------

enum class PcdOp { Get8, Get32, Get64, Set8, Set64, GetSize };
struct PcdCase {
  const char *Title;
  const EFI_GUID *Space;
  UINTN       Token;
  PcdOp       Op;
  // Also holds the size for GetSize. An EFI error status has its top bit set and fits UINT64
  // unchanged, so one field serves the values and the statuses.
  UINT64      Answer;  // what the get returns, or the set's status
  const char *Finding;  // a substring of the finding, nullptr: none
};
void PrintTo (const PcdCase &C, std::ostream *Os) { *Os << C.Title; }
struct PcdDatabase : testing::TestWithParam<PcdCase> {};

// One operation runs against a fresh platform in which a single token has been given a value. The
// answer, the stored value after a Set8 and the findings are then checked separately, because a
// get of the wrong size still answers while a set of the wrong size is refused.
TEST_P (PcdDatabase, HoldsDeclaredTokensOfFixedSizes)
{
  const PcdCase &Case = GetParam ();
  Platform P;
  // Eight different bytes show which part a narrow access returns: Get32 has to give the low half,
  // 0x55667788. The boot script tokens are left alone, so reading one gives its default.
  P.SetPcd64 (gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress, 0x1122334455667788ull);
  auto *Pcd = static_cast<EFI_PCD_PROTOCOL *>(P.FindProtocol (gEfiPcdProtocolGuid));
  ASSERT_NE (Pcd, nullptr);
  UINT64 Got = 0;
  switch (Case.Op) {
    case PcdOp::Get8:    Got = Pcd->Get8 (Case.Space, Case.Token); break;
    case PcdOp::Get32:   Got = Pcd->Get32 (Case.Space, Case.Token); break;
    case PcdOp::Get64:   Got = Pcd->Get64 (Case.Space, Case.Token); break;
    case PcdOp::Set8:    Got = Pcd->Set8 (Case.Space, Case.Token, 0x5A); break;
    case PcdOp::Set64:   Got = Pcd->Set64 (Case.Space, Case.Token, 0xABCD); break;
    case PcdOp::GetSize: Got = Pcd->GetSize (Case.Space, Case.Token); break;
  }
  EXPECT_EQ (Got, Case.Answer);
  // Set8 tries to store 0x5A. Had it gone through, the low byte of the flash map address would
  // have changed from 0x88 to 0x5A; reading all 64 bits back shows that none of them moved.
  if (Case.Op == PcdOp::Set8) {
    EXPECT_EQ (P.GetPcd64 (*Case.Space, Case.Token), Case.Token == PcdTokenFlashDeviceMapAddress ? 0x1122334455667788ull : 0u)
        << "a refused set stores nothing";
  }
  // A row without an expected finding prints each one it gets, so a failure shows its text and not
  // just a count.
  if (Case.Finding == nullptr) {
    for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
  } else {
    ASSERT_EQ (P.Findings ().size (), 1u);
    EXPECT_THAT (P.Findings ()[0].What, testing::HasSubstr (Case.Finding));
  }
}

// A token is looked up by its space and number together: OtherSpaceGet takes a number declared in
// one space, asks for it under the other space's GUID and must miss. For undeclared tokens a get
// reads 0, while a set returns EFI_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P (
    Cases, PcdDatabase,
    testing::Values (
        PcdCase{"FlashMapAddress", &gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress, PcdOp::Get64, 0x1122334455667788ull,
                nullptr},
        PcdCase{"ScriptRecordUnsetReadsItsDefault", &gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr, PcdOp::Get64, 0,
                nullptr},
        PcdCase{"SmmScriptRecordSet", &gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptSmmPrivateDataPtr, PcdOp::Set64, EFI_SUCCESS,
                nullptr},
        PcdCase{"DeclaredSize", &gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr, PcdOp::GetSize, 8, nullptr},
        PcdCase{"UndeclaredGet", &gMdeModulePkgTokenSpaceGuid, 0x30002, PcdOp::Get64, 0, "is not in the PCD database; reads as 0"},
        PcdCase{"OtherSpaceGet", &gFlashMapTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr, PcdOp::Get64, 0,
                "is not in the PCD database"},
        PcdCase{"UndeclaredSet", &gMdeModulePkgTokenSpaceGuid, 0x30002, PcdOp::Set64, EFI_NOT_FOUND,
                "refused with EFI_NOT_FOUND"},
        PcdCase{"WrongSizeGet", &gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress, PcdOp::Get32, 0x55667788,
                "declared with 8 bytes, accessed with 4"},
        PcdCase{"WrongSizeSet", &gFlashMapTokenSpaceGuid, PcdTokenFlashDeviceMapAddress, PcdOp::Set8, EFI_INVALID_PARAMETER,
                "declared with 8 bytes, accessed with 1; refused with EFI_INVALID_PARAMETER"}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

// ---- Timer events on the platform clock -----------------------------------------

struct Counter {
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::vector<uint64_t> At;  // the clock at each run
  // CountRun follows this pointer without a check, so it must be set before the event can fire.
  // The tests fill the struct by position, which ties them to the order of its fields.
  Platform *P = nullptr;
};
// Records the time and not just a count, so the test can also tell a run that came too early.
VOID EFIAPI CountRun (EFI_EVENT, VOID *Context)
{
  auto *C = static_cast<Counter *>(Context);
  C->At.push_back (C->P->ClockNs ());
}

struct TimerCase {
  const char     *Title;
  EFI_TIMER_DELAY Type;
  UINT64          Trigger;    // 100 ns units
  // Should be a multiple of 10, since the integer division into steps drops the remainder: 2000
  // gives ten stalls of 200 microseconds.
  uint64_t        StallUs;    // how long the caller stalls, in 10 steps
  size_t          Runs;       // notifications seen
};
void PrintTo (const TimerCase &C, std::ostream *Os) { *Os << C.Title; }
struct TimerEvents : testing::TestWithParam<TimerCase> {};

// Time passes here through Stall, so the number of runs follows from the trigger and the total
// stall. The second half cancels the timer and stalls for longer than before, to show that no
// later run is added.
TEST_P (TimerEvents, FireOnThePlatformClock)
{
  const TimerCase &Case = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  Counter C{Bs, {}, &P};
  EFI_EVENT E = nullptr;
  ASSERT_EQ (Bs->CreateEvent (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, &C, &E), EFI_SUCCESS);
  // Taken before SetTimer, so the difference to a run's time can't come out shorter than the real
  // delay.
  const uint64_t Start = P.ClockNs ();
  ASSERT_EQ (Bs->SetTimer (E, Case.Type, Case.Trigger), EFI_SUCCESS);
  for (int I = 0; I < 10; I++) Bs->Stall (Case.StallUs / 10);
  EXPECT_EQ (C.At.size (), Case.Runs);
  for (uint64_t At : C.At) EXPECT_GE (At - Start, Case.Trigger * 100) << "never before its time";
  // Cancelling has to succeed as well when nothing is pending, as after a relative timer that has
  // already fired.
  EXPECT_EQ (Bs->SetTimer (E, TimerCancel, 0), EFI_SUCCESS);
  // The extra 1000 makes this long enough for RelativeNotYet: its timer is due after 5 ms, and 2
  // ms plus these 3 ms reach that moment, so a timer that was not cancelled would come due here.
  Bs->Stall (Case.StallUs + 1000);
  EXPECT_EQ (C.At.size (), Case.Runs) << "a cancelled timer stays quiet";
  EXPECT_TRUE (P.Findings ().empty ());
}

// Triggers are in 100 ns units. 5000 is 0.5 ms and falls within the 2 ms stall, while 50000 is 5
// ms and does not. The periodic 2000 is 200 microseconds, so a stall of 1000 microseconds holds
// five runs; the fifth is due exactly at its end and has to count.
INSTANTIATE_TEST_SUITE_P (Cases, TimerEvents,
                          testing::Values (TimerCase{"RelativeFiresOnce", TimerRelative, 5000, 2000, 1},
                                           TimerCase{"RelativeNotYet", TimerRelative, 50000, 2000, 0},
                                           TimerCase{"PeriodicEveryPeriod", TimerPeriodic, 2000, 1000, 5},
                                           TimerCase{"CancelledNeverFires", TimerCancel, 0, 1000, 0}),
                          [] (const auto &Info) { return std::string (Info.param.Title); });

// A plain TEST, so it runs once under the name TimerEvents, apart from the parameterized
// Cases/TimerEvents. Its steps build on each other: the timer fires once in the first wait, and
// the later waits rely on it being spent.
TEST (TimerEvents, WaitForEventMovesTheClockToTheTimerAndRefusesWhatItCannotWaitFor)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  EFI_EVENT Timer = nullptr, Never = nullptr, Notify = nullptr;
  ASSERT_EQ (Bs->CreateEvent (EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  // An event of type 0 has neither timer nor notification; only a SignalEvent call could signal
  // it, and this test makes none.
  ASSERT_EQ (Bs->CreateEvent (0, 0, nullptr, nullptr, &Never), EFI_SUCCESS);
  Counter C{Bs, {}, &P};
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, &C, &Notify), EFI_SUCCESS);

  const uint64_t Start = P.ClockNs ();
  ASSERT_EQ (Bs->SetTimer (Timer, TimerRelative, 10'000'000), EFI_SUCCESS);  // one second
  // The event that never fires comes first, so the index 1 shows that the wait looked past it.
  EFI_EVENT Both[] = {Never, Timer};
  // Outside the array, so the 1 expected below must have been written by the wait.
  UINTN Index = 99;
  EXPECT_EQ (Bs->WaitForEvent (2, Both, &Index), EFI_SUCCESS);
  EXPECT_EQ (Index, 1u);
  EXPECT_EQ (P.ClockNs () - Start, 1'000'000'000u) << "the wait takes the timer's second, no more";
  EXPECT_EQ (Bs->CheckEvent (Timer), EFI_NOT_READY) << "the wait took the signal";

  // Timer is no longer signalled, so the wait can't end at slot 0 and has to reach Notify, whose
  // EVT_NOTIFY_SIGNAL type may not be waited on.
  EFI_EVENT WithNotify[] = {Timer, Notify};
  EXPECT_EQ (Bs->WaitForEvent (2, WithNotify, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Index, 1u);
  EXPECT_EQ (Bs->SetTimer (Notify, TimerRelative, 1), EFI_INVALID_PARAMETER) << "not a timer event";
  {
    // The guard lives only in this block, so the last wait below runs at TPL_APPLICATION again and
    // is not refused for its level.
    TplGuard Raised (TPL_CALLBACK);
    EXPECT_EQ (Bs->WaitForEvent (1, &Timer, &Index), EFI_UNSUPPORTED);
  }
  // A count of one also shows that the two EFI_INVALID_PARAMETER refusals above recorded no
  // finding.
  ASSERT_EQ (P.Findings ().size (), 1u) << "above TPL_APPLICATION is a finding too";
  EXPECT_THAT (P.Findings ()[0].What, testing::HasSubstr ("called at TPL_CALLBACK"));
  // Lets the next check count the findings of the last wait alone.
  P.ClearFindings ();
  // Nothing will ever signal it: a board hangs; here the wait ends with a finding.
  EXPECT_EQ (Bs->WaitForEvent (1, &Never, &Index), EFI_NOT_READY);
  ASSERT_EQ (P.Findings ().size (), 1u);
  EXPECT_EQ (P.Findings ()[0].Service, "WaitForEvent");
}

}  // namespace
}  // namespace kelvane::host::test

namespace kelvane::host::test {
namespace {

// ---- After ExitBootServices ---------------------------------------------------

const EFI_GUID kBox = {0x0BAD5EED, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}};

enum class Late { Nothing, WritePool, WritePages, RuntimeMemory, BootServicesVariable, RuntimeVariable, RestoreInPlaceHome };
struct LateCase {
  const char *Title;
  Late        What;
  // Only the two variable rows make a call that sets it; the others keep the initial EFI_SUCCESS.
  EFI_STATUS  Status;   // of the late call, where there is one
  const char *Finding;  // its service, nullptr: none
};
void PrintTo (const LateCase &C, std::ostream *Os) { *Os << C.Title; }
struct BootServicesRetired : testing::TestWithParam<LateCase> {};

// Each row prepares the same pool, runtime and page memory and the same lock box, leaves boot
// services, and then does one late act. The fill of the retired memory is checked before that act,
// so a row that writes into it starts from a known state.
TEST_P (BootServicesRetired, BootServicesMemoryIsTheOsAndOnlyRuntimeVariablesAreSet)
{
  const LateCase &Case = GetParam ();
  Platform P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  void *Pool = nullptr, *Runtime = nullptr;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 8, &Pool), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePool (EfiRuntimeServicesData, 8, &Runtime), EFI_SUCCESS);
  ASSERT_EQ (Bs->AllocatePages (AllocateAnyPages, EfiBootServicesCode, 1, &Pages), EFI_SUCCESS);
  const UINT64 Table = 0x1234567890ull;
  std::memcpy (Pool, &Table, 8);
  std::memcpy (Runtime, &Table, 8);
  // The pool address is saved as the box's home. With the restore-in-place attribute set below, a
  // resume would copy the eight bytes back there, into memory that is no longer the firmware's
  // after ExitBootServices.
  ASSERT_EQ (Smm.LockBoxes ().Save (kBox, uintptr_t (Pool), 8), EFI_SUCCESS);
  ASSERT_EQ (Smm.LockBoxes ().SetAttributes (kBox, LOCK_BOX_RESTORE_IN_PLACE), EFI_SUCCESS);
  UINT64 Seen = 0;
  // Seen starts at 0 and can match Table only if the hook runs before the pool is overwritten with
  // the fill.
  P.OnBootServicesEnd ([&] { std::memcpy (&Seen, Pool, 8); });
  P.ExitBootServices ();
  EXPECT_EQ (Seen, Table) << "the hook reads what the module left";
  EXPECT_TRUE (std::all_of (static_cast<uint8_t *> (Pool), static_cast<uint8_t *> (Pool) + 8,
                            [] (uint8_t B) { return B == RetiredMemoryFill; }));
  // Pages is used directly as a pointer. Byte 100 is a sample from inside the page, to show that
  // the fill goes beyond its start.
  EXPECT_EQ (*reinterpret_cast<uint8_t *> (Pages + 100), RetiredMemoryFill);
  EXPECT_EQ (std::memcmp (Runtime, &Table, 8), 0) << "runtime memory keeps its bytes";

  // SetVariable takes a pointer to a non-const GUID, so the constant is copied first.
  EFI_GUID Vendor = kBox;
  UINT8 Byte = 1;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (Case.What) {
    case Late::Nothing: break;
    case Late::WritePool: static_cast<uint8_t *> (Pool)[5] = 0; break;
    // The last byte of the 4096-byte page, so the later check has to cover the page to its end.
    case Late::WritePages: reinterpret_cast<uint8_t *> (Pages)[4095] = 0; break;
    case Late::RuntimeMemory: static_cast<uint8_t *> (Runtime)[0] = 0; break;
    case Late::BootServicesVariable:
      Status = P.RuntimeServices ()->SetVariable (const_cast<CHAR16 *> (u"Late"), &Vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Byte);
      break;
    case Late::RuntimeVariable:
      Status = P.RuntimeServices ()->SetVariable (const_cast<CHAR16 *> (u"Late"), &Vendor,
                                                  EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &Byte);
      break;
    case Late::RestoreInPlaceHome: {
      // The resume must skip this box: the pool keeps the fill, nothing is listed as restored, and
      // the skip is reported as a finding of S3Resume.
      const S3ResumeReport Resume = Smm.SimulateS3Resume ();
      EXPECT_TRUE (Resume.RestoredInPlace.empty ());
      EXPECT_EQ (static_cast<uint8_t *> (Pool)[0], RetiredMemoryFill) << "not written back";
      break;
    }
  }
  EXPECT_EQ (Status, Case.Status);
  // A plain store can't report itself, so this scan has to run after the late act and before the
  // findings are read. It is expected to return 1 for the two rows that wrote into retired memory;
  // a write to runtime memory does not count.
  EXPECT_EQ (P.CheckRetiredMemory (), Case.What == Late::WritePool || Case.What == Late::WritePages ? 1u : 0u);
  if (Case.Finding == nullptr) {
    for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
  } else {
    ASSERT_EQ (P.Findings ().size (), 1u);
    EXPECT_EQ (P.Findings ()[0].Service, Case.Finding);
  }
}

// The two variable rows differ only in EFI_VARIABLE_RUNTIME_ACCESS: without it the late
// SetVariable is refused and recorded, with it the call succeeds silently.
INSTANTIATE_TEST_SUITE_P (
    Cases, BootServicesRetired,
    testing::Values (LateCase{"NothingWritten", Late::Nothing, EFI_SUCCESS, nullptr},
                     LateCase{"WriteIntoBootServicesPool", Late::WritePool, EFI_SUCCESS, "ExitBootServices"},
                     LateCase{"WriteIntoBootServicesPages", Late::WritePages, EFI_SUCCESS, "ExitBootServices"},
                     LateCase{"WriteIntoRuntimePool", Late::RuntimeMemory, EFI_SUCCESS, nullptr},
                     LateCase{"BootServicesOnlyVariable", Late::BootServicesVariable, EFI_INVALID_PARAMETER, "SetVariable"},
                     LateCase{"RuntimeVariable", Late::RuntimeVariable, EFI_SUCCESS, nullptr},
                     LateCase{"RestoreInPlaceIntoBootServicesPool", Late::RestoreInPlaceHome, EFI_SUCCESS, "S3Resume"}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

}  // namespace
}  // namespace kelvane::host::test

namespace kelvane::host::test {
namespace {

// ---- Damage through what the module is handed --------------------------------

// A write as a loaded image makes it: past the sanitizers, which watch only
// the host build.
bool Stamp (uintptr_t Address, uint8_t Byte)
{
  // The kernel copies the byte from Here to There within this same process, so no instrumented
  // store takes place. An unmapped target makes the call return -1, which gives false and not a
  // crash.
  iovec Here{&Byte, 1}, There{reinterpret_cast<void *> (Address), 1};
  return process_vm_writev (getpid (), &Here, 1, &There, 1, 0) == 1;
}

enum class Damage { None, SystemTable, BootServicesTable, Overrun, OverrunOutstanding, DoubleFree, NeverGivenOut, UseAfterFree };
struct DamageCase {
  const char *Title;
  Damage      What;
  const char *Service;  // the finding's, nullptr: none
  // Compared only when Service is set; the row without a finding returns before reading it.
  const char *Text;
};
void PrintTo (const DamageCase &C, std::ostream *Os) { *Os << C.Title; }
struct ModuleDamage : testing::TestWithParam<DamageCase> {};

// Each row does one kind of damage and then has CheckPool look for what no service call could have
// noticed. Only the first finding is compared, so its order matters, and later ones are tolerated.
TEST_P (ModuleDamage, IsAFindingInEveryRun)
{
  const DamageCase &Case = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  uint8_t *Buffer = nullptr;
  ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 24, reinterpret_cast<void **> (&Buffer)), EFI_SUCCESS);
  // Stack memory, an address that AllocatePool can't have returned.
  uint8_t Local[8] = {};
  switch (Case.What) {
    case Damage::None: Bs->FreePool (Buffer); break;
    case Damage::SystemTable: P.SystemTable ()->FirmwareRevision = 0xBAD; break;
    case Damage::BootServicesTable: Bs->Hdr.Reserved = 7; break;
    case Damage::Overrun:
    case Damage::OverrunOutstanding: {
      // Past the end as a loaded image would write it, out of the sanitizers' sight.
      ASSERT_TRUE (Stamp (reinterpret_cast<uintptr_t> (Buffer) + 24, 0));
      // Freeing brings the damage up under FreePool. In the other row the buffer stays allocated,
      // and CheckPool has to report it under AllocatePool.
      if (Case.What == Damage::Overrun) Bs->FreePool (Buffer);
      break;
    }
    case Damage::DoubleFree:
      Bs->FreePool (Buffer);
      EXPECT_EQ (Bs->FreePool (Buffer), EFI_INVALID_PARAMETER);
      break;
    case Damage::NeverGivenOut: EXPECT_EQ (Bs->FreePool (Local), EFI_INVALID_PARAMETER); break;
    case Damage::UseAfterFree: {
      Bs->FreePool (Buffer);
      // The freed buffer must still be mapped for this to succeed; the assertion stops the row if
      // the byte could not be written.
      ASSERT_TRUE (Stamp (reinterpret_cast<uintptr_t> (Buffer) + 3, 0x11));
      break;
    }
  }
  // Must come after the damage and before the findings are read: the stamp into freed memory and
  // the overrun of a buffer still held are followed by no other service call that could find them.
  P.CheckPool ();
  if (Case.Service == nullptr) {
    for (const Finding &F : P.Findings ()) ADD_FAILURE () << FindingText (F);
    return;
  }
  ASSERT_GE (P.Findings ().size (), 1u);
  EXPECT_EQ (P.Findings ()[0].Service, Case.Service);
  EXPECT_THAT (P.Findings ()[0].What, testing::HasSubstr (Case.Text));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ModuleDamage,
    testing::Values (DamageCase{"Nothing", Damage::None, nullptr, ""},
                     DamageCase{"SystemTableWrite", Damage::SystemTable, "Tables", "the system table"},
                     DamageCase{"BootServicesTableWrite", Damage::BootServicesTable, "Tables", "the boot services table"},
                     DamageCase{"OverrunFreed", Damage::Overrun, "FreePool", "written outside its bounds"},
                     DamageCase{"OverrunOutstanding", Damage::OverrunOutstanding, "AllocatePool", "still allocated"},
                     DamageCase{"DoubleFree", Damage::DoubleFree, "FreePool", "was freed already"},
                     DamageCase{"FreeOfMemoryNeverGivenOut", Damage::NeverGivenOut, "FreePool", "not a pool buffer"},
                     DamageCase{"WriteIntoFreedPool", Damage::UseAfterFree, "FreePool", "written after it was freed"}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

}  // namespace
}  // namespace kelvane::host::test
