// Fault injection: the Nth next call of a service fails with the chosen
// status and does nothing else; every call, failed or not, is in the log.
#include "Devices/PciRootBridge.h"
#include "Platform/Platform.h"
#include "Probe.h"
#include "Smm/SmmEnvironment.h"

#include <Protocol/Pcd.h>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

// Checks how a Platform answers when one of its services is told to fail. A test arms a fault by
// service name, makes the calls through the real UEFI tables or protocol members, then compares
// the outputs, the platform's state and the call log. Counting starts when the fault is armed, so
// FailCall has to come before the calls it aims at. The PCI root bridge takes its faults from the
// platform, while the SMM environment is armed and asked for its log through its own object.
EFI_GUID gTestProtocolGuid = {0xA5A5A5A5, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST (Faults, NthNextCallFailsWithTheStatusAndLeavesNoTrace)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  P.FailCall ("AllocatePool", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ (P.ArmedFaultCount (), 1u);
  // Second starts as a non-null marker, so a failed call that wrote anything, even null, would
  // show.
  void *First = nullptr, *Second = &First, *Third = nullptr;
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 16, &First), EFI_SUCCESS);
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 16, &Second), EFI_DEVICE_ERROR);
  EXPECT_EQ (Second, &First) << "the failed call leaves its output alone";
  EXPECT_EQ (Bs->AllocatePool (EfiBootServicesData, 16, &Third), EFI_SUCCESS);
  // Two buffers are outstanding after three calls, because the refused one never reached the pool
  // ledger.
  EXPECT_EQ (P.PoolAllocations ().size (), 2u);
  EXPECT_EQ (P.ArmedFaultCount (), 0u);

  // The log has three entries, with the injected status in the middle one.
  auto Calls = P.CallsTo ("AllocatePool");
  ASSERT_EQ (Calls.size (), 3u);
  EXPECT_EQ (Calls[0].Result, EFI_SUCCESS);
  EXPECT_EQ (Calls[1].Result, EFI_DEVICE_ERROR);
  EXPECT_EQ (Calls[2].Result, EFI_SUCCESS);
}

// A call failed by one fault still advances the others. With faults at 1 and 3, the four lookups
// give not found, success, access denied, success; the second fault is not pushed back to call 4.
TEST (Faults, SeveralArmedAtOnceEachCountFromArming)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  P.FailCall ("LocateProtocol", 1, EFI_NOT_FOUND);
  P.FailCall ("LocateProtocol", 3, EFI_ACCESS_DENIED);
  // The count and the status are left to their defaults. Nothing here installs a protocol, so this
  // fault stays armed and is the one still counted after the loop, until ClearFaults drops it.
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
  // The registration must be in place before the install; otherwise an empty Runs would prove
  // nothing.
  ASSERT_EQ (Bs->RegisterProtocolNotify (&gTestProtocolGuid, E, &Key), EFI_SUCCESS);
  P.FailCall ("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  int Iface = 0;
  EFI_HANDLE H = nullptr;
  EXPECT_EQ (Bs->InstallProtocolInterface (&H, &gTestProtocolGuid, EFI_NATIVE_INTERFACE, &Iface), EFI_OUT_OF_RESOURCES);
  // A successful install would have created a handle and stored it in H.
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
  // A protocol member may carry a prefix in its fault name, as here and in Pci.Read, whereas
  // Configuration is armed by its bare name.
  P.FailCall ("Pcd.Set64", 1, EFI_WRITE_PROTECTED);
  P.FailCall ("CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  UINTN Size = 0;
  EXPECT_EQ (P.RuntimeServices ()->GetVariable (const_cast<CHAR16 *>(u"X"), &gTestProtocolGuid, nullptr, &Size, nullptr), EFI_DEVICE_ERROR);
  auto *Pcd = static_cast<EFI_PCD_PROTOCOL *>(P.FindProtocol (gEfiPcdProtocolGuid));
  EXPECT_EQ (Pcd->Set64 (&gTestProtocolGuid, 1, 5), EFI_WRITE_PROTECTED);
  // The refused Set64 asked for 5, and the token still reads as 0.
  EXPECT_EQ (P.GetPcd64 (gTestProtocolGuid, 1), 0u);
  EFI_EVENT E = nullptr;
  EXPECT_EQ (P.BootServices ()->CreateEventEx (0, 0, nullptr, nullptr, &gTestProtocolGuid, &E), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (P.OpenEventCount (), 0u);
}

TEST (Faults, FailedDispatchLosesTheNotificationAndTheNextOneRuns)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  std::vector<NotifyRun> Runs;
  Probe Pr{&Runs, "notify"};
  EFI_EVENT E;
  ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &Pr, &E), EFI_SUCCESS);
  P.FailCall ("Notify", 1, EFI_ABORTED);
  // The signal itself succeeds, since the fault sits on the dispatch that follows it and not on
  // SignalEvent.
  EXPECT_EQ (Bs->SignalEvent (E), EFI_SUCCESS);
  EXPECT_TRUE (Runs.empty ());
  // If the event were still pending after the failed dispatch, this signal would add nothing new.
  // It runs the probe, so the first one was used up.
  EXPECT_EQ (Bs->SignalEvent (E), EFI_SUCCESS) << "the failed dispatch took the signal";
  EXPECT_EQ (Runs.size (), 1u);
  auto Notifies = P.CallsTo ("Notify");
  ASSERT_EQ (Notifies.size (), 2u);
  EXPECT_EQ (Notifies[0].Result, EFI_ABORTED);
  EXPECT_EQ (Notifies[1].Result, EFI_SUCCESS);
  EXPECT_EQ (P.CallCounts ().at ("Notify"), 2u);
}

