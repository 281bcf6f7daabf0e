// The module entry: the revision check, the fourteen constructors in their
// order (each shown by a platform call it makes), a failing constructor that
// stops nothing, the PCI notification armed by the driver entry, and the
// destructors that run only when the driver entry fails.
#include "Devices/Chipset.h"
#include "HealthyBoard.h"
#include "Devices/PciRootBridge.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Protocol/DebugMask.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/Pcd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace kelvane::host::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The largest size_t, a value no index into the call record reaches, so index 0 stays a valid
// find.
constexpr size_t None = ~size_t (0);

// One call that shows a step ran: a service with a detail that contains
// Text, or (Function set) an event created with that notify function.
struct Signature {
  const char *Step;
  const char *Service;
  const char *Text;
  // When set, Find compares this function's address and ignores Text; when null, Text decides.
  const char *Function = nullptr;
};

// Returns the index of the first matching call at or after From, or None. Calls recorded under
// another module's name are passed over, so the same service used elsewhere on the platform cannot
// stand in for a step.
size_t Find (const Platform &P, const NativeModule &M, const Signature &S, size_t From = 0)
{
  const auto &Calls = P.Calls ();
  // Events are recorded with the address of their notify function, so the name is resolved in this
  // loaded module before the search.
  UINT64 Fn = S.Function != nullptr ? reinterpret_cast<UINT64>(M.Symbol (S.Function)) : 0;
  for (size_t K = From; K < Calls.size (); K++) {
    const CallRecord &R = Calls[K];
    if (R.Service != S.Service || R.Module != M.Options ().Name) {
      continue;
    }
    // An empty Text is found at position 0 of any detail, so a signature with "" and no Function
    // matches on service and module alone.
    if (S.Function != nullptr ? R.Function == Fn : R.Detail.find (S.Text) != std::string::npos) {
      return K;
    }
  }
  return None;
}

// The constructors that make calls of their own, in the order they must
// run, then the driver entry. Steps 1, 3, 4, 5 and 7 only read tables; their
// results are checked through the pointers they leave.
const Signature ConstructorSignatures[] = {
  {"2 HII protocol capture", "LocateProtocol", "gEfiHiiStringProtocolGuid"},
  {"6 debug print-level control", "InstallMultipleProtocolInterfaces", "gEfiDebugMaskProtocolGuid"},
  {"8 flash device map", "CreateEventEx", "", "FlashMapExitBootServicesNotify"},
  {"9 runtime pointer registration", "RegisterProtocolNotify", "gVrelRegistrationProtocolGuid"},
  {"10 variable access set-up", "CreateEventEx", "", "VariableExitBootServicesNotify"},
  {"11 checkpoint list set-up", "LocateProtocol", "gCpListProtocolGuid"},
  {"12 TSC frequency calibration", "InstallConfigurationTable", "gTscFrequencyGuid"},
  {"13 boot script table", "RegisterProtocolNotify", "gEfiDxeSmmReadyToLockProtocolGuid"},
  {"14 chipset services lookup", "LocateProtocol", "gDxeChipsetServicesProtocolGuid"},
  {"driver entry", "RegisterProtocolNotify", "gEfiPciEnumerationCompleteProtocolGuid"},
};

// Searches for each step from the start of the record, not from the previous hit, so a step that
// ran too early is reported as out of order rather than as missing. The first match counts, so a
// signature must not also fit an earlier call of the module. The ASSERT leaves only this helper;
// the calling test goes on.
void ExpectInOrder (const Platform &P, const NativeModule &M, std::span<const Signature> Steps)
{
  size_t Last = 0;
  std::string Previous = "the start";
  for (const Signature &S : Steps) {
    size_t At = Find (P, M, S);
    ASSERT_NE (At, None) << "step " << S.Step << " made no " << S.Service << " call";
    // Not a strict comparison: Last starts at 0, and the first step may itself be call 0.
    EXPECT_GE (At, Last) << "step " << S.Step << " ran before " << Previous;
    Last = At;
    Previous = S.Step;
  }
}

// A board with what the constructors look for: a status code listener for
// their assertions and the chipset the TSC calibration measures against.
class Entry : public ::testing::Test {
 protected:
  // Loads without starting. The constructors run in Start, so a test can still change the platform
  // or the loaded image between the two.
  std::unique_ptr<NativeModule> Load (const char *Variant = "KelvaneDxeNative")
  {
    return NativeModule::Load (P, {.Variant = Variant});
  }

