// Events, TPL and event groups as the driver relies on them: notifications
// are queued by TPL, run highest level first and FIFO within a level, each at
// its notify TPL, and only once the TPL drops below that level.
#include "Platform/Platform.h"
#include "Probe.h"

#include <Guid/Guids.h>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

struct EventSpec {
  const char *Name;
  EFI_TPL     Tpl;
};

// One row of the dispatch table. Runs is not cleared between the two checks, so RunBeforeRestore
// must be a prefix of RunInAll: {"N1"} first, then {"N1", "C1"}.
struct DispatchCase {
  const char              *Title;
  EFI_TPL                  SignalAt;
  std::vector<EventSpec>   Signalled;        // in this order
  std::vector<std::string> RunBeforeRestore;  // ran inside SignalEvent
  std::vector<std::string> RunInAll;          // order once the TPL is back at TPL_APPLICATION
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DispatchCase. Without it a failing case would be printed as raw bytes instead of its title.
void PrintTo (const DispatchCase &C, std::ostream *Os) { *Os << C.Title; }

class TplDispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P (TplDispatch, RunsQueuedNotificationsByLevelThenFifo)
{
  const DispatchCase &Case = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  std::vector<Probe> Probes;
  // The address of each element is handed to CreateEvent as the notification's context. Without
  // the reserve, a later push_back could move the vector's storage and leave earlier events with
  // dangling contexts.
  Probes.reserve (Case.Signalled.size ());
  std::vector<EFI_EVENT> Events;
  for (const EventSpec &S : Case.Signalled) {
    Probes.push_back ({&Runs, S.Name});
    EFI_EVENT E = nullptr;
    ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, S.Tpl, ProbeNotify, &Probes.back (), &E), EFI_SUCCESS);
    Events.push_back (E);
  }

  // The raise may be to the current level: with SignalAt at TPL_APPLICATION nothing is held back,
  // and each event runs inside its own SignalEvent call.
  EFI_TPL Old = Bs->RaiseTPL (Case.SignalAt);
  EXPECT_EQ (Old, static_cast<EFI_TPL>(TPL_APPLICATION));
  for (EFI_EVENT E : Events) {
    ASSERT_EQ (Bs->SignalEvent (E), EFI_SUCCESS);
  }
  // Only events strictly above the current TPL have run by now. At TPL_CALLBACK, C1 is signalled
  // first but its level equals the current one, so it stays queued while N1 runs.
  EXPECT_EQ (Names (Runs), Case.RunBeforeRestore);
  Bs->RestoreTPL (Old);

  EXPECT_EQ (Names (Runs), Case.RunInAll);
  EXPECT_EQ (P.CurrentTpl (), static_cast<EFI_TPL>(TPL_APPLICATION));
  for (const NotifyRun &R : Runs) {
    // The lookup takes the first spec with this name, so names must be unique within a row.
    auto Signalled = std::find_if (Case.Signalled.begin (), Case.Signalled.end (), [&] (auto &S) { return R.Name == S.Name; });
    EXPECT_EQ (R.Tpl, Signalled->Tpl) << R.Name << " must run at its notify TPL";
  }
  // Every dispatch is in the call log as "Notify" with the event's TPL.
  auto Notifies = P.CallsTo ("Notify");
  // This must be fatal on mismatch, because the loop below uses an index into Runs to read
  // Notifies.
  ASSERT_EQ (Notifies.size (), Runs.size ());
  for (size_t K = 0; K < Runs.size (); K++) {
    EXPECT_EQ (Notifies[K].Tpl, Runs[K].Tpl);
    // All probes share one notify function, so this shows that the logged address is right, not
    // which event ran. The match between log and runs rests on their order.
    EXPECT_EQ (Notifies[K].Function, reinterpret_cast<UINT64>(&ProbeNotify));
  }
}

// Titles become part of the test names, so they must be unique and hold only letters, digits and
// underscores. In the last row the signal order C1, N1, C2, N2 becomes N1, N2, C1, C2: the higher
// level is emptied first, and each level keeps its own order.
INSTANTIATE_TEST_SUITE_P (
  Cases, TplDispatch,
  ::testing::Values (
    DispatchCase{"AtApplicationEachRunsInsideSignalEvent", TPL_APPLICATION,
                 {{"C1", TPL_CALLBACK}, {"N1", TPL_NOTIFY}}, {"C1", "N1"}, {"C1", "N1"}},
    DispatchCase{"AtCallbackOnlyHigherLevelsRunAtOnce", TPL_CALLBACK,
                 {{"C1", TPL_CALLBACK}, {"N1", TPL_NOTIFY}}, {"N1"}, {"N1", "C1"}},
    DispatchCase{"AtNotifyBothWaitForTheDrop", TPL_NOTIFY,
                 {{"C1", TPL_CALLBACK}, {"N1", TPL_NOTIFY}}, {}, {"N1", "C1"}},
    DispatchCase{"AtHighHighestFirstFifoWithin", TPL_HIGH_LEVEL,
                 {{"C1", TPL_CALLBACK}, {"N1", TPL_NOTIFY}, {"C2", TPL_CALLBACK}, {"N2", TPL_NOTIFY}}, {},
                 {"N1", "N2", "C1", "C2"}}),
  [] (const auto &Info) { return std::string (Info.param.Title); });

