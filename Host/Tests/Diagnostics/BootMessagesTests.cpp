// A whole boot with "DebugMessageConfig" preset 4 (every class): the log a
// firmware engineer reads, decoded from the records every library sent.
#include "DiagnosticsFixture.h"

#include "Devices/Chipset.h"
#include "Devices/PciRootBridge.h"
#include "Smm/SmmEnvironment.h"

#include <Library/S3BootScriptLib.h>
#include <Protocol/EventProtocols.h>

#include <gmock/gmock.h>

namespace kelvane::host {
namespace {

using testing::Contains;
using testing::IsSupersetOf;

class BootMessagesTest : public DiagnosticsTest {
 protected:
  void Boot ()
  {
    ChipsetOptions Cs;
    Cs.AcpiBase = 0x1800;
    Cs.AcpiControl = 0x80;
    Chipset::Install (P, Cs);
    SmmEnvironment::Install (P);
    PciMachine &Machine = PciMachine::Create (P);
    PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0x3F);
    Rb.AddFunction (0, 0, 0, PciFunctionBuilder::Endpoint (0x8086, 0x3C00, 0x0600).Build ());
    Rb.AddFunction (0, 2, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
    Machine.Install ();
    P.SetPauseStepNs (1000);
    P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 4}}));

    Load ();
    P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
    P.InstallProtocol (gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
    P.ExitBootServices ();
  }
};

TEST_F (BootMessagesTest, LogShowsWhatEachLibraryReported)
{
  Boot ();
  std::vector<std::string> Messages = Listener.DebugMessages ();
  for (const StatusCodeRecord &Record : Listener.Records ()) {
    EXPECT_FALSE (Record.Malformed) << Record.Text;
  }
  // Without chipset services the lookup at start-up says so once, and the
  // walk once for each of the two functions it offers them.
  EXPECT_EQ (std::count (Messages.begin (), Messages.end (), "Q7X DXE Chipset Services can not be found!\n"), 1);
  EXPECT_EQ (std::count (Messages.begin (), Messages.end (),
                         "Q7X DXE Chipset Services can not be found or member ProgramChipsetSsid() isn't implement!\n"), 2);
  EXPECT_THAT (Listener.Assertions (), testing::IsEmpty ());
  // The ready-to-lock save goes through the lock box client.
  EXPECT_THAT (Messages, IsSupersetOf ({"SmmLockBoxDxeLib SaveLockBox - Enter\n", "SmmLockBoxDxeLib SaveLockBox - Exit (Success)\n",
                                        "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n",
                                        "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (Success)\n"}));
  for (const StatusCodeRecord *Record : RecordsOf (StatusCodeKind::DebugMessage)) {
    EXPECT_NE (Record->ErrorLevel.value_or (0) & 0x80000040u, 0u) << Record->Text;
  }

  // The boot script destructor names itself and the module.
  Listener.Clear ();
  EXPECT_EQ (M->Call<decltype (S3BootScriptLibDeinitialize)> ("S3BootScriptLibDeinitialize", M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_THAT (Listener.DebugMessages (), Contains ("S3BootScriptLibDeinitialize() in KelvaneDxe module\n"));
}

}  // namespace
}  // namespace kelvane::host
