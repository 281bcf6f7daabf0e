// Fault injection: the Nth next call of a service fails with the chosen
// status and does nothing else; every call, failed or not, is in the log.
#include "Platform/Platform.h"
#include "Probe.h"

#include <Protocol/Pcd.h>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

EFI_GUID gTestProtocolGuid = {0xA5A5A5A5, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST (Faults, NthNextCallFailsWithTheStatusAndLeavesNoTrace)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  P.FailCall ("AllocatePool", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ (P.ArmedFaultCount (), 1u);
  void *First = nullptr, *Second = &First, *Third = nullptr;
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 16, &First), EFI_SUCCESS);
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 16, &Second), EFI_DEVICE_ERROR);
  EXPECT_EQ (Second, &First) << "the failed call leaves its output alone";
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 16, &Third), EFI_SUCCESS);
  EXPECT_EQ (P.PoolAllocations ().size (), 2u);
  EXPECT_EQ (P.ArmedFaultCount (), 0u);

  auto Calls = P.CallsTo ("AllocatePool");
  ASSERT_EQ (Calls.size (), 3u);
  EXPECT_EQ (Calls[0].Result, EFI_SUCCESS);
  EXPECT_EQ (Calls[1].Result, EFI_DEVICE_ERROR);
  EXPECT_EQ (Calls[2].Result, EFI_SUCCESS);
}

TEST (Faults, SeveralArmedAtOnceEachCountFromArming)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  P.FailCall ("LocateProtocol", 1, EFI_NOT_FOUND);
  P.FailCall ("LocateProtocol", 3, EFI_ACCESS_DENIED);
  P.FailCall ("InstallProtocolInterface");
  std::vector<EFI_STATUS> Got;
  for (int K = 0; K < 4; K++) {
    void *Iface;
    Got.push_back (Bs->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, &Iface));
  }
  EXPECT_EQ (Got, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_SUCCESS}));
  EXPECT_EQ (P.ArmedFaultCount (), 1u);
  P.ClearFaults ();
  EXPECT_EQ (P.ArmedFaultCount (), 0u);
}

TEST (Faults, FailedInstallInstallsNothingAndNotifiesNobody)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe Pr{&Runs, "notify"};
  EFI_EVENT E;
  void *Key;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Pr, &E), EFI_SUCCESS);
  ASSERT_EQ (Bs->RegisterProtocolNotify (&gTestProtocolGuid, E, &Key), EFI_SUCCESS);
  P.FailCall ("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  int Iface = 0;
  EFI_HANDLE H = nullptr;
  EXPECT_EQ (Bs->InstallProtocolInterface (&H, &gTestProtocolGuid, EFI_NATIVE_INTERFACE, &Iface), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (H, nullptr);
  EXPECT_TRUE (P.HandlesWith (gTestProtocolGuid).empty ());
  EXPECT_TRUE (Runs.empty ());
  EXPECT_TRUE (P.CallsTo ("Notify").empty ());
}

TEST (Faults, AnyServiceByItsTableName)
{
  // A runtime service, a protocol member and a notify-free boot service.
  Platform P;
  P.FailCall ("GetVariable", 1, EFI_DEVICE_ERROR);
  P.FailCall ("Pcd.Set64", 1, EFI_WRITE_PROTECTED);
  P.FailCall ("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  UINTN Size = 0;
  EXPECT_EQ (P.RuntimeServices ()->GetVariable (const_cast<CHAR16 *>(u"X"), &gTestProtocolGuid, nullptr, &Size, nullptr), EFI_DEVICE_ERROR);
  auto *Pcd = static_cast<EFI_PCD_PROTOCOL *>(P.FindProtocol (gEfiPcdProtocolGuid));
  EXPECT_EQ (Pcd->Set64 (&gTestProtocolGuid, 1, 5), EFI_WRITE_PROTECTED);
  EXPECT_EQ (P.GetPcd64 (gTestProtocolGuid, 1), 0u);
  EFI_EVENT E = nullptr;
  EXPECT_EQ (P.BootServices ()->CreateEventEx (0, 0, nullptr, nullptr, &gTestProtocolGuid, &E), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (P.OpenEventCount (), 0u);
}

}  // namespace
}  // namespace kelvane::host::test
