// The cost of one boot script append: before the lock (a bounds check and a
// length update, with a growth now and then that copies the bytes in use),
// and in SMM after the lock (a terminator write and a lock box update).
//
// One iteration is one batch of appends on a table made fresh for it (the
// set-up is not timed), so growth comes at the same points in every batch
// and the copies stay those of a table of the batch's size.
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Guid/SmmLockBox.h>
#include <Library/S3BootScriptLib.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/PciRootBridgeIo.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace kelvane::host {
namespace {

using LibEntryFn = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);

constexpr UINT32 EntrySize = 23;  // a PCI configuration write entry of one 32-bit value

// One module instance with the boot services table captured and the boot
// script library constructed, as far as an append needs.
std::unique_ptr<NativeModule> ScriptModule (Platform &P, std::string Name, bool InSmm)
{
  NativeModuleOptions O;
  O.Name = std::move (Name);
  O.InSmm = InSmm;
  auto M = NativeModule::Load (P, O);
  M->Call<LibEntryFn> ("UefiBootServicesTableLibConstructor", M->ImageHandle (), P.SystemTable ());
  M->Call<LibEntryFn> ("S3BootScriptLibInitialize", M->ImageHandle (), P.SystemTable ());
  return M;
}

UINT64 AddressOf (unsigned I)
{
  return EFI_PCI_ADDRESS ((I >> 8) & 0xFF, (I >> 3) & 31, I & 7, 0x2C);
}

// Before the lock, Arg appends from an empty table. The 8 first pages hold
// 1067 entries, every 2 pages more another 356, so 1000 appends never grow,
// 4096 grow 9 times and 16384 grow 44 times.
void AppendBeforeLock (benchmark::State &State)
{
  const unsigned Appends = unsigned (State.range (0));
  double Copied = 0, Growths = 0, FinalPages = 0;
  for (auto _ : State) {
    State.PauseTiming ();
    {
      Platform P;
      auto M = ScriptModule (P, "KelvaneDxe", false);
      auto *Save = KV_SYM (*M, S3BootScriptSavePciCfgWrite);
      auto *RecordPtr = M->Sym<BOOT_SCRIPT_PRIVATE_DATA *> ("mS3BootScriptTablePtr");
      if (Save == nullptr || RecordPtr == nullptr || *RecordPtr == nullptr) {
        State.SkipWithError ("the module has no boot script record");
        break;
      }
      const BOOT_SCRIPT_PRIVATE_DATA &R = **RecordPtr;
      Platform::ModuleScope Scope (P, M->ImageHandle ());
      State.ResumeTiming ();

      for (unsigned I = 0; I < Appends; I++) {
        // Growth is seen as a change of the page count; it copied what was
        // in use before the append.
        const UINT32 Pages = R.PageCount;
        const UINT32 InUse = R.ScriptLength;
        UINT32 Value = 0x10000000u + I;
        benchmark::DoNotOptimize (Save (S3BootScriptWidthUint32, AddressOf (I), 1, &Value));
        if (R.PageCount != Pages && Pages != 0) {
          Growths++;
          Copied += InUse;
        }
      }

      State.PauseTiming ();
      if (R.ScriptLength != 13 + Appends * EntrySize) {
        State.SkipWithError ("an append was refused");
      }
      FinalPages += R.PageCount;
    }
    State.ResumeTiming ();
  }
  State.counters["per_append"] = benchmark::Counter (Appends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  State.counters["copied_B_per_append"] = benchmark::Counter (Copied / Appends, benchmark::Counter::kAvgIterations);
  State.counters["growths"] = benchmark::Counter (Growths, benchmark::Counter::kAvgIterations);
  State.counters["pages"] = benchmark::Counter (FinalPages, benchmark::Counter::kAvgIterations);
}
// Loading a module copy takes far longer than a batch, so the batches are
// counted rather than timed to a minimum.
BENCHMARK (AppendBeforeLock)->ArgName ("appends")->Args ({1000})->Iterations (10);
BENCHMARK (AppendBeforeLock)->ArgName ("appends")->Args ({4096})->Iterations (5);
BENCHMARK (AppendBeforeLock)->ArgName ("appends")->Args ({16384})->Iterations (3);

// In SMM after the lock: a DXE module records one entry, both ready-to-lock
// points pass, and the SMM copy appends 1000 entries into the reserve pages
// (room for 1423), each closing the table and updating the script lock box.
void AppendInSmmAfterLock (benchmark::State &State)
{
  constexpr unsigned Appends = 1000;
  double Updates = 0, UpdatedBytes = 0;
  for (auto _ : State) {
    State.PauseTiming ();
    {
      Platform        P;
      SmmEnvironment &Smm = SmmEnvironment::Install (P);
      auto            Dxe = ScriptModule (P, "KelvaneDxe", false);
      auto            SmmModule = ScriptModule (P, "KelvaneSmm", true);
      UINT32          First = 0x121410DE;
      Dxe->Call<decltype (S3BootScriptSavePciCfgWrite)> ("S3BootScriptSavePciCfgWrite", UINT32 (S3BootScriptWidthUint32),
                                                          AddressOf (0), UINTN (1), static_cast<VOID *> (&First));
      static UINT8 Marker;
      P.InstallProtocol (gEfiDxeSmmReadyToLockProtocolGuid, &Marker);
      Smm.InstallSmmReadyToLock ();
      auto *Save = KV_SYM (*SmmModule, S3BootScriptSavePciCfgWrite);
      auto *RecordPtr = SmmModule->Sym<BOOT_SCRIPT_PRIVATE_DATA *> ("mS3BootScriptTablePtr");
      if (Save == nullptr || RecordPtr == nullptr || *RecordPtr == nullptr || !(*RecordPtr)->Locked) {
        State.SkipWithError ("the SMM copy holds no locked table");
        break;
      }
      const BOOT_SCRIPT_PRIVATE_DATA &R = **RecordPtr;
      const UINT32 Start = R.ScriptLength;
      Smm.LockBoxes ().ClearRequests ();
      Platform::ModuleScope Scope (P, SmmModule->ImageHandle ());
      State.ResumeTiming ();

      for (unsigned I = 0; I < Appends; I++) {
        UINT32 Value = 0x20000000u + I;
        benchmark::DoNotOptimize (Save (S3BootScriptWidthUint32, AddressOf (I), 1, &Value));
      }

      State.PauseTiming ();
      if (R.ScriptLength != Start + Appends * EntrySize) {
        State.SkipWithError ("an SMM append was refused");
      }
      for (const LockBoxRequest &Q : Smm.LockBoxes ().Requests ()) {
        Updates += Q.Command == LOCK_BOX_COMMAND_UPDATE;
        UpdatedBytes += Q.Command == LOCK_BOX_COMMAND_UPDATE ? Q.Length : 0;
      }
    }
    State.ResumeTiming ();
  }
  State.counters["per_append"] = benchmark::Counter (Appends, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  State.counters["lockbox_updates_per_append"] = benchmark::Counter (Updates / Appends, benchmark::Counter::kAvgIterations);
  State.counters["lockbox_B_per_append"] = benchmark::Counter (UpdatedBytes / Appends, benchmark::Counter::kAvgIterations);
}
BENCHMARK (AppendInSmmAfterLock)->Iterations (5);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
