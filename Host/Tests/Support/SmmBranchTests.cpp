// The SMM branches of the support libraries: a module whose InSmm answer is
// TRUE finds its protocols through the SMM system table and arms nothing in
// DXE.
#include "SupportTest.h"

#include "Devices/FlashMapBuilder.h"
#include "Devices/HashProtocol.h"
#include "Devices/SmmVariableService.h"
#include "Devices/VrelService.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Library/DxeVariableLib.h>
#include <Library/FlashMapLib.h>
#include <Library/Q7XCpLib.h>
#include <Library/VrelRegistrationLib.h>
#include <Protocol/CpList.h>

namespace kelvane::host::test {
namespace {

// Runs library constructors by hand in a module loaded with InSmm TRUE, then checks the module's
// globals by name and the calls logged on the platform and the SMM environment. SetUp must come
// first: it fills the module's service table pointers, which the libraries rely on. What a test
// installs before or after the constructor decides which branch it reaches.
class SmmBranchTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    // The options keep the default name "KelvaneDxe", the one CallsBy filters on; under another
    // name the checks for zero calls would pass without proving anything.
    M = NativeModule::Load (P, ModuleOptions (true));
    CaptureServiceTables (*M, P);
    // Drops the calls made while loading and capturing tables, so the counts in the tests belong
    // to the library under test.
    P.ClearCalls ();
  }
  template <typename T>
  T &Var (const char *Name) { return Global<T> (*M, Name); }

  // Declaration order matters: Smm is installed on P, and M, declared last, is destroyed first,
  // while the platform it was loaded on still exists.
  Platform                      P;
  SmmEnvironment               &Smm = SmmEnvironment::Install (P);
  std::unique_ptr<NativeModule> M;
};

