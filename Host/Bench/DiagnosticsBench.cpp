// The cost of a debug message and of a status code report, with the status
// code listener behind the service, at the lowest and at the highest TPL:
// below TPL_NOTIFY the report's data travels in pool memory, above it in the
// report's own frame. The message itself is packed, never formatted, in the
// module; the listener's decoding is part of the time measured here.
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "StatusCode/StatusCodeListener.h"

#include <Guid/Guids.h>
#include <Library/DebugLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Protocol/StatusCode.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kelvane::host {
namespace {

// Logs the platform and the listener keep grow with every message; they are
// emptied (untimed) this often.
constexpr int64_t ClearEvery = 1024;

struct Diagnostics {
  Platform                      P;
  StatusCodeListener           &Listener = StatusCodeListener::Install (P);
  std::unique_ptr<NativeModule> M;
  double                        Allocations = 0, Received = 0, Calls = 0;

  Diagnostics ()
  {
    static UINT64 Frequency = Platform::DefaultTscHz;  // no calibration wait at start-up
    P.InstallConfigurationTable (gTscFrequencyGuid, &Frequency);
    M = NativeModule::Load (P);
    M->Start ();
    Drain ();
  }

  void Drain ()
  {
    Allocations += double (P.CallsTo ("AllocatePool").size ());
    Received += double (Listener.Records ().size ());
    Calls += double (P.Calls ().size ());
    P.ClearCalls ();
    Listener.Clear ();
  }

  // Runs Send Count times, timed, at Tpl, with the logs emptied between
  // rounds, then once more untimed to read the pool ledger while the
  // listener holds the report: the buffers the report has outstanding.
  template <typename F>
  void Run (benchmark::State &State, EFI_TPL Tpl, F Send)
  {
    Drain ();
    Allocations = Received = Calls = 0;
    Platform::ModuleScope Scope (P, M->ImageHandle ());
    const EFI_TPL Old = P.RaiseTpl (Tpl);
    int64_t Sent = 0;
    for (auto _ : State) {
      Send ();
      if (++Sent % ClearEvery == 0) {
        State.PauseTiming ();
        Drain ();
        State.ResumeTiming ();
      }
    }
    Drain ();

    const size_t Baseline = P.PoolAllocations ().size ();
    size_t Live = 0;
    Listener.SetObserver ([&] (const StatusCodeRecord &) { Live = std::max (Live, P.PoolAllocations ().size () - Baseline); });
    Send ();
    Listener.SetObserver (nullptr);
    P.RestoreTpl (Old);

    const double N = double (State.iterations ());
    State.counters["pool_allocs_per_msg"] = Allocations / N;
    State.counters["pool_live_in_report"] = double (Live);
    State.counters["received_per_msg"] = Received / N;
    State.counters["service_calls_per_msg"] = Calls / N;
  }
};

// The dead-loop locator's message: three conversions, a string among them,
// at the level that passes without any print-level configuration.
void DebugPrintMessage (benchmark::State &State)
{
  Diagnostics D;
  auto *Print = KV_SYM (*D.M, DebugPrint);
  if (Print == nullptr) {
    State.SkipWithError ("the module has no DebugPrint");
    return;
  }
  static const char Name[] = "KelvaneDxe";
  D.Run (State, EFI_TPL (State.range (0)), [&] {
    Print (0x88000000, "Module[%a], 0x%x:0x%x\n", Name, UINTN (0x7F000000), UINTN (0x1234));
  });
}
BENCHMARK (DebugPrintMessage)->ArgName ("tpl")->Arg (TPL_APPLICATION)->Arg (TPL_HIGH_LEVEL);

// A report of 204 bytes, the most either caller in this system sends.
void ReportStatusCode204 (benchmark::State &State)
{
  Diagnostics D;
  auto *Report = KV_SYM (*D.M, ReportStatusCodeEx);
  if (Report == nullptr) {
    State.SkipWithError ("the module has no ReportStatusCodeEx");
    return;
  }
  std::vector<uint8_t> Data (204);
  for (size_t I = 0; I < Data.size (); I++) {
    Data[I] = uint8_t (I * 7 + 1);
  }
  D.Run (State, EFI_TPL (State.range (0)), [&] {
    benchmark::DoNotOptimize (Report (EFI_DEBUG_CODE, 0x03051001, 0, nullptr, nullptr, Data.data (), Data.size ()));
  });
}
BENCHMARK (ReportStatusCode204)->ArgName ("tpl")->Arg (TPL_APPLICATION)->Arg (TPL_HIGH_LEVEL);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
