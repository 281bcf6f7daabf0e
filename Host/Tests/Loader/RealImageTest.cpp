// The real KelvaneDxe.efi, loaded by the loader, against the natively built
// module on identical boards: the same boot flow must produce the same
// platform calls, port accesses, configuration accesses and messages.
#include "Loader/LoadedImage.h"

#include "Devices/Chipset.h"
#include "Devices/PciRootBridge.h"
#include "Module/NativeModule.h"
#include "Smm/SmmEnvironment.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Protocol/EventProtocols.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace kelvane::host {
namespace {

// What a run leaves for comparison. Addresses differ between the two builds
// (the image lives in platform pages, the native module where dlopen put
// it), so hexadecimal numbers of eight or more digits are masked.
struct Observed {
  std::vector<std::string> Calls;       // the module's service calls
  std::vector<std::string> Ports;       // port accesses; a run of PM timer reads counts once
  std::vector<std::string> PciAccesses;
  std::vector<std::string> Messages;    // debug messages and assertions
  std::vector<uint32_t>    Subsystems;  // register 0x2C of each function afterwards
  EFI_STATUS               EntryStatus = 0;
  bool                     InterruptsEnabled = false;
  size_t                   ConfigTables = 0;
  uint64_t                 TscFrequency = 0;  // what the calibration published
};

std::string MaskAddresses (const std::string &Text)
{
  static const std::regex Address ("0x[0-9A-Fa-f]{8,}");
  return std::regex_replace (Text, Address, "0x<addr>");
}

enum class Build { Native, Image };

Observed RunBootFlow (Build Which)
{
  Platform P;
  // The image's CpuPause is the real instruction and does not move the
  // virtual clock; with the host clock the TSC calibration's wait ends in
  // both builds after the same PM timer interval.
  P.UseHostClock (true);
  ChipsetOptions Cs;
  Cs.AcpiBase = 0x1800;
  Cs.AcpiControl = 0x80;
  Chipset::Install (P, Cs);
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment::Install (P);
  PciMachine &Machine = PciMachine::Create (P);
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0x3F);
  Rb.AddFunction (0, 0, 0, PciFunctionBuilder::Endpoint (0x8086, 0x3C00, 0x0600).Build ());
  Rb.AddFunction (0, 2, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
  Rb.AddFunction (0, 3, 0, PciFunctionBuilder::Bridge (0x8086, 0x3C02, 0, 1, 1).Capability (0x40, 0x0D).Build ());
  Rb.AddFunction (1, 0, 0, PciFunctionBuilder::Endpoint (0x15B3, 0x1017).Set (0x0E, 1, 0x80).Build ());  // multi-function
  Rb.AddFunction (1, 0, 1, PciFunctionBuilder::Endpoint (0x15B3, 0x1018).Build ());
  Machine.Install ();
  // Print level preset 4 (every class): the messages exercise the image's
  // variable argument lists and the status code path.
  std::vector<uint8_t> DebugConfig (23, 0);
  DebugConfig[0] = 4;
  P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, DebugConfig);

  Observed O;
  std::unique_ptr<NativeModule> Native;
  std::unique_ptr<LoadedImage>  Image;
  if (Which == Build::Native) {
    Native = NativeModule::Load (P);
    O.EntryStatus = Native->Start ();
  } else {
    Image = LoadedImage::Load (P, std::filesystem::path (KELVANE_EFI_IMAGE_PATH));
    O.EntryStatus = Image->Start ();
  }
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  P.InstallProtocol (gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  P.ExitBootServices ();

  for (const CallRecord &C : P.Calls ()) {
    if (C.Module == "KelvaneDxe") {
      O.Calls.push_back (MaskAddresses (fmt::format ("{} {} -> {} at TPL {}", C.Service, C.Detail, StatusName (C.Result), C.Tpl)));
    }
  }
  const uint16_t Timer = Chipset::PmTimerOffset + 0x1800;
  for (const IoAccess &A : P.IoLog ()) {
    std::string Line = fmt::format ("{} {:#x} w{} {:#x}", A.Write ? 'W' : 'R', A.Port, A.Width,
                                    A.Port == Timer ? 0 : A.Value);
    if (A.Port != Timer || O.Ports.empty () || O.Ports.back () != Line) {
      O.Ports.push_back (Line);
    }
  }
  for (const PciAccess &A : Machine.Accesses ()) {
    O.PciAccesses.push_back (Describe (A));
  }
  for (const StatusCodeRecord &R : Listener.Records ()) {
    O.Messages.push_back (MaskAddresses (R.Text));
  }
  for (const auto &[B, D, F] : std::vector<std::tuple<int, int, int>>{{0, 0, 0}, {0, 2, 0}, {0, 3, 0}, {1, 0, 0}, {1, 0, 1}}) {
    const PciConfigSpace *S = Machine.Function (0, B, D, F);
    O.Subsystems.push_back (S->Read ((S->Read (0x0E, 1) & 0x7F) == 1 ? 0x44 : 0x2C, 4));
  }
  O.InterruptsEnabled = P.InterruptsEnabled ();
  O.ConfigTables = P.SystemTable ()->NumberOfTableEntries;
  if (const auto *Tsc = static_cast<const uint64_t *>(P.ConfigurationTable (gTscFrequencyGuid))) {
    O.TscFrequency = *Tsc;
  }
  return O;
}

TEST (RealImage, RunsTheBootFlowAsTheNativeModuleDoes)
{
  const Observed Native = RunBootFlow (Build::Native);
  const Observed Image = RunBootFlow (Build::Image);

  EXPECT_EQ (Image.EntryStatus, EFI_SUCCESS);
  EXPECT_EQ (Image.EntryStatus, Native.EntryStatus);
  EXPECT_EQ (Image.Calls, Native.Calls);
  EXPECT_EQ (Image.Ports, Native.Ports);
  EXPECT_EQ (Image.PciAccesses, Native.PciAccesses);
  EXPECT_EQ (Image.Messages, Native.Messages);
  EXPECT_EQ (Image.Subsystems, Native.Subsystems);
  EXPECT_EQ (Image.InterruptsEnabled, Native.InterruptsEnabled);
  EXPECT_EQ (Image.ConfigTables, Native.ConfigTables);

  // The run did something worth comparing: the walk programmed the
  // functions, the TSC calibration reached the chipset through CF8 and
  // measured something (the image reads the processor's own TSC, the native
  // module the platform's, so the values differ), and messages with
  // arguments were decoded.
  EXPECT_EQ (Image.Subsystems[1], 0x15338086u);
  EXPECT_THAT (Image.Ports, testing::Contains (testing::StartsWith ("W 0xcf8 w4 0x8000fa40")));
  EXPECT_NE (Image.TscFrequency, 0u);
  EXPECT_NE (Native.TscFrequency, 0u);
  EXPECT_THAT (Image.Messages, testing::Contains ("SmmLockBoxDxeLib SaveLockBox - Exit (Success)\n"));
}

}  // namespace
}  // namespace kelvane::host
