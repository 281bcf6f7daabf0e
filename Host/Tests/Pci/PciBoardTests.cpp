// A server-sized machine: 356 functions below four root bridges in two
// segments, root ports with the subsystem ID capability, multi-function
// endpoints, and chipset services that program some functions and refuse
// others. Every walk programs every function exactly once, makes no
// configuration access beyond the sequence each function calls for, and
// records one boot script entry per register it writes itself on segment 0.
#include "PciTestSupport.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

namespace kelvane::host::test {
namespace {

using B = PciFunctionBuilder;

constexpr unsigned RootPorts = 8;
constexpr unsigned EndpointFunctions = 8;
// Status, header type and first pointer, then ID and next of the two
// capabilities ahead of the subsystem ID one, then its ID.
constexpr unsigned SsidSearchReads = 3 + 2 * 2 + 1;

struct Fn {
  uint32_t Segment;
  uint8_t  Bus, Device, Function;
  uint32_t Value;        // what ends up in the subsystem ID register
  uint32_t Register;     // 0x2C, or the subsystem ID capability + 4
  bool     Bridge;       // class word 0x0604: the walk reads its subordinate bus
  unsigned SearchReads;  // capability-list reads of the generic write (0 for type 0)
  bool     ByChipset;    // the chipset services report it programmed
};

uint32_t Expected (uint16_t VendorId, uint16_t DeviceId)
{
  uint32_t V = (uint32_t) DeviceId << 16 | VendorId;
  return V == 0x1DB410DE ? 0x121410DE : V == 0x10F710DE ? 0x2777107D : V;
}

class PciBoardShape : public PciFixture {
 protected:
  std::vector<Fn> Functions;
  // Functions the walk probes per present device: 8 when multi-function.
  std::map<std::tuple<uint32_t, uint8_t, uint8_t>, unsigned> ProbedFunctions;
  ChipsetServices *Cs = nullptr;

  void Add (PciRootBridge &Rb, uint8_t Bus, uint8_t Device, uint8_t Function, const B &Builder, uint16_t Vid, uint16_t Did,
            bool Bridge, bool ByChipset)
  {
    PciConfigSpace &Space = Rb.AddFunction (Bus, Device, Function, Builder.Build ());
    if (Function == 0) {
      ProbedFunctions[{Rb.Segment (), Bus, Device}] = (Space.HeaderType () & 0x80) != 0 ? 8 : 1;
    }
    Functions.push_back ({Rb.Segment (), Bus, Device, Function, Expected (Vid, Did), Bridge ? 0x94u : 0x2Cu, Bridge,
                          Bridge ? SsidSearchReads : 0u, ByChipset});
  }

  // Bus F: a host bridge and eight root ports, port i leading to bus F + i;
  // bus F + i: an eight-function NIC, an NVMe drive and a GPU function.
  void Build (PciRootBridge &Rb)
  {
    const uint8_t F = Rb.FirstBus ();
    Add (Rb, F, 0, 0, B (0x8086, 0x09A2).Class (0x0600), 0x8086, 0x09A2, false, false);
    for (uint8_t Port = 1; Port <= RootPorts; Port++) {
      uint8_t Below = (uint8_t) (F + Port);
      Add (Rb, F, Port, 0,
           B::Bridge (0x8086, 0x347A, F, Below, Below).Capability (0x40, 0x10).Capability (0x80, 0x05).Capability (0x90, 0x0D),
           0x8086, 0x347A, true, false);
      for (uint8_t Function = 0; Function < EndpointFunctions; Function++) {
        // Chipset services answer by bus, device and function only: keep
        // their rules on buses that exist in one segment alone.
        bool Rules = Rb.Segment () == 0 && Below >= 0x40;
        bool ByChipset = Rules && Function == 2;
        if (Rules && Function == 2) {
          Cs->SetResult (Below, 0, Function, EFI_SUCCESS, /*Program=*/true);
        }
        if (Rules && Function == 5) {
          Cs->SetResult (Below, 0, Function, EFI_DEVICE_ERROR);
        }
        Add (Rb, Below, 0, Function, B::Endpoint (0x15B3, 0x1017).MultiFunction (Function == 0), 0x15B3, 0x1017, false,
             ByChipset);
      }
      Add (Rb, Below, 1, 0, B::Endpoint (0x144D, 0xA808, 0x0108), 0x144D, 0xA808, false, false);
      Add (Rb, Below, 2, 0, B::Endpoint (0x10DE, 0x1DB4, 0x0302), 0x10DE, 0x1DB4, false, false);
    }
  }