// The root bridge members count against the platform's faults: a failed read
// leaves the buffer, a failed write changes nothing, a failed Configuration
// hands out nothing; none is in the access log.
TEST (Faults, RootBridgeMembersFailByName)
{
  Platform P;
  PciMachine &M = PciMachine::Create (P);
  PciRootBridge &Rb = M.AddRootBridge (0, 0, 0);
  Rb.AddFunction (0, 2, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
  // The function is added before Install, and the protocol is fetched after it.
  M.Install ();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Io = Rb.Protocol ();
  const UINT64 Ssid = EFI_PCI_ADDRESS (0, 2, 0, 0x2C);

  P.FailCall ("Pci.Read", 2, EFI_DEVICE_ERROR);
  P.FailCall ("Pci.Write", 1, EFI_TIMEOUT);
  P.FailCall ("Configuration", 1, EFI_UNSUPPORTED);
  UINT32 Value = 0x12345678;
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint32, EFI_PCI_ADDRESS (0, 2, 0, 0), 1, &Value), EFI_SUCCESS);
  // The dword at offset 0 has the vendor ID in its low half and the device ID in its high half, so
  // 0x8086 and 0x1533 read as 0x15338086.
  EXPECT_EQ (Value, 0x15338086u);
  // The first read overwrote the marker, so it is set again to show that the failing read leaves
  // the buffer alone.
  Value = 0x12345678;
  EXPECT_EQ (Io->Pci.Read (Io, EfiPciWidthUint32, EFI_PCI_ADDRESS (0, 2, 0, 0), 1, &Value), EFI_DEVICE_ERROR);
  EXPECT_EQ (Value, 0x12345678u);
  UINT32 New = 0xAAAA5555;
  EXPECT_EQ (Io->Pci.Write (Io, EfiPciWidthUint32, Ssid, 1, &New), EFI_TIMEOUT);
  // ConfigRead looks at the register from the host side. It adds nothing to the access log or to
  // the Pci.Read count, so the totals below hold only the protocol calls.
  EXPECT_EQ (Rb.ConfigRead (0, 2, 0, 0x2C, 4), 0u);
  void *Resources = &Value;
  EXPECT_EQ (Io->Configuration (Io, &Resources), EFI_UNSUPPORTED);
  EXPECT_EQ (Resources, &Value);
  EXPECT_EQ (Io->Pci.Write (Io, EfiPciWidthUint32, Ssid, 1, &New), EFI_SUCCESS);
  EXPECT_EQ (Rb.ConfigRead (0, 2, 0, 0x2C, 4), 0xAAAA5555u);

  // One read and one write went through, which makes 2, while the call counts below also include
  // the three failed calls.
  EXPECT_EQ (Rb.Accesses ().size (), 2u) << "only the calls that went through";
  EXPECT_EQ (P.ArmedFaultCount (), 0u);
  EXPECT_EQ (P.CallCounts ().at ("Pci.Read"), 2u);
  EXPECT_EQ (P.CallCounts ().at ("Pci.Write"), 2u);
  EXPECT_EQ (P.CallCounts ().at ("Configuration"), 1u);
}

TEST (Faults, FailedInSmmLeavesTheAnswerAlone)
{
  Platform P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  EFI_SMM_BASE2_PROTOCOL *Base = Smm.SmmBase2 ();
  Smm.FailCall ("InSmm", 1, EFI_DEVICE_ERROR);
  // 7 is neither TRUE nor FALSE, so either answer written by the failing call would be noticed.
  BOOLEAN InSmram = 7;
  EXPECT_EQ (Base->InSmm (Base, &InSmram), EFI_DEVICE_ERROR);
  EXPECT_EQ (InSmram, 7);
  EXPECT_EQ (Base->InSmm (Base, &InSmram), EFI_SUCCESS);
  EXPECT_EQ (InSmram, FALSE);
  ASSERT_EQ (Smm.CallsTo ("InSmm").size (), 2u);
  EXPECT_EQ (Smm.CallsTo ("InSmm")[0].Result, EFI_DEVICE_ERROR);
  EXPECT_EQ (Smm.CallCounts ().at ("InSmm"), 2u);
}

}  // namespace
}  // namespace kelvane::host::test
