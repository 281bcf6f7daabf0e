// The platform holds a caller to the rules a board holds firmware to, and
// every call that breaks one is a finding (service, module, TPL, what was
// wrong, where the call returns to): TPL misuse, boot services after exit
// boot services, allocation inside an exit-boot-services notification, a map
// key that is not current.
#include "Platform/Platform.h"
#include "Probe.h"

#include <Guid/Guids.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace kelvane::host::test {
namespace {

using testing::HasSubstr;

constexpr EFI_GUID gStrictProtocolGuid = {0x5D1E43A0, 0x11B5, 0x4C1E, {0x9E, 0x2A, 0x60, 0x31, 0x7D, 0x44, 0x0B, 0x19}};

VOID EFIAPI Nothing (EFI_EVENT, VOID *) {}

// CRC-32 as table headers carry it (IEEE 802.3, reflected), bit by bit.
UINT32 Crc32 (const void *Data, size_t Size)
{
  UINT32 Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc ^= static_cast<const UINT8 *>(Data)[I];
    for (int K = 0; K < 8; K++) {
      Crc = (Crc & 1) != 0 ? 0xEDB88320u ^ (Crc >> 1) : Crc >> 1;
    }
  }
  return ~Crc;
}

// ---- TPL rules ----------------------------------------------------------------

struct TplCase {
  const char *Title;
  EFI_TPL     At;  // the TPL the call is made at
  // Makes the call; returns its status (EFI_SUCCESS for a call without one).
  std::function<EFI_STATUS (EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *)> Do;
  const char *Service;     // the finding's service, or null: no finding
  const char *What;        // a part of its text
  EFI_STATUS  Status;      // what the call returns
  EFI_TPL     TplAfter;    // the TPL once the call returned
};
void PrintTo (const TplCase &C, std::ostream *Os) { *Os << C.Title; }

class TplRules : public testing::TestWithParam<TplCase> {};

TEST_P (TplRules, MisuseIsAFindingAndTheStatusIsTheOneUefiGives)
{
  const TplCase &Case = GetParam ();
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.SystemTable ()->BootServices;
  P.SetVariable (u"Strict", gStrictProtocolGuid, {1});
  EFI_TPL Old = Bs->RaiseTPL (Case.At);
  EXPECT_EQ (Case.Do (Bs, P.SystemTable ()->RuntimeServices), Case.Status);
  EXPECT_EQ (P.CurrentTpl (), Case.TplAfter);
  if (P.CurrentTpl () >= Old) {
    Bs->RestoreTPL (Old);
  }
  if (Case.Service == nullptr) {
    EXPECT_TRUE (P.Findings ().empty ()) << FindingText (P.Findings ().front ());
    return;
  }
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ().front ();
  EXPECT_EQ (F.Service, Case.Service);
  EXPECT_EQ (F.Tpl, Case.At);
  EXPECT_THAT (F.What, HasSubstr (Case.What));
  EXPECT_NE (F.ReturnAddress, 0u) << "placed at the caller";
  EXPECT_FALSE (F.Where.empty ());
}

EFI_STATUS AllocateAndFree (EFI_BOOT_SERVICES *Bs)
{
  void *B = nullptr;
  EFI_STATUS S = Bs->AllocatePool (EfiBootServicesData, 8, &B);
  TplGuard Low (TPL_APPLICATION);  // the free is not the call under test
  return S;
}