  // Must stay the first member: Listener and Lpc are installed into it as they are initialised,
  // and members are built in declaration order.
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  Chipset &Lpc = Chipset::Install (P);
};

TEST_F (Entry, ConstructorsRunInTheirOrderThenTheDriverEntryArmsItsNotification)
{
  auto M = Load ();
  // Fatal on failure, because the checks below dereference globals that the constructors fill in.
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  ExpectInOrder (P, *M, ConstructorSignatures);
  // The table captures left their pointers.
  EXPECT_EQ (*M->Sym<EFI_HANDLE> ("gImageHandle"), M->ImageHandle ());
  EXPECT_EQ (*M->Sym<EFI_SYSTEM_TABLE *> ("gST"), P.SystemTable ());
  EXPECT_EQ (*M->Sym<EFI_BOOT_SERVICES *> ("gBS"), P.BootServices ());
  EXPECT_EQ (*M->Sym<EFI_RUNTIME_SERVICES *> ("gRT"), P.RuntimeServices ());
  EXPECT_EQ (*M->Sym<EFI_DXE_SERVICES *> ("gDS"), P.DxeServices ());
  // The HOB list is checked twice, through the function callers use and, below, through the global
  // behind it.
  EXPECT_EQ ((M->Call<VOID *EFIAPI (VOID)> ("GetHobList")), P.HobList ());
  ASSERT_NE (M->Symbol ("mHobList"), nullptr) << "the HOB list capture's global is found by name";
  EXPECT_EQ (*M->Sym<VOID *> ("mHobList"), P.HobList ());
  // The boot script table published its record through the PCD protocol.
  ASSERT_NE (M->Symbol ("mPiPcd"), nullptr);
  EXPECT_EQ (*M->Sym<EFI_PCD_PROTOCOL *> ("mPiPcd"), P.FindProtocol (gEfiPcdProtocolGuid));
  EXPECT_TRUE (Listener.Assertions ().empty ()) << ::testing::PrintToString (Listener.Assertions ());
}

struct RevisionCase {
  const char *Title;
  const char *Variant;
  UINT32      SystemTableRevision;
  EFI_STATUS  Expect;
};
void PrintTo (const RevisionCase &C, std::ostream *Os) { *Os << C.Title; }

// Does not derive from Entry, so its platform has no status code listener or Chipset; the test
// sets up the timer itself.
class Revision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P (Revision, BelowTheModulesRevisionNothingRuns)
{
  const RevisionCase &Case = GetParam ();
  Platform P;
  InstallRunningPmTimer (P);
  // Set before Start, which is where the module compares it with its own revision.
  P.SystemTable ()->Hdr.Revision = Case.SystemTableRevision;
  auto M = NativeModule::Load (P, {.Variant = Case.Variant});
  EXPECT_EQ (M->Start (), Case.Expect);
  if (Case.Expect == EFI_INCOMPATIBLE_VERSION) {
    EXPECT_TRUE (P.Calls ().empty ()) << "no constructor ran";
    EXPECT_EQ (P.OpenEventCount (), 0u) << "no event was created";
    // The global still holds its initial null, which shows that the table capture, a step without
    // a call to look for, did not run either.
    EXPECT_EQ (*M->Sym<EFI_SYSTEM_TABLE *> ("gST"), nullptr);
  } else {
    // The two ends of the list are enough here: the first constructor that makes a call and the
    // driver entry. The order between them is checked in the Entry test.
    EXPECT_NE (Find (P, *M, ConstructorSignatures[0]), None);
    EXPECT_NE (Find (P, *M, ConstructorSignatures[std::size (ConstructorSignatures) - 1]), None);
  }
}

// A UEFI revision holds the major number in the upper 16 bits and the minor in the lower.
// 0x00020046 is 2 and 70, thus 2.70; 0x00020050 is 2.80 and 0x0002001F is 2.31. The comparison is
// therefore a plain integer one, and only 2.31 falls below 2.70. The variant without a check
// accepts even 0.
INSTANTIATE_TEST_SUITE_P (
  Cases, Revision,
  ::testing::Values (RevisionCase{"NoCheckAcceptsRevisionZero", "KelvaneDxeNative", 0, EFI_SUCCESS},
                     RevisionCase{"EqualIsAccepted", "KelvaneDxeRevision270", 0x00020046, EFI_SUCCESS},
                     RevisionCase{"AboveIsAccepted", "KelvaneDxeRevision270", 0x00020050, EFI_SUCCESS},
                     RevisionCase{"BelowIsRefused", "KelvaneDxeRevision270", 0x0002001F, EFI_INCOMPATIBLE_VERSION}),
  [] (const auto &Info) { return std::string (Info.param.Title); });

