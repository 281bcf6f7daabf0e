#include "Fuzz/NativeBoot.h"

#include "Board/BoardPlatform.h"
#include "Board/DefaultBoard.h"
#include "Run/Attribution.h"
#include "Run/BootFlow.h"
#include "Run/Module.h"
#include "Run/S3Check.h"
#include "Smm/SmmEnvironment.h"
#include "../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kelvane::host::fuzz {

namespace {

std::vector<BootEvent> FlowWithResume (const Board &B)
{
  std::vector<BootEvent> Flow = B.BootFlow;
  if (std::find (Flow.begin (), Flow.end (), BootEvent::S3Resume) == Flow.end ()) {
    Flow.push_back (BootEvent::S3Resume);
  }
  return Flow;
}

// Builds the platform, starts the module and runs the flow, then judges the
// last resume. Arm runs right before the entry and After once the flow is
// over, each with the platform and its SMM side (null without SMM). False:
// the platform refused the board.
template <typename ArmFn, typename AfterFn>
bool Boot (const Board &B, bool LockFirst, ArmFn Arm, AfterFn After)
{
  Platform P;
  P.SetTscFrequency (B.TscFrequencyHz);
  OneClockForBothFaces (P);
  BoardPlatform BP;
  try {
    BP = BuildBoardPlatform (P, B);
  } catch (const BoardError &) {
    return false;
  }
  Attached Module (P);
  Arm (P, BP.Smm);
  FW_CALL (_ModuleEntryPoint, Module.ImageHandle (), P.SystemTable ());
  const BootFlowRecord Flow = RunBootFlow (P, BP, FlowWithResume (B), {}, DefaultWatchdogTimeout,
                                           std::string (kDriverName),
                                           LockFirst ? SmmLockOrder::BeforeDxe : SmmLockOrder::AfterDxe);
  S3Outcome S3;
  if (Flow.LastS3) {
    const std::vector<FunctionOutcome> Functions = AttributeWriters ({Flow.Log, Flow.Walks, Flow.ChipsetCalls, std::nullopt,
                                                                      BP.ChipsetUsable, B, Flow.BootState, Flow.EndState,
                                                                      Flow.Ignored});
    S3 = CheckS3Resume (S3CheckInputOf (Flow, Functions, false));
  }
  After (P, BP.Smm, Flow, S3);
  return true;
}

// The services a default-board boot calls from the module's entry on, by
// side: the calls an input may fail.
struct Services {
  std::vector<std::string> Platform, Smm;
};

std::vector<std::string> CalledSince (const std::map<std::string, size_t> &Now, const std::map<std::string, size_t> &Then)
{
  std::vector<std::string> Out;
  for (const auto &[Name, N] : Now) {
    auto It = Then.find (Name);
    if (N > (It == Then.end () ? 0 : It->second)) {
      Out.push_back (Name);
    }
  }
  return Out;
}

const Services &ServicesOfABoot ()
{
  static const Services S = [] {
    Services Out;
    std::map<std::string, size_t> PlatformBase, SmmBase;
    Boot (
      DefaultBoard (), false,
      [&] (Platform &P, SmmEnvironment *Smm) {
        PlatformBase = P.CallCounts ();
        if (Smm != nullptr) {
          SmmBase = Smm->CallCounts ();
        }
      },
      [&] (Platform &P, SmmEnvironment *Smm, const BootFlowRecord &, const S3Outcome &) {
        Out.Platform = CalledSince (P.CallCounts (), PlatformBase);
        if (Smm != nullptr) {
          Out.Smm = CalledSince (Smm->CallCounts (), SmmBase);
        }
      });
    if (Out.Platform.empty ()) {
      Fail ("a default-board boot called no platform service");
    }
    return Out;
  }();
  return S;
}

constexpr EFI_STATUS FaultStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_UNSUPPORTED,
                                        EFI_INVALID_PARAMETER, EFI_ACCESS_DENIED};

struct Fault {
  bool        Smm = false;
  std::string Service;
  unsigned    Nth = 1;
  EFI_STATUS  Status = EFI_SUCCESS;
};

std::string Describe (const S3Check &C)
{
  return fmt::format ("{} +{:#x} ({} bytes, written by {}): expected {:#x}, came {:#x}: {}", C.Location.ToString (), C.Register,
                      C.Bytes, C.Writer.empty () ? "nobody" : C.Writer, C.Expected, C.Actual, C.Reason);
}

}  // namespace

void NativeBoot (FuzzInput &In, unsigned MaxFaults)
{
  const Services &Called = ServicesOfABoot ();
  const bool LockFirst = In.Bool ();
  std::vector<Fault> Faults;
  for (unsigned N = MaxFaults > 0 ? In.Below (MaxFaults + 1) : 0; N > 0; N--) {
    Fault F;
    F.Smm = In.Bool () && !Called.Smm.empty ();
    const std::vector<std::string> &From = F.Smm ? Called.Smm : Called.Platform;
    F.Service = From[In.U8 () % From.size ()];
    // Mostly an early call; now and then one deep in the walk.
    F.Nth = 1 + (In.Bool () ? In.Below (8) : In.U16 () % 512);
    F.Status = FaultStatuses[In.Below (std::size (FaultStatuses))];
    Faults.push_back (std::move (F));
  }
  Board B = DecodeBoard (In);
  try {
    ValidateBoard (B, "fuzz");
  } catch (const BoardError &) {
    return;
  }
  Boot (
    B, LockFirst,
    [&] (Platform &P, SmmEnvironment *Smm) {
      for (const Fault &F : Faults) {
        if (!F.Smm) {
          P.FailCall (F.Service, F.Nth, F.Status);
        } else if (Smm != nullptr) {
          Smm->FailCall (F.Service, F.Nth, F.Status);
        }
      }
    },
    [&] (Platform &P, SmmEnvironment *, const BootFlowRecord &Flow, const S3Outcome &S3) {
      if (!Flow.LastS3) {
        Fail ("the boot ran no S3 resume");
      }
      // Only a boot that failed nothing and saved its lock boxes before SMM
      // locked has a resume that must come back whole: locked first, the
      // lock box service refuses the saves and the driver asserts.
      // A flow without ready to lock before its last resume never saved the
      // script it would replay.
      const std::vector<BootEvent> Events = FlowWithResume (B);
      const auto LastResume = std::find (Events.rbegin (), Events.rend (), BootEvent::S3Resume);
      const bool Saved = std::find (LastResume, Events.rend (), BootEvent::DxeSmmReadyToLock) != Events.rend ();
      // A boot that asserted (a lock box save refused, ...) has told the
      // platform what it could not keep.
      const bool Asserted = std::any_of (Flow.StatusCodes.begin (), Flow.StatusCodes.end (),
                                         [] (const StatusCodeEntry &S) { return S.Kind == StatusCodeKind::Assertion; });
      // A boot the platform flagged (a walk or ready to lock after exit boot
      // services, a refused call) did what no board does: its resume owes
      // nothing.
      if (!Faults.empty () || LockFirst || !Saved || Asserted || !Flow.LastS3->HasSmm || !P.Findings ().empty ()) {
        return;
      }
      for (const S3Check &C : S3.Mismatches) {
        if (C.Location.Segment == 0) {
          Fail ("a clean resume lost a register: " + Describe (C));
        }
      }
      if (!S3.NothingProgrammed && !S3.Errors.empty ()) {
        Fail ("a clean resume failed: " + S3.Errors.front ());
      }
    });
}

}  // namespace kelvane::host::fuzz