  void SetUp () override
  {
    Cs = &ChipsetServices::Create (P);
    Cs->ProgramInto (&Machine);
    for (auto [Segment, First, Last] : {std::tuple<uint32_t, uint8_t, uint8_t> {0, 0x00, 0x3F}, {0, 0x40, 0x7F},
                                        {0, 0x80, 0xBF}, {1, 0x00, 0xFF}}) {
      Build (Machine.AddRootBridge (Segment, First, Last));
    }
    Cs->Install ();
    StartModule ();
  }

  // The described sequence, counted: per probed bus one class-word read per
  // device slot; per present device its header type and a class-word read
  // per probed function; per present function the subordinate bus of a
  // bridge, its two IDs and, when it reaches the generic write, the header
  // type, the capability search and the write.
  size_t ExpectedAccesses () const
  {
    size_t N = 0;
    std::map<std::pair<uint32_t, uint8_t>, bool> Buses;
    for (const Fn &F : Functions) {
      Buses[{F.Segment, F.Bus}] = true;
      N += (F.Bridge ? 1 : 0) + 2;
      if (!F.ByChipset) {
        N += 1 + F.SearchReads + 1;
      }
    }
    N += Buses.size () * 32;
    for (const auto &[Device, Probed] : ProbedFunctions) {
      N += 1 + Probed;
    }
    return N;
  }
};

class PciBoard : public OnBothFaces<PciBoardShape> {};

TEST_P (PciBoard, EveryFunctionIsProgrammedOncePerWalkWithNothingBeyondTheSequence)
{
  ASSERT_EQ (Functions.size (), 356u);
  ASSERT_EQ (Machine.FunctionCount (), 356u);

  for (int Walk = 0; Walk < 2; Walk++) {
    SCOPED_TRACE (Walk);
    Machine.ClearAccesses ();
    Cs->ClearCalls ();

    CompleteEnumeration ();

    EXPECT_EQ (Machine.Accesses ().size (), ExpectedAccesses ());

    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, unsigned> ChipsetCalls;
    for (const ChipsetSsidCall &C : Cs->Calls ()) {
      ChipsetCalls[{C.Bus, C.Device, C.Function}]++;
    }
    std::map<std::tuple<uint32_t, uint8_t, uint8_t, uint8_t>, std::vector<PciAccess>> Writes;
    for (const PciAccess &A : WritesIn (Machine.Accesses ())) {
      Writes[{A.Segment, A.Bus, A.Device, A.Function}].push_back (A);
    }

    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, unsigned> Bdfs;
    for (const Fn &F : Functions) {
      Bdfs[{F.Bus, F.Device, F.Function}]++;
    }
    for (const Fn &F : Functions) {
      SCOPED_TRACE (fmt::format ("{:04x}:{:02x}:{:02x}.{:x}", F.Segment, F.Bus, F.Device, F.Function));
      // Every function reaches the chipset services once (the same bus,
      // device and function in both segments twice).
      EXPECT_EQ ((ChipsetCalls[{F.Bus, F.Device, F.Function}]), (Bdfs[{F.Bus, F.Device, F.Function}]));
      const std::vector<PciAccess> &W = Writes[{F.Segment, F.Bus, F.Device, F.Function}];
      if (F.ByChipset) {
        EXPECT_TRUE (W.empty ());
      } else {
        ASSERT_EQ (W.size (), 1u);
        EXPECT_EQ (W[0].Register, F.Register);
        EXPECT_EQ (W[0].Value, F.Value);
      }
      EXPECT_EQ (Machine.Function (F.Segment, F.Bus, F.Device, F.Function)->Read (F.Register, 4), F.Value);
    }
    std::vector<PciAccess> AllWrites = WritesIn (Machine.Accesses ());
    EXPECT_EQ (AllWrites.size (), Functions.size () - 16u);

    // The boot script gains one entry per generic write on segment 0, in
    // write order; a second walk appends them all again. An entry cannot
    // name segment 1, so its writes have none.
    std::vector<PciAccess> Recorded;
    std::copy_if (AllWrites.begin (), AllWrites.end (), std::back_inserter (Recorded),
                  [] (const PciAccess &A) { return A.Segment == 0; });
    ASSERT_LT (Recorded.size (), AllWrites.size ());
    std::vector<ScriptEntry> Script = ScriptEntries (P);
    ASSERT_EQ (Script.size (), Recorded.size () * (Walk + 1));
    for (size_t I = 0; I < Recorded.size (); I++) {
      const ScriptEntry &E = Script[Recorded.size () * Walk + I];
      EXPECT_EQ (E.Head, PciWriteEntryHead);
      EXPECT_EQ (E.Address, Recorded[I].Address);
      EXPECT_EQ (E.Value, Recorded[I].Value);
    }
  }
}

KELVANE_ON_BOTH_FACES (PciBoard);

}  // namespace
}  // namespace kelvane::host::test
