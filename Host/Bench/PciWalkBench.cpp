// The PCI walk over a board of a few hundred functions: the time of one walk
// and the configuration accesses it makes per function found.
//
// The board: one root bridge; bus 0 with a host bridge, eight PCI-to-PCI
// bridges to buses 1..8, four 8-function devices and an 8-function device 31;
// buses 1..8 each with four 8-function devices. 305 functions in all, and
// 242 empty device slots that the walk probes once each.
#include "Board/BoardPlatform.h"
#include "Board/WalkMinimum.h"
#include "Devices/ChipsetServices.h"
#include "Devices/PciConfigSpace.h"
#include "Devices/PciRootBridge.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"

#include <Guid/Guids.h>
#include <Protocol/EventProtocols.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

namespace kelvane::host {
namespace {

using B = PciFunctionBuilder;
using NotifyFn = VOID EFIAPI (EFI_EVENT, VOID *);

constexpr unsigned BridgedBuses = 8;

void AddMultiFunctionDevice (PciRootBridge &Rb, uint8_t Bus, uint8_t Device, uint16_t DeviceId)
{
  for (uint8_t F = 0; F < 8; F++) {
    Rb.AddFunction (Bus, Device, F, B::Endpoint (0x8086, uint16_t (DeviceId + F)).MultiFunction (F == 0).Build ());
  }
}

void BuildBoard (PciMachine &Machine)
{
  PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0x7F);
  Rb.AddFunction (0, 0, 0, B::Endpoint (0x8086, 0x2020, 0x0600).Build ());
  for (uint8_t I = 1; I <= BridgedBuses; I++) {
    Rb.AddFunction (0, I, 0, B::Bridge (0x8086, 0x2030, 0, I, I).Build ());
  }
  for (uint8_t D = 0x10; D < 0x14; D++) {
    AddMultiFunctionDevice (Rb, 0, D, 0x1000);
  }
  AddMultiFunctionDevice (Rb, 0, 0x1F, 0xA1C0);
  for (uint8_t Bus = 1; Bus <= BridgedBuses; Bus++) {
    for (uint8_t D = 0; D < 4; D++) {
      AddMultiFunctionDevice (Rb, Bus, D, 0x1590);
    }
  }
}

// A platform with the board and the module started; Complete installs the
// enumeration-complete protocol, whose installation runs the first walk.
struct Board {
  Platform                      P;
  PciMachine                   &Machine = PciMachine::Create (P);
  ChipsetServices              *Cs = nullptr;
  std::unique_ptr<NativeModule> M;
  NotifyFn                     *Notify = nullptr;
  uint8_t                       Marker = 0;

  explicit Board (bool ChipsetProgramsAll)
  {
    static UINT64 Frequency = Platform::DefaultTscHz;  // no calibration wait at start-up
    P.InstallConfigurationTable (gTscFrequencyGuid, &Frequency);
    BuildBoard (Machine);
    if (ChipsetProgramsAll) {
      Cs = &ChipsetServices::Create (P);
      Cs->SetDefaultResult (EFI_SUCCESS);
      Cs->Install ();
    }
    M = NativeModule::Load (P);
    M->Start ();
    Machine.Install ();
    Notify = M->Sym<NotifyFn> ("PciEnumerationCompleteNotify");
  }

  void Complete () { P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, &Marker); }

  // Accesses to present functions, and probes of empty slots.
  std::pair<size_t, size_t> CountAccesses () const
  {
    size_t ToFunctions = 0, Empty = 0;
    for (const PciAccess &A : Machine.Accesses ()) {
      if (Machine.Function (A.Segment, A.Bus, A.Device, A.Function) != nullptr) {
        ToFunctions++;
      } else {
        Empty++;
      }
    }
    return {ToFunctions, Empty};
  }
};