INSTANTIATE_TEST_SUITE_P (
    Cases, TplRules,
    testing::Values (
        TplCase{"RaiseBelowTheCurrentTpl", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  EXPECT_EQ (Bs->RaiseTPL (TPL_CALLBACK), EFI_TPL (TPL_NOTIFY)) << "returns the current TPL";
                  return EFI_STATUS (EFI_SUCCESS);
                },
                "RaiseTPL", "TPL_CALLBACK is below the current TPL_NOTIFY", EFI_SUCCESS, TPL_NOTIFY},
        TplCase{"RaiseAboveHighLevel", TPL_APPLICATION,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  Bs->RaiseTPL (TPL_HIGH_LEVEL + 1);
                  return EFI_STATUS (EFI_SUCCESS);
                },
                "RaiseTPL", "above TPL_HIGH_LEVEL", EFI_SUCCESS, TPL_APPLICATION},
        TplCase{"RestoreAboveTheCurrentTpl", TPL_CALLBACK,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  Bs->RestoreTPL (TPL_NOTIFY);
                  return EFI_STATUS (EFI_SUCCESS);
                },
                "RestoreTPL", "TPL_NOTIFY is above the current TPL_CALLBACK", EFI_SUCCESS, TPL_CALLBACK},
        TplCase{"NotifyTplOfHighLevel", TPL_APPLICATION,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  EFI_EVENT E = nullptr;
                  return Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Nothing, nullptr, &E);
                },
                "CreateEvent", "a notify TPL of TPL_HIGH_LEVEL is not supported", EFI_INVALID_PARAMETER, TPL_APPLICATION},
        TplCase{"PoolAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) { return AllocateAndFree (Bs); },
                "AllocatePool", "called at TPL_HIGH_LEVEL, above TPL_NOTIFY", EFI_SUCCESS, TPL_HIGH_LEVEL},
        TplCase{"PoolAtNotify", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) { return AllocateAndFree (Bs); },
                nullptr, nullptr, EFI_SUCCESS, TPL_NOTIFY},
        TplCase{"PagesAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  EFI_PHYSICAL_ADDRESS A = 0;
                  return Bs->AllocatePages (AllocateAnyPages, EfiBootServicesData, 1, &A);
                },
                "AllocatePages", "above TPL_NOTIFY", EFI_SUCCESS, TPL_HIGH_LEVEL},
        TplCase{"LocateProtocolAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  void *I = nullptr;
                  return Bs->LocateProtocol (const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &I);
                },
                "LocateProtocol", "above TPL_NOTIFY", EFI_NOT_FOUND, TPL_HIGH_LEVEL},
        TplCase{"InstallProtocolAboveNotify", TPL_HIGH_LEVEL,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  static UINT8 Iface;
                  EFI_HANDLE H = nullptr;
                  return Bs->InstallProtocolInterface (&H, const_cast<EFI_GUID *>(&gStrictProtocolGuid), EFI_NATIVE_INTERFACE, &Iface);
                },
                "InstallProtocolInterface", "above TPL_NOTIFY", EFI_SUCCESS, TPL_HIGH_LEVEL},
        TplCase{"VariableAboveCallback", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *Rt) {
                  UINT8 Data = 0;
                  UINTN Size = 1;
                  return Rt->GetVariable (const_cast<CHAR16 *>(u"Strict"), const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &Size, &Data);
                },
                "GetVariable", "called at TPL_NOTIFY, above TPL_CALLBACK", EFI_SUCCESS, TPL_NOTIFY},
        TplCase{"VariableAtCallback", TPL_CALLBACK,
                [] (EFI_BOOT_SERVICES *, EFI_RUNTIME_SERVICES *Rt) {
                  UINT8 Data = 0;
                  UINTN Size = 1;
                  return Rt->GetVariable (const_cast<CHAR16 *>(u"Strict"), const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &Size, &Data);
                },
                nullptr, nullptr, EFI_SUCCESS, TPL_CALLBACK},
        TplCase{"ProbeOfTheCurrentTpl", TPL_NOTIFY,
                [] (EFI_BOOT_SERVICES *Bs, EFI_RUNTIME_SERVICES *) {
                  Bs->RestoreTPL (Bs->RaiseTPL (TPL_HIGH_LEVEL));
                  return EFI_STATUS (EFI_SUCCESS);
                },
                nullptr, nullptr, EFI_SUCCESS, TPL_NOTIFY}),
    [] (const auto &Info) { return std::string (Info.param.Title); });

// ---- Exit boot services ----------------------------------------------------------

