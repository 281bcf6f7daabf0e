// TSC calibration against the chipset's ACPI PM timer, on the virtual clock:
// the timer and the TSC both follow Platform::ClockNs, which moves only by
// the pause step on each CpuPause of the wait.
#include "SupportTest.h"

#include "BothFaces.h"
#include "Devices/Chipset.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Library/TscTimerLib.h>

namespace kelvane::host::test {
namespace {

constexpr uint64_t Tsc24GHz = 2400000000ull;

ChipsetOptions Acpi (uint16_t Base, uint8_t Control, unsigned Bits = 24, std::optional<uint16_t> Function2Base = {})
{
  ChipsetOptions O;
  O.AcpiBase = Base;
  O.AcpiControl = Control;
  O.PmTimerBits = Bits;
  O.Function2Base = Function2Base;
  return O;
}

class TscTimerTest : public ::testing::Test {
 protected:
  void Install (ChipsetOptions Options)
  {
    C = &Chipset::Install (P, Options);
    M = NativeModule::Load (P);
  }

  EFI_STATUS Construct ()
  {
    CaptureServiceTables (*M, P);
    return KV_CALL (*M, DxeTscTimerLibConstructor, M->ImageHandle (), P.SystemTable ());
  }

  // Starts the clock 200 ns in (0.72 timer ticks, so the wait's 3580 ticks
  // are reached after exactly 1000 pauses of 1 us) with a 2.4 GHz TSC: a
  // correct measurement sees exactly 2,400,000 TSC ticks.
  void OneMillisecondWait ()
  {
    P.SetTscFrequency (Tsc24GHz);
    P.AdvanceClockNs (200);
    P.SetPauseStepNs (1000);
  }

  UINT64 Published () const
  {
    auto *Table = static_cast<UINT64 *> (P.ConfigurationTable (gTscFrequencyGuid));
    return Table != nullptr ? *Table : 0;
  }
  UINT64 ModuleValue () { return Global<UINT64> (*M, "mTscFrequency"); }