TEST (Events, NotificationSignalledFromANotificationRunsByItsLevel)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe C1{&Runs, "C1"}, C2{&Runs, "C2"}, C3{&Runs, "C3"}, N{&Runs, "N"};
  EFI_EVENT E1, E2, E3, En;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &C1, &E1), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &C2, &E2), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &C3, &E3), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &N, &En), EFI_SUCCESS);
  // C1 signals another event, then marks its own end: a TPL_CALLBACK event
  // waits behind C2, a TPL_NOTIFY one runs at once, inside C1.
  C1.Other = E3;
  // The lambda captures nothing and receives only its probe, so it reaches the platform through
  // Platform::Current ().
  C1.Then = [] (Probe &Self) {
    Platform::Current ().BootServices ()->SignalEvent (Self.Other);
    Self.Runs->push_back ({"C1-end", Platform::Current ().CurrentTpl (), ""});
  };
  {
    // The inner block matters: the TPL drops when the guard is destroyed at its closing brace, and
    // that is when C1 and C2 run. The expectation has to come after it.
    TplGuard High (TPL_HIGH_LEVEL);
    Bs->SignalEvent (E1);
    Bs->SignalEvent (E2);
  }
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"C1", "C1-end", "C2", "C3"}));
  // Cleared so that the indexes 1 and 2 below refer to the second round only.
  Runs.clear ();
  C1.Other = En;
  // Signalled at TPL_APPLICATION, so C1 and the N nested in it have both finished when this call
  // returns.
  Bs->SignalEvent (E1);
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"C1", "N", "C1-end"}));
  EXPECT_EQ (Runs[1].Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ (Runs[2].Tpl, static_cast<EFI_TPL>(TPL_CALLBACK)) << "back at C1's level after the nested run";
}

TEST (Events, PendingSignalRunsOnceAndClosedEventNeverRuns)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe Twice{&Runs, "Twice"}, Closed{&Runs, "Closed"};
  EFI_EVENT ETwice, EClosed;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Twice, &ETwice), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Closed, &EClosed), EFI_SUCCESS);
  EXPECT_EQ (P.OpenEventCount (), 2u);
  {
    TplGuard Notify (TPL_NOTIFY);
    // The first signal leaves the event pending at TPL_NOTIFY. The second finds it already queued
    // and adds no further run.
    Bs->SignalEvent (ETwice);
    Bs->SignalEvent (ETwice);
    Bs->SignalEvent (EClosed);
    // Closing also drops the notification that is already queued, so nothing is left to run for
    // this event when the guard ends.
    EXPECT_EQ (Bs->CloseEvent (EClosed), EFI_SUCCESS);
  }
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"Twice"}));
  EXPECT_EQ (P.OpenEventCount (), 1u);
  // EClosed still holds the old handle value. A closed handle is refused with an error, both for
  // signalling and for closing again.
  EXPECT_EQ (Bs->SignalEvent (EClosed), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Bs->CloseEvent (EClosed), EFI_INVALID_PARAMETER);
  // A non-null pointer that CreateEvent never returned must be refused just like a closed handle.
  int NotAnEvent = 0;
  EXPECT_EQ (Bs->CloseEvent (&NotAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"Twice"}));
}

TEST (Events, RaisingToHighLevelMasksInterruptsUntilRestored)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  ASSERT_TRUE (P.InterruptsEnabled ());
  EFI_TPL Old = Bs->RaiseTPL (TPL_HIGH_LEVEL);
  EXPECT_EQ (Old, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ (P.CurrentTpl (), static_cast<EFI_TPL>(TPL_HIGH_LEVEL));
  EXPECT_FALSE (P.InterruptsEnabled ());
  EXPECT_EQ (Bs->RaiseTPL (TPL_HIGH_LEVEL), static_cast<EFI_TPL>(TPL_HIGH_LEVEL));  // the probe Parts use
  // Pairs with the nested raise, which found the TPL already at TPL_HIGH_LEVEL, so this leaves the
  // level unchanged. Only the next restore lowers it and lets interrupts back in.
  Bs->RestoreTPL (TPL_HIGH_LEVEL);
  Bs->RestoreTPL (Old);
  EXPECT_TRUE (P.InterruptsEnabled ());
  EXPECT_EQ (P.CurrentTpl (), static_cast<EFI_TPL>(TPL_APPLICATION));
  auto Raises = P.CallsTo ("RaiseTPL");
  ASSERT_EQ (Raises.size (), 2u);
  EXPECT_EQ (Raises[1].Tpl, static_cast<EFI_TPL>(TPL_HIGH_LEVEL)) << "the log keeps the TPL each call was made at";
}

