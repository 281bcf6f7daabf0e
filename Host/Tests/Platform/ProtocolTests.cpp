// The protocol database as the driver's notifications use it: a registration
// key hands out each interface installed since, once, in order; installation
// runs the registered notifications; multiple installs are all or nothing.
#include "Platform/Platform.h"
#include "Probe.h"

#include <Guid/Guids.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/Pcd.h>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

// Exercises the protocol database, the configuration table and the PCD protocol through the boot
// services a driver would call. The fixture registers a probe event for one protocol and keeps the
// registration key; installs then signal the event, and lookups with the key walk through the new
// interfaces. Such a lookup uses up what it returns, so the order of calls within a test matters.
// Interfaces are mostly addresses of local integers, as only their identity is compared. The tests
// without the fixture build their own Platform and start from a clean state.
EFI_GUID gTestProtocolGuid = {0xA5A5A5A5, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID gOtherProtocolGuid = {0x5A5A5A5A, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};

class ProtocolNotify : public ::testing::Test {
 protected:
  void SetUp () override
  {
    // TPL_NOTIFY lies above the TPL_APPLICATION the tests run at, so the probe runs inside the
    // install call unless a test raises the TPL first.
    ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &Pr, &Event), EFI_SUCCESS);
    ASSERT_EQ (Bs->RegisterProtocolNotify (&gTestProtocolGuid, Event, &Key), EFI_SUCCESS);
  }

  // Without a Handle the interface goes on a new handle of its own, because Local starts null on
  // each call. A test that needs the handle later, or wants a chosen one, passes its own.
  EFI_STATUS Install (int &Iface, EFI_HANDLE *Handle = nullptr)
  {
    EFI_HANDLE Local = nullptr;
    return Bs->InstallProtocolInterface (Handle != nullptr ? Handle : &Local, &gTestProtocolGuid, EFI_NATIVE_INTERFACE, &Iface);
  }

  // Empties the key: each successful lookup moves it past one interface, so a second Drain returns
  // only what was installed in between.
  std::vector<void *> Drain ()
  {
    std::vector<void *> Out;
    void *Iface = nullptr;
    while (Bs->LocateProtocol (&gTestProtocolGuid, Key, &Iface) == EFI_SUCCESS) {
      Out.push_back (Iface);
    }
    // After at least one hit Iface still holds that interface, so null here shows that the failing
    // lookup cleared it. With no hit at all it was null from the start.
    EXPECT_EQ (Iface, nullptr) << "a key with nothing new answers EFI_NOT_FOUND and a null interface";
    return Out;
  }

  Platform P;
  // Members are initialised in the order they are declared, so P has to stay above Bs, which is
  // taken from it.
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe Pr{&Runs, "notify"};
  EFI_EVENT Event = nullptr;
  void *Key = nullptr;
};

TEST_F (ProtocolNotify, KeyYieldsEachInterfaceInstalledSinceOnceInOrder)
{
  int Before = 0, A = 1, B = 2;
  P.InstallProtocol (gOtherProtocolGuid, &Before);  // another protocol: no effect
  ASSERT_EQ (Install (A), EFI_SUCCESS);
  EXPECT_EQ (Runs.size (), 1u) << "a TPL_NOTIFY notification runs before the install at TPL_APPLICATION returns";
  ASSERT_EQ (Install (B), EFI_SUCCESS);
  EXPECT_EQ (Runs.size (), 2u);
  EXPECT_EQ (Drain (), (std::vector<void *>{&A, &B}));
  EXPECT_TRUE (Drain ().empty ()) << "each interface is handed out once";

  // Without a key LocateProtocol answers the first instance installed.
  void *First = nullptr;
  ASSERT_EQ (Bs->LocateProtocol (&gTestProtocolGuid, nullptr, &First), EFI_SUCCESS);
  // The key has already handed out both interfaces, but that does not affect a lookup without one.
  EXPECT_EQ (First, &A);
}

