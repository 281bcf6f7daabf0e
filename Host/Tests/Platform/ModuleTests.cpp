// Native module instances: each Load maps its own copy with its own globals,
// attached to the platform, with an image handle whose loaded image protocol
// describes it; notifications a module registers run with that module current.
#include "HealthyBoard.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/EventProtocols.h>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

// Loads native modules into a Platform and checks that the instances stay apart from load to
// unload. Load maps a copy and gives it an image handle; Start then runs its entry code, which
// fills the globals and registers notifications. Tests reach into a copy through its symbols and
// compare them with what the platform recorded. The object returned by Load owns the instance, so
// its lifetime decides how long the module's events exist.
TEST (NativeModules, TwoInstancesHaveSeparateGlobals)
{
  Platform P;
  InstallRunningPmTimer (P);
  auto A = NativeModule::Load (P, {.Name = "ModuleA"});
  auto B = NativeModule::Load (P, {.Name = "ModuleB"});
  ASSERT_NE (A->ImageHandle (), B->ImageHandle ());
  // Sym gives the address of the global inside this copy, so the value can be read before and
  // after Start.
  EFI_HANDLE *ImageA = A->Sym<EFI_HANDLE> ("gImageHandle");
  EFI_HANDLE *ImageB = B->Sym<EFI_HANDLE> ("gImageHandle");
  ASSERT_NE (ImageA, nullptr);
  ASSERT_NE (ImageA, ImageB);

  ASSERT_EQ (A->Start (), EFI_SUCCESS);
  EXPECT_EQ (*ImageA, A->ImageHandle ());
  EXPECT_EQ (*ImageB, nullptr) << "B's copy has not run yet";
  EXPECT_EQ (*A->Sym<EFI_SYSTEM_TABLE *> ("gST"), P.SystemTable ());

  ASSERT_EQ (B->Start (), EFI_SUCCESS);
  EXPECT_EQ (*ImageB, B->ImageHandle ());
  EXPECT_EQ (*ImageA, A->ImageHandle ());
  // The same function has a different address in the two instances, so the code is mapped twice
  // and not just the data.
  EXPECT_NE (KV_SYM (*A, UefiBootServicesTableLibConstructor), KV_SYM (*B, UefiBootServicesTableLibConstructor));
}

TEST (NativeModules, NotificationsRunWithTheirModuleCurrent)
{
  Platform P;
  InstallRunningPmTimer (P);
  auto A = NativeModule::Load (P, {.Name = "ModuleA"});
  auto B = NativeModule::Load (P, {.Name = "ModuleB"});
  ASSERT_EQ (A->Start (), EFI_SUCCESS);
  ASSERT_EQ (B->Start (), EFI_SUCCESS);
  // Drops what was logged during the two starts, so that the count of 2 below covers only this
  // install.
  P.ClearCalls ();
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  auto Notifies = P.CallsTo ("Notify");
  ASSERT_EQ (Notifies.size (), 2u);
  EXPECT_EQ (Notifies[0].Module, "ModuleA");
  EXPECT_EQ (Notifies[1].Module, "ModuleB");
  // The logged function address shows which copy ran, since both modules have a function of this
  // name.
  EXPECT_EQ (Notifies[0].Function, reinterpret_cast<UINT64>(A->Symbol ("PciEnumerationCompleteNotify")));
  EXPECT_EQ (Notifies[1].Function, reinterpret_cast<UINT64>(B->Symbol ("PciEnumerationCompleteNotify")));
  EXPECT_EQ (P.CurrentModule (), nullptr) << "the platform is current again afterwards";
}

TEST (NativeModules, LoadedImageDescribesTheModule)
{
  Platform P;
  // The module is not started here: the loaded image protocol and the module context are there
  // from Load on.
  auto M = NativeModule::Load (P, {.Name = "KelvaneDxe", .InSmm = true, .CodeType = EfiRuntimeServicesCode});
  EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
  ASSERT_EQ (P.BootServices ()->HandleProtocol (M->ImageHandle (), &gEfiLoadedImageProtocolGuid, (VOID **) &Li), EFI_SUCCESS);
  ASSERT_EQ (Li, P.LoadedImage (M->ImageHandle ()));
  EXPECT_EQ (Li->ImageCodeType, EfiRuntimeServicesCode);
  // The data type goes with the code type asked for: runtime services code gives runtime services
  // data.
  EXPECT_EQ (Li->ImageDataType, EfiRuntimeServicesData);
  EXPECT_EQ (Li->SystemTable, P.SystemTable ());
  EXPECT_EQ (Li->Unload, nullptr);
  auto Entry = reinterpret_cast<uintptr_t>(M->Symbol ("_ModuleEntryPoint"));
  auto Base = reinterpret_cast<uintptr_t>(Li->ImageBase);
  // The entry point must lie in the half-open range from ImageBase to ImageBase + ImageSize.
  EXPECT_GE (Entry, Base);
  EXPECT_LT (Entry, Base + Li->ImageSize);
  const ModuleContext *Ctx = P.ModuleOf (M->ImageHandle ());
  ASSERT_NE (Ctx, nullptr);
  EXPECT_TRUE (Ctx->InSmm);
  EXPECT_EQ (Ctx->Name, "KelvaneDxe");
}

TEST (NativeModules, UnloadedModuleIsNeverCalledAgain)
{
  Platform P;
  InstallRunningPmTimer (P);
  {
    // M lives only to the end of this block. Its destruction takes the module's events with it,
    // which the open event count of 0 afterwards shows.
    auto M = NativeModule::Load (P);
    ASSERT_EQ (M->Start (), EFI_SUCCESS);
    EXPECT_GT (P.OpenEventCount (), 0u);
  }
  EXPECT_EQ (P.OpenEventCount (), 0u);
  P.ClearCalls ();
  // An event left over from the module would be dispatched here, into a copy that is gone.
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  EXPECT_TRUE (P.CallsTo ("Notify").empty ());
}

TEST (NativeModules, UnknownVariantIsAClearError)
{
  Platform P;
  try {
    NativeModule::Load (P, {.Variant = "NoSuchVariant"});
    FAIL () << "expected an error";
  } catch (const std::runtime_error &E) {
    // The variant name becomes the library file name, and the message has to carry it so the
    // reader knows which file was wanted.
    EXPECT_NE (std::string (E.what ()).find ("libNoSuchVariant.so"), std::string::npos) << E.what ();
  }
}

}  // namespace
}  // namespace kelvane::host::test
