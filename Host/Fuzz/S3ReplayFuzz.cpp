// The S3 resume path on damaged copies of the saved boot script: the default
// board boots the real image once per process (entry, enumeration complete,
// ready to lock, exit boot services), then for each input the saved table's
// lock box and the table base lock box take the input's damage (any offset,
// any bytes), the devices power-cycle and the resume replays what it finds
// or refuses it with an error, and the S3 check judges it. The lock boxes are
// put back as saved after every input. Damage that changes no byte must
// leave a resume that brings every register back.
#include "Board/BoardPlatform.h"
#include "Board/DefaultBoard.h"
#include "Fuzz/FuzzSupport.h"
#include "Run/Attribution.h"
#include "Run/BootFlow.h"
#include "Run/Module.h"
#include "Run/S3Check.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace kelvane::host;

namespace {

ConfigState Capture (const PciMachine &Machine)
{
  ConfigState Out;
  for (const auto &Rb : Machine.RootBridges ()) {
    for (const auto &[Key, Space] : Rb->Functions ()) {
      Out.Capture ({uint16_t (Rb->Segment ()), uint8_t (Key >> 8), uint8_t ((Key >> 3) & 0x1F), uint8_t (Key & 7)}, Space);
    }
  }
  return Out;
}

// The booted default board, alive for the whole process.
struct Booted {
  Board                        B = DefaultBoard ();
  Platform                     P;
  BoardPlatform                BP;
  std::unique_ptr<Module>      M;
  PciAccessSpan                BootLog;  // the boot's stretch of the machine's log: every resume adds after it
  std::vector<WalkSpan>        Walks;
  std::vector<OtherWalk>       OtherWalks;
  std::vector<FunctionOutcome> Functions;
  std::vector<LockBox>         Saved;    // the lock boxes as the boot left them
  ConfigState                  BootState;  // the devices as the boot left them: what every resume must restore
  std::vector<uint8_t>         Scratch = std::vector<uint8_t> (64);  // where damage is handed to the service from

  Booted ()
  {
    P.SetTscFrequency (B.TscFrequencyHz);
    OneClockForBothFaces (P);
    BP = BuildBoardPlatform (P, B);
    M = LoadModule (P, SimulationOptions{});
    M->Start ();
    const BootFlowRecord Flow = RunBootFlow (
      P, BP, {BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock, BootEvent::ExitBootServices}, {});
    if (BP.Smm == nullptr || BP.Smm->LockBoxes ().All ().empty ()) {
      fuzz::Fail ("the default board's boot saved no lock boxes");
    }
    BootLog = Flow.Log;
    Walks = Flow.Walks;
    OtherWalks = Flow.OtherWalkSpans;
    Functions = AttributeWriters ({BootLog, Walks, Flow.ChipsetCalls, M->HookTable (), BP.ChipsetUsable, B, Flow.BootState,
                                   Flow.EndState, Flow.Ignored});
    Saved = BP.Smm->LockBoxes ().All ();
    BootState = Flow.EndState;
    for (const LockBox &L : Saved) {
      BP.Smm->AllowMemory (L.Data.data (), L.Data.size ());
    }
    BP.Smm->AllowMemory (Scratch.data (), Scratch.size ());
  }

  void PutBack ()
  {
    for (const LockBox &L : Saved) {
      BP.Smm->LockBoxes ().Update (L.Guid, 0, reinterpret_cast<uintptr_t> (L.Data.data ()), L.Data.size ());
    }
  }

  bool Unchanged () const
  {
    for (const LockBox &L : Saved) {
      const LockBox *Now = BP.Smm->LockBoxes ().Find (L.Guid);
      if (Now == nullptr || Now->Data != L.Data) {
        return false;
      }
    }
    return true;
  }
};

Booted &Boot ()
{
  static Booted *Once = new Booted ();  // never destroyed: the image stays mapped
  return *Once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  Booted &S = Boot ();
  SmmEnvironment &Smm = *S.BP.Smm;
  fuzz::FuzzInput In (Data, Size);
  for (unsigned N = 0; N < 8 && !In.Empty (); N++) {
    const uint8_t Shape = In.U8 ();
    const EFI_GUID &Guid = (Shape & 0x80) != 0 ? gBootScriptTableBaseLockBoxGuid : gBootScriptDataLockBoxGuid;
    const LockBox *Box = Smm.LockBoxes ().Find (Guid);
    // Mostly inside the lock box; now and then anywhere (refused).
    uint64_t Offset = (Shape & 0x40) != 0 ? In.U64 () : In.U16 ();
    if ((Shape & 0x20) == 0 && Box != nullptr && !Box->Data.empty ()) {
      Offset %= Box->Data.size ();
    }
    const std::vector<uint8_t> Bytes = In.Bytes (1 + (Shape & 0x1F));
    if (Bytes.empty ()) {
      break;
    }
    std::memcpy (S.Scratch.data (), Bytes.data (), Bytes.size ());
    Smm.LockBoxes ().Update (Guid, Offset, reinterpret_cast<uintptr_t> (S.Scratch.data ()), Bytes.size ());
  }
  const bool Unchanged = S.Unchanged ();

  S3Replay Replay;
  PciMachine &Machine = *S.BP.Machine;
  // Judged against the boot, not against what the last damaged resume left.
  Replay.Before = S.BootState;
  const size_t IgnoredBefore = Machine.IgnoredWrites ().size ();
  Replay.Report = Smm.SimulateS3Resume ([&] {
    Machine.PowerCycle ();
    if (S.BP.Cf8 != nullptr) {
      S.BP.Cf8->Redecode ();
    }
  });
  Replay.After = Capture (Machine);
  Replay.Ignored.assign (Machine.IgnoredWrites ().begin () + IgnoredBefore, Machine.IgnoredWrites ().end ());
  const S3Outcome Outcome = CheckS3Resume ({Replay, S.Functions, S.BootLog, S.Walks, S.OtherWalks, false});
  S.PutBack ();
  if (Unchanged && !Outcome.Ok ()) {
    fuzz::Fail ("an undamaged saved script did not resume clean: " +
                (Outcome.Errors.empty () ? Outcome.Mismatches.front ().Reason : Outcome.Errors.front ()));
  }
  return 0;
}