struct FailingStep {
  const char *Title;
  // An index, not a step number: 1 starts the check at step 6 and 2 starts it at step 8, because
  // steps 3, 4, 5 and 7 have no row in the table.
  size_t      LaterThan;                 // index in ConstructorSignatures of the first step after it
  void (*Break) (Platform &);
};
void PrintTo (const FailingStep &C, std::ostream *Os) { *Os << C.Title; }

// Takes WithParamInterface rather than TestWithParam, since Entry already brings in
// ::testing::Test and a second copy of that base would be ambiguous.
class FailingConstructor : public Entry, public ::testing::WithParamInterface<FailingStep> {};

TEST_P (FailingConstructor, IsAssertedAndEveryLaterStepStillRuns)
{
  // Comes before Start so that the constructors meet the fault on their first and only run.
  GetParam ().Break (P);
  auto M = Load ();
  EXPECT_EQ (M->Start (), EFI_SUCCESS);
  EXPECT_THAT (Listener.Assertions (), Contains (HasSubstr ("AutoGen.cpp")));
  EXPECT_THAT (Listener.Assertions (), Contains (HasSubstr ("!EFI_ERROR (Status)")));
  // Drops the rows up to the failing step and demands all the others, down to the driver entry.
  ExpectInOrder (P, *M, std::span (ConstructorSignatures).subspan (GetParam ().LaterThan));
}

// Two cases take a table away by installing a null pointer under its GUID, which in UEFI removes
// the entry; the third makes the service call itself fail.
INSTANTIATE_TEST_SUITE_P (
  Cases, FailingConstructor,
  ::testing::Values (
    FailingStep{"HobListMissing", 1, [] (Platform &P) { P.InstallConfigurationTable (gEfiHobListGuid, nullptr); }},
    FailingStep{"DebugMaskInstallFails", 2, [] (Platform &P) { P.FailCall ("InstallMultipleProtocolInterfaces"); }},
    FailingStep{"DxeServicesTableMissing", 2,
                [] (Platform &P) { P.InstallConfigurationTable (gEfiDxeServicesTableGuid, nullptr); }}),
  [] (const auto &Info) { return std::string (Info.param.Title); });

TEST_F (Entry, DriverEntryWithoutAnEventAssertsAndStillSucceeds)
{
  auto M = Load ();
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  // Start has already run the driver entry once. Clearing the list leaves only what the second,
  // direct call asserts.
  Listener.Clear ();
  size_t Open = P.OpenEventCount ();
  // Armed after Start, so the failure meets the driver entry called below and not an event created
  // while the module was starting.
  P.FailCall ("CreateEvent");
  EFI_STATUS S = M->Call<EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *)> ("KelvaneEntryPoint", M->ImageHandle (), P.SystemTable ());
  EXPECT_EQ (S, EFI_SUCCESS);
  EXPECT_THAT (Listener.Assertions (), Contains (HasSubstr ("KelvaneEvent != ((void *) 0)")));
  // The count is the same as before the call, so the failed entry left no event behind.
  EXPECT_EQ (P.OpenEventCount (), Open);
}

// ---- The PCI notification -------------------------------------------------------

