// The fault sweep's pieces on plain data (point names, the sample, the
// classes), and boots of the native build with one call failed: the points a
// sweep found faults at, and the services only the sweep's platform
// extension can fail.
#include "Board/DefaultBoard.h"
#include "Faults/FaultSweep.h"

#include <gtest/gtest.h>

#include <csignal>

namespace kelvane::host::test {
namespace {

TEST (FaultPoints, NamesReadBackAndMalformedOnesAreRefused)
{
  for (const char *Text : {"platform:Pcd.Get64#7", "smm:InSmm#1", "platform:Notify#12"}) {
    std::optional<FaultPoint> P = ParsePoint (Text);
    ASSERT_TRUE (P) << Text;
    EXPECT_EQ (PointName (*P), Text);
  }
  for (const char *Text : {"", "Pcd.Get64#7", "dxe:Pcd.Get64#7", "platform:#3", "platform:Pcd.Get64", "platform:Pcd.Get64#",
                           "platform:Pcd.Get64#0", "platform:Pcd.Get64#-1", "platform:Pcd.Get64#1x", "platform:Pcd.Get64#99999999999"}) {
    EXPECT_FALSE (ParsePoint (Text)) << Text;
  }
}

TEST (FaultPoints, TheSampleIsSpreadOverTheBootAndTheSameEveryTime)
{
  BootRecord Free;
  Free.PlatformCalls = {{"AllocatePool", 3}, {"Pci.Read", 90}};
  Free.SmmCalls = {{"InSmm", 7}};
  const std::vector<FaultPoint> All = PointsOf (Free);
  ASSERT_EQ (All.size (), 100u);
  EXPECT_EQ (PointName (All.front ()), "platform:AllocatePool#1");
  EXPECT_EQ (PointName (All.back ()), "smm:InSmm#7");

  const std::vector<FaultPoint> Sample = SamplePoints (All, 10);
  ASSERT_EQ (Sample.size (), 10u);
  EXPECT_EQ (Sample.front (), All.front ());
  EXPECT_EQ (Sample.back (), All.back ());
  EXPECT_TRUE (std::is_sorted (Sample.begin (), Sample.end ()));
  EXPECT_EQ (std::adjacent_find (Sample.begin (), Sample.end ()), Sample.end ()) << "no point twice";
  EXPECT_EQ (SamplePoints (All, 10), Sample);
  EXPECT_EQ (SamplePoints (All, 500), All);
}

// Leaks are faults unless the failed call explains them; everything else is
// a class of survival.
TEST (FaultClasses, LeaksNeedTheFailedCallToExplainThem)
{
  BootRecord Free;
  Free.Pool = 2;
  Free.Events = 3;
  Free.Pages = 5;
  Free.ConfigWrites = {"W a", "W b"};
  Free.LockBoxes = {"script 100 bytes"};
  Free.TscPublished = true;

  struct Case {
    const char *Point;
    void (*Change) (BootRecord &);
    bool        Survived;
    const char *Class;
  };
  const Case Cases[] = {
      {"platform:AllocatePool#1", [] (BootRecord &) {}, true, "same as fault-free"},
      {"platform:FreePool#3", [] (BootRecord &R) { R.Pool++; }, true, "extra buffer explained by the failed free"},
      {"platform:FreePool#3", [] (BootRecord &R) { R.Pool += 2; }, false, "leaked pool (4 buffers, 2 without the fault)"},
      {"platform:AllocatePool#4", [] (BootRecord &R) { R.Pool++; }, false, "leaked pool (3 buffers, 2 without the fault)"},
      {"platform:CloseEvent#1", [] (BootRecord &R) { R.Events++; }, true, "open event explained by the failed close"},
      {"platform:Notify#5", [] (BootRecord &R) { R.Events++; }, true, "open event explained by the lost notification"},
      {"platform:Notify#5", [] (BootRecord &R) { R.Events += 2; }, false, "open events (5, 3 without the fault)"},
      {"platform:CreateEvent#1", [] (BootRecord &R) { R.Events++; }, false, "open events (4, 3 without the fault)"},
      {"platform:AllocatePages#1", [] (BootRecord &R) { R.Pages++; }, false, "leaked pages (6 allocations, 5 without the fault)"},
      {"smm:SmmAllocatePool#1", [] (BootRecord &R) { R.Smram++; }, false, "leaked SMRAM (1 allocations, 0 without the fault)"},
      {"platform:FreePool#1", [] (BootRecord &R) { R.DoubleFrees++; }, false, "double free"},
      {"platform:AllocatePool#2", [] (BootRecord &R) { R.PoolOverruns++; }, false, "write past a pool buffer"},
      {"platform:Pcd.Get64#7", [] (BootRecord &R) { R.Reached = false; }, false, "point not reached"},
      {"platform:Pci.Write#1", [] (BootRecord &R) { R.ConfigWrites.pop_back (); R.S3Failures = {"lost"}; }, true,
       "fewer configuration writes; S3 reported failed"},
      {"platform:LocateProtocol#2", [] (BootRecord &R) { R.ConfigWrites[0] = "W c"; R.Assertions = {"ASSERT x"}; }, true,
       "configuration writes differ; assertion reported"},
      {"smm:LockBoxSave#1", [] (BootRecord &R) { R.LockBoxes.clear (); }, true, "lock boxes differ"},
      {"platform:InstallConfigurationTable#1", [] (BootRecord &R) { R.TscPublished = false; }, true, "TSC frequency not published"},
      {"platform:AllocatePool#1", [] (BootRecord &R) { R.Entry = EFI_OUT_OF_RESOURCES; }, true, "entry returned EFI_OUT_OF_RESOURCES"},
  };
  for (const Case &C : Cases) {
    BootRecord Got = Free;
    C.Change (Got);
    FaultOutcome O = Classify (Free, Got, *ParsePoint (C.Point));
    EXPECT_EQ (O.Survived, C.Survived) << C.Point << ": " << O.Class;
    EXPECT_EQ (O.Class, C.Class) << C.Point;
  }
}

// The judgement: a write the fault-free boot never made is a silent wrong
// write unless the run reported something or a prescribed outcome explains it.
TEST (FaultJudgement, DifferencesAreSilentReportedOrPrescribed)
{
  BootRecord Free;
  Free.Writes = {{"0000:00:00.0", 0x2C, 4, 0x20208086}};
  Free.ScriptEntries = {"00:00.0+0x2c w2 = 86802020"};
  Free.OrphanPool = {32};
  struct Case {
    const char *Point;
    void (*Change) (BootRecord &);
    bool        Survived, Silent;
    const char *Prescribed;
  };
  const Case Cases[] = {
      {"platform:Pci.Read#4", [] (BootRecord &R) { R.Writes[0].Value = 0x20200000; R.ScriptEntries = {"00:00.0+0x2c w2 = 00002020"}; },
       true, false, "preset ID programmed"},
      {"platform:Pci.Read#4", [] (BootRecord &R) { R.Writes[0].Register = 0x2E; }, false, true, ""},
      {"platform:Pci.Read#4", [] (BootRecord &R) { R.Writes[0].Value = 0x12345678; }, false, true, ""},
      {"platform:Pci.Read#4", [] (BootRecord &R) { R.Writes[0].Value = 0x12345678; R.Assertions = {"ASSERT x"}; }, true, false, ""},
      {"platform:Notify#2", [] (BootRecord &R) { R.Lost = {{"0000:00:00.0", 0x2C, "not_in_script"}}; }, true, false,
       "notification not delivered"},
      {"platform:Pci.Write#1", [] (BootRecord &R) { R.Lost = {{"0000:00:00.0", 0x2C, "not_in_script"}}; }, false, true, ""},
      {"platform:InstallConfigurationTable#1",
       [] (BootRecord &R) { R.OrphanPool = {8, 32}; R.TscInstalls = {{"KelvaneDxe", EFI_OUT_OF_RESOURCES}}; }, true, false,
       "TSC table buffer orphaned"},
      // A second copy of the driver finds no table and publishes its own:
      // the first copy's buffer is still the prescribed orphan, and not a
      // leak although one more buffer is left.
      {"platform:InstallConfigurationTable#1",
       [] (BootRecord &R) {
         R.OrphanPool = {8, 32};
         R.Pool++;
         R.TscPublished = true;
         R.TscInstalls = {{"KelvaneDxe", EFI_OUT_OF_RESOURCES}, {"KelvaneSmm", EFI_SUCCESS}};
       },
       true, false, "TSC table buffer orphaned"},
      // The same copy trying again is no second copy: its first buffer leaks.
      {"platform:InstallConfigurationTable#1",
       [] (BootRecord &R) {
         R.OrphanPool = {8, 32};
         R.Pool++;
         R.TscPublished = true;
         R.TscInstalls = {{"KelvaneDxe", EFI_OUT_OF_RESOURCES}, {"KelvaneDxe", EFI_SUCCESS}};
       },
       false, false, ""},
      {"platform:AllocatePool#3", [] (BootRecord &R) { R.OrphanPool = {8, 32}; }, false, false, ""},
      {"platform:FreePool#1", [] (BootRecord &R) { R.OrphanPool = {32, 32}; R.Pool++; }, true, false, ""},
  };
  for (const Case &C : Cases) {
    BootRecord Got = Free;
    C.Change (Got);
    FaultOutcome O = Classify (Free, Got, *ParsePoint (C.Point));
    EXPECT_EQ (O.Survived, C.Survived) << C.Point << ": " << O.Class;
    EXPECT_EQ (!O.SilentWrong.empty (), C.Silent) << C.Point << ": " << O.Class;
    EXPECT_EQ (O.Prescribed, C.Prescribed) << C.Point;
  }
}

TEST (FaultPoints, APairNamesTheNextCallOfTheSameService)
{
  std::optional<FaultPoint> P = ParsePoint ("platform:Pci.Read#7+8");
  ASSERT_TRUE (P);
  EXPECT_EQ (P->Count, 2u);
  EXPECT_EQ (PointName (*P), "platform:Pci.Read#7+8");
  EXPECT_FALSE (ParsePoint ("platform:Pci.Read#7+9"));
  EXPECT_FALSE (ParsePoint ("platform:Pci.Read#7+"));
  BootRecord Free;
  Free.PlatformCalls = {{"AllocatePool", 3}};
  EXPECT_EQ (PairsOf (Free).size (), 2u);
}

TEST (FaultClasses, ARunThatDidNotFinishIsAFault)
{
  EXPECT_EQ (ProcessFailure ({0, 0, false, "some debug text\n"}), std::nullopt);
  EXPECT_EQ (ProcessFailure ({0, 0, true, ""}), "hang");
  EXPECT_EQ (ProcessFailure ({0, SIGSEGV, false, ""}), "crash (SIGSEGV)");
  EXPECT_EQ (ProcessFailure ({3, 0, false, ""}), "exit 3");
  EXPECT_EQ (ProcessFailure ({1, 0, false, "==1==ERROR: AddressSanitizer: SEGV on unknown address"}), "sanitizer report");
  EXPECT_EQ (ProcessFailure ({0, 0, false, "X.cpp:3:4: runtime error: load of misaligned address"}), "sanitizer report");
  EXPECT_EQ (ProcessFailure ({23, 0, false, "==1==ERROR: LeakSanitizer: detected memory leaks"}), "sanitizer report");
}

FaultBuild Native ()
{
  FaultBuild B;
  B.Native = true;
  return B;
}

TEST (FaultBoot, TheFaultFreeBootCountsTheServicesOnlyTheSweepCanFail)
{
  const BootRecord Free = RunFaultBoot (DefaultBoard (), Native (), std::nullopt);
  for (const char *Service : {"Pci.Read", "Pci.Write", "Configuration", "Notify", "Pcd.Get64", "AllocatePool"}) {
    EXPECT_GT (Free.PlatformCalls.count (Service) ? Free.PlatformCalls.at (Service) : 0u, 0u) << Service;
  }
  for (const char *Service : {"InSmm", "Communicate", "LockBoxSave"}) {
    EXPECT_GT (Free.SmmCalls.count (Service) ? Free.SmmCalls.at (Service) : 0u, 0u) << Service;
  }
  EXPECT_TRUE (Free.S3Failures.empty ()) << Free.S3Failures.front ();
  EXPECT_TRUE (Free.Assertions.empty ());
  EXPECT_FALSE (Free.ConfigWrites.empty ());
}

// With the SMM copy the simulator itself follows the DXE points after the
// entry (an event, a registration and an exit-boot-services event): those
// calls are not points (the copy's own entry makes one call of each), and a
// point of those services fails a driver's call, never the simulator's
// (which would end the boot).
TEST (FaultBoot, TheSimulatorsOwnCallsAreNeitherPointsNorFailed)
{
  FaultConfig Copy;
  Copy.SmmCopy = true;
  const BootRecord Plain = RunFaultBoot (DefaultBoard (), Native (), std::nullopt);
  const BootRecord Free = RunFaultBoot (DefaultBoard (), Native (), std::nullopt, Copy);
  for (const char *Service : {"CreateEvent", "CreateEventEx", "RegisterProtocolNotify"}) {
    const size_t N = Free.PlatformCalls.count (Service) ? Free.PlatformCalls.at (Service) : 0;
    EXPECT_EQ (N, (Plain.PlatformCalls.count (Service) ? Plain.PlatformCalls.at (Service) : 0) + 1) << Service;
    for (unsigned Nth = 1; Nth <= N; Nth++) {
      const FaultPoint Point{FaultDomain::Platform, Service, Nth};
      const FaultOutcome O = Classify (Free, RunFaultBoot (DefaultBoard (), Native (), Point, Copy), Point);
      EXPECT_TRUE (O.Survived) << PointName (Point) << ": " << O.Class;
    }
  }
}

// The matrix's large board: its boot script grows just past 8 pages.
TEST (FaultBoot, TheLargeBoardsScriptIsJustPastEightPages)
{
  const BootRecord Free = RunFaultBoot (*SweepBoard ("script-past-8-pages"), Native (), std::nullopt);
  EXPECT_GT (Free.ScriptLength, 8u * 4096);
  EXPECT_LT (Free.ScriptLength, 9u * 4096);
  EXPECT_TRUE (Free.S3Failures.empty ()) << Free.S3Failures.front ();
}

// Each point fails one call of the native build's boot; it must run to its
// end and land in the class given. The registrations: the boot script's
// ready-to-lock one (1st), so nothing is saved for S3, and the walk's (2nd),
// whose one signal comes before enumeration completes, so no walk runs;
// both are asserted. The others are services only the platform extension
// made failable.
struct PointCase {
  const char *Point;
  const char *Class;
};
class FaultBootPoints : public ::testing::TestWithParam<PointCase> {};

TEST_P (FaultBootPoints, SurvivesAsClassed)
{
  static const BootRecord Free = RunFaultBoot (DefaultBoard (), Native (), std::nullopt);
  const FaultPoint Point = *ParsePoint (GetParam ().Point);
  const BootRecord Got = RunFaultBoot (DefaultBoard (), Native (), Point);
  FaultOutcome O = Classify (Free, Got, Point);
  EXPECT_TRUE (O.Survived) << O.Class;
  EXPECT_EQ (O.Class, GetParam ().Class);
}

INSTANTIATE_TEST_SUITE_P (
    Points, FaultBootPoints,
    ::testing::Values (PointCase{"platform:RegisterProtocolNotify#1", "lock boxes differ; S3 reported failed; assertion reported"},
                       PointCase{"platform:RegisterProtocolNotify#2",
                                 "fewer configuration writes; lock boxes differ; S3 reported failed; assertion reported"},
                       PointCase{"platform:Pcd.Get64#6", "lock boxes differ; S3 reported failed; assertion reported"},
                       PointCase{"platform:Pci.Write#1", "fewer configuration writes"},
                       PointCase{"platform:Configuration#1", "fewer configuration writes"},
                       PointCase{"platform:Notify#1", "same as fault-free"},
                       PointCase{"smm:InSmm#1", "same as fault-free"}),
    [] (const ::testing::TestParamInfo<PointCase> &I) {
      std::string N;
      for (const char *C = I.param.Point; *C; C++) N += std::isalnum ((unsigned char) *C) ? *C : '_';
      return N;
    });

}  // namespace
}  // namespace kelvane::host::test
