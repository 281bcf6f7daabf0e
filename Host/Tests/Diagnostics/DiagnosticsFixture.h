// A platform with the status code listener installed and one module instance
// of a chosen build, for the diagnostics tests.
#ifndef KELVANE_HOST_TESTS_DIAGNOSTICS_DIAGNOSTICS_FIXTURE_H_
#define KELVANE_HOST_TESTS_DIAGNOSTICS_DIAGNOSTICS_FIXTURE_H_

#include <PiDxe.h>
#include <Protocol/LoadedImage.h>

#include "HealthyBoard.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "Run/Module.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Guid/ModuleInfo.h>
#include <Guid/StatusCodeDataTypeDebug.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/ReportStatusCodeLib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::host {

inline const std::u16string DebugMessageConfigName = u"DebugMessageConfig";

// The 23-byte configuration with the given bytes set.
inline std::vector<uint8_t> DebugMessageConfig (std::initializer_list<std::pair<size_t, uint8_t>> Bytes, size_t Size = 23)
{
  std::vector<uint8_t> Data (Size, 0);
  for (const auto &[Offset, Value] : Bytes) {
    Data.at (Offset) = Value;
  }
  return Data;
}

inline bool SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0;
}

// How a record went out: type, value, instance 0, the module's file GUID as
// caller, and the data type.
inline void ExpectSentAs (const StatusCodeRecord &Record, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                   const EFI_GUID &DataType)
{
  EXPECT_EQ (Record.Type, Type);
  EXPECT_EQ (Record.Value, Value);
  EXPECT_EQ (Record.Instance, 0u);
  ASSERT_TRUE (Record.CallerId);
  EXPECT_TRUE (SameGuid (*Record.CallerId, gEfiCallerIdGuid));
  ASSERT_TRUE (Record.DataType ());
  EXPECT_TRUE (SameGuid (*Record.DataType (), DataType));
}

// The platform and listener every diagnostics test has, and what a test can
// see from outside the module.
class DiagnosticsPlatform : public testing::Test {
 protected:
  // The debug mask protocol as other components find it: on the image handle.
  EFI_DEBUG_MASK_PROTOCOL *MaskProtocolOn (EFI_HANDLE ImageHandle)
  {
    return static_cast<EFI_DEBUG_MASK_PROTOCOL *>(P.HandleInterface (ImageHandle, gEfiDebugMaskProtocolGuid));
  }

  std::vector<const StatusCodeRecord *> RecordsOf (StatusCodeKind Kind) const
  {
    std::vector<const StatusCodeRecord *> Found;
    for (const StatusCodeRecord &Record : Listener.Records ()) {
      if (Record.Kind == Kind) {
        Found.push_back (&Record);
      }
    }
    return Found;
  }

  size_t GetVariableCalls () const
  {
    return P.CallsTo ("GetVariable").size ();
  }

  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  Chipset            &Lpc = test::InstallRunningPmTimer (P);
};

// The product on the face Which names (set by OnBothFaces), on the one
// virtual clock both faces share; only the platform sees into it.
class DiagnosticsOnAFace : public DiagnosticsPlatform {
 protected:
  void Start ()
  {
    OneClockForBothFaces (P);
    ModuleLoadOptions Options;
    Options.Which = Which;
    M = LoadModule (P, Options);
    ASSERT_EQ (M->Start (), EFI_SUCCESS);
  }

  EFI_DEBUG_MASK_PROTOCOL *MaskProtocol () { return MaskProtocolOn (M->ImageHandle ()); }

  Face                    Which = Face::Native;
  std::unique_ptr<Module> M;
};

class DiagnosticsTest : public DiagnosticsPlatform {
 protected:
  // Loads a module of Variant; Start runs its entry (all constructors).
  void Load (const std::string &Variant = "KelvaneDxeNative", bool Start = true)
  {
    NativeModuleOptions Options;
    Options.Variant = Variant;
    M = NativeModule::Load (P, Options);
    if (Start) {
      ASSERT_EQ (M->Start (), EFI_SUCCESS);
    }
  }

  template <typename... A>
  void Print (UINTN Level, const char *Format, A... Arguments)
  {
    M->Call<decltype (DebugPrint)> ("DebugPrint", Level, Format, Arguments...);
  }

  void SetLevel (UINTN Mask)
  {
    M->Call<decltype (SetDebugMask)> ("SetDebugMask", static_cast<EFI_DEBUG_MASK_PROTOCOL *>(nullptr), Mask);
  }

  UINT32 Level ()
  {
    return M->Call<decltype (GetDebugPrintErrorLevel)> ("GetDebugPrintErrorLevel");
  }

  EFI_DEBUG_MASK_PROTOCOL *MaskProtocol () { return MaskProtocolOn (M->ImageHandle ()); }

  std::unique_ptr<NativeModule> M;
};

}  // namespace kelvane::host

#endif