class Notification : public Entry {
 protected:
  // Runs after the members are built and before the test body loads the module, so the bus and its
  // one endpoint exist by the time the driver entry can walk them.
  void SetUp () override
  {
    PciRootBridge &Rb = Machine.AddRootBridge (0, 0, 0);
    Nic = &Rb.AddFunction (0, 2, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
    Machine.Install ();
  }

  // Counts the notification's runs over the whole record, so the tests expect running totals (1,
  // 2, 3) and not the runs since the last check. It also checks the TPL of each run it counts.
  size_t Walks (const NativeModule &M) const
  {
    size_t N = 0;
    for (const CallRecord &R : P.CallsTo ("Notify")) {
      if (R.Function == reinterpret_cast<UINT64>(M.Symbol ("PciEnumerationCompleteNotify"))) {
        EXPECT_EQ (R.Tpl, static_cast<EFI_TPL>(TPL_NOTIFY)) << "the walk runs at TPL_NOTIFY";
        N++;
      }
    }
    return N;
  }

  PciMachine &Machine = PciMachine::Create (P);
  PciConfigSpace *Nic = nullptr;
};

TEST_F (Notification, RunsDuringTheEntryWhenEnumerationHasCompletedAndAgainOnEachInstallation)
{
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  auto M = Load ();
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  EXPECT_EQ (Walks (*M), 1u);
  // Register 0x2C holds the subsystem vendor ID in its low half and the subsystem ID in its high
  // half. The walk fills them with the function's own IDs: vendor 0x8086 below, device 0x1533
  // above, which reads as 0x15338086.
  EXPECT_EQ (Nic->Read (0x2C, 4), 0x15338086u) << "the walk ran inside the entry";

  // Zeroed so that the next read proves a new write and not the value left by the first walk.
  Nic->Store (0x2C, 4, 0);
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  EXPECT_EQ (Walks (*M), 2u);
  EXPECT_EQ (Nic->Read (0x2C, 4), 0x15338086u) << "a later installation walks again";
  EXPECT_EQ (Find (P, *M, {"", "CloseEvent", ""}), None) << "the event is never closed";
}

TEST_F (Notification, BeforeEnumerationTheFirstRunFindsNothingToWalk)
{
  auto M = Load ();
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  EXPECT_EQ (Walks (*M), 1u) << "the notification runs once right after its registration";
  // The notify function ran, yet it touched no configuration space, so the missing protocol
  // stopped it before the walk.
  EXPECT_TRUE (Machine.Accesses ().empty ());
  EXPECT_EQ (Nic->Read (0x2C, 4), 0u);

  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  EXPECT_EQ (Walks (*M), 2u);
  EXPECT_EQ (Nic->Read (0x2C, 4), 0x15338086u);
}

// The registration failing must not cost the run that sees a protocol
// installed already: the event is kept and signalled once, so a second driver
// entry walks although only the first entry's event hears later installations.
TEST_F (Notification, AFailedRegistrationStillWalksOnceForAnInstalledProtocol)
{
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  auto M = Load ();
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  ASSERT_EQ (Walks (*M), 1u);
  Nic->Store (0x2C, 4, 0);
  Listener.Clear ();
  size_t Open = P.OpenEventCount ();

  P.FailCall ("RegisterProtocolNotify");
  EFI_STATUS S = M->Call<EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *)> ("KelvaneEntryPoint", M->ImageHandle (), P.SystemTable ());
  EXPECT_EQ (S, EFI_SUCCESS);
  // Makes sure the failure hit the registration of this second entry; without it the counts below
  // would prove nothing.
  ASSERT_EQ (P.CallsTo ("RegisterProtocolNotify").back ().Result, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Walks (*M), 2u) << "the one signal ran the walk";
  EXPECT_EQ (Nic->Read (0x2C, 4), 0x15338086u);
  EXPECT_EQ (P.OpenEventCount (), Open + 1) << "the event is kept";
  EXPECT_THAT (Listener.Assertions (), Contains (HasSubstr ("!EFI_ERROR (Status)")));
  // Together with the line above this tells the two failures apart: the status was asserted, while
  // the event itself had been created.
  EXPECT_THAT (Listener.Assertions (), Not (Contains (HasSubstr ("KelvaneEvent != ((void *) 0)"))));

  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  // Two events with the same notify function are now open. Had both been registered, the total
  // would go from 2 to 4.
  EXPECT_EQ (Walks (*M), 3u) << "only the registered event hears the installation";
}

// ---- Tear-down ----------------------------------------------------------------------

// Each destructor's first call, in the order they must run: the events the
// constructors created are closed, and the debug mask protocol goes last.
struct Teardown {
  const char *Step;
  const char *CreatedWith;  // notify function of the event it closes; null: Service/Text
  const char *Service;
  const char *Text;
};
// The reverse of construction: these undo steps 13, 10, 9, 8 and 6. The other constructors have no
// row.
const Teardown DestructorSignatures[] = {
  {"1 boot script table", "DxeSmmReadyToLockNotify", "CloseEvent", ""},
  {"2 variable access", "VariableExitBootServicesNotify", "CloseEvent", ""},
  {"3 runtime pointer registration", "VrelRegistrationProtocolNotify", "CloseEvent", ""},
  {"4 flash device map", "FlashMapExitBootServicesNotify", "CloseEvent", ""},
  {"5 debug print-level control", nullptr, "UninstallMultipleProtocolInterfaces", "gEfiDebugMaskProtocolGuid"},
};

