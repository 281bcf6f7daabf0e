// Shared helpers of the support library tests: typed calls into a module
// instance and the service-table capture every library relies on.
#ifndef KELVANE_HOST_TESTS_SUPPORT_SUPPORT_TEST_H_
#define KELVANE_HOST_TESTS_SUPPORT_SUPPORT_TEST_H_

#include <PiDxe.h>
#include <Protocol/LoadedImage.h>

#include "HealthyBoard.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"

#include <Guid/Guids.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace kelvane::host::test {

// Calls the module function Name (declared by an included firmware header).
#define KV_CALL(Module, Name, ...) ((Module).Call<std::remove_pointer_t<decltype (&Name)>> (#Name, ##__VA_ARGS__))

// A module global by name; throws when the module has no such symbol.
template <typename T>
T &Global (NativeModule &M, const char *Name)
{
  T *Ptr = M.Sym<T> (Name);
  if (Ptr == nullptr) {
    throw std::runtime_error (std::string ("module has no symbol ") + Name);
  }
  return *Ptr;
}

inline NativeModuleOptions ModuleOptions (bool InSmm, EFI_MEMORY_TYPE CodeType = EfiBootServicesCode,
                                          const std::string &Name = "KelvaneDxe")
{
  NativeModuleOptions O;
  O.InSmm = InSmm;
  O.CodeType = CodeType;
  O.Name = Name;
  return O;
}

// What start-up steps 1 and 3 do: gImageHandle, gST, gBS and gRT.
inline void CaptureServiceTables (NativeModule &M, Platform &P)
{
  ASSERT_EQ (KV_CALL (M, UefiBootServicesTableLibConstructor, M.ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  ASSERT_EQ (KV_CALL (M, UefiRuntimeServicesTableLibConstructor, M.ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
}

// Sets the print level to errors only ("DebugMessageConfig" preset 2) and
// runs the print-level constructor, so DEBUG_ERROR messages are reported.
inline void PrintErrors (NativeModule &M, Platform &P)
{
  std::vector<uint8_t> Config (23, 0);
  Config[0] = 2;
  P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, Config);
  ASSERT_EQ (KV_CALL (M, DxeDebugPrintErrorLevelLibConstructor, M.ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
}

// Calls of Service made by the module named Module.
inline size_t CallsBy (const Platform &P, const std::string &Service, const std::string &Module = "KelvaneDxe")
{
  size_t N = 0;
  for (const CallRecord &C : P.CallsTo (Service)) {
    N += C.Module == Module;
  }
  return N;
}

}  // namespace kelvane::host::test

#endif  // KELVANE_HOST_TESTS_SUPPORT_SUPPORT_TEST_H_
