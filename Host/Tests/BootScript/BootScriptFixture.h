// Shared set-up of the boot script tests: modules that carry the library,
// started as far as the library needs (the boot services table, then the
// boot script constructor), on a platform with or without SMM.
#ifndef KELVANE_HOST_TESTS_BOOT_SCRIPT_FIXTURE_H_
#define KELVANE_HOST_TESTS_BOOT_SCRIPT_FIXTURE_H_

#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "Smm/SmmEnvironment.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Library/LockBoxLib.h>
#include <Library/S3BootScriptLib.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/SmmCommunication.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::host::test {

using LibEntryFn = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
using SaveFn     = RETURN_STATUS EFIAPI (UINT32, UINT64, UINTN, VOID *);
using CloseFn    = UINT8 *EFIAPI ();

// The entry of bus 0, device 0x1F, function 3, register 0x2C.
inline constexpr UINT64 kLpcSsid = EFI_PCI_ADDRESS (0, 0x1F, 3, 0x2C);
inline constexpr UINT32 kEntry32 = 23;  // a 32-bit PCI configuration write entry

inline std::vector<uint8_t> BytesAt (UINT64 Address, size_t Length) {
  const auto *P = reinterpret_cast<const uint8_t *> (uintptr_t (Address));
  return std::vector<uint8_t> (P, P + Length);
}

// One loaded copy of the module with its own globals.
class ScriptModule {
 public:
  ScriptModule (Platform &P, std::string Name, bool InSmm) : P_ (P) {
    NativeModuleOptions O;
    O.Name = std::move (Name);
    O.InSmm = InSmm;
    M_ = NativeModule::Load (P, O);
  }

  // The boot services table capture, the print level (every class, so the
  // informational messages show), then the boot script constructor.
  EFI_STATUS Construct () {
    Prepare ();
    return Initialize ();
  }
  void Prepare () {
    EXPECT_EQ (M_->Call<LibEntryFn> ("UefiBootServicesTableLibConstructor", M_->ImageHandle (), P_.SystemTable ()), EFI_SUCCESS);
    std::vector<uint8_t> Config (23, 0);
    Config[0] = 4;  // the preset of every class
    P_.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, Config);
    EXPECT_EQ (M_->Call<LibEntryFn> ("DxeDebugPrintErrorLevelLibConstructor", M_->ImageHandle (), P_.SystemTable ()), EFI_SUCCESS);
  }
  EFI_STATUS Initialize () { return M_->Call<LibEntryFn> ("S3BootScriptLibInitialize", M_->ImageHandle (), P_.SystemTable ()); }
  EFI_STATUS Destruct () { return M_->Call<LibEntryFn> ("S3BootScriptLibDeinitialize", M_->ImageHandle (), P_.SystemTable ()); }

  RETURN_STATUS Append (UINT32 Width, UINT64 Address, UINTN Count, const void *Buffer) {
    return M_->Call<SaveFn> ("S3BootScriptSavePciCfgWrite", Width, Address, Count, const_cast<void *> (Buffer));
  }
  RETURN_STATUS Append32 (UINT64 Address, UINT32 Value) { return Append (S3BootScriptWidthUint32, Address, 1, &Value); }
  UINT8 *Close () { return M_->Call<CloseFn> ("CloseBootScriptTable"); }

  template <typename T>
  T &Global (const char *Name) const {
    T *G = M_->Sym<T> (Name);
    EXPECT_NE (G, nullptr) << Name;
    return *G;
  }
  BOOT_SCRIPT_PRIVATE_DATA *Record () const { return Global<BOOT_SCRIPT_PRIVATE_DATA *> ("mS3BootScriptTablePtr"); }

  NativeModule &Module () { return *M_; }

 private:
  Platform &P_;
  std::unique_ptr<NativeModule> M_;
};

inline UINT64 DxeRecordPcd (Platform &P) { return P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, 0x30000); }
inline UINT64 SmmRecordPcd (Platform &P) { return P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, 0x30001); }

// Installs a protocol whose installation is the event.
inline void Signal (Platform &P, const EFI_GUID &Protocol) {
  static UINT8 Interface;
  P.InstallProtocol (Protocol, &Interface);
}

// Calls of Service whose detail names Guid.
inline size_t CallsNaming (const Platform &P, const std::string &Service, const EFI_GUID &Guid) {
  const std::string Name = GuidName (Guid);
  size_t N = 0;
  for (const auto &C : P.CallsTo (Service)) {
    N += C.Detail.find (Name) != std::string::npos;
  }
  return N;
}

// The messages that start with Prefix, in order.
inline std::vector<std::string> MessagesFrom (const StatusCodeListener &L, const std::string &Prefix) {
  std::vector<std::string> Out;
  for (const auto &M : L.DebugMessages ()) {
    if (M.rfind (Prefix, 0) == 0) {
      Out.push_back (M);
    }
  }
  return Out;
}

// The table's bytes in use, from the record.
inline std::vector<uint8_t> TableBytes (const BOOT_SCRIPT_PRIVATE_DATA &R, size_t Extra = 0) {
  return BytesAt (R.ScriptBase, R.ScriptLength + Extra);
}

// A DXE module and an SMM module sharing one table through the PCDs, on a
// platform with SMM: the usual shape of a board that records in both.
struct DxeAndSmm : testing::Test {
  Platform            P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment     &Smm = SmmEnvironment::Install (P);
  ScriptModule    Dxe{P, "KelvaneDxe", false};
  ScriptModule    SmmModule{P, "KelvaneSmm", true};

  void SetUp () override {
    ASSERT_EQ (Dxe.Construct (), EFI_SUCCESS);
    ASSERT_EQ (SmmModule.Construct (), EFI_SUCCESS);
  }

  // DXE records N entries, then both ready-to-lock points pass.
  void RecordAndLock (unsigned N) {
    for (unsigned I = 0; I < N; I++) {
      ASSERT_EQ (Dxe.Append32 (EFI_PCI_ADDRESS (1, I % 32, 0, 0x2C), 0x10000000u + I), EFI_SUCCESS);
    }
    Signal (P, gEfiDxeSmmReadyToLockProtocolGuid);
    Smm.InstallSmmReadyToLock ();
    ASSERT_EQ (SmmModule.Record (), reinterpret_cast<BOOT_SCRIPT_PRIVATE_DATA *> (uintptr_t (SmmRecordPcd (P))));
  }
};

}  // namespace kelvane::host::test

#endif  // KELVANE_HOST_TESTS_BOOT_SCRIPT_FIXTURE_H_
