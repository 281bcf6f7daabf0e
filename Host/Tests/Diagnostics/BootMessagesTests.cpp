// A whole boot with "DebugMessageConfig" preset 4 (every class): the log a
// firmware engineer reads, decoded from the records every library sent.
#include "BothFaces.h"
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

// The board of the boot: a chipset, SMM, two functions and every class of
// message enabled.
void InstallBoard (Platform &P)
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
  P.SetVariable (DebugMessageConfigName, gDebugMessageConfigGuid, DebugMessageConfig ({{0, 4}}));
}

// Started: the walk, ready to lock and the end of boot services.
void BootOn (Platform &P)
{
  P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, nullptr);
  P.InstallProtocol (gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
  P.ExitBootServices ();
}

// What each library reported in the log of a boot.
void ExpectTheLibrariesReports (const StatusCodeListener &Listener)
{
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
  for (const StatusCodeRecord &Record : Listener.Records ()) {
    if (Record.Kind == StatusCodeKind::DebugMessage) {
      EXPECT_NE (Record.ErrorLevel.value_or (0) & 0x80000040u, 0u) << Record.Text;
    }
  }
}

class BootMessagesTest : public DiagnosticsTest {
 protected:
  void Boot ()
  {
    InstallBoard (P);
    P.SetPauseStepNs (1000);
    Load ();
    BootOn (P);
  }
};

class BootMessagesOnBothFaces : public test::OnBothFaces<DiagnosticsOnAFace> {
 protected:
  void Boot ()
  {
    InstallBoard (P);
    Start ();
    BootOn (P);
  }
};

TEST_P (BootMessagesOnBothFaces, LogShowsWhatEachLibraryReported)
{
  Boot ();
  ExpectTheLibrariesReports (Listener);
}

// How each of the boot's messages went out: a debug code from the module's
// file GUID, behind a 20-byte header, its argument slots 8-byte aligned.
TEST_P (BootMessagesOnBothFaces, EveryMessageGoesOutAsADebugCode)
{
  Boot ();
  const std::vector<const StatusCodeRecord *> Messages = RecordsOf (StatusCodeKind::DebugMessage);
  ASSERT_FALSE (Messages.empty ());
  for (const StatusCodeRecord *Record : Messages) {
    SCOPED_TRACE (Record->Text);
    ExpectSentAs (*Record, 0x00000003u, 0x03050000u, gEfiStatusCodeDataTypeDebugGuid);
    EXPECT_EQ (Record->HeaderSize (), 20);
    EXPECT_EQ ((Record->DataAddress + 20 + DEBUG_INFO_ARGUMENTS_OFFSET) % 8, 0u);
  }
}

KELVANE_ON_BOTH_FACES (BootMessagesOnBothFaces);

// On the one virtual clock the two faces send the same log: the same texts
// at the same levels, in the same order.
TEST (BootMessagesOfBothFaces, AreTheSame)
{
  struct Logged {
    std::string Text;
    uint32_t    Level;
    bool        operator== (const Logged &) const = default;
  };
  auto LogOf = [] (Face Which) {
    Platform P;
    StatusCodeListener &Listener = StatusCodeListener::Install (P);
    InstallBoard (P);
    OneClockForBothFaces (P);
    ModuleLoadOptions Options;
    Options.Which = Which;
    std::unique_ptr<Module> M = LoadModule (P, Options);
    EXPECT_EQ (M->Start (), EFI_SUCCESS);
    BootOn (P);
    std::vector<Logged> Log;
    for (const StatusCodeRecord &Record : Listener.Records ()) {
      if (Record.Kind == StatusCodeKind::DebugMessage) {
        Log.push_back ({Record.Text, Record.ErrorLevel.value_or (0)});
      }
    }
    return Log;
  };
  std::vector<Logged> Native = LogOf (Face::Native);
  std::vector<Logged> Image = LogOf (Face::Image);
  ASSERT_FALSE (Native.empty ());
  ASSERT_EQ (Image.size (), Native.size ());
  for (size_t I = 0; I < Native.size (); I++) {
    EXPECT_EQ (Image[I].Text, Native[I].Text) << "message " << I;
    EXPECT_EQ (Image[I].Level, Native[I].Level) << "message " << I;
  }
}

TEST_F (BootMessagesTest, LogShowsWhatEachLibraryReported)
{
  Boot ();
  ExpectTheLibrariesReports (Listener);

  // The boot script destructor names itself and the module.
  Listener.Clear ();
  EXPECT_EQ (M->Call<decltype (S3BootScriptLibDeinitialize)> ("S3BootScriptLibDeinitialize", M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_THAT (Listener.DebugMessages (), Contains ("S3BootScriptLibDeinitialize() in KelvaneDxe module\n"));
}

}  // namespace
}  // namespace kelvane::host