TEST_F (SmmBranchTest, FlashMapLocatesThroughTheSmstAndArmsNoEvent)
{
  HashProtocol &Hash = HashProtocol::Install (P);  // DXE only, for now
  FlashRegion R;
  R.Type = gVariableRegionTypeGuid;
  R.Contents.assign (0x100, 0x42);
  FlashMapLayout L;
  L.Regions = {R};
  FlashMap Map = BuildFlashMap (P, L);

  ASSERT_EQ (KV_CALL (*M, FlashMapLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_TRUE (Var<BOOLEAN> ("mFlashMapInSmm"));
  EXPECT_EQ (Var<EFI_SMM_SYSTEM_TABLE2 *> ("mFlashMapSmst"), Smm.Smst ());
  EXPECT_EQ (Var<EFI_EVENT> ("mFlashMapExitBootServicesEvent"), nullptr);
  EXPECT_EQ (CallsBy (P, "CreateEventEx"), 0u);

  // The hash protocol is so far only in the DXE database, so the lookup yields address 0. The same
  // call succeeds once the SMM database has it, which shows that a failed lookup is not
  // remembered.
  EXPECT_EQ (KV_CALL (*M, FlashMapGetRegionAddress, &gVariableRegionTypeGuid, (UINT8) 1), 0u);
  Smm.InstallProtocol (gEfiHashProtocolGuid, Hash.Protocol ());
  EXPECT_EQ (KV_CALL (*M, FlashMapGetRegionAddress, &gVariableRegionTypeGuid, (UINT8) 1), Map.RegionAddresses[0]);

  // Nothing ends the lookups in SMM.
  P.SignalEventGroup (gEfiEventExitBootServicesGuid);
  EXPECT_FALSE (Var<BOOLEAN> ("mFlashMapAtRuntime"));
}

TEST_F (SmmBranchTest, FlashMapReturnsAFailingGetSmstLocation)
{
  Smm.FailCall ("GetSmstLocation", 1, EFI_UNSUPPORTED);
  EXPECT_EQ (KV_CALL (*M, FlashMapLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_UNSUPPORTED);
  EXPECT_EQ (Var<EFI_SMM_SYSTEM_TABLE2 *> ("mFlashMapSmst"), nullptr);
}

TEST_F (SmmBranchTest, VrelIsInert)
{
  // The service is present in DXE, so the EFI_ABORTED below comes from the SMM branch and not from
  // a missing provider.
  VrelService &Vrel = VrelService::Create (P);
  Vrel.Install ();
  ASSERT_EQ (KV_CALL (*M, VrelRegistrationLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);

  void *UserPointer = nullptr;
  EXPECT_EQ (KV_CALL (*M, VrelRegisterPointer, &UserPointer), EFI_ABORTED);
  // Covers the constructor and the registration attempt together; a lookup of the registration
  // protocol would make it 2.
  EXPECT_EQ (CallsBy (P, "LocateProtocol"), 1u);  // EFI_SMM_BASE2_PROTOCOL only
  EXPECT_EQ (CallsBy (P, "HandleProtocol"), 0u);
  EXPECT_EQ (Var<VREL_REGISTRATION_PROTOCOL *> ("mVrelRegistration"), nullptr);
  EXPECT_EQ (KV_CALL (*M, VrelRegistrationLibDestructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  // Checked after the destructor, so it covers construction, registration and teardown.
  EXPECT_TRUE (Vrel.Calls ().empty ());
}

TEST_F (SmmBranchTest, VariableProtocolInstalledLaterIsPickedUpByTheNotification)
{
  // Installed only as a witness: the variable library must not call it from SMM.
  VrelService &Vrel = VrelService::Create (P);
  Vrel.Install ();
  ASSERT_EQ (KV_CALL (*M, DxeVariableLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Var<EFI_SMM_SYSTEM_TABLE2 *> ("mVariableSmst"), Smm.Smst ());
  EXPECT_EQ (Var<EFI_SMM_VARIABLE_PROTOCOL *> ("mSmmVariable"), nullptr);
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmVariableProtocolGuid), 1u);
  EXPECT_EQ (Var<EFI_RUNTIME_SERVICES *> ("mVariableRuntimeServices"), nullptr);
  EXPECT_EQ (Var<EFI_EVENT> ("mVariableExitBootServicesEvent"), nullptr);
  EXPECT_EQ (CallsBy (P, "CreateEventEx"), 0u);
  EXPECT_TRUE (Vrel.Calls ().empty ());

  SmmVariableService &Service = SmmVariableService::Create (P);
  Service.Install (Smm);
  // No library function is called between the installation and this check, so only the
  // notification can have set the pointer.
  EXPECT_EQ (Var<EFI_SMM_VARIABLE_PROTOCOL *> ("mSmmVariable"), Service.Protocol ());
  // The registration stays: the notification is never cancelled.
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmVariableProtocolGuid), 1u);
}

TEST_F (SmmBranchTest, VariableProtocolPresentIsTakenAtOnce)
{
  SmmVariableService &Service = SmmVariableService::Create (P);
  Service.Install (Smm);
  ASSERT_EQ (KV_CALL (*M, DxeVariableLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Var<EFI_SMM_VARIABLE_PROTOCOL *> ("mSmmVariable"), Service.Protocol ());
  // With the protocol found at once there is nothing to wait for, so no notification is
  // registered.
  EXPECT_EQ (Smm.NotifyRegistrationCount (gEfiSmmVariableProtocolGuid), 0u);
}

TEST_F (SmmBranchTest, VariableSetUpReturnsSmmFailures)
{
  struct Case {
    const char *Service;
    EFI_STATUS  Status;
  } Cases[] = {{"GetSmstLocation", EFI_UNSUPPORTED}, {"SmmRegisterProtocolNotify", EFI_OUT_OF_RESOURCES}};
  for (const Case &K : Cases) {
    SCOPED_TRACE (K.Service);
    // Each case needs a fresh platform and module, so that no failure or global carries over. The
    // second case reaches SmmRegisterProtocolNotify only because no variable protocol is
    // installed.
    Platform Q;
    SmmEnvironment &S = SmmEnvironment::Install (Q);
    auto Module = NativeModule::Load (Q, ModuleOptions (true));
    CaptureServiceTables (*Module, Q);
    S.FailCall (K.Service, 1, K.Status);
    EXPECT_EQ (KV_CALL (*Module, DxeVariableLibConstructor, Module->ImageHandle (), Q.SystemTable ()), K.Status);
    EXPECT_EQ (Global<EFI_SMM_VARIABLE_PROTOCOL *> (*Module, "mSmmVariable"), nullptr);
  }
}

TEST_F (SmmBranchTest, CheckpointHeadCreatedInTheSmmDatabase)
{
  ASSERT_EQ (KV_CALL (*M, DxeQ7XCpLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  auto *Head = static_cast<LIST_ENTRY *> (Smm.FindProtocol (gCpListProtocolGuid));
  ASSERT_NE (Head, nullptr);
  // Both links of an empty list point back to its head.
  EXPECT_EQ (Head->ForwardLink, Head);
  EXPECT_EQ (Head->BackLink, Head);
  EXPECT_EQ (Var<LIST_ENTRY *> ("mCpList"), Head);
  EXPECT_EQ (P.FindProtocol (gCpListProtocolGuid), nullptr);
  // The head comes from boot-services pool in SMM too.
  bool Pooled = false;
  for (const PoolAllocation &A : P.PoolAllocations ()) {
    Pooled |= A.Buffer == Head && A.Type == EfiBootServicesData;
  }
  EXPECT_TRUE (Pooled);
}

TEST_F (SmmBranchTest, CheckpointHeadFoundInTheSmmDatabase)
{
  // Static, because the module keeps this address in mCpList and the fixture outlives the test
  // body.
  static LIST_ENTRY Existing = {&Existing, &Existing};
  Smm.InstallProtocol (gCpListProtocolGuid, &Existing);
  ASSERT_EQ (KV_CALL (*M, DxeQ7XCpLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Var<LIST_ENTRY *> ("mCpList"), &Existing);
  EXPECT_EQ (CallsBy (P, "AllocatePool"), 0u);
  // Filters by module because the test's own installation may be in the log too.
  for (const CallRecord &C : Smm.CallsTo ("SmmInstallProtocolInterface")) {
    EXPECT_NE (C.Module, "KelvaneDxe");
  }

  // A second constructor run on the same module: the earlier success does not hide the new
  // failure.
  Smm.FailCall ("GetSmstLocation", 1, EFI_UNSUPPORTED);
  EXPECT_EQ (KV_CALL (*M, DxeQ7XCpLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace kelvane::host::test
