// Runtime pointer registration: what the registration service sees for
// runtime and boot-service images, with the service there from the start
// or installed later.
#include "SupportTest.h"

#include "Devices/VrelService.h"
#include "StatusCode/StatusCodeListener.h"

#include <Library/VrelRegistrationLib.h>

namespace kelvane::host::test {
namespace {

class VrelTest : public ::testing::Test {
 protected:
  void Load (EFI_MEMORY_TYPE CodeType)
  {
    M = NativeModule::Load (P, ModuleOptions (false, CodeType));
    CaptureServiceTables (*M, P);
  }
  EFI_STATUS Construct () { return KV_CALL (*M, VrelRegistrationLibConstructor, M->ImageHandle (), P.SystemTable ()); }
  EFI_STATUS Destruct () { return KV_CALL (*M, VrelRegistrationLibDestructor, M->ImageHandle (), P.SystemTable ()); }
  EFI_STATUS Register (void **Pointer) { return KV_CALL (*M, VrelRegisterPointer, Pointer); }
  EFI_STATUS Unregister (void **Pointer) { return KV_CALL (*M, VrelUnregisterPointer, Pointer); }
  void **OwnPointer () { return M->Sym<void *> ("mVrelRegistration"); }

  Platform                      P;
  VrelService                  &Vrel = VrelService::Create (P);
  std::unique_ptr<NativeModule> M;
};

TEST_F (VrelTest, BootServiceImageRegistersNothing)
{
  Vrel.Install ();
  Load (EfiBootServicesCode);
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  void *UserPointer = nullptr;
  EXPECT_EQ (Register (&UserPointer), EFI_ABORTED);
  EXPECT_EQ (Unregister (&UserPointer), EFI_ABORTED);
  EXPECT_EQ (Destruct (), EFI_SUCCESS);
  EXPECT_TRUE (Vrel.Calls ().empty ());
}

TEST_F (VrelTest, RuntimeImageWithServicePresent)
{
  Vrel.Install ();
  Load (EfiRuntimeServicesCode);
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  ASSERT_EQ (Vrel.Calls ().size (), 1u);
  EXPECT_TRUE (Vrel.Calls ()[0].Register);
  EXPECT_EQ (Vrel.Calls ()[0].Pointer, OwnPointer ());
  EXPECT_EQ (Vrel.Calls ()[0].Module, "KelvaneDxe");

  // Users' addresses reach the service unchanged, and its status comes back.
  void *UserPointer = nullptr;
  EXPECT_EQ (Register (&UserPointer), EFI_SUCCESS);
  EXPECT_EQ (Vrel.Calls ().back ().Pointer, &UserPointer);
  Vrel.SetResult (EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Register (&UserPointer), EFI_OUT_OF_RESOURCES);
  Vrel.SetResult (EFI_SUCCESS);
  EXPECT_EQ (Unregister (&UserPointer), EFI_SUCCESS);
  EXPECT_FALSE (Vrel.Calls ().back ().Register);
  EXPECT_EQ (Vrel.Calls ().back ().Pointer, &UserPointer);

  // Tear-down takes the library's own registration back; no event to close.
  size_t CloseEvents = CallsBy (P, "CloseEvent");
  EXPECT_EQ (Destruct (), EFI_SUCCESS);
  EXPECT_EQ (CallsBy (P, "CloseEvent"), CloseEvents);
  EXPECT_FALSE (Vrel.Calls ().back ().Register);
  EXPECT_EQ (Vrel.Calls ().back ().Pointer, OwnPointer ());
  EXPECT_TRUE (Vrel.Registered ().empty ());
}

TEST_F (VrelTest, RuntimeImageWithServiceInstalledLater)
{
  Load (EfiRuntimeServicesCode);
  size_t OpenEvents = P.OpenEventCount ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (P.OpenEventCount (), OpenEvents + 1);

  // While waiting, users are refused, and not remembered for later.
  void *Early = nullptr;
  EXPECT_EQ (Register (&Early), EFI_ABORTED);

  Vrel.Install ();
  ASSERT_EQ (Vrel.Calls ().size (), 1u);
  EXPECT_EQ (Vrel.Calls ()[0].Pointer, OwnPointer ());
  EXPECT_EQ (P.OpenEventCount (), OpenEvents);
  EXPECT_EQ (Global<EFI_EVENT> (*M, "mVrelRegEvent"), nullptr);

  // A second instance finds the notification gone.
  size_t Locates = CallsBy (P, "LocateProtocol");
  Vrel.Install ();
  EXPECT_EQ (Vrel.Calls ().size (), 1u);
  EXPECT_EQ (CallsBy (P, "LocateProtocol"), Locates);
  EXPECT_EQ (Vrel.Registered ().count (&Early), 0u);

  // Destructor after the notification closed itself: no second CloseEvent,
  // the own registration is taken back.
  size_t CloseEvents = CallsBy (P, "CloseEvent");
  EXPECT_EQ (Destruct (), EFI_SUCCESS);
  EXPECT_EQ (CallsBy (P, "CloseEvent"), CloseEvents);
  ASSERT_EQ (Vrel.Calls ().size (), 2u);
  EXPECT_FALSE (Vrel.Calls ()[1].Register);
  EXPECT_EQ (Vrel.Calls ()[1].Pointer, OwnPointer ());
}

TEST_F (VrelTest, DestructorWhileWaitingClosesTheNotification)
{
  Load (EfiRuntimeServicesCode);
  size_t OpenEvents = P.OpenEventCount ();
  ASSERT_EQ (Construct (), EFI_SUCCESS);
  ASSERT_EQ (P.OpenEventCount (), OpenEvents + 1);

  EXPECT_EQ (Destruct (), EFI_SUCCESS);
  EXPECT_EQ (P.OpenEventCount (), OpenEvents);
  Vrel.Install ();
  EXPECT_TRUE (Vrel.Calls ().empty ());
}

// Without its loaded image protocol the image counts as a boot-service image.
TEST_F (VrelTest, MissingLoadedImageCountsAsBootServiceImage)
{
  Vrel.Install ();
  Load (EfiRuntimeServicesCode);
  P.FailCall ("HandleProtocol", 1, EFI_UNSUPPORTED);
  ASSERT_EQ (Construct (), EFI_SUCCESS);

  void *UserPointer = nullptr;
  EXPECT_EQ (Register (&UserPointer), EFI_ABORTED);
  EXPECT_TRUE (Vrel.Calls ().empty ());
}

// Failures of the event services are reported as assertions; the library
// still returns success.
TEST_F (VrelTest, EventFailuresAreAssertions)
{
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  Load (EfiRuntimeServicesCode);
  P.FailCall ("CreateEvent");
  EXPECT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_THAT (Listener.Assertions (), ::testing::Contains (::testing::EndsWith ("mVrelRegEvent != ((void *) 0)")));
  EXPECT_EQ (Global<EFI_EVENT> (*M, "mVrelRegEvent"), nullptr);

  Listener.Clear ();
  P.ClearFaults ();
  auto Second = NativeModule::Load (P, ModuleOptions (false, EfiRuntimeServicesCode, "Second"));
  CaptureServiceTables (*Second, P);
  ASSERT_EQ (KV_CALL (*Second, VrelRegistrationLibConstructor, Second->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  P.FailCall ("CloseEvent", 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ (KV_CALL (*Second, VrelRegistrationLibDestructor, Second->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_THAT (Listener.Assertions (), ::testing::ElementsAre (::testing::EndsWith ("!EFI_ERROR (Status)")));
}

}  // namespace
}  // namespace kelvane::host::test