TEST (EventGroups, ExitBootServicesRunsTheGroupAndEvtSignalExitBootServicesEvents)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe InGroup{&Runs, "InGroup"}, ByType{&Runs, "ByType"}, Closed{&Runs, "Closed"}, Other{&Runs, "Other"};
  EFI_EVENT E1, E2, E3, E4;
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &InGroup, &gEfiEventExitBootServicesGuid, &E1), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, ProbeNotify, &ByType, &E2), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Closed, &gEfiEventExitBootServicesGuid, &E3), EFI_SUCCESS);
  // The control case: an event in a different group must stay silent when boot services end.
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Other, &gEfiHobListGuid, &E4), EFI_SUCCESS);
  ASSERT_EQ (Bs->CloseEvent (E3), EFI_SUCCESS);
  EXPECT_FALSE (P.BootServicesEnded ());

  P.ExitBootServices ();

  // Level decides the order, not creation: ByType was created second but runs first, because
  // TPL_NOTIFY is above TPL_CALLBACK. The closed member is absent.
  EXPECT_EQ (Runs, (std::vector<NotifyRun>{{"ByType", TPL_NOTIFY, ""}, {"InGroup", TPL_CALLBACK, ""}}));
  EXPECT_TRUE (P.BootServicesEnded ());
}

TEST (EventGroups, SignallingOneMemberRunsEveryMember)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  static const EFI_GUID Group = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  std::vector<NotifyRun> Runs;
  Probe A{&Runs, "A"}, B{&Runs, "B"};
  EFI_EVENT Ea, Eb, Plain;
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &A, &Group, &Ea), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &B, &Group, &Eb), EFI_SUCCESS);
  // Type 0 has no notification, so a null function and a TPL of 0 are accepted. This event has
  // nothing of its own to run and serves only to trigger its group.
  ASSERT_EQ (Bs->CreateEventEx (0, 0, nullptr, nullptr, &Group, &Plain), EFI_SUCCESS);
  ASSERT_EQ (Bs->SignalEvent (Plain), EFI_SUCCESS);
  // A and B share a level, so they run in the order they were created.
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"A", "B"}));
}

// One refused combination of arguments. The flags stand for the function and group pointers, which
// the test body fills in.
struct BadEvent {
  const char *Title;
  UINT32      Type;
  EFI_TPL     Tpl;
  bool        WithFunction;
  bool        WithGroup;
};
void PrintTo (const BadEvent &C, std::ostream *Os) { *Os << C.Title; }

class CreateEventRefuses : public ::testing::TestWithParam<BadEvent> {};

TEST_P (CreateEventRefuses, WithInvalidParameterAndNoEvent)
{
  const BadEvent &Case = GetParam ();
  Platform P;
  std::vector<NotifyRun> Runs;
  Probe Pr{&Runs, "x"};
  // Starts as null so that the check below can show a refused call hands back no event.
  EFI_EVENT E = nullptr;
  EFI_STATUS S = P.BootServices ()->CreateEventEx (Case.Type, Case.Tpl, Case.WithFunction ? ProbeNotify : nullptr, &Pr,
                                                   Case.WithGroup ? &gEfiEventExitBootServicesGuid : nullptr, &E);
  EXPECT_EQ (S, EFI_INVALID_PARAMETER);
  EXPECT_EQ (E, nullptr);
  EXPECT_EQ (P.OpenEventCount (), 0u);
}

// Each row breaks one rule. For a notification the TPL must be above TPL_APPLICATION and no higher
// than TPL_HIGH_LEVEL, so the two TPL rows sit just outside either end of that range.
// EVT_SIGNAL_EXIT_BOOT_SERVICES already selects what triggers the event, so it may not be combined
// with a group.
INSTANTIATE_TEST_SUITE_P (
  Cases, CreateEventRefuses,
  ::testing::Values (BadEvent{"NotifyWithoutFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, false},
                     BadEvent{"NotifyAtApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, false},
                     BadEvent{"NotifyAboveHigh", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, false},
                     BadEvent{"SignalAndWaitTogether", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, false},
                     BadEvent{"ExitBootServicesTypeWithAGroup", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, true},
                     BadEvent{"UnknownTypeBits", 0x00000400u, TPL_CALLBACK, true, false}),
  [] (const auto &Info) { return std::string (Info.param.Title); });

}  // namespace
}  // namespace kelvane::host::test
