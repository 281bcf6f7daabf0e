// The simulated SMM that modules reach: SMM base, SMST services over SMRAM
// and the SMM protocol database, with no firmware involved.
#include "BootScriptFixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

namespace kelvane::host::test {
namespace {

struct Smm : testing::Test {
  Platform        P;
  SmmEnvironment &Env = SmmEnvironment::Install (P);
  EFI_HANDLE      SmmDriver = P.CreateImageHandle ("SmmDriver", nullptr, 0, EfiRuntimeServicesCode, true);
  EFI_HANDLE      DxeDriver = P.CreateImageHandle ("DxeDriver");
  EFI_SMM_SYSTEM_TABLE2 *Smst = Env.Smst ();
};

TEST_F (Smm, BaseProtocolAnswersForTheRunningModule)
{
  auto *Base = static_cast<EFI_SMM_BASE2_PROTOCOL *> (P.FindProtocol (gEfiSmmBase2ProtocolGuid));
  ASSERT_EQ (Base, Env.SmmBase2 ());
  ASSERT_EQ (P.FindProtocol (gEfiSmmCommunicationProtocolGuid), Env.Communication ());
  EXPECT_EQ (&SmmEnvironment::Install (P), &Env);

  struct Case {
    EFI_HANDLE Module;
    BOOLEAN    InSmm;
    EFI_STATUS Smst;
  };
  for (const Case &C : {Case{nullptr, FALSE, EFI_UNSUPPORTED}, Case{DxeDriver, FALSE, EFI_UNSUPPORTED},
                        Case{SmmDriver, TRUE, EFI_SUCCESS}}) {
    std::optional<Platform::ModuleScope> Scope;
    if (C.Module != nullptr) {
      Scope.emplace (P, C.Module);
    }
    BOOLEAN InSmm = 2;
    EFI_SMM_SYSTEM_TABLE2 *Table = nullptr;
    EXPECT_EQ (Base->InSmm (Base, &InSmm), EFI_SUCCESS);
    EXPECT_EQ (InSmm, C.InSmm);
    EXPECT_EQ (Base->GetSmstLocation (Base, &Table), C.Smst);
    EXPECT_EQ (Table, C.Smst == EFI_SUCCESS ? Smst : nullptr);
  }
  EXPECT_EQ (Smst->Hdr.Signature, UINT64 (SMM_SMST_SIGNATURE));
}

TEST_F (Smm, PoolComesFromTrackedSmram)
{
  void *A = nullptr;
  void *B = nullptr;
  ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, 24, &A), EFI_SUCCESS);
  ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesCode, 100, &B), EFI_SUCCESS);
  EXPECT_TRUE (Env.InSmram (A, 24));
  EXPECT_FALSE (Env.InSmram (&A));
  EXPECT_EQ (Env.SmramAllocations ().size (), 2u);
  EXPECT_TRUE (Env.Accessible (uintptr_t (A), 24));
  EXPECT_FALSE (Env.Accessible (uintptr_t (A), 25)) << "past the block";

  void *C = nullptr;
  EXPECT_EQ (Smst->SmmAllocatePool (EfiBootServicesData, 8, &C), EFI_INVALID_PARAMETER);
  Env.FailCall ("SmmAllocatePool");
  EXPECT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, 8, &C), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (C, nullptr);

  EXPECT_EQ (Smst->SmmFreePool (A), EFI_SUCCESS);
  EXPECT_FALSE (Env.Accessible (uintptr_t (A), 1));
  EXPECT_EQ (Smst->SmmFreePool (A), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Env.SmramDoubleFreeCount (), 1u);
  ASSERT_EQ (Env.SmramAllocations ().size (), 1u);
  EXPECT_EQ (Env.SmramAllocations ()[0].Buffer, B);

  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ (Smst->SmmAllocatePages (AllocateAnyPages, EfiRuntimeServicesData, 2, &Pages), EFI_SUCCESS);
  EXPECT_EQ (Pages & EFI_PAGE_MASK, 0u);
  EXPECT_EQ (Smst->SmmFreePages (Pages, 1), EFI_NOT_FOUND) << "not the size allocated";
  EXPECT_EQ (Smst->SmmFreePages (Pages, 2), EFI_SUCCESS);
}

