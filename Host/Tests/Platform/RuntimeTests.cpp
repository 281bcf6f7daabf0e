// Variables as the print-level control reads them, and the simulated
// processor that the TSC calibration and PCI access drive.
#include "Platform/Platform.h"

#include <Guid/Guids.h>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

// Exercises the simulated platform from both sides: variables seeded by the host are read through
// the runtime services table, and one written there is read back by the host. The port test maps a
// recording handler and compares what reached it with the platform's own access log. The clock
// test ties TSC reads, pauses and stalls to one virtual clock that moves only when told to.
CHAR16 *Name (const char16_t *S) { return const_cast<CHAR16 *>(S); }

TEST (Variables, GetVariableReportsSizeAttributesAndAbsence)
{
  Platform P;
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices ();
  P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, {1, 2, 3, 4, 5},
                 EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE);
  uint8_t Buf[8] = {};
  UINT32 Attr = 0;
  UINTN Size = 2;
  EXPECT_EQ (Rt->GetVariable (Name (u"DebugMessageConfig"), &gDebugMessageConfigGuid, &Attr, &Size, Buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, 5u);
  EXPECT_EQ (Buf[0], 0) << "nothing is copied into a buffer that is too small";
  // The failed call left the needed size, 5, in Size, so the full capacity is set again before the
  // retry.
  Size = sizeof (Buf);
  ASSERT_EQ (Rt->GetVariable (Name (u"DebugMessageConfig"), &gDebugMessageConfigGuid, &Attr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ (Size, 5u);
  EXPECT_EQ (Buf[4], 5);
  EXPECT_EQ (Attr, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE);
  EXPECT_EQ (Rt->GetVariable (Name (u"DebugMessageConfig"), &gEfiHobListGuid, nullptr, &Size, Buf), EFI_NOT_FOUND)
    << "the vendor GUID is part of the name";
  EXPECT_EQ (Rt->GetVariable (Name (u"Other"), &gDebugMessageConfigGuid, nullptr, &Size, Buf), EFI_NOT_FOUND);

  uint8_t New[] = {9};
  ASSERT_EQ (Rt->SetVariable (Name (u"Other"), &gDebugMessageConfigGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, New), EFI_SUCCESS);
  EXPECT_EQ (P.GetVariable (u"Other", gDebugMessageConfigGuid), (std::vector<uint8_t>{9}));
  // GetNextVariableName walks both, then reports the end.
  CHAR16 Walk[64] = {};
  EFI_GUID Vendor = {};
  int Count = 0;
  for (;;) {
    // NameSize is overwritten by the call, so each pass restores it; Walk and Vendor carry the
    // position onwards.
    UINTN NameSize = sizeof (Walk);
    EFI_STATUS S = Rt->GetNextVariableName (&NameSize, Walk, &Vendor);
    if (S == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ (S, EFI_SUCCESS);
    // Bounds the walk, so an enumeration that never ends fails instead of hanging.
    ASSERT_LT (++Count, 10);
  }
  EXPECT_EQ (Count, 2);
}

TEST (Variables, NotAvailableYetModeAnswersEveryAccess)
{
  Platform P;
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices ();
  P.SetVariable (u"V", gDebugMessageConfigGuid, {1});
  P.SetVariableServiceAvailable (false);
  uint8_t Buf[4];
  UINTN Size = sizeof (Buf);
  EXPECT_EQ (Rt->GetVariable (Name (u"V"), &gDebugMessageConfigGuid, nullptr, &Size, Buf), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ (Rt->SetVariable (Name (u"V"), &gDebugMessageConfigGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, Buf), EFI_NOT_AVAILABLE_YET);
  P.SetVariableServiceAvailable (true);
  // Success here shows that the outage hid the variable without removing it.
  EXPECT_EQ (Rt->GetVariable (Name (u"V"), &gDebugMessageConfigGuid, nullptr, &Size, Buf), EFI_SUCCESS);
}

class Recorder : public IoPortHandler {
 public:
  // The value depends on the port and ignores the width, so a test can see which port was read and
  // that the platform does the truncation.
  uint32_t Read (uint16_t Port, unsigned Width) override { return 0x12345678u + Port; }
  void Write (uint16_t Port, unsigned Width, uint32_t Value) override { Writes.push_back ({Port, uint8_t (Width), true, Value}); }
  std::vector<IoAccess> Writes;
};

TEST (Processor, PortsDecodeWhereMappedAndEveryAccessIsLogged)
{
  Platform P;
  Recorder Dev;
  P.MapIoPorts (0xCF8, 8, &Dev);
  EXPECT_EQ (P.IoRead (0x80, 1), 0xFFu) << "undecoded ports float high";
  EXPECT_EQ (P.IoRead (0x80, 2), 0xFFFFu);
  EXPECT_EQ (P.IoRead (0x80, 4), 0xFFFFFFFFu);
  // 0x12345678 + 0xCFC is 0x12346374, and a two-byte read keeps 0x6374.
  EXPECT_EQ (P.IoRead (0xCFC, 2), (0x12345678u + 0xCFC) & 0xFFFF);
  P.IoWrite (0xCF8, 4, 0x8000F840);
  P.IoWrite (0x80, 1, 0x1234);  // dropped, and truncated to the width in the log
  ASSERT_EQ (Dev.Writes.size (), 1u);
  EXPECT_EQ (Dev.Writes[0].Value, 0x8000F840u);
  const auto &Log = P.IoLog ();
  // Four reads and two writes, unmapped ports included, so index 4 is the first write.
  ASSERT_EQ (Log.size (), 6u);
  EXPECT_TRUE (Log[4].Write);
  EXPECT_EQ (Log[4].Port, 0xCF8);
  EXPECT_EQ (Log[5].Value, 0x34u);
}

TEST (Processor, TscFollowsTheVirtualClock)
{
  Platform P;
  P.SetTscFrequency (2400000000ull);
  P.SetPauseStepNs (250);
  uint64_t T0 = P.ReadTsc ();
  EXPECT_EQ (P.ReadTsc (), T0) << "the virtual clock does not move by itself";
  P.AdvanceClockNs (1000000);
  // 2.4 GHz is 2.4 ticks per nanosecond: 1000000 ns give 2400000 ticks.
  EXPECT_EQ (P.ReadTsc () - T0, 2400000u);
  for (int K = 0; K < 4; K++) {
    P.CpuPause ();
  }
  // 1000000 ns plus four pauses of 250 ns.
  EXPECT_EQ (P.ClockNs (), 1001000u);
  EXPECT_EQ (P.PauseCount (), 4u);
  // Stall counts microseconds, so 10 adds 10000 ns.
  EXPECT_EQ (P.BootServices ()->Stall (10), EFI_SUCCESS);
  EXPECT_EQ (P.ClockNs (), 1011000u);
}

}  // namespace
}  // namespace kelvane::host::test