  Platform                      P;
  Chipset                      *C = nullptr;
  std::unique_ptr<NativeModule> M;
};

TEST_F (TscTimerTest, PublishedFrequencyIsAdoptedWithoutTouchingHardware)
{
  static UINT64 Existing = 3100000000ull;
  Install (Acpi (0x500, 0x80));
  ASSERT_EQ (P.InstallConfigurationTable (gTscFrequencyGuid, &Existing), EFI_SUCCESS);
  P.ClearIoLog ();
  P.ClearCalls ();

  EXPECT_EQ (Construct (), EFI_SUCCESS);
  EXPECT_EQ (ModuleValue (), 3100000000ull);
  EXPECT_EQ (P.ConfigurationTable (gTscFrequencyGuid), &Existing);
  EXPECT_EQ (Existing, 3100000000ull);
  EXPECT_TRUE (P.IoLog ().empty ());
  EXPECT_EQ (C->Timer ().Reads (), 0u);
  EXPECT_EQ (CallsBy (P, "InstallConfigurationTable"), 0u);
  EXPECT_EQ (CallsBy (P, "AllocatePool"), 0u);
}

TEST_F (TscTimerTest, MeasuresExactlyOverTheWaitAndPublishesOnce)
{
  Install (Acpi (0x500, 0x80));
  OneMillisecondWait ();
  ASSERT_EQ (M->Start (), EFI_SUCCESS);

  EXPECT_EQ (Published (), 2400000000ull);
  EXPECT_EQ (ModuleValue (), 2400000000ull);
  EXPECT_EQ (CallsBy (P, "InstallConfigurationTable"), 1u);
  auto *Table = P.ConfigurationTable (gTscFrequencyGuid);
  bool InPool = false;
  for (const PoolAllocation &A : P.PoolAllocations ()) {
    InPool |= A.Buffer == Table && A.Size == sizeof (UINT64) && A.Type == EfiBootServicesData;
  }
  EXPECT_TRUE (InPool) << "the table is an 8-byte EfiBootServicesData pool buffer that stays allocated";
}

// The wait looks at 24 bits, so a timer that wraps during it (24 or 32 bits
// wide) still waits its 3580 ticks.
TEST_F (TscTimerTest, TimerWrapDuringTheWait)
{
  struct Case {
    unsigned Bits;
    uint64_t StartTicks;
  } Cases[] = {{24, 0xFFFFFFu - 1000}, {32, 0xFFFFFFFFull - 1000}, {32, 0xFFFFFFu - 1000}};
  for (const Case &K : Cases) {
    SCOPED_TRACE (::testing::Message () << K.Bits << "-bit timer starting at " << K.StartTicks);
    Platform Q;
    Chipset &Chip = Chipset::Install (Q, Acpi (0x500, 0x80, K.Bits));
    Chip.Timer ().SetStartTicks (K.StartTicks);
    Q.SetTscFrequency (Tsc24GHz);
    Q.AdvanceClockNs (200);
    Q.SetPauseStepNs (1000);
    auto Module = NativeModule::Load (Q);
    CaptureServiceTables (*Module, Q);
    EXPECT_EQ (KV_CALL (*Module, CalculateTscFrequency), 2400000000ull);
    EXPECT_EQ (Q.PauseCount (), 1000u);
  }
}

// A reading 3579 ticks after the start does not end the wait; 3580 does,
// also across the 24-bit wrap.
TEST_F (TscTimerTest, WaitEndsAtTheFirstReading3580TicksOn)
{
  struct Case {
    std::vector<uint32_t> Readings;
    uint64_t              TimerReads;
    uint64_t              Pauses;
  } Cases[] = {
    {{0x1234, 0x1234 + 3580}, 2, 0},
    {{0x1234, 0x1234 + 3579, 0x1234 + 3580}, 3, 1},
    {{0x1234, 0x1234 + 1, 0x1234 + 3579, 0x1234 + 4000}, 4, 2},
    {{0xFFFFF0, (0xFFFFF0 + 3579) & 0xFFFFFF, (0xFFFFF0 + 3580) & 0xFFFFFF}, 3, 1},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE (::testing::Message () << K.Readings.size () << " readings from " << K.Readings[0]);
    Platform Q;
    Chipset &Chip = Chipset::Install (Q, Acpi (0x500, 0x80));
    Chip.Timer ().Script (K.Readings);
    Q.SetTscFrequency (Tsc24GHz);
    Q.SetPauseStepNs (1000);
    auto Module = NativeModule::Load (Q);
    CaptureServiceTables (*Module, Q);
    // Each pause is 1 us, so 2400 TSC ticks: the result counts the pauses.
    EXPECT_EQ (KV_CALL (*Module, CalculateTscFrequency), K.Pauses * 2400u * 1000u);
    EXPECT_EQ (Chip.Timer ().Reads (), K.TimerReads);
  }
}

// With each timer read taking 1 us, the TSC counts exactly the reads after
// the starting one: it is read right after the starting reading and right
// after the last one. Read before the starting reading, or a pause late, it
// would count more.
TEST_F (TscTimerTest, TscReadRightAfterTheFirstAndLastTimerReadings)
{
  Install (Acpi (0x500, 0x80));
  C->Timer ().Script ({0x1234, 0x1234 + 3579, 0x1234 + 3580});
  C->Timer ().SetReadCostNs (1000);
  P.SetTscFrequency (Tsc24GHz);
  P.SetPauseStepNs (1000);
  CaptureServiceTables (*M, P);
  // Two reads after the starting one and one pause between them: 3 us.
  EXPECT_EQ (KV_CALL (*M, CalculateTscFrequency), 3u * 2400u * 1000u);
}

TEST_F (TscTimerTest, AcpiRangeEnabledOnlyWhenItIsNot)
{
  struct Case {
    const char *What;
    uint16_t    Base;
    uint8_t     Control;
    uint16_t    ExpectedBase;
    uint8_t     ExpectedControl;
    uint16_t    TimerPort;
    size_t      ConfigWrites;
  } Cases[] = {
    {"enable bit clear: 0x500 programmed, other bits kept", 0x1800, 0x25, 0x500, 0xA5, 0x508, 2},
    {"enable bit set: nothing written, chipset's base used", 0x1800, 0xA5, 0x1800, 0xA5, 0x1808, 0},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE (K.What);
    Platform Q;
    Chipset &Chip = Chipset::Install (Q, Acpi (K.Base, K.Control));
    auto Module = NativeModule::Load (Q);
    CaptureServiceTables (*Module, Q);
    EXPECT_NE (KV_CALL (*Module, CalculateTscFrequency), 0u);

    EXPECT_EQ (Chip.AcpiBase (), K.ExpectedBase);
    EXPECT_EQ (Chip.AcpiControl (), K.ExpectedControl);
    EXPECT_EQ (Chip.Timer ().Port (), K.TimerPort);
    EXPECT_GT (Chip.Timer ().Reads (), 1u);
    std::vector<Cf8Access> Writes;
    for (const Cf8Access &A : Chip.Cf8 ().Accesses ()) {
      if (A.Write) {
        Writes.push_back (A);
      }
    }
    ASSERT_EQ (Writes.size (), K.ConfigWrites);
    if (K.ConfigWrites == 2) {
      EXPECT_EQ (Writes[0].Register, 0x40u);
      EXPECT_EQ (Writes[0].Width, 2u);
      EXPECT_EQ (Writes[0].Value, 0x500u);
      EXPECT_EQ (Writes[1].Register, 0x44u);
      EXPECT_EQ (Writes[1].Width, 1u);
      EXPECT_EQ (Writes[1].Value, 0xA5u);
      for (const Cf8Access &W : Writes) {
        EXPECT_EQ (W.Bus, 0);
        EXPECT_EQ (W.Device, 31);
        EXPECT_EQ (W.Function, 0);
      }
    }
  }
}

// The timer port comes from function 2 with bits 1..0 dropped, whatever
// function 0 holds.
TEST_F (TscTimerTest, TimerPortFromFunction2WithLowBitsDropped)
{
  Install (Acpi (0x1800, 0x80, 24, 0x0501));
  CaptureServiceTables (*M, P);
  P.ClearCalls ();
  EXPECT_NE (KV_CALL (*M, CalculateTscFrequency), 0u);
  EXPECT_EQ (CallsBy (P, "AllocatePool"), 0u);

  EXPECT_EQ (C->Timer ().Port (), 0x508);
  EXPECT_GT (C->Timer ().Reads (), 1u);
  for (const IoAccess &A : P.IoLog ()) {
    if (A.Port != 0xCF8 && (A.Port & ~3) != 0xCFC) {
      EXPECT_EQ (A.Port, 0x508);
      EXPECT_EQ (A.Width, 4);
      EXPECT_FALSE (A.Write);
    }
  }
}

// Where the chipset decodes the timer: function 2's base with bits 1..0
// dropped, plus 8, only while 0x44 bit 7 is set and all four ports fit.
TEST (ChipsetDecode, PmTimerPortFollowsTheAcpiRegisters)
{
  struct Case {
    uint8_t                 Control;
    uint16_t                Function2Base;
    std::optional<uint16_t> Port;
  };
  for (const Case &K : {Case{0x80, 0x0501, 0x0508}, Case{0x00, 0x0501, std::nullopt}, Case{0x80, 0xFFF4, 0xFFFC},
                        Case{0x80, 0xFFF8, std::nullopt}}) {
    Platform P;
    Chipset &C = Chipset::Install (P, Acpi (0x0500, K.Control, 24, K.Function2Base));
    EXPECT_EQ (C.PmTimerPort (), K.Port) << std::hex << "base 0x" << K.Function2Base;
    if (K.Port) {
      EXPECT_NE (P.IoRead (*K.Port, 4), 0xFFFFFFFFu);
    }
  }
}

// Each configuration access runs with interrupts off, from before 0xCF8 is
// saved until after it is put back; the caller's interrupt state is
// restored, on or off.
TEST_F (TscTimerTest, ConfigAccessesAreCriticalSections)
{
  for (bool Enabled : {true, false}) {
    SCOPED_TRACE (Enabled ? "interrupts on" : "interrupts off");
    Platform Q;
    Chipset &Chip = Chipset::Install (Q, Acpi (0x1800, 0x00));
    Q.IoWrite (0xCF8, 4, 0x8000F8F0u);
    Chip.Cf8 ().ClearLog ();
    Q.SetInterruptsEnabled (Enabled);
    auto Module = NativeModule::Load (Q);
    CaptureServiceTables (*Module, Q);
    EXPECT_NE (KV_CALL (*Module, CalculateTscFrequency), 0u);

    ASSERT_EQ (Chip.Cf8 ().Accesses ().size (), 5u);  // read 0x44, write 0x40, read+write 0x44, read f2 0x40
    for (const Cf8Access &A : Chip.Cf8 ().Accesses ()) {
      EXPECT_FALSE (A.InterruptsEnabled);
    }
    EXPECT_EQ (Chip.Cf8 ().AddressRegister (), 0x8000F8F0u);
    EXPECT_EQ (Chip.Cf8 ().AddressPortReads (), 4u);
    EXPECT_EQ (Chip.Cf8 ().AddressPortWrites (), 8u);  // select and restore, per access
    EXPECT_EQ (Chip.Cf8 ().AddressPortAccessesWithInterrupts (), 0u);
    EXPECT_EQ (Q.InterruptsEnabled (), Enabled);
  }
}

// No value to measure: nothing is published, the module keeps 0 and the
// buffer goes back to the pool.
void ExpectNothingPublished (const std::function<void (Chipset &, Platform &)> &Break)
{
  Platform Q;
  Chipset &Chip = Chipset::Install (Q, Acpi (0x500, 0x80));
  Break (Chip, Q);
  auto Module = NativeModule::Load (Q);
  CaptureServiceTables (*Module, Q);
  size_t Pool = Q.PoolAllocations ().size ();

  EXPECT_EQ (KV_CALL (*Module, DxeTscTimerLibConstructor, Module->ImageHandle (), Q.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (Q.ConfigurationTable (gTscFrequencyGuid), nullptr);
  EXPECT_EQ (Global<UINT64> (*Module, "mTscFrequency"), 0u);
  EXPECT_EQ (Q.PoolAllocations ().size (), Pool);
  EXPECT_EQ (Q.DoubleFreeCount (), 0u);
  EXPECT_EQ (CallsBy (Q, "InstallConfigurationTable"), 0u);
}

TEST (TscTimerStopped, PublishesNothing)
{
  ExpectNothingPublished ([] (Chipset &, Platform &Q) { Q.SetTscFrequency (0); });
}

// A timer that never reaches the end of the wait: the wait gives up after
// its bound of timer reads, each case in a process of its own.
struct DeadTimerCase {
  const char                                 *Name;
  std::function<void (Chipset &, Platform &)> Break;
};

class DeadTimer : public ::testing::TestWithParam<DeadTimerCase> {};

TEST_P (DeadTimer, WaitsOutTheReadBoundAndPublishesNothing)
{
  ExpectNothingPublished (GetParam ().Break);
}

INSTANTIATE_TEST_SUITE_P (
  , DeadTimer,
  ::testing::Values (DeadTimerCase{"Stopped", [] (Chipset &Chip, Platform &) { Chip.Timer ().SetStopped (true); }},
                     DeadTimerCase{"PortDecodesNothing", [] (Chipset &, Platform &Q) { Q.MapIoPorts (0x508, 4, nullptr); }}),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST_F (TscTimerTest, StoppedTimerIsGivenUpOnAfterTheReadBoundWithOneError)
{
  Install (Acpi (0x500, 0x80));
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  C->Timer ().SetStopped (true);
  P.SetIoLogEnabled (false);
  CaptureServiceTables (*M, P);
  PrintErrors (*M, P);
  Listener.Clear ();

  EXPECT_EQ (KV_CALL (*M, DxeTscTimerLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  // The starting reading, then the bounded wait.
  EXPECT_EQ (C->Timer ().Reads (), 1u + TSC_TIMER_MAX_TIMER_READS);
  EXPECT_THAT (Listener.DebugMessages (),
               ::testing::ElementsAre ("TSC calibration: ACPI PM timer at port 0x508 did not advance, no TSC frequency\n"));
  EXPECT_TRUE (Listener.Assertions ().empty ());
}

// Without a buffer, or with a published null pointer, there is no value:
// nothing is read through null, nothing measured, the module keeps 0.
TEST_F (TscTimerTest, NoBufferOrNullTableLeavesZero)
{
  for (bool NullTable : {false, true}) {
    SCOPED_TRACE (NullTable ? "published null pointer" : "allocation fails");
    Platform Q;
    StatusCodeListener &Listener = StatusCodeListener::Install (Q);
    Chipset &Chip = Chipset::Install (Q, Acpi (0x500, 0x80));
    static UINT64 Placeholder = 1;
    if (NullTable) {
      ASSERT_EQ (Q.InstallConfigurationTable (gTscFrequencyGuid, &Placeholder), EFI_SUCCESS);
      EFI_SYSTEM_TABLE *St = Q.SystemTable ();
      for (UINTN I = 0; I < St->NumberOfTableEntries; I++) {
        if (St->ConfigurationTable[I].VendorGuid == gTscFrequencyGuid) {
          St->ConfigurationTable[I].VendorTable = nullptr;
        }
      }
    }
    auto Module = NativeModule::Load (Q);
    CaptureServiceTables (*Module, Q);
    if (!NullTable) {
      Q.FailCall ("AllocatePool");
    }
    Q.ClearIoLog ();

    EXPECT_EQ (KV_CALL (*Module, DxeTscTimerLibConstructor, Module->ImageHandle (), Q.SystemTable ()), EFI_SUCCESS);
    EXPECT_EQ (Global<UINT64> (*Module, "mTscFrequency"), 0u);
    EXPECT_TRUE (Q.IoLog ().empty ());
    EXPECT_EQ (Chip.Timer ().Reads (), 0u);
    EXPECT_EQ (CallsBy (Q, "InstallConfigurationTable"), 0u);
    EXPECT_THAT (Listener.Assertions (),
                 ::testing::ElementsAre (::testing::HasSubstr ("DxeTscTimerLib.cpp")));
    EXPECT_THAT (Listener.Assertions (),
                 ::testing::ElementsAre (::testing::EndsWith (NullTable ? "TscFrequency != ((void *) 0)" : "!EFI_ERROR (Status)")));
  }
}

TEST_F (TscTimerTest, FailedInstallationStillKeepsTheMeasuredValue)
{
  Install (Acpi (0x500, 0x80));
  OneMillisecondWait ();
  CaptureServiceTables (*M, P);
  P.FailCall ("InstallConfigurationTable");
  EXPECT_EQ (KV_CALL (*M, DxeTscTimerLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (ModuleValue (), 2400000000ull);
  EXPECT_EQ (P.ConfigurationTable (gTscFrequencyGuid), nullptr);
}

}  // namespace
}  // namespace kelvane::host::test

namespace kelvane::host::test {
namespace {

// The calibration as the module's entry runs it, on the clock both faces
// share: the image reads the TSC through the trapped rdtsc, the native build
// through its shim, and both publish the board's rate with the window's own
// error (+130 ppm: the 3580-tick window, 1,000,127 ns, is first seen crossed
// 1,000,130 ns on).
class TscCalibration : public testing::TestWithParam<Face> {};

TEST_P (TscCalibration, PublishesTheSameRateOnBothFaces)
{
  Platform P;
  OneClockForBothFaces (P);
  P.SetTscFrequency (Tsc24GHz);
  Chipset::Install (P, Acpi (0x500, 0x80));
  ModuleLoadOptions O;
  O.Which = GetParam ();
  auto M = LoadModule (P, O);
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  const auto *Table = static_cast<const UINT64 *> (P.ConfigurationTable (gTscFrequencyGuid));
  ASSERT_NE (Table, nullptr);
  EXPECT_EQ (*Table, 2400312000ull);
  EXPECT_EQ (CallsBy (P, "InstallConfigurationTable"), 1u);
}

KELVANE_ON_BOTH_FACES (TscCalibration);

}  // namespace
}  // namespace kelvane::host::test
