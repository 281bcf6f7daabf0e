// Checkpoint list set-up: the head found or created and published.
#include "SupportTest.h"

#include "StatusCode/StatusCodeListener.h"

#include <Library/BaseLib.h>
#include <Library/Q7XCpLib.h>
#include <Protocol/CpList.h>

namespace kelvane::host::test {
namespace {

// Loads a module natively, runs its library constructor against a simulated platform and checks
// where mCpList ends up: on a head already published under gCpListProtocolGuid, or on a new one
// taken from pool and then published. A test loads the module first and calls the constructor by
// hand, so pool counts and injected faults can be set up between the two steps. Each loaded module
// has its own mCpList; the protocol in the shared platform is what ties them together.
class CpListTest : public ::testing::Test {
 protected:
  std::unique_ptr<NativeModule> Load (const std::string &Name = "KelvaneDxe")
  {
    auto Module = NativeModule::Load (P, ModuleOptions (false, EfiBootServicesCode, Name));
    CaptureServiceTables (*Module, P);
    return Module;
  }
  static EFI_STATUS Construct (NativeModule &Module, Platform &Q)
  {
    return KV_CALL (Module, DxeQ7XCpLibConstructor, Module.ImageHandle (), Q.SystemTable ());
  }

  Platform P;
};

TEST_F (CpListTest, PublishedHeadIsAdopted)
{
  static LIST_ENTRY Existing = {&Existing, &Existing};
  P.InstallProtocol (gCpListProtocolGuid, &Existing);
  auto M = Load ();
  // Counted after the load, so a difference can only come from the constructor.
  size_t Pool = P.PoolAllocations ().size ();

  EXPECT_EQ (Construct (*M, P), EFI_SUCCESS);
  EXPECT_EQ (Global<LIST_ENTRY *> (*M, "mCpList"), &Existing);
  EXPECT_EQ (P.PoolAllocations ().size (), Pool);
  EXPECT_EQ (CallsBy (P, "InstallProtocolInterface"), 0u);
  EXPECT_EQ (P.HandlesWith (gCpListProtocolGuid).size (), 1u);
}

TEST_F (CpListTest, AbsentHeadIsCreatedEmptyAndPublished)
{
  auto M = Load ();
  EXPECT_EQ (Construct (*M, P), EFI_SUCCESS);

  auto Handles = P.HandlesWith (gCpListProtocolGuid);
  ASSERT_EQ (Handles.size (), 1u);
  auto *Head = static_cast<LIST_ENTRY *> (P.HandleInterface (Handles[0], gCpListProtocolGuid));
  ASSERT_NE (Head, nullptr);
  EXPECT_EQ (Head->ForwardLink, Head);
  EXPECT_EQ (Head->BackLink, Head);
  EXPECT_EQ (Global<LIST_ENTRY *> (*M, "mCpList"), Head);
  bool Pooled = false;
  for (const PoolAllocation &A : P.PoolAllocations ()) {
    Pooled |= A.Buffer == Head && A.Size == sizeof (LIST_ENTRY) && A.Type == EfiBootServicesData;
  }
  EXPECT_TRUE (Pooled);

  // A second module started later shares the head.
  auto Second = Load ("SecondModule");
  // The second module's own mCpList starts without the head, so it can reach it only through the
  // published protocol; the handle count stays at one.
  EXPECT_EQ (Construct (*Second, P), EFI_SUCCESS);
  EXPECT_EQ (Global<LIST_ENTRY *> (*Second, "mCpList"), Head);
  EXPECT_EQ (P.HandlesWith (gCpListProtocolGuid).size (), 1u);
}

TEST_F (CpListTest, AllocationFailureInstallsNothing)
{
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  auto M = Load ();
  // Armed after the load, so that the failure meets the constructor's own allocation.
  P.FailCall ("AllocatePool");
  EXPECT_EQ (Construct (*M, P), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (P.HandlesWith (gCpListProtocolGuid).empty ());
  EXPECT_EQ (Global<LIST_ENTRY *> (*M, "mCpList"), nullptr);
  EXPECT_THAT (Listener.Assertions (), ::testing::ElementsAre (::testing::EndsWith ("mCpList != ((void *) 0)")));
}

TEST_F (CpListTest, FailedInstallationIsReturnedWithTheHeadKept)
{
  auto M = Load ();
  P.FailCall ("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (Construct (*M, P), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (P.HandlesWith (gCpListProtocolGuid).empty ());
  // A failed publication neither frees nor clears the head: mCpList still points to an empty list
  // linked to itself.
  LIST_ENTRY *Head = Global<LIST_ENTRY *> (*M, "mCpList");
  ASSERT_NE (Head, nullptr);
  EXPECT_EQ (Head->ForwardLink, Head);
}

}  // namespace
}  // namespace kelvane::host::test