// SMRAM as DXE memory: every byte handed out holds the fill, pool lies at 8
// mod 16 (also right after a page block), and a block freed and handed out
// again holds the fill, not what was written into it before.
TEST_F (Smm, SmramArrivesFilledAndPoolEightModSixteen)
{
  auto FirstNotFresh = [] (const void *Buffer, size_t Size) {
    const auto *B = static_cast<const uint8_t *> (Buffer);
    return size_t (std::find_if (B, B + Size, [] (uint8_t V) { return V != FreshMemoryFill; }) - B);
  };
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ (Smst->SmmAllocatePages (AllocateAnyPages, EfiRuntimeServicesData, 2, &Pages), EFI_SUCCESS);
  EXPECT_EQ (FirstNotFresh (reinterpret_cast<void *> (Pages), 2 * EFI_PAGE_SIZE), 2 * EFI_PAGE_SIZE);
  for (size_t Size : {0, 1, 7, 8, 24, 4096}) {
    void *A = nullptr;
    ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, Size, &A), EFI_SUCCESS);
    EXPECT_EQ (uintptr_t (A) % 16, 8u) << Size << " bytes";
    EXPECT_EQ (FirstNotFresh (A, Size), Size) << Size << " bytes";
    std::memset (A, 0, Size);
    ASSERT_EQ (Smst->SmmFreePool (A), EFI_SUCCESS);
    void *Again = nullptr;
    ASSERT_EQ (Smst->SmmAllocatePool (EfiRuntimeServicesData, Size, &Again), EFI_SUCCESS);
    ASSERT_EQ (Again, A) << "first fit hands the freed block out again";
    EXPECT_EQ (FirstNotFresh (Again, Size), Size) << Size << " bytes, handed out again";
  }
}

// What the notification saw when it ran.
struct Seen {
  std::string Module;
  void       *Interface = nullptr;
  int         Calls = 0;
};
Seen gSeen;

EFI_STATUS EFIAPI RecordNotify (CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle)
{
  const ModuleContext *M = Platform::Current ().CurrentModule ();
  gSeen.Module = M != nullptr ? M->Name : "";
  gSeen.Interface = Interface;
  gSeen.Calls++;
  return EFI_SUCCESS;
}

TEST_F (Smm, NotificationRunsWithTheRegisteringModuleCurrentUntilCancelled)
{
  gSeen = {};
  void *Registration = nullptr;
  {
    Platform::ModuleScope Scope (P, SmmDriver);
    ASSERT_EQ (Smst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, RecordNotify, &Registration), EFI_SUCCESS);
  }
  EXPECT_EQ (gSeen.Calls, 0) << "nothing is installed yet";

  static UINT8 First, Second;
  EFI_HANDLE H = Env.InstallProtocol (gEfiSmmReadyToLockProtocolGuid, &First);
  ASSERT_NE (H, nullptr);
  EXPECT_EQ (gSeen.Calls, 1);
  EXPECT_EQ (gSeen.Module, "SmmDriver");
  EXPECT_EQ (gSeen.Interface, &First);
  EXPECT_EQ (Env.FindProtocol (gEfiSmmReadyToLockProtocolGuid), &First);

  // Through the registration each installation is located once.
  void *Found = nullptr;
  EXPECT_EQ (Smst->SmmLocateProtocol (&gEfiSmmReadyToLockProtocolGuid, Registration, &Found), EFI_SUCCESS);
  EXPECT_EQ (Found, &First);
  EXPECT_EQ (Smst->SmmLocateProtocol (&gEfiSmmReadyToLockProtocolGuid, Registration, &Found), EFI_NOT_FOUND);

  // The same protocol twice on one handle is refused; the database is the
  // SMM one, not the platform's.
  EFI_HANDLE Same = H;
  EXPECT_EQ (Smst->SmmInstallProtocolInterface (&Same, &gEfiSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, &Second),
             EFI_INVALID_PARAMETER);
  EXPECT_EQ (P.FindProtocol (gEfiSmmReadyToLockProtocolGuid), nullptr);

  EXPECT_EQ (Smst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, nullptr, &Registration), EFI_SUCCESS);
  EXPECT_EQ (Smst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, nullptr, &Registration), EFI_NOT_FOUND);
  EXPECT_EQ (Env.NotifyRegistrationCount (gEfiSmmReadyToLockProtocolGuid), 0u);
  Env.InstallSmmReadyToLock ();
  EXPECT_EQ (gSeen.Calls, 1);

  void *Iface = nullptr;
  EXPECT_EQ (Smst->SmmHandleProtocol (H, &gEfiSmmReadyToLockProtocolGuid, &Iface), EFI_SUCCESS);
  EXPECT_EQ (Iface, &First);
  EXPECT_EQ (Env.UninstallProtocol (H, gEfiSmmReadyToLockProtocolGuid, &First), EFI_SUCCESS);
  EXPECT_EQ (Smst->SmmHandleProtocol (H, &gEfiSmmReadyToLockProtocolGuid, &Iface), EFI_INVALID_PARAMETER) << "the handle is gone";
}

TEST_F (Smm, ConfigurationTableIsAddedReplacedAndRemoved)
{
  static UINT8 A, B;
  EFI_GUID G = gEfiSmmLockBoxCommunicationGuid;
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, &A, 1), EFI_SUCCESS);
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, &B, 1), EFI_SUCCESS);
  ASSERT_EQ (Smst->NumberOfTableEntries, 1u);
  EXPECT_EQ (Smst->SmmConfigurationTable[0].VendorTable, &B);
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ (Smst->NumberOfTableEntries, 0u);
  EXPECT_EQ (Smst->SmmInstallConfigurationTable (Smst, &G, nullptr, 0), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace kelvane::host::test
