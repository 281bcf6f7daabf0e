// Shared fixture of the PCI tests: a platform with a PCI machine, the module
// started on it, and compact forms of configuration accesses so a test can
// state the exact sequence it expects and gtest shows the difference.
#ifndef KELVANE_TESTS_PCI_PCI_TEST_SUPPORT_H_
#define KELVANE_TESTS_PCI_PCI_TEST_SUPPORT_H_

#include <Protocol/LoadedImage.h>
#include <Protocol/EventProtocols.h>
#include <Guid/Guids.h>
#include <Library/PcdLib.h>

#include "Devices/ChipsetServices.h"
#include "Devices/PciConfigSpace.h"
#include "Devices/PciRootBridge.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "BothFaces.h"
#include "HealthyBoard.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::host::test {

// "R 00:03.0+0x0a/2": direction, function, register and width of an access.
inline std::string Shape (bool Write, unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Bytes)
{
  return fmt::format ("{} {:02x}:{:02x}.{:x}+0x{:02x}/{}", Write ? "W" : "R", Bus, Device, Function, Register, Bytes);
}
inline std::string Shape (const PciAccess &A)
{
  return Shape (A.Write, A.Bus, A.Device, A.Function, A.Register, A.Bytes);
}
inline std::string Rd (unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Bytes)
{
  return Shape (false, Bus, Device, Function, Register, Bytes);
}
inline std::string Wr (unsigned Bus, unsigned Device, unsigned Function, unsigned Register, unsigned Bytes)
{
  return Shape (true, Bus, Device, Function, Register, Bytes);
}

// These take a root bridge's accesses or a machine's whole log.
inline std::vector<std::string> Shapes (const auto &Accesses)
{
  std::vector<std::string> Out;
  for (const PciAccess &A : Accesses) {
    Out.push_back (Shape (A));
  }
  return Out;
}

// The accesses of one function, in order.
inline std::vector<PciAccess> Of (const auto &Accesses, unsigned Bus, unsigned Device, unsigned Function)
{
  std::vector<PciAccess> Out;
  for (const PciAccess &A : Accesses) {
    if (A.Bus == Bus && A.Device == Device && A.Function == Function) {
      Out.push_back (A);
    }
  }
  return Out;
}

inline std::vector<PciAccess> WritesIn (const auto &Accesses)
{
  std::vector<PciAccess> Out;
  for (const PciAccess &A : Accesses) {
    if (A.Write) {
      Out.push_back (A);
    }
  }
  return Out;
}

// The walk's probe of an empty device slot: one class-word read of function 0.
inline void AppendEmptySlots (std::vector<std::string> &Out, unsigned Bus, unsigned FirstDevice, unsigned LastDevice)
{
  for (unsigned D = FirstDevice; D <= LastDevice; D++) {
    Out.push_back (Rd (Bus, D, 0, 0x0A, 2));
  }
}

// Buses that saw any access, in first-seen order.
inline std::vector<unsigned> BusesTouched (const auto &Accesses)
{
  std::vector<unsigned> Out;
  for (const PciAccess &A : Accesses) {
    if (Out.empty () || Out.back () != A.Bus) {
      Out.push_back (A.Bus);
    }
  }
  return Out;
}

inline std::vector<unsigned> BusRange (unsigned First, unsigned Last)
{
  std::vector<unsigned> Out;
  for (unsigned B = First; B <= Last; B++) {
    Out.push_back (B);
  }
  return Out;
}

// One PCI configuration write entry of the boot script table: the 11 bytes
// before its address (opcode, length, width code, count), the address and
// the 4-byte value.
struct ScriptEntry {
  std::vector<uint8_t> Head;
  uint64_t             Address = 0;
  uint32_t             Value = 0;
};

// Opcode 0x0004, length 23, width code 2 (32 bits), count 1.
inline const std::vector<uint8_t> PciWriteEntryHead {0x04, 0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};

// The entries recorded so far, read as the platform publishes them: the
// private data record behind PcdBootScriptPrivateDataPtr holds the table's
// address (8 bytes) and the length used (4 bytes, the 13-byte header
// included, 0 before the first entry); entries follow the header back to
// back.
inline std::vector<ScriptEntry> ScriptEntries (const Platform &P)
{
  std::vector<ScriptEntry> Out;
  UINT64 Record = P.GetPcd64 (gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr);
  if (Record == 0) {
    return Out;
  }
  uint64_t Table = 0;
  uint32_t Length = 0;
  std::memcpy (&Table, reinterpret_cast<const void *> (Record), 8);
  std::memcpy (&Length, reinterpret_cast<const uint8_t *> (Record) + 8, 4);
  if (Table == 0 || Length == 0) {
    return Out;  // the table is made with the first entry
  }
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *> (Table);
  for (uint32_t At = 13; At + 23 <= Length; At += 23) {
    ScriptEntry E;
    E.Head.assign (Bytes + At, Bytes + At + 11);
    std::memcpy (&E.Address, Bytes + At + 11, 8);
    std::memcpy (&E.Value, Bytes + At + 19, 4);
    Out.push_back (E);
  }
  EXPECT_EQ ((Length - 13) % 23, 0u) << "the table holds something other than 23-byte entries";
  return Out;
}

// Sets "DebugMessageConfig" to a preset (2: error messages only), so the
// module's DEBUG_ERROR messages leave it as status codes.
inline void SetDebugPreset (Platform &P, uint8_t Preset)
{
  std::vector<uint8_t> Config (23, 0);
  Config[0] = Preset;
  P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, Config);
}

class PciFixture : public ::testing::Test {
 protected:
  Platform   P;
  PciMachine Machine {P};
  std::unique_ptr<NativeModule> Module;        // the native build, whose internals a test may call
  std::unique_ptr<kelvane::host::Module> Image;  // the loaded KelvaneDxe.efi
  Face Which = Face::Native;                   // set by the suites that run on both faces

  // Loads and starts a build of the module on a board with a running PM
  // timer; the walk is armed afterwards. A test build of the module (a
  // variant) exists only natively.
  void StartModule (const std::string &Variant = "KelvaneDxeNative")
  {
    InstallRunningPmTimer (P);
    OneClockForBothFaces (P);
    if (Which == Face::Image && Variant == "KelvaneDxeNative") {
      Image = LoadModule (P, ModuleLoadOptions {});
      ASSERT_EQ (Image->Start (), EFI_SUCCESS);
      return;
    }
    NativeModuleOptions Options;
    Options.Variant = Variant;
    Module = NativeModule::Load (P, Options);
    ASSERT_EQ (Module->Start (), EFI_SUCCESS);
  }

  // Installs the root bridges (if not yet) and the enumeration-complete
  // protocol, whose installation runs the walk.
  void CompleteEnumeration ()
  {
    Machine.Install ();
    P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, &EnumerationCompleteMarker_);
  }

  // Chipset services that report every function programmed: with them, the
  // access log holds the walk's own reads and nothing else.
  ChipsetServices &AcceptAllChipsetServices ()
  {
    ChipsetServices &Cs = ChipsetServices::Create (P);
    Cs.SetDefaultResult (EFI_SUCCESS);
    Cs.Install ();
    return Cs;
  }

 private:
  uint8_t EnumerationCompleteMarker_ = 0;
};

}  // namespace kelvane::host::test

#endif  // KELVANE_TESTS_PCI_PCI_TEST_SUPPORT_H_
