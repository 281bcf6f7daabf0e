// "In SMM" is where code runs, not what module it belongs to: an SMM image's
// entry may still use boot services, but its SMM notifications (and SMI
// handlers, and Communicate dispatch) have only the SMST, so a boot service,
// runtime service or DXE protocol called there is a finding naming the module
// and where the call returns to. A DXE event whose function lies in an SMM
// image is a finding when it is created: a board runs it outside SMM, where
// SMRAM code faults once SMRAM is closed.
#include "Platform/Platform.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Protocol/Pcd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kelvane::host::test {
namespace {

using testing::HasSubstr;

constexpr EFI_GUID gPointGuid = {0x7A0E6C21, 0x3B5D, 0x4F8A, {0x91, 0x0C, 0x2E, 0x64, 0x5B, 0x17, 0xD3, 0x88}};

// Where the SMM driver's code lies: the notify function below is inside it.
VOID EFIAPI SmmCode (EFI_EVENT, VOID *) {}

enum class Where { Dxe, SmmEntry, SmmNotification, DxeEventFromSmm };

struct ContextCase {
  const char *Name;
  Where       Runs;
  std::function<void (Platform &)> Call;
  const char *Service;  // the finding's, or null: none
  const char *Kind;
};

class ExecutionContext_ : public testing::TestWithParam<ContextCase> {};

std::function<void (Platform &)> gCall;       // what the SMM notification does
std::function<void (Platform &)> gEventCall;  // what the DXE event does

EFI_STATUS EFIAPI OnPoint (CONST EFI_GUID *, VOID *, EFI_HANDLE)
{
  gCall (Platform::Current ());
  return EFI_SUCCESS;
}

VOID EFIAPI OnDxeEvent (EFI_EVENT, VOID *)
{
  if (gEventCall) gEventCall (Platform::Current ());
}

TEST_P (ExecutionContext_, DxeServicesFromSmmAfterTheEntryAreFindings)
{
  const ContextCase &C = GetParam ();
  Platform          P;
  SmmEnvironment   &Smm = SmmEnvironment::Install (P);
  EFI_HANDLE        Driver =
      P.CreateImageHandle ("SmmDriver", reinterpret_cast<void *>(&SmmCode), 1, EfiRuntimeServicesCode, /*InSmm=*/true);
  gCall = C.Call;
  {
    Platform::ModuleScope Scope (P, Driver);
    switch (C.Runs) {
      case Where::Dxe:
        C.Call (P);
        break;
      case Where::SmmEntry: {
        Platform::ContextScope Entry (P, ExecutionContext::SmmEntry);
        C.Call (P);
        break;
      }
      case Where::SmmNotification:
      case Where::DxeEventFromSmm: {
        void *Registration = nullptr;
        ASSERT_EQ (Smm.Smst ()->SmmRegisterProtocolNotify (&gPointGuid, OnPoint, &Registration), EFI_SUCCESS);
        break;
      }
    }
  }
  if (C.Runs == Where::DxeEventFromSmm) {
    // The SMM notification signals a DXE event (created by the platform):
    // its function runs outside SMM.
    EFI_EVENT Event = nullptr;
    ASSERT_EQ (P.BootServices ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeEvent, nullptr, &Event), EFI_SUCCESS);
    gEventCall = C.Call;
    gCall = [Event] (Platform &Q) { Q.SignalEvent (Event); };
  }
  if (C.Runs == Where::SmmNotification || C.Runs == Where::DxeEventFromSmm) Smm.InstallProtocol (gPointGuid);
  gCall = nullptr;
  gEventCall = nullptr;

  if (C.Service == nullptr) {
    EXPECT_THAT (P.Findings (), testing::IsEmpty ());
    return;
  }
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ()[0];
  EXPECT_EQ (F.Service, C.Service);
  EXPECT_EQ (F.Module, "SmmDriver");
  EXPECT_THAT (F.What, HasSubstr (std::string (C.Kind) + " called in SMM after the module's entry point"));
  EXPECT_THAT (F.What, HasSubstr ("served"));
  EXPECT_NE (F.ReturnAddress, 0u);
}