TEST_F (ProtocolNotify, InterfacesInstalledBeforeTheRegistrationAreNotNew)
{
  int Early = 0;
  EFI_EVENT Late;
  void *LateKey;
  ASSERT_EQ (Install (Early), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &Pr, &Late), EFI_SUCCESS);
  ASSERT_EQ (Bs->RegisterProtocolNotify (&gTestProtocolGuid, Late, &LateKey), EFI_SUCCESS);
  void *Iface = &Early;
  // LateKey starts behind Early. The fixture's own Key was registered in SetUp, before the
  // install, and would still hand it out.
  EXPECT_EQ (Bs->LocateProtocol (&gTestProtocolGuid, LateKey, &Iface), EFI_NOT_FOUND);
}

TEST_F (ProtocolNotify, InstallsAtRaisedTplNotifyOnceAfterTheDropAndTheKeyHasBoth)
{
  int A = 1, B = 2;
  EFI_HANDLE Ha = nullptr, Hb = nullptr;
  {
    // The guard holds the TPL at the event's own level until the block ends, so both signals wait
    // and the drop dispatches them.
    TplGuard Notify (TPL_NOTIFY);
    ASSERT_EQ (Install (A, &Ha), EFI_SUCCESS);
    ASSERT_EQ (Install (B, &Hb), EFI_SUCCESS);
    EXPECT_TRUE (Runs.empty ());
  }
  EXPECT_EQ (Runs.size (), 1u) << "the event was signalled twice while pending: it runs once";

  // LocateHandle ByRegisterNotify hands out the new handles one at a time.
  EFI_HANDLE Got[2] = {};
  // Asking with no room returns the size needed and does not use up the handle: the next call with
  // the same key still gets Ha.
  UINTN Size = 0;
  EXPECT_EQ (Bs->LocateHandle (ByRegisterNotify, nullptr, Key, &Size, Got), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, sizeof (EFI_HANDLE));
  Size = sizeof (Got);
  ASSERT_EQ (Bs->LocateHandle (ByRegisterNotify, nullptr, Key, &Size, Got), EFI_SUCCESS);
  // Got has room for two handles and two are new, yet one call answers with one.
  EXPECT_EQ (Size, sizeof (EFI_HANDLE));
  EXPECT_EQ (Got[0], Ha);
  // LocateHandle and LocateProtocol move the same position in the key. Ha was taken above, so only
  // B is left.
  EXPECT_EQ (Drain (), (std::vector<void *>{&B}));
}

TEST_F (ProtocolNotify, ClosingTheEventEndsTheRegistration)
{
  int A = 1;
  ASSERT_EQ (Bs->CloseEvent (Event), EFI_SUCCESS);
  ASSERT_EQ (Install (A), EFI_SUCCESS);
  EXPECT_TRUE (Runs.empty ());
  void *Iface;
  // A is installed and a lookup without a key would find it; it is the closed registration that
  // makes the key answer not found.
  EXPECT_EQ (Bs->LocateProtocol (&gTestProtocolGuid, Key, &Iface), EFI_NOT_FOUND);
}

