// Variable access set-up: the regions it finds in the flash device map and
// the pointers it registers, for runtime and boot-service images.
#include "SupportTest.h"

#include "Devices/FlashMapBuilder.h"
#include "Devices/HashProtocol.h"
#include "Devices/VrelService.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashMapLib.h>
#include <Library/VrelRegistrationLib.h>

namespace kelvane::host::test {
namespace {

FlashRegion VariableRegion (size_t Size = 0x2000)
{
  FlashRegion R;
  R.Type = gVariableRegionTypeGuid;
  R.Contents.assign (Size, 0xEE);
  return R;
}

FlashRegion SkuStore (uint16_t HeaderLength, size_t Size = 0x1000)
{
  FlashRegion R;
  R.Type = gFlashMapSkuRegionTypeGuid;
  R.Id = SkuRegionId (0, 0xFFFF);
  R.Contents = FirmwareVolumeBytes (Size, HeaderLength);
  return R;
}

FlashMapLayout Layout (std::vector<FlashRegion> Regions)
{
  FlashMapLayout L;
  L.Regions = std::move (Regions);
  return L;
}

class VariableTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    HashProtocol::Install (P);
    InstallRunningPmTimer (P);
  }

  // Start-up steps 1, 3 and 8 to 10 of a module with the given code type.
  EFI_STATUS Start (EFI_MEMORY_TYPE CodeType = EfiRuntimeServicesCode)
  {
    M = NativeModule::Load (P, ModuleOptions (false, CodeType));
    CaptureServiceTables (*M, P);
    EXPECT_EQ (KV_CALL (*M, FlashMapLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
    EXPECT_EQ (KV_CALL (*M, VrelRegistrationLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
    return KV_CALL (*M, DxeVariableLibConstructor, M->ImageHandle (), P.SystemTable ());
  }
  EFI_STATUS Stop () { return KV_CALL (*M, DxeVariableLibDestructor, M->ImageHandle (), P.SystemTable ()); }

  template <typename T>
  T &Var (const char *Name) { return Global<T> (*M, Name); }
  void **Address (const char *Name) { return M->Sym<void *> (Name); }

  // The variable library's registrations, in order (the VREL library's own
  // registration of its protocol pointer comes first and is left out).
  std::vector<void **> VariableRegistrations ()
  {
    std::vector<void **> R;
    for (const VrelCall &C : Vrel.Registrations ()) {
      if (C.Pointer != Address ("mVrelRegistration")) {
        R.push_back (C.Pointer);
      }
    }
    return R;
  }

  Platform                      P;
  VrelService                  &Vrel = VrelService::Create (P);
  std::unique_ptr<NativeModule> M;
};

TEST_F (VariableTest, RegionsFoundAndRegisteredInARuntimeImage)
{
  Vrel.Install ();
  FlashMap Map = BuildFlashMap (P, Layout ({VariableRegion (0x3000), SkuStore (0x48)}));
  ASSERT_EQ (Start (), EFI_SUCCESS);

  EXPECT_EQ (Var<UINT64> ("mVariableRegionAddress"), Map.RegionAddresses[0]);
  EXPECT_EQ (Var<UINT64> ("mVariableRegionSize"), 0x3000u);
  EXPECT_EQ (Var<VOID *> ("mVariableStore"), Map.Region (1) + 0x48);
  EXPECT_EQ (Var<EFI_RUNTIME_SERVICES *> ("mVariableRuntimeServices"), P.RuntimeServices ());
  EXPECT_EQ (VariableRegistrations (), (std::vector<void **>{Address ("mVariableRuntimeServices"),
                                                             Address ("mVariableRegionAddress"), Address ("mVariableStore")}));
  EXPECT_NE (Var<EFI_EVENT> ("mVariableExitBootServicesEvent"), nullptr);
}

// A failed lookup leaves 0, and the pointers are registered all the same.
TEST_F (VariableTest, MissingOrBrokenRegionsLeaveZero)
{
  struct Case {
    const char              *What;
    std::vector<FlashRegion> Regions;
    bool                     Map;
  } Cases[] = {
    {"no map", {}, false},
    {"no regions of either type", {}, true},
    {"variable region digest mismatch", {}, true},
    {"store region too small for a volume header", {}, true},
  };
  FlashRegion Broken = VariableRegion ();
  Broken.Digest = Sha256Digest{};
  Cases[2].Regions = {Broken};
  FlashRegion Tiny;
  Tiny.Type = gFlashMapSkuRegionTypeGuid;
  Tiny.Id = SkuRegionId (0, 0xFFFF);
  Tiny.Contents.assign (0x30, 0);
  Cases[3].Regions = {Tiny};

  for (const Case &K : Cases) {
    SCOPED_TRACE (K.What);
    Platform Q;
    HashProtocol::Install (Q);
    VrelService &V = VrelService::Create (Q);
    V.Install ();
    if (K.Map) {
      BuildFlashMap (Q, Layout (K.Regions));
    }
    auto Module = NativeModule::Load (Q, ModuleOptions (false, EfiRuntimeServicesCode));
    CaptureServiceTables (*Module, Q);
    KV_CALL (*Module, FlashMapLibConstructor, Module->ImageHandle (), Q.SystemTable ());
    KV_CALL (*Module, VrelRegistrationLibConstructor, Module->ImageHandle (), Q.SystemTable ());
    EXPECT_EQ (KV_CALL (*Module, DxeVariableLibConstructor, Module->ImageHandle (), Q.SystemTable ()), EFI_SUCCESS);

    EXPECT_EQ (Global<UINT64> (*Module, "mVariableRegionAddress"), 0u);
    EXPECT_EQ (Global<UINT64> (*Module, "mVariableRegionSize"), 0u);
    EXPECT_EQ (Global<VOID *> (*Module, "mVariableStore"), nullptr);
    EXPECT_EQ (V.Registered ().count (Module->Sym<void *> ("mVariableRegionAddress")), 1u);
  }
}

// This module is a boot-service image: every registration is refused, and
// the constructor's status is the event creation's.
TEST_F (VariableTest, BootServiceImageReturnsTheEventStatus)
{
  Vrel.Install ();
  BuildFlashMap (P, Layout ({VariableRegion ()}));
  ASSERT_EQ (Start (EfiBootServicesCode), EFI_SUCCESS);
  EXPECT_TRUE (Vrel.Calls ().empty ());
  EXPECT_EQ (KV_CALL (*M, VrelRegisterPointer, Address ("mVariableStore")), EFI_ABORTED);

  Platform Q;
  HashProtocol::Install (Q);
  auto Module = NativeModule::Load (Q);
  CaptureServiceTables (*Module, Q);
  Q.FailCall ("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (KV_CALL (*Module, DxeVariableLibConstructor, Module->ImageHandle (), Q.SystemTable ()), EFI_OUT_OF_RESOURCES);
}

TEST_F (VariableTest, ExitBootServicesSetsTheFlagAndClosesTheEvent)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  size_t OpenEvents = P.OpenEventCount ();
  P.ExitBootServices ();
  EXPECT_TRUE (Var<BOOLEAN> ("mVariableAtRuntime"));
  EXPECT_EQ (Var<EFI_EVENT> ("mVariableExitBootServicesEvent"), nullptr);
  // Two events of this module end here: the flash map's and this one.
  EXPECT_EQ (P.OpenEventCount (), OpenEvents - 2);
}

// The three events of start-up steps 8 to 10 (the registration service is
// absent, so the VREL library waits for it): each armed with its notify
// function, as a signal event at its own TPL, the exit-boot-services ones in
// that group.
TEST_F (VariableTest, EventsAreArmedAtTheirTpls)
{
  ASSERT_EQ (Start (), EFI_SUCCESS);
  struct Case {
    const char *Function;
    const char *Service;
    const char *Detail;
  } Cases[] = {
    {"FlashMapExitBootServicesNotify", "CreateEventEx", "type 0x200, TPL_NOTIFY,"},
    {"VariableExitBootServicesNotify", "CreateEventEx", "type 0x200, TPL_CALLBACK,"},
    {"VrelRegistrationProtocolNotify", "CreateEvent", "type 0x200, TPL_CALLBACK,"},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE (K.Function);
    std::vector<CallRecord> Made;
    for (const CallRecord &C : P.CallsTo (K.Service)) {
      if (C.Function == reinterpret_cast<UINT64> (M->Symbol (K.Function))) {
        Made.push_back (C);
      }
    }
    ASSERT_EQ (Made.size (), 1u);
    EXPECT_THAT (Made[0].Detail, ::testing::StartsWith (K.Detail));
    if (std::string (K.Service) == "CreateEventEx") {
      EXPECT_THAT (Made[0].Detail, ::testing::EndsWith ("group gEfiEventExitBootServicesGuid"));
    }
  }
}

// Without boot services the destructors of tear-down steps 2 and 3 have
// nothing to close through: they return without touching their events or
// the registration service (their assertion cannot leave the module then,
// the status code service needing boot services too).
TEST_F (VariableTest, DestructorsWithoutBootServicesTouchNothing)
{
  Vrel.Install ();
  ASSERT_EQ (Start (), EFI_SUCCESS);
  P.ClearCalls ();
  size_t OpenEvents = P.OpenEventCount ();
  size_t VrelCalls = Vrel.Calls ().size ();
  EFI_EVENT Event = Var<EFI_EVENT> ("mVariableExitBootServicesEvent");
  Var<EFI_BOOT_SERVICES *> ("gBS") = nullptr;

  EXPECT_EQ (Stop (), EFI_SUCCESS);
  EXPECT_EQ (KV_CALL (*M, VrelRegistrationLibDestructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  Var<EFI_BOOT_SERVICES *> ("gBS") = P.BootServices ();

  EXPECT_EQ (P.OpenEventCount (), OpenEvents);
  EXPECT_EQ (Var<EFI_EVENT> ("mVariableExitBootServicesEvent"), Event);
  EXPECT_EQ (Vrel.Calls ().size (), VrelCalls);
  EXPECT_TRUE (P.Calls ().empty ());
}

TEST_F (VariableTest, DestructorClosesTheEventAndUnregistersInOrder)
{
  Vrel.Install ();
  BuildFlashMap (P, Layout ({VariableRegion (), SkuStore (0x48)}));
  ASSERT_EQ (Start (), EFI_SUCCESS);
  size_t OpenEvents = P.OpenEventCount ();

  EXPECT_EQ (Stop (), EFI_SUCCESS);
  EXPECT_EQ (P.OpenEventCount (), OpenEvents - 1);
  std::vector<void **> Unregistered;
  for (const VrelCall &C : Vrel.Calls ()) {
    if (!C.Register) {
      Unregistered.push_back (C.Pointer);
    }
  }
  EXPECT_EQ (Unregistered, (std::vector<void **>{Address ("mVariableRuntimeServices"), Address ("mVariableRegionAddress"),
                                                 Address ("mVariableStore")}));
  // The registrations of this library are all taken back; the VREL
  // library's own stays until its destructor.
  EXPECT_EQ (Vrel.Registered (), (std::multiset<void **>{Address ("mVrelRegistration")}));
}

// The whole start-up sequence: the flash map and the registration library
// are ready before the variable set-up runs.
TEST_F (VariableTest, StartUpSequenceFindsTheStore)
{
  Vrel.Install ();
  FlashMap Map = BuildFlashMap (P, Layout ({VariableRegion (0x3000), SkuStore (0x48)}));
  M = NativeModule::Load (P, ModuleOptions (false, EfiRuntimeServicesCode));
  ASSERT_EQ (M->Start (), EFI_SUCCESS);

  EXPECT_EQ (Var<UINT64> ("mVariableRegionAddress"), Map.RegionAddresses[0]);
  EXPECT_EQ (Var<VOID *> ("mVariableStore"), Map.Region (1) + 0x48);
  EXPECT_EQ (VariableRegistrations (), (std::vector<void **>{Address ("mVariableRuntimeServices"),
                                                             Address ("mVariableRegionAddress"), Address ("mVariableStore")}));
}

// The start-up sequence with each of its reads of the map's address failing
// in turn: every region the variable set-up keeps is the real one or none,
// and the store is read only behind an address the map lookup verified.
TEST_F (VariableTest, AFailedReadOfTheMapAddressLeavesARealRegionOrNone)
{
  auto Boot = [] (unsigned FailedRead, size_t *Reads) {
    Platform Q;
    HashProtocol::Install (Q);
    InstallRunningPmTimer (Q);
    VrelService::Create (Q).Install ();
    FlashMap Map = BuildFlashMap (Q, Layout ({VariableRegion (0x3000), SkuStore (0x48)}));
    auto Module = NativeModule::Load (Q, ModuleOptions (false, EfiRuntimeServicesCode));
    if (FailedRead != 0) {
      Q.FailCall ("Pcd.Get64", FailedRead);
    }
    ASSERT_EQ (Module->Start (), EFI_SUCCESS);
    const UINT64 Region = Global<UINT64> (*Module, "mVariableRegionAddress");
    const VOID  *Store = Global<VOID *> (*Module, "mVariableStore");
    EXPECT_TRUE (Region == 0 || Region == Map.RegionAddresses[0]) << std::hex << Region;
    EXPECT_TRUE (Store == nullptr || Store == Map.Region (1) + 0x48) << Store;
    if (Reads != nullptr) {
      *Reads = Q.CallsTo ("Pcd.Get64").size ();
    }
  };
  size_t Reads = 0;
  Boot (0, &Reads);
  ASSERT_GT (Reads, 0u);
  for (unsigned Failed = 1; Failed <= Reads; Failed++) {
    SCOPED_TRACE (::testing::Message () << "read " << Failed << " of " << Reads << " fails");
    Boot (Failed, nullptr);
  }
}

TEST_F (VariableTest, FailingCloseEventIsReportedAndUnregistrationsStillHappen)
{
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  Vrel.Install ();
  ASSERT_EQ (Start (), EFI_SUCCESS);
  Listener.Clear ();
  P.FailCall ("CloseEvent", 1, EFI_INVALID_PARAMETER);

  EXPECT_EQ (Stop (), EFI_SUCCESS);
  EXPECT_THAT (Listener.Assertions (), ::testing::ElementsAre (::testing::EndsWith ("!EFI_ERROR (Status)")));
  size_t Unregistrations = 0;
  for (const VrelCall &C : Vrel.Calls ()) {
    Unregistrations += !C.Register;
  }
  EXPECT_EQ (Unregistrations, 3u);
}

}  // namespace
}  // namespace kelvane::host::test