void LocateSomething (Platform &P)
{
  void *Interface = nullptr;
  P.BootServices ()->LocateProtocol (const_cast<EFI_GUID *>(&gEfiSmmCommunicationProtocolGuid), nullptr, &Interface);
}

void ReadAVariable (Platform &P)
{
  UINT8 Data[4];
  UINTN Size = sizeof Data;
  P.RuntimeServices ()->GetVariable (const_cast<CHAR16 *>(u"Absent"), const_cast<EFI_GUID *>(&gPointGuid), nullptr, &Size,
                                     Data);
}

void ReadAPcd (Platform &P)
{
  auto *Pcd = static_cast<EFI_PCD_PROTOCOL *>(P.FindProtocol (gEfiPcdProtocolGuid));
  Pcd->Get64 (&gMdeModulePkgTokenSpaceGuid, 0x30000);
}

void Communicate (Platform &P)
{
  UINT8 Buffer[24 + 16] = {};
  UINTN Size = sizeof Buffer;
  auto *Comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(P.FindProtocol (gEfiSmmCommunicationProtocolGuid));
  Comm->Communicate (Comm, Buffer, &Size);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ExecutionContext_,
    testing::Values (ContextCase{"BootServiceOutsideSmm", Where::Dxe, LocateSomething, nullptr, ""},
                     ContextCase{"BootServiceInTheSmmEntry", Where::SmmEntry, LocateSomething, nullptr, ""},
                     ContextCase{"BootServiceInAnSmmNotification", Where::SmmNotification, LocateSomething,
                                 "LocateProtocol", "a boot service"},
                     ContextCase{"RuntimeServiceInAnSmmNotification", Where::SmmNotification, ReadAVariable, "GetVariable",
                                 "a runtime service"},
                     ContextCase{"PcdInAnSmmNotification", Where::SmmNotification, ReadAPcd, "Pcd.Get64", "a DXE protocol"},
                     ContextCase{"CommunicateInAnSmmNotification", Where::SmmNotification, Communicate, "Communicate",
                                 "the DXE SMM communication protocol"},
                     ContextCase{"ADxeEventSignalledFromSmmRunsOutsideIt", Where::DxeEventFromSmm, LocateSomething,
                                 nullptr, ""}),
    [] (const auto &Info) { return std::string (Info.param.Name); });

// Created by the SMM image's entry (where boot services may be used), a DXE
// event with its notify function in that image is a finding; one whose
// function lies elsewhere is not.
TEST (ExecutionContext, ADxeEventWhoseFunctionLiesInAnSmmImageIsAFindingWhenCreated)
{
  Platform         P;
  EFI_HANDLE       Driver =
      P.CreateImageHandle ("SmmDriver", reinterpret_cast<void *>(&SmmCode), 1, EfiRuntimeServicesCode, /*InSmm=*/true);
  Platform::ModuleScope  Scope (P, Driver);
  Platform::ContextScope Entry (P, ExecutionContext::SmmEntry);
  EFI_EVENT Event = nullptr;
  ASSERT_EQ (P.BootServices ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeEvent, nullptr, &Event), EFI_SUCCESS);
  EXPECT_THAT (P.Findings (), testing::IsEmpty ());
  ASSERT_EQ (P.BootServices ()->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SmmCode, nullptr,
                                               &gEfiEventExitBootServicesGuid, &Event),
             EFI_SUCCESS);
  ASSERT_EQ (P.Findings ().size (), 1u);
  const Finding &F = P.Findings ()[0];
  EXPECT_EQ (F.Service, "CreateEventEx");
  EXPECT_EQ (F.Module, "SmmDriver");
  EXPECT_THAT (F.What, HasSubstr ("the notify function SmmDriver+0x0 lies in the SMM image SmmDriver: a DXE event runs it "
                                  "outside SMM, where SMRAM code faults once SMRAM is closed"));
}

}  // namespace
}  // namespace kelvane::host::test