void ReportCounters (benchmark::State &State, double Functions, double ToFunctions, double Empty, double Walks)
{
  State.counters["functions"] = Functions;
  State.counters["per_function"] = benchmark::Counter (Functions, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  State.counters["accesses_per_function"] = ToFunctions / (Walks * Functions);
  State.counters["empty_slot_probes"] = Empty / Walks;
}

// Chipset services that program every function: the walk's own reads and
// the hand-over, with no register write and no boot script entry. The walk
// is run again by calling the notification, as a later installation would.
void WalkWithChipsetServices (benchmark::State &State)
{
  Board Bd (true);
  Bd.Complete ();
  if (Bd.Notify == nullptr || Bd.Cs->Calls ().size () != Bd.Machine.FunctionCount ()) {
    State.SkipWithError ("the first walk did not hand every function on");
    return;
  }
  Bd.Machine.ClearAccesses ();
  double ToFunctions = 0, Empty = 0;
  Platform::ModuleScope Scope (Bd.P, Bd.M->ImageHandle ());
  for (auto _ : State) {
    Bd.Notify (nullptr, nullptr);

    State.PauseTiming ();
    auto [F, E] = Bd.CountAccesses ();
    ToFunctions += double (F);
    Empty += double (E);
    Bd.Machine.ClearAccesses ();
    Bd.Cs->ClearCalls ();
    Bd.P.ClearCalls ();
    State.ResumeTiming ();
  }
  ReportCounters (State, double (Bd.Machine.FunctionCount ()), ToFunctions, Empty, double (State.iterations ()));
}
BENCHMARK (WalkWithChipsetServices)->Unit (benchmark::kMillisecond);

// No chipset services: every function gets the generic write and a boot
// script entry. Each walk is the first one on a fresh board (not timed to
// set up), run by the installation as on a real boot, so the boot script
// table starts empty and grows as it would there.
void WalkWithGenericWrite (benchmark::State &State)
{
  double ToFunctions = 0, Empty = 0, Functions = 0, Writes = 0;
  for (auto _ : State) {
    State.PauseTiming ();
    {
      Board Bd (false);
      Functions = double (Bd.Machine.FunctionCount ());
      State.ResumeTiming ();

      Bd.Complete ();

      State.PauseTiming ();
      auto [F, E] = Bd.CountAccesses ();
      ToFunctions += double (F);
      Empty += double (E);
      for (const PciAccess &A : Bd.Machine.Accesses ()) {
        Writes += A.Write;
      }
    }
    State.ResumeTiming ();
  }
  ReportCounters (State, Functions, ToFunctions, Empty, double (State.iterations ()));
  State.counters["writes_per_function"] = Writes / (double (State.iterations ()) * Functions);
}
BENCHMARK (WalkWithGenericWrite)->Unit (benchmark::kMillisecond)->Iterations (8);

// One walk, the first on a fresh platform built from each board shape,
// against the accesses that board calls for: the least any walk can make,
// and that count with the driver's bound on a looping capability list.
void WalkAgainstMinimum (benchmark::State &State, const char *Name)
{
  std::optional<WalkShape> Shape;
  for (WalkShape &S : WalkShapes ()) {
    if (S.Name == Name) {
      Shape = std::move (S);
    }
  }
  double Accesses = 0;
  for (auto _ : State) {
    State.PauseTiming ();
    {
      Platform P;
      static UINT64 Frequency = Platform::DefaultTscHz;
      P.InstallConfigurationTable (gTscFrequencyGuid, &Frequency);
      BoardPlatform Bp = BuildBoardPlatform (P, Shape->Input);
      std::unique_ptr<NativeModule> M = NativeModule::Load (P);
      M->Start ();
      Bp.Machine->ClearAccesses ();
      uint8_t Marker = 0;
      State.ResumeTiming ();

      P.InstallProtocol (gEfiPciEnumerationCompleteProtocolGuid, &Marker);

      State.PauseTiming ();
      Accesses += double (Bp.Machine->Accesses ().size ());
    }
    State.ResumeTiming ();
  }
  State.counters["accesses"] = Accesses / double (State.iterations ());
  State.counters["minimum"] = double (WalkMinimumAccesses (Shape->Input));
  State.counters["minimum_bounded"] = double (WalkMinimumAccesses (Shape->Input, kDriverCapabilitySearchEntries));
}
BENCHMARK_CAPTURE (WalkAgainstMinimum, default, "default")->Unit (benchmark::kMillisecond)->Iterations (4);
BENCHMARK_CAPTURE (WalkAgainstMinimum, deep_bridges, "deep_bridges")->Unit (benchmark::kMillisecond)->Iterations (4);
BENCHMARK_CAPTURE (WalkAgainstMinimum, wide_flat, "wide_flat")->Unit (benchmark::kMillisecond)->Iterations (4);

}  // namespace
}  // namespace kelvane::host

BENCHMARK_MAIN ();