// A CloseEvent record is told apart by its event, not by a text. The creating call is therefore
// found first through its notify function, and the event it recorded is then looked up among the
// closes. None means either that the event was never created or that it was never closed.
size_t FindTeardown (const Platform &P, const NativeModule &M, const Teardown &T)
{
  if (T.CreatedWith == nullptr) {
    return Find (P, M, {T.Step, T.Service, T.Text});
  }
  EFI_EVENT Event = nullptr;
  // The row does not say which of the two services made the event, so both are tried.
  for (const char *Create : {"CreateEvent", "CreateEventEx"}) {
    size_t At = Find (P, M, {T.Step, Create, "", T.CreatedWith});
    if (At != None) {
      Event = P.Calls ()[At].Event;
    }
  }
  if (Event == nullptr) {
    return None;
  }
  const auto &Calls = P.Calls ();
  for (size_t K = 0; K < Calls.size (); K++) {
    if (Calls[K].Service == "CloseEvent" && Calls[K].Event == Event) {
      return K;
    }
  }
  return None;
}

// After is the index of the last call that may precede the destructors. The comparison is strict,
// so the first destructor call must lie beyond it and each later one beyond its predecessor.
void ExpectDestructorsInOrder (const Platform &P, const NativeModule &M, size_t After)
{
  size_t Last = After;
  for (const Teardown &T : DestructorSignatures) {
    size_t At = FindTeardown (P, M, T);
    ASSERT_NE (At, None) << "destructor " << T.Step << " made no " << T.Service << " call";
    EXPECT_GT (At, Last) << "destructor " << T.Step << " out of order";
    Last = At;
  }
}

TEST_F (Entry, DestructorsRunInTheirOrderWhenTheDriverEntryFails)
{
  auto M = Load ("KelvaneDxeFailingEntry");
  EXPECT_EQ (M->Start (), EFI_DEVICE_ERROR);
  // The row before the last is the final constructor, step 14; the last row is the driver entry,
  // which this variant must not reach.
  size_t LastConstructor = Find (P, *M, ConstructorSignatures[std::size (ConstructorSignatures) - 2]);
  ASSERT_NE (LastConstructor, None);
  ExpectDestructorsInOrder (P, *M, LastConstructor);
  EXPECT_EQ (Find (P, *M, ConstructorSignatures[std::size (ConstructorSignatures) - 1]), None)
    << "the failing entry armed nothing";
  // Looks at the handle database as well as the record, so an uninstall call that failed would not
  // pass.
  EXPECT_TRUE (P.HandlesWith (gEfiDebugMaskProtocolGuid).empty ());
}

EFI_STATUS EFIAPI FirmwareUnload (EFI_HANDLE) { return EFI_SUCCESS; }

TEST_F (Entry, SuccessfulEntryRunsNoDestructorAndLeavesUnloadAlone)
{
  auto M = Load ();
  // Set before Start, since the module entry is what could replace it; the same address must still
  // be there afterwards.
  P.LoadedImage (M->ImageHandle ())->Unload = FirmwareUnload;
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  for (const Teardown &T : DestructorSignatures) {
    EXPECT_EQ (FindTeardown (P, *M, T), None) << "destructor " << T.Step << " ran";
  }
  EXPECT_EQ (P.LoadedImage (M->ImageHandle ())->Unload, FirmwareUnload);
  EXPECT_FALSE (P.HandlesWith (gEfiDebugMaskProtocolGuid).empty ());
}

TEST_F (Entry, WithAnUnloadImageCountTheUnloadHandlerRunsTheDestructors)
{
  auto M = Load ("KelvaneDxeUnloadable");
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *Li = P.LoadedImage (M->ImageHandle ());
  ASSERT_EQ (reinterpret_cast<void *>(Li->Unload), M->Symbol ("_DriverUnloadHandler"));
  // Installing the handler must not tear anything down yet.
  EXPECT_EQ (FindTeardown (P, *M, DestructorSignatures[0]), None);
  size_t Before = P.Calls ().size ();
  EFI_STATUS S;
  {
    // Unload is reached through the bare pointer and not through M->Call, so the scope ties the
    // calls to this image. The debug mask row is matched only among calls recorded under the
    // module's name.
    Platform::ModuleScope Scope (P, M->ImageHandle ());
    S = Li->Unload (M->ImageHandle ());
  }
  EXPECT_EQ (S, EFI_SUCCESS);
  // Before is a count, so Before - 1 is the index of the last call made ahead of the unload. With
  // 40 calls recorded, After is 39 and a first destructor call at index 40 passes.
  ExpectDestructorsInOrder (P, *M, Before - 1);
}

}  // namespace
}  // namespace kelvane::host::test