// Every boot service a module could still reach through a kept table pointer.
struct GoneCase {
  const char *Service;
  std::function<EFI_STATUS (EFI_BOOT_SERVICES *)> Do;
};
void PrintTo (const GoneCase &C, std::ostream *Os) { *Os << C.Service; }

class AfterExitBootServices : public testing::TestWithParam<GoneCase> {};

TEST_P (AfterExitBootServices, AKeptTableReachesOnlyARefusal)
{
  Platform P;
  EFI_BOOT_SERVICES *Kept = P.SystemTable ()->BootServices;
  EFI_HANDLE Image = P.CreateImageHandle ("Keeper");
  P.ExitBootServices ();

  const EFI_SYSTEM_TABLE *St = P.SystemTable ();
  EXPECT_EQ (St->BootServices, nullptr);
  EFI_SYSTEM_TABLE Copy = *St;  // the CRC covers the table as it is now
  Copy.Hdr.CRC32 = 0;
  EXPECT_EQ (St->Hdr.CRC32, Crc32 (&Copy, sizeof Copy));
  EXPECT_FALSE (P.InterruptsEnabled ());

  Platform::ModuleScope In (P, Image);
  EXPECT_EQ (GetParam ().Do (Kept), EFI_UNSUPPORTED);
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ().front ();
  EXPECT_EQ (F.Service, GetParam ().Service);
  EXPECT_EQ (F.Module, "Keeper");
  EXPECT_THAT (F.What, HasSubstr ("boot services have ended"));
  EXPECT_NE (F.ReturnAddress, 0u);
  EXPECT_THAT (FindingText (F), HasSubstr (std::string (GetParam ().Service) + " from Keeper at TPL_APPLICATION (returns to "));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, AfterExitBootServices,
    testing::Values (
        GoneCase{"AllocatePool", [] (EFI_BOOT_SERVICES *Bs) {
                   void *B = nullptr;
                   return Bs->AllocatePool (EfiBootServicesData, 8, &B);
                 }},
        GoneCase{"CreateEvent", [] (EFI_BOOT_SERVICES *Bs) {
                   EFI_EVENT E = nullptr;
                   return Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &E);
                 }},
        GoneCase{"LocateProtocol", [] (EFI_BOOT_SERVICES *Bs) {
                   void *I = nullptr;
                   return Bs->LocateProtocol (const_cast<EFI_GUID *>(&gStrictProtocolGuid), nullptr, &I);
                 }},
        GoneCase{"InstallProtocolInterface", [] (EFI_BOOT_SERVICES *Bs) {
                   static UINT8 Iface;
                   EFI_HANDLE H = nullptr;
                   return Bs->InstallProtocolInterface (&H, const_cast<EFI_GUID *>(&gStrictProtocolGuid), EFI_NATIVE_INTERFACE, &Iface);
                 }},
        GoneCase{"RaiseTPL", [] (EFI_BOOT_SERVICES *Bs) {
                   EXPECT_EQ (Bs->RaiseTPL (TPL_HIGH_LEVEL), EFI_TPL (TPL_APPLICATION));
                   EXPECT_EQ (Platform::Current ().CurrentTpl (), EFI_TPL (TPL_APPLICATION)) << "nothing raised";
                   return EFI_STATUS (EFI_UNSUPPORTED);
                 }}),
    [] (const auto &Info) { return std::string (Info.param.Service); });

