// The run's later stages on boards of 1,024 to 65,536 functions: the writer
// attribution, the JSON report and the text report. Each is linear in the
// functions, so the time per function (ns_per_function) stays flat as the
// board doubles.
//
// The result is made up, not run: every function walked and written by the
// generic write at 0x2c, one boot script entry, one configuration write and
// one S3 check each, and its config space in the final state; the board is 64
// functions on each of N/64 buses behind bridges on bus 0.
// Ahead of the firmware headers: Base.h spells NULL as ((void *) 0), which
// the benchmark header's own code cannot take.
#include <benchmark/benchmark.h>

#include "Board/Board.h"
#include "Board/PciIds.h"
#include "Run/Attribution.h"
#include "Run/Report.h"

#include <Library/S3BootScriptLib.h>

namespace kelvane::host {
namespace {

PciLocation At (size_t I) {
  return {0, uint8_t (1 + I / 256), uint8_t ((I / 8) % 32), uint8_t (I % 8)};
}

std::vector<uint8_t> Config (size_t I) {
  std::vector<uint8_t> C (256, 0);
  C[0] = 0x86, C[1] = 0x80, C[2] = uint8_t (I), C[3] = 0x10, C[0x0B] = 0x02, C[0x0E] = 0x80;
  return C;
}

// One walk's accesses per function as the driver makes them: vendor ID,
// device ID, class, header type, the generic write, and its read-back.
struct Walk {
  PciAccessLog           Log;
  ConfigState            State;
  Board                  Input;
};

Walk MakeWalk (size_t N) {
  Walk W;
  for (size_t I = 0; I < N; ++I) {
    PciLocation L = At (I);
    auto A = [&] (bool Write, uint32_t Reg, unsigned Bytes, uint64_t Value) {
      PciAccess X;
      X.Write = Write, X.Register = Reg, X.Bytes = Bytes, X.Value = Value;
      X.Bus = L.Bus, X.Device = L.Device, X.Function = L.Function;
      X.Address = uint64_t (L.Bus) << 24 | uint64_t (L.Device) << 16 | uint64_t (L.Function) << 8 | Reg;
      X.Width = Bytes == 4 ? EfiPciWidthUint32 : Bytes == 2 ? EfiPciWidthUint16 : EfiPciWidthUint8;
      W.Log.Append (X);
    };
    A (false, 0x00, 2, 0x8086);
    A (false, 0x02, 2, 0x1000 + (I & 0xFF));
    A (false, 0x0A, 2, 0x0200);
    A (false, 0x0E, 1, 0x80);
    A (true, 0x2C, 4, 0x10008086);
    A (false, 0x2C, 4, 0x10008086);
    W.State.Add (L, Config (I));
    BoardFunction F;
    F.Location = L, F.Config = Config (I);
    W.Input.Functions.push_back (std::move (F));
  }
  return W;
}

SimulationResult MakeResult (size_t N) {
  SimulationResult R;
  R.BoardName = "bench";
  R.BoardSource = "made up";
  R.Module = "native build (KelvaneDxeNative)";
  R.Flow = {BootEvent::PciEnumerationComplete, BootEvent::DxeSmmReadyToLock, BootEvent::S3Resume};
  R.S3.emplace ();
  for (size_t I = 0; I < N; ++I) {
    PciLocation L = At (I);
    FunctionOutcome F;
    F.Location = L, F.VendorId = 0x8086, F.DeviceId = uint16_t (0x1000 + (I & 0xFF));
    F.SsidSvid = uint32_t (F.DeviceId) << 16 | 0x8086, F.WrittenBy = Writer::Generic, F.Register = 0x2C, F.ReadBack = F.SsidSvid;
    R.Functions.push_back (F);
    R.ConfigWrites.push_back ({0, uint64_t (L.Bus) << 24 | uint64_t (L.Device) << 16 | uint64_t (L.Function) << 8 | 0x2C, 2, F.SsidSvid});
    BootScriptEntry E;
    E.Offset = uint32_t (13 + 23 * I), E.OpCode = EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, E.Length = 23, E.Width = 2, E.Count = 1;
    E.Address = R.ConfigWrites.back ().Address;
    E.Data = {0x86, 0x80, uint8_t (F.DeviceId), 0x10};
    R.BootScript.Decoded.Entries.push_back (E);
    S3Check C;
    C.Location = L, C.Register = 0x2C, C.Bytes = 4, C.Expected = C.Actual = F.SsidSvid, C.Ok = true;
    C.Reason = "came back", C.Writer = "generic", C.EntryOffset = E.Offset;
    R.S3->Checks.push_back (std::move (C));
    BoardFunction B;
    B.Location = L, B.Config = Config (I);
    R.FinalConfig.push_back (std::move (B));
  }
  R.BootScript.Present = R.BootScript.Locked = true;
  R.BootScript.Table.assign (13 + 23 * N + 3, 0xAB);
  return R;
}

void PerFunction (benchmark::State &State, size_t N) {
  State.counters["functions"] = double (N);
  State.counters["ns_per_function"] =
      benchmark::Counter (double (N) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Attribution (benchmark::State &State) {
  const size_t N = size_t (State.range (0));
  const Walk   W = MakeWalk (N);
  const std::vector<WalkSpan> Walks{{0, W.Log.size ()}};
  const std::optional<std::vector<HookEntry>> Hooks;
  for (auto _ : State) {
    auto F = AttributeWriters ({W.Log, Walks, {}, Hooks, false, W.Input, W.State, W.State});
    benchmark::DoNotOptimize (F.data ());
  }
  PerFunction (State, N);
}

template <std::string (*Format) (const RunOutcome &, const PciIds &)>
void BM_Report (benchmark::State &State) {
  const size_t           N = size_t (State.range (0));
  const RunOutcome R = OutcomeOf (MakeResult (N));
  const PciIds    &Ids = PciIds::System ();
  for (auto _ : State) benchmark::DoNotOptimize (Format (R, Ids).size ());
  PerFunction (State, N);
}
void BM_JsonReport (benchmark::State &State) { BM_Report<JsonReportText> (State); }
std::string TextReport (const RunOutcome &O, const PciIds &Ids) { return FormatTextReport (O, Ids); }
void BM_TextReport (benchmark::State &State) { BM_Report<TextReport> (State); }

BENCHMARK (BM_Attribution)->RangeMultiplier (4)->Range (1024, 65536)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JsonReport)->RangeMultiplier (4)->Range (1024, 65536)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_TextReport)->RangeMultiplier (4)->Range (1024, 65536)->Unit (benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