TEST_F (ProtocolNotify, MultipleInstallIsAllOrNothingAndNotifiesAfterTheLast)
{
  int A = 1, B = 2, C = 3;
  // The notification looks at the handle: both protocols must be there.
  Pr.Then = [] (Probe &Self) {
    void *Iface = nullptr;
    EFI_HANDLE H[1];
    UINTN Size = sizeof (H);
    // Then is a plain function pointer, so the lambda cannot capture the fixture and gets the boot
    // services from the current platform.
    auto *Bs = Platform::Current ().BootServices ();
    if (Bs->LocateHandle (ByProtocol, &gTestProtocolGuid, nullptr, &Size, H) == EFI_SUCCESS &&
        Bs->HandleProtocol (H[0], &gOtherProtocolGuid, &Iface) == EFI_SUCCESS) {
      // The TPL and module are fillers here, because the test compares only the names.
      Self.Runs->push_back ({"saw both", 0, ""});
    }
  };
  EFI_HANDLE H = nullptr;
  // The watched protocol comes first in the list. A notification sent right after it would not
  // find the other protocol on the handle, and "saw both" would be missing.
  ASSERT_EQ (Bs->InstallMultipleProtocolInterfaces (&H, &gTestProtocolGuid, &A, &gOtherProtocolGuid, &B, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Names (Runs), (std::vector<std::string>{"notify", "saw both"}));

  // A second install of a protocol the handle has is refused as a whole.
  EFI_GUID Third = {0x33333333, 0, 0, {}};
  EXPECT_EQ (Bs->InstallMultipleProtocolInterfaces (&H, &Third, &C, &gOtherProtocolGuid, &C, nullptr), EFI_INVALID_PARAMETER);
  // Third stands before the protocol that is refused, so it must not remain on the handle when the
  // call fails.
  EXPECT_EQ (P.HandleInterface (H, Third), nullptr);
  EXPECT_EQ (P.HandleInterface (H, gOtherProtocolGuid), &B);

  // So is an uninstall naming a wrong interface: nothing is removed.
  EXPECT_EQ (Bs->UninstallMultipleProtocolInterfaces (H, &gTestProtocolGuid, &A, &gOtherProtocolGuid, &C, nullptr), EFI_INVALID_PARAMETER);
  // A was named correctly and came first in the list, yet it stays because the second pair did not
  // match.
  EXPECT_EQ (P.HandleInterface (H, gTestProtocolGuid), &A);
  ASSERT_EQ (Bs->UninstallMultipleProtocolInterfaces (H, &gTestProtocolGuid, &A, &gOtherProtocolGuid, &B, nullptr), EFI_SUCCESS);
  EXPECT_TRUE (P.HandlesWith (gTestProtocolGuid).empty ());
  void *Iface;
  EXPECT_EQ (Bs->HandleProtocol (H, &gTestProtocolGuid, &Iface), EFI_INVALID_PARAMETER) << "a handle with no protocol left is gone";
}

TEST (Protocols, LocateHandleBufferAnswersInInstallOrderFromPool)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  int A = 1, B = 2;
  EFI_HANDLE Ha = P.InstallProtocol (gTestProtocolGuid, &A);
  EFI_HANDLE Hb = P.InstallProtocol (gTestProtocolGuid, &B);
  // The pool is compared with this starting count, so the test does not depend on what else is
  // allocated.
  size_t PoolBefore = P.PoolAllocations ().size ();
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ (Bs->LocateHandleBuffer (ByProtocol, &gTestProtocolGuid, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ (Count, 2u);
  EXPECT_EQ (Buffer[0], Ha);
  EXPECT_EQ (Buffer[1], Hb);
  EXPECT_EQ (P.PoolAllocations ().size (), PoolBefore + 1);
  // The buffer belongs to the caller, who returns it with FreePool; the ledger is then back at its
  // starting count.
  EXPECT_EQ (Bs->FreePool (Buffer), EFI_SUCCESS);
  EXPECT_EQ (P.PoolAllocations ().size (), PoolBefore);

  // Both outputs get values other than 0 and null, so the checks below prove that the failing call
  // resets them.
  Count = 7;
  Buffer = &Ha;
  EXPECT_EQ (Bs->LocateHandleBuffer (ByProtocol, &gOtherProtocolGuid, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ (Count, 0u);
  EXPECT_EQ (Buffer, nullptr);
}

TEST (Protocols, HandleProtocolAndInstallRefuseWhatIsNotThere)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  int A = 1;
  EFI_HANDLE H = P.InstallProtocol (gTestProtocolGuid, &A);
  void *Iface = &A;
  // A known handle that lacks the protocol answers unsupported, while an address that is no
  // handle, such as Bogus below, is an invalid parameter.
  EXPECT_EQ (Bs->HandleProtocol (H, &gOtherProtocolGuid, &Iface), EFI_UNSUPPORTED);
  EXPECT_EQ (Iface, nullptr);
  int Bogus = 0;
  EXPECT_EQ (Bs->HandleProtocol (&Bogus, &gTestProtocolGuid, &Iface), EFI_INVALID_PARAMETER);
  // A handle carries a protocol once. Even the same interface is refused a second time.
  EXPECT_EQ (Bs->InstallProtocolInterface (&H, &gTestProtocolGuid, EFI_NATIVE_INTERFACE, &A), EFI_INVALID_PARAMETER);
  // A wrong interface is reported as not found here, whereas UninstallMultipleProtocolInterfaces
  // answers the same mistake with an invalid parameter.
  EXPECT_EQ (Bs->UninstallProtocolInterface (H, &gTestProtocolGuid, &Bogus), EFI_NOT_FOUND);
  EXPECT_EQ (Bs->OpenProtocol (H, &gTestProtocolGuid, &Iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ (Iface, &A);
}

TEST (ConfigurationTable, AddsReplacesAndRemovesWithNull)
{
  Platform P;
  EFI_SYSTEM_TABLE *St = P.SystemTable ();
  // Present from construction: the HOB list and the DXE services table.
  EXPECT_EQ (P.ConfigurationTable (gEfiHobListGuid), P.HobList ());
  EXPECT_EQ (P.ConfigurationTable (gEfiDxeServicesTableGuid), P.DxeServices ());
  // Entries present from the start are counted first, which makes Base the index of the next one
  // added.
  const UINTN Base = St->NumberOfTableEntries;
  UINT64 One = 1, Two = 2;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  ASSERT_EQ (Bs->InstallConfigurationTable (&gTscFrequencyGuid, &One), EFI_SUCCESS);
  ASSERT_EQ (Bs->InstallConfigurationTable (&gTscFrequencyGuid, &Two), EFI_SUCCESS);
  // Two installs under one GUID add one entry: the second replaces the pointer in place.
  ASSERT_EQ (St->NumberOfTableEntries, Base + 1);
  EXPECT_TRUE (St->ConfigurationTable[Base].VendorGuid == gTscFrequencyGuid);
  EXPECT_EQ (St->ConfigurationTable[Base].VendorTable, &Two);
  // A null table removes the entry. Doing it again below finds nothing to remove and says so.
  ASSERT_EQ (Bs->InstallConfigurationTable (&gTscFrequencyGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ (St->NumberOfTableEntries, Base);
  EXPECT_EQ (P.ConfigurationTable (gTscFrequencyGuid), nullptr);
  EXPECT_EQ (Bs->InstallConfigurationTable (&gTscFrequencyGuid, nullptr), EFI_NOT_FOUND);
}

TEST (StandardProtocols, PcdProtocolServesTokensAndCanBeRemoved)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  ASSERT_EQ (Bs->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, (VOID **) &Pcd), EFI_SUCCESS);
  EXPECT_EQ (Pcd->Get64 (&gMdeModulePkgTokenSpaceGuid, 0x30000), 0u) << "unset reads as 0";
  // The value needs 37 bits, so a store that kept only 32 would be caught.
  ASSERT_EQ (Pcd->Set64 (&gMdeModulePkgTokenSpaceGuid, 0x30000, 0x12345678ABull), EFI_SUCCESS);
  EXPECT_EQ (P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, 0x30000), 0x12345678ABull);
  EXPECT_EQ (Pcd->Get64 (&gFlashMapTokenSpaceGuid, 0x30000), 0u) << "token spaces are separate";
  // Set from the host side and read through the protocol: both work on the same tokens, as the
  // opposite direction showed above.
  P.SetPcd64 (gFlashMapTokenSpaceGuid, 0x30000017, 0xFFE00000);
  EXPECT_EQ (Pcd->Get64 (&gFlashMapTokenSpaceGuid, 0x30000017), 0xFFE00000u);

  // From here on a driver looking for the protocol gets the answer of a platform without it. Pcd
  // was fetched earlier and is not used again.
  P.RemoveStandardProtocol (gEfiPcdProtocolGuid);
  void *Iface;
  EXPECT_EQ (Bs->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, &Iface), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace kelvane::host::test