TEST (ExitBootServices, RuntimeServicesStayAndLeaveNoFinding)
{
  Platform P;
  P.SetVariable (u"Kept", gStrictProtocolGuid, {7}, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  P.ExitBootServices ();
  UINT8 Data = 0;
  UINTN Size = 1;
  EXPECT_EQ (P.SystemTable ()->RuntimeServices->GetVariable (const_cast<CHAR16 *>(u"Kept"), const_cast<EFI_GUID *>(&gStrictProtocolGuid),
                                                             nullptr, &Size, &Data),
             EFI_SUCCESS);
  EXPECT_EQ (Data, 7);
  EXPECT_TRUE (P.Findings ().empty ());
}

// The before-exit group may still allocate; the exit group may not, and a
// stale map key leaves boot services as they were.
struct ExitRun {
  std::vector<std::string> Ran;
  EFI_STATUS               BeforePool = EFI_NOT_READY, ExitPool = EFI_NOT_READY;
};

VOID EFIAPI BeforeExit (EFI_EVENT, VOID *Context)
{
  auto *R = static_cast<ExitRun *>(Context);
  R->Ran.push_back ("before");
  void *B = nullptr;
  R->BeforePool = Platform::Current ().BootServices ()->AllocatePool (EfiBootServicesData, 16, &B);
}

VOID EFIAPI AtExit (EFI_EVENT, VOID *Context)
{
  auto *R = static_cast<ExitRun *>(Context);
  R->Ran.push_back ("exit");
  void *B = nullptr;
  R->ExitPool = Platform::Current ().BootServices ()->AllocatePool (EfiBootServicesData, 16, &B);
}

TEST (ExitBootServices, BeforeGroupAllocatesExitGroupIsRefusedAndTheMapKeyIsChecked)
{
  Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices ();
  ExitRun R;
  EFI_EVENT E1 = nullptr, E2 = nullptr;
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AtExit, &R, &gEfiEventExitBootServicesGuid, &E1), EFI_SUCCESS);
  ASSERT_EQ (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BeforeExit, &R, &gEfiEventBeforeExitBootServicesGuid, &E2), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ (Bs->AllocatePages (AllocateAnyPages, EfiRuntimeServicesData, 2, &Page), EFI_SUCCESS);
  UINTN Size = 0, Key = 0, DescSize = 0;
  UINT32 Version = 0;
  ASSERT_EQ (Bs->GetMemoryMap (&Size, nullptr, &Key, &DescSize, &Version), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ (Size, sizeof (EFI_MEMORY_DESCRIPTOR));
  std::vector<EFI_MEMORY_DESCRIPTOR> Map (2);
  Size = Map.size () * sizeof (EFI_MEMORY_DESCRIPTOR);
  ASSERT_EQ (Bs->GetMemoryMap (&Size, Map.data (), &Key, &DescSize, &Version), EFI_SUCCESS);
  EXPECT_EQ (Key, P.MemoryMapKey ());
  EXPECT_EQ (DescSize, sizeof (EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ (Map[0].PhysicalStart, Page);
  EXPECT_EQ (Map[0].NumberOfPages, 2u);
  EXPECT_EQ (Map[0].Type, UINT32 (EfiRuntimeServicesData));

  // The before-exit notification allocates: the key goes stale.
  EFI_HANDLE Image = P.CreateImageHandle ("Loader");
  EXPECT_EQ (Bs->ExitBootServices (Image, Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ (R.Ran, std::vector<std::string> ({"before"}));
  EXPECT_EQ (R.BeforePool, EFI_SUCCESS);
  EXPECT_FALSE (P.BootServicesEnded ());
  ASSERT_EQ (P.Findings ().size (), 1u);
  EXPECT_EQ (P.Findings ()[0].Service, "ExitBootServices");
  EXPECT_THAT (P.Findings ()[0].What, HasSubstr ("is not the current one"));

  // With the current key: the exit group runs once, its allocation refused.
  ASSERT_EQ (Bs->GetMemoryMap (&Size, Map.data (), &Key, &DescSize, &Version), EFI_SUCCESS);
  EXPECT_EQ (Bs->ExitBootServices (Image, Key), EFI_SUCCESS);
  EXPECT_EQ (R.Ran, std::vector<std::string> ({"before", "exit"})) << "the before group runs on the first call only";
  EXPECT_EQ (R.ExitPool, EFI_UNSUPPORTED);
  EXPECT_TRUE (P.BootServicesEnded ());
  ASSERT_EQ (P.Findings ().size (), 2u);
  EXPECT_EQ (P.Findings ()[1].Service, "AllocatePool");
  EXPECT_THAT (P.Findings ()[1].What, HasSubstr ("may not be used in an exit-boot-services notification"));
}

}  // namespace
}  // namespace kelvane::host::test
