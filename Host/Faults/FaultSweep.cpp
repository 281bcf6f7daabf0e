#include "Faults/FaultSweep.h"

#include "Board/BoardPlatform.h"
#include "Board/ConfigBuilder.h"
#include "Board/DefaultBoard.h"
#include "Platform/Platform.h"
#include "Run/Attribution.h"
#include "Run/BootFlow.h"
#include "Run/Module.h"
#include "Run/S3Check.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Protocol/EventProtocols.h>

#include <fmt/format.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace kelvane::host {

namespace {

constexpr const char *DomainName (FaultDomain D) { return D == FaultDomain::Platform ? "platform" : "smm"; }

std::map<std::string, size_t> Since (const std::map<std::string, size_t> &Now, const std::map<std::string, size_t> &Then)
{
  std::map<std::string, size_t> Out;
  for (const auto &[Service, N] : Now) {
    auto It = Then.find (Service);
    size_t Before = It == Then.end () ? 0 : It->second;
    if (N > Before) {
      Out[Service] = N - Before;
    }
  }
  return Out;
}

std::string FunctionName (uint32_t Segment, unsigned Bus, unsigned Device, unsigned Function)
{
  return fmt::format ("{:04x}:{:02x}:{:02x}.{:x}", Segment, Bus, Device, Function);
}

std::string ScriptEntryText (const BootScriptEntry &E)
{
  std::string Data;
  for (uint8_t Byte : E.Data) {
    Data += fmt::format ("{:02x}", Byte);
  }
  return fmt::format ("{:02x}:{:02x}.{:x}+0x{:02x} w{} = {}", E.Bus (), E.Device (), E.Function (), E.Register (), E.Width, Data);
}

// The pool buffers no configuration table entry points into, by size.
std::vector<size_t> OrphanPool (Platform &P)
{
  const EFI_SYSTEM_TABLE *St = P.SystemTable ();
  std::vector<size_t> Out;
  for (const PoolAllocation &A : P.PoolAllocations ()) {
    const uintptr_t Begin = reinterpret_cast<uintptr_t> (A.Buffer), End = Begin + A.Size;
    bool Table = false;
    for (UINTN I = 0; I < St->NumberOfTableEntries && !Table; I++) {
      const auto At = reinterpret_cast<uintptr_t> (St->ConfigurationTable[I].VendorTable);
      Table = At >= Begin && At < End;
    }
    if (!Table) {
      Out.push_back (A.Size);
    }
  }
  std::sort (Out.begin (), Out.end ());
  return Out;
}

constexpr uint32_t DebugErrorLevel = 0x80000000;  // DEBUG_ERROR

}  // namespace

std::optional<Board> SweepBoard (const std::string &Shape)
{
  Board B = DefaultBoard ();
  if (Shape == "default") {
    return B;
  }
  if (Shape == "dead-timer") {
    // The LPC function's ACPI enable bit (0x44 bit 7) cleared and read-only:
    // the calibration's enable does not take, the timer port decodes nothing.
    for (BoardFunction &F : B.Functions) {
      if (F.Location == PciLocation{0, 0, 0x1F, 0}) {
        F.Config[0x44] &= 0x7F;
        F.ReadOnly.push_back ({0x44, 1});
        std::sort (F.ReadOnly.begin (), F.ReadOnly.end ());
      }
    }
    B.Name += " (dead PM timer)";
    return B;
  }
  if (Shape == "script-past-8-pages") {
    // A root bridge of its own: a bridge at e0:00.0 to buses e1..e6 with
    // 1,392 functions of 8 to a device (five full buses and 14 devices). Each
    // function adds one 23-byte entry to the boot script after its 13-byte
    // header; with the built-in board's 52 the script holds 1,444 entries,
    // 33,225 bytes, just past 8 pages (32,768): enough to grow the table past
    // 8 pages, and no more, as every point's boot programs each function.
    constexpr unsigned WideFunctions = 1392;
    BoardRootBridge Root;
    Root.BusStart = 0xE0;
    Root.BusEnd = 0xFF;
    Root.Label = "wide stack";
    B.RootBridges.push_back (Root);
    auto Add = [&] (PciLocation L, const FunctionFields &Fields) {
      BoardFunction F;
      F.Location = L;
      F.Config = BuildConfig (Fields);
      B.Functions.push_back (std::move (F));
    };
    FunctionFields Bridge;
    Bridge.VendorId = 0x8086;
    Bridge.DeviceId = 0x2030;
    Bridge.ClassCode = 0x060400;
    Bridge.HeaderType = 0x01;
    Bridge.PrimaryBus = 0xE0;
    Bridge.SecondaryBus = 0xE1;
    Bridge.SubordinateBus = 0xE6;
    Add ({0, 0xE0, 0, 0}, Bridge);
    for (unsigned I = 0; I < WideFunctions; I++) {
      const uint8_t Bus = uint8_t (0xE1 + I / 256), Device = uint8_t (I / 8 % 32), Function = uint8_t (I % 8);
      FunctionFields F;
      F.VendorId = 0x15B3;
      F.DeviceId = uint16_t (0x1000 + Device);
      F.ClassCode = 0x020000;
      F.HeaderType = Function == 0 ? 0x80 : 0x00;
      Add ({0, Bus, Device, Function}, F);
    }
    B.Name += " (boot script past 8 pages)";
    return B;
  }
  return std::nullopt;
}

std::string PointName (const FaultPoint &Point)
{
  std::string Name = fmt::format ("{}:{}#{}", DomainName (Point.Domain), Point.Service, Point.Nth);
  if (Point.Count == 2) {
    Name += fmt::format ("+{}", Point.Nth + 1);
  }
  return Name;
}

std::optional<FaultPoint> ParsePoint (const std::string &Text)
{
  size_t Colon = Text.find (':'), Hash = Text.rfind ('#');
  if (Colon == std::string::npos || Hash == std::string::npos || Hash < Colon + 2 || Hash + 1 >= Text.size ()) {
    return std::nullopt;
  }
  FaultPoint P;
  std::string D = Text.substr (0, Colon);
  if (D == "platform") {
    P.Domain = FaultDomain::Platform;
  } else if (D == "smm") {
    P.Domain = FaultDomain::Smm;
  } else {
    return std::nullopt;
  }
  P.Service = Text.substr (Colon + 1, Hash - Colon - 1);
  std::string N = Text.substr (Hash + 1), Second;
  if (size_t Plus = N.find ('+'); Plus != std::string::npos) {
    Second = N.substr (Plus + 1);
    N.resize (Plus);
  }
  auto Number = [] (const std::string &Digits) -> std::optional<unsigned> {
    if (Digits.empty () || Digits.size () > 9 || !std::all_of (Digits.begin (), Digits.end (), [] (char C) { return C >= '0' && C <= '9'; })) {
      return std::nullopt;
    }
    return unsigned (std::stoul (Digits));
  };
  std::optional<unsigned> Nth = Number (N);
  if (!Nth || *Nth == 0) {
    return std::nullopt;
  }
  P.Nth = *Nth;
  if (Text.find ('+', Hash) != std::string::npos) {
    // A pair names the next call of the same service, nothing else.
    if (Number (Second) != *Nth + 1) {
      return std::nullopt;
    }
    P.Count = 2;
  }
  return P;
}

EFI_STATUS FaultStatusFor (const FaultPoint &Point)
{
  const std::string &S = Point.Service;
  auto Has = [&] (const char *Part) { return S.find (Part) != std::string::npos; };
  if (Has ("Locate") || Has ("HandleProtocol") || Has ("OpenProtocol") || S == "GetSmstLocation") {
    return EFI_NOT_FOUND;
  }
  if (Has ("Pci.") || S == "Configuration" || Has ("Variable") || S == "InSmm" || S == "Communicate" || Has ("LockBox") ||
      Has ("Pcd") || S == "Notify") {
    return EFI_DEVICE_ERROR;
  }
  return EFI_OUT_OF_RESOURCES;
}

void to_json (nlohmann::json &J, const SeenWrite &W) { J = {W.Function, W.Register, W.Bytes, W.Value}; }
void from_json (const nlohmann::json &J, SeenWrite &W)
{
  J.at (0).get_to (W.Function);
  J.at (1).get_to (W.Register);
  J.at (2).get_to (W.Bytes);
  J.at (3).get_to (W.Value);
}
void to_json (nlohmann::json &J, const FailedAccess &A) { J = {A.Function, A.Register, A.Write}; }
void from_json (const nlohmann::json &J, FailedAccess &A)
{
  J.at (0).get_to (A.Function);
  J.at (1).get_to (A.Register);
  J.at (2).get_to (A.Write);
}
void to_json (nlohmann::json &J, const LostRegister &L) { J = {L.Function, L.Register, L.Detail}; }
void from_json (const nlohmann::json &J, LostRegister &L)
{
  J.at (0).get_to (L.Function);
  J.at (1).get_to (L.Register);
  J.at (2).get_to (L.Detail);
}

nlohmann::json ToJson (const BootRecord &R)
{
  return {{"reached", R.Reached},        {"entry", R.Entry},          {"config_writes", R.ConfigWrites},
          {"lock_boxes", R.LockBoxes},   {"s3_failures", R.S3Failures}, {"assertions", R.Assertions},
          {"tsc", R.TscPublished},       {"tsc_installs", R.TscInstalls},
                {"pool", R.Pool},            {"pages", R.Pages},
          {"events", R.Events},          {"smram", R.Smram},          {"double_frees", R.DoubleFrees}, {"pool_overruns", R.PoolOverruns},
          {"platform_calls", R.PlatformCalls}, {"smm_calls", R.SmmCalls},
          {"errors", R.Errors},          {"writes", R.Writes},        {"script_entries", R.ScriptEntries}, {"script_length", R.ScriptLength},
          {"lost", R.Lost},              {"failed_accesses", R.FailedAccesses}, {"orphan_pool", R.OrphanPool}};
}

BootRecord BootRecordFromJson (const nlohmann::json &J)
{
  BootRecord R;
  J.at ("reached").get_to (R.Reached);
  J.at ("entry").get_to (R.Entry);
  J.at ("config_writes").get_to (R.ConfigWrites);
  J.at ("lock_boxes").get_to (R.LockBoxes);
  J.at ("s3_failures").get_to (R.S3Failures);
  J.at ("assertions").get_to (R.Assertions);
  J.at ("tsc").get_to (R.TscPublished);
  J.at ("tsc_installs").get_to (R.TscInstalls);
  J.at ("pool").get_to (R.Pool);
  J.at ("pages").get_to (R.Pages);
  J.at ("events").get_to (R.Events);
  J.at ("smram").get_to (R.Smram);
  J.at ("double_frees").get_to (R.DoubleFrees);
  J.at ("pool_overruns").get_to (R.PoolOverruns);
  J.at ("platform_calls").get_to (R.PlatformCalls);
  J.at ("smm_calls").get_to (R.SmmCalls);
  J.at ("errors").get_to (R.Errors);
  J.at ("writes").get_to (R.Writes);
  J.at ("script_entries").get_to (R.ScriptEntries);
  J.at ("script_length").get_to (R.ScriptLength);
  J.at ("lost").get_to (R.Lost);
  J.at ("failed_accesses").get_to (R.FailedAccesses);
  J.at ("orphan_pool").get_to (R.OrphanPool);
  return R;
}

BootRecord RunFaultBoot (const Board &B, const FaultBuild &Build, const std::optional<FaultPoint> &Point,
                         const FaultConfig &Config)
{
  BootRecord R;
  Platform P;
  P.SetTscFrequency (B.TscFrequencyHz);
  // Both builds on the run's one virtual clock (the image's TSC reads are
  // trapped), so every point's rerun sees the same time as the fault-free boot.
  OneClockForBothFaces (P);
  BoardPlatform BP = BuildBoardPlatform (P, B);
  ModuleLoadOptions Load;
  Load.Which = Build.Native ? Face::Native : Face::Image;
  Load.Image = Build.Image;
  Load.Watchdog = Config.Watchdog;
  std::unique_ptr<Module> Dxe = LoadModule (P, Load);
  std::unique_ptr<Module> SmmCopy;
  if (Config.SmmCopy) {
    if (BP.Smm == nullptr) {
      throw std::runtime_error ("--smm-copy: the board has no SMM to load the SMM copy into");
    }
    ModuleLoadOptions Copy = Load;
    Copy.Name = std::string (kSmmCopyName);
    Copy.InSmm = true;
    Copy.CodeType = EfiRuntimeServicesCode;
    SmmCopy = LoadModule (P, Copy);
  }

  // Counted from here: loading the modules is the platform's own work, and
  // so is the S3 resume's replay (counted up to its start).
  const auto PlatformBase = P.CallCounts ();
  const auto SmmBase = BP.Smm != nullptr ? BP.Smm->CallCounts () : std::map<std::string, size_t>{};
  // The platform's calls the simulator makes itself after the entry (the
  // SMM copy's SMM IPL following the DXE points) are not the driver's: they
  // are left out of the count, and an armed fault skips them.
  std::map<std::string, size_t> Own;
  auto DriverCalls = [&] (const std::string &Service) {
    const auto &Now = P.CallCounts ();
    auto It = Now.find (Service), Then = PlatformBase.find (Service);
    auto Mine = Own.find (Service);
    return (It == Now.end () ? 0 : It->second) - (Then == PlatformBase.end () ? 0 : Then->second) -
           (Mine == Own.end () ? 0 : Mine->second);
  };
  auto ArmPlatform = [&] {
    for (unsigned I = 0; Point && Point->Domain == FaultDomain::Platform && I < Point->Count; I++) {
      const size_t Made = DriverCalls (Point->Service);
      if (Point->Nth + I > Made) {
        P.FailCall (Point->Service, unsigned (Point->Nth + I - Made), FaultStatusFor (*Point));
      }
    }
  };
  ArmPlatform ();
  for (unsigned I = 0; Point && Point->Domain == FaultDomain::Smm && BP.Smm != nullptr && I < Point->Count; I++) {
    BP.Smm->FailCall (Point->Service, Point->Nth + I, FaultStatusFor (*Point));
  }
  bool Counted = false;
  auto PlatformsOwn = [&] (auto &&Work) {
    P.ClearFaults ();
    const auto Before = P.CallCounts ();
    Work ();
    for (const auto &[Service, N] : Since (P.CallCounts (), Before)) {
      Own[Service] += N;
    }
    if (!Counted) {
      ArmPlatform ();
    }
  };
  auto CountCalls = [&] {
    if (Counted) {
      return;
    }
    Counted = true;
    R.PlatformCalls = Since (P.CallCounts (), PlatformBase);
    for (const auto &[Service, N] : Own) {
      if (auto It = R.PlatformCalls.find (Service); It != R.PlatformCalls.end ()) {
        It->second -= std::min (It->second, N);
        if (It->second == 0) {
          R.PlatformCalls.erase (It);
        }
      }
    }
    if (BP.Smm != nullptr) {
      R.SmmCalls = Since (BP.Smm->CallCounts (), SmmBase);
    }
    // A fault the boot never reached must not land in the replay.
    P.ClearFaults ();
    if (BP.Smm != nullptr) {
      BP.Smm->ClearFaults ();
    }
  };

  {
    WatchdogScope Watch ("the module's entry", Config.Watchdog);
    R.Entry = Dxe->Start ();
  }
  if (SmmCopy) {
    PlatformsOwn ([&] { BP.Smm->FollowDxePoints (); });
    WatchdogScope Watch ("the SMM copy's entry", Config.Watchdog);
    SmmCopy->Start ();
  }
  std::vector<BootEvent> Flow = B.BootFlow;
  if (std::find (Flow.begin (), Flow.end (), BootEvent::S3Resume) == Flow.end ()) {
    Flow.push_back (BootEvent::S3Resume);
  }
  BootFlowRecord Rec = RunBootFlow (P, BP, Flow, [&] (SmmEnvironment &) { CountCalls (); }, Config.Watchdog,
                                    std::string (kDriverName),
                                    Config.SmmLockFirst ? SmmLockOrder::BeforeDxe : SmmLockOrder::AfterDxe);
  CountCalls ();

  const PciAccessSpan Boot = Rec.Log.first (Rec.BootAccesses);
  for (const PciAccess &A : Boot) {
    const std::string Function = FunctionName (A.Segment, A.Bus, A.Device, A.Function);
    if (A.Status != EFI_SUCCESS) {
      R.FailedAccesses.push_back ({Function, A.Register, A.Write});
    }
    if (A.Write) {
      R.ConfigWrites.push_back (Describe (A));
      if (A.Status == EFI_SUCCESS) {
        R.Writes.push_back ({Function, A.Register, A.Bytes, A.Value});
      }
    }
  }
  R.ScriptLength = Rec.BootScript.ScriptLength;
  for (const BootScriptEntry &E : Rec.BootScript.Decoded.PciConfigWrites ()) {
    R.ScriptEntries.push_back (ScriptEntryText (E));
  }
  if (Rec.LastS3) {
    const std::vector<FunctionOutcome> Functions = AttributeWriters (
        {Rec.Log, Rec.Walks, Rec.ChipsetCalls, Dxe->HookTable (), BP.ChipsetUsable, B, Rec.BootState, Rec.EndState, Rec.Ignored});
    const S3Outcome S3 = CheckS3Resume (S3CheckInputOf (Rec, Functions, false));
    R.S3Failures = S3.Errors;
    for (const S3Check &C : S3.Mismatches) {
      // A stray write (the script entry of a boot write that failed)
      // programs what the boot meant, and a register that holds after the
      // resume what it held before lost nothing; a script entry is judged
      // as an entry.
      if (C.Expected == C.Actual || C.Verdict == S3Verdict::StrayWrite) {
        continue;
      }
      const std::string Function = C.Location.ToString ();
      std::string Detail = fmt::format ("{}: {:#x} before the power cycle, {:#x} after the resume ({})", S3VerdictName (C.Verdict),
                                        C.Expected, C.Actual, C.Reason);
      R.S3Failures.push_back (fmt::format ("{}+0x{:02x}: {}", Function, C.Register, Detail));
      R.Lost.push_back ({Function, C.Register, std::move (Detail)});
    }
  }
  if (BP.Smm != nullptr) {
    for (const LockBox &L : BP.Smm->LockBoxes ().All ()) {
      R.LockBoxes.push_back (fmt::format ("{} {} bytes", GuidName (L.Guid), L.Data.size ()));
    }
    R.Smram = BP.Smm->SmramAllocations ().size ();
    R.DoubleFrees += BP.Smm->SmramDoubleFreeCount ();
  }
  if (BP.Listener != nullptr) {
    R.Assertions = BP.Listener->Assertions ();
    for (const StatusCodeRecord &S : BP.Listener->Records ()) {
      if (S.Kind == StatusCodeKind::DebugMessage && S.ErrorLevel && (*S.ErrorLevel & DebugErrorLevel) != 0) {
        R.Errors.push_back (S.Text);
      }
    }
  }
  R.TscPublished = Rec.TscFrequencyHz.has_value ();
  const std::string TscTable = GuidName (gTscFrequencyGuid);
  for (const CallRecord &C : P.CallsTo ("InstallConfigurationTable")) {
    if (!C.Module.empty () && C.Detail.rfind (TscTable, 0) == 0) {
      R.TscInstalls.push_back ({C.Module, C.Result});
    }
  }
  R.Pool = P.PoolAllocations ().size ();
  R.OrphanPool = OrphanPool (P);
  R.Pages = P.PageAllocations ().size ();
  R.Events = P.OpenEventCount ();
  R.DoubleFrees += P.DoubleFreeCount ();
  R.PoolOverruns = P.PoolOverrunCount ();
  if (Point) {
    const auto &Counts = Point->Domain == FaultDomain::Platform ? R.PlatformCalls : R.SmmCalls;
    auto It = Counts.find (Point->Service);
    R.Reached = It != Counts.end () && It->second >= Point->Nth;
  }
  return R;
}

std::vector<FaultPoint> PointsOf (const BootRecord &FaultFree)
{
  std::vector<FaultPoint> Out;
  for (auto [Domain, Counts] : {std::pair{FaultDomain::Platform, &FaultFree.PlatformCalls}, std::pair{FaultDomain::Smm, &FaultFree.SmmCalls}}) {
    for (const auto &[Service, N] : *Counts) {
      for (size_t I = 1; I <= N; I++) {
        Out.push_back ({Domain, Service, unsigned (I)});
      }
    }
  }
  return Out;
}

std::vector<FaultPoint> PairsOf (const BootRecord &FaultFree)
{
  std::vector<FaultPoint> Out;
  for (FaultPoint Point : PointsOf (FaultFree)) {
    const auto &Counts = Point.Domain == FaultDomain::Platform ? FaultFree.PlatformCalls : FaultFree.SmmCalls;
    if (Point.Nth < Counts.at (Point.Service)) {
      Point.Count = 2;
      Out.push_back (Point);
    }
  }
  return Out;
}

std::vector<FaultPoint> SamplePoints (const std::vector<FaultPoint> &All, size_t Count)
{
  if (Count == 0 || All.size () <= Count) {
    return Count == 0 ? std::vector<FaultPoint>{} : All;
  }
  std::vector<FaultPoint> Out;
  for (size_t I = 0; I < Count; I++) {
    Out.push_back (All[Count == 1 ? 0 : I * (All.size () - 1) / (Count - 1)]);
  }
  return Out;
}

namespace {

// A script entry as ScriptEntryText wrote it ("bb:dd.f+0xRR wN = data"): the
// function without its segment, the register, the data's first four bytes
// as a value.
BootDifference ScriptEntryDifference (const std::string &E)
{
  unsigned Bus = 0, Device = 0, Function = 0, Register = 0;
  uint64_t Value = 0;
  std::sscanf (E.c_str (), "%x:%x.%x+0x%x", &Bus, &Device, &Function, &Register);
  const size_t Data = E.find (" = ");
  for (size_t I = 0; Data != std::string::npos && I < 4 && Data + 3 + 2 * I + 2 <= E.size (); I++) {
    Value |= std::stoull (E.substr (Data + 3 + 2 * I, 2), nullptr, 16) << (8 * I);
  }
  return {BootDifference::Kind::NewScriptEntry, fmt::format ("{:02x}:{:02x}.{:x}", Bus, Device, Function), Register, Value,
          "boot script entry the fault-free script lacks: " + E};
}

}  // namespace

std::vector<BootDifference> DifferencesOf (const BootRecord &F, const BootRecord &G)
{
  using Kind = BootDifference::Kind;
  std::vector<BootDifference> Out;
  std::map<std::pair<std::string, uint32_t>, std::set<uint64_t>> Programmed;
  std::set<std::string> Functions;
  for (const SeenWrite &W : F.Writes) {
    Programmed[{W.Function, W.Register}].insert (W.Value);
    Functions.insert (W.Function);
  }
  std::set<SeenWrite> Told;
  for (const SeenWrite &W : G.Writes) {
    if (!Told.insert (W).second) {
      continue;
    }
    const std::string Write = fmt::format ("{}+0x{:02x} w{} = {:#x}", W.Function, W.Register, W.Bytes, W.Value);
    auto It = Programmed.find ({W.Function, W.Register});
    if (It == Programmed.end ()) {
      Out.push_back ({Kind::NewRegister, W.Function, W.Register, W.Value,
                      fmt::format ("write to a {} the fault-free boot never wrote: {}",
                                   Functions.count (W.Function) != 0 ? "register" : "function", Write)});
    } else if (It->second.count (W.Value) == 0) {
      Out.push_back ({Kind::OtherValue, W.Function, W.Register, W.Value,
                      fmt::format ("value the fault-free boot never programmed there: {} (it wrote {:#x})", Write, *It->second.begin ())});
    }
  }
  const std::set<std::string> Script (F.ScriptEntries.begin (), F.ScriptEntries.end ());
  std::set<std::string> ToldEntries;
  for (const std::string &E : G.ScriptEntries) {
    if (Script.count (E) != 0 || !ToldEntries.insert (E).second) {
      continue;
    }
    Out.push_back (ScriptEntryDifference (E));
  }
  std::set<std::pair<std::string, uint32_t>> Kept;
  for (const LostRegister &L : F.Lost) {
    Kept.insert ({L.Function, L.Register});
  }
  for (const LostRegister &L : G.Lost) {
    if (Kept.count ({L.Function, L.Register}) == 0) {
      Out.push_back ({Kind::LostRegister, L.Function, L.Register, 0,
                      fmt::format ("value the S3 check loses: {}+0x{:02x}: {}", L.Function, L.Register, L.Detail)});
    }
  }
  std::multiset<size_t> Orphans (F.OrphanPool.begin (), F.OrphanPool.end ());
  for (size_t Size : G.OrphanPool) {
    if (auto It = Orphans.find (Size); It != Orphans.end ()) {
      Orphans.erase (It);
    } else {
      Out.push_back ({Kind::OrphanPool, "", 0, Size, fmt::format ("orphaned pool buffer of {} bytes", Size)});
    }
  }
  return Out;
}

namespace {

// A vendor ID read (offset 0) or device ID read (offset 2) that fails
// leaves its preset, 0, and the driver programs the value made from it into
// the register it programs without the fault: a value with that half 0. The register is the one the fault-free boot wrote (a new
// one would be a wrong register, not a preset).
bool PresetId (const FaultPoint &Point, const BootRecord &F, const BootRecord &, const BootDifference &D)
{
  using Kind = BootDifference::Kind;
  if (Point.Domain != FaultDomain::Platform || Point.Service != "Pci.Read") {
    return false;
  }
  // The fault-free value may be a fixed replacement the preset ID no
  // longer matches, so only the zero half is asked for.
  auto Preset = [&] (uint64_t) { return (D.Value & 0xFFFF) == 0 || (D.Value >> 16) == 0; };
  if (D.Which == Kind::OtherValue) {
    return std::any_of (F.Writes.begin (), F.Writes.end (), [&] (const SeenWrite &W) {
      return W.Function == D.Function && W.Register == D.Register && W.Bytes == 4 && Preset (W.Value);
    });
  }
  if (D.Which == Kind::NewScriptEntry) {
    for (const std::string &E : F.ScriptEntries) {
      const BootDifference Entry = ScriptEntryDifference (E);
      if (Entry.Function == D.Function && Entry.Register == D.Register && Preset (Entry.Value)) {
        return true;
      }
    }
  }
  return false;
}

// The platform failing to deliver a notification: the notify function never
// runs, so what it would have done (a walk, the boot script's close and
// save) is missing, and the driver cannot tell.
bool LostDelivery (const FaultPoint &Point, const BootRecord &, const BootRecord &, const BootDifference &D)
{
  return Point.Domain == FaultDomain::Platform && Point.Service == "Notify" && D.Which == BootDifference::Kind::LostRegister;
}

// A notification whose call fails returns there without a message: the
// boot script's ready-to-lock notification that cannot reach the lock box
// service saves nothing, so the S3 resume restores none of the registers.
bool NotificationEndsEarly (const FaultPoint &Point, const BootRecord &F, const BootRecord &G, const BootDifference &D)
{
  return Point.Domain == FaultDomain::Platform && Point.Service.rfind ("Pci.", 0) != 0 && Point.Service != "Notify" &&
         D.Which == BootDifference::Kind::LostRegister && G.LockBoxes != F.LockBoxes;
}

// The TSC library allocates the 8-byte table before installing it; when the
// install fails nothing publishes it and the buffer is not freed. The table
// is then missing, unless a second copy of the driver (the SMM copy), which
// finds no table, installs its own: its buffer is the published one.
bool TscOrphan (const FaultPoint &Point, const BootRecord &, const BootRecord &G, const BootDifference &D)
{
  if (Point.Domain != FaultDomain::Platform || Point.Service != "InstallConfigurationTable" ||
      D.Which != BootDifference::Kind::OrphanPool || D.Value != sizeof (UINT64)) {
    return false;
  }
  auto Failed = std::find_if (G.TscInstalls.begin (), G.TscInstalls.end (), [] (const auto &I) { return EFI_ERROR (I.second); });
  if (Failed == G.TscInstalls.end ()) {
    return false;
  }
  const bool SecondCopy = std::any_of (Failed + 1, G.TscInstalls.end (), [&] (const auto &I) {
    return I.first != Failed->first && !EFI_ERROR (I.second);
  });
  return !G.TscPublished || SecondCopy;
}

// Every outcome that differs from the fault-free boot, with no message, as
// the driver is meant to behave. Nothing else is excused.
constexpr PrescribedOutcome Prescribed[] = {
    {"preset ID programmed", "a failed vendor or device ID read leaves its preset, 0, and the driver programs the value made from it "
                             "into the register it programs without the fault", PresetId},
    {"notification ended early", "a notification returns without a message when a call it makes fails; what it would have "
                                 "saved for the S3 resume is missing", NotificationEndsEarly},
    {"notification not delivered", "a notification the platform fails to deliver never runs; what it would have saved for the S3 "
                                   "resume is missing and nothing reports it", LostDelivery},
    {"TSC table buffer orphaned", "when installing the TSC frequency table fails, its 8-byte buffer is neither published nor freed; "
                                  "a second copy of the driver that finds no table publishes its own", TscOrphan},
};

}  // namespace

std::span<const PrescribedOutcome> PrescribedOutcomes () { return Prescribed; }

FaultOutcome Classify (const BootRecord &F, const BootRecord &G, const FaultPoint &Point)
{
  if (!G.Reached) {
    return {false, "point not reached"};
  }
  const std::string &S = Point.Service;
  const bool FailedFree = S == "FreePool" || S == "SmmFreePool";
  const bool FailedPageFree = S == "FreePages" || S == "SmmFreePages";
  const bool FailedClose = S == "CloseEvent";
  if (G.DoubleFrees > F.DoubleFrees) {
    return {false, "double free"};
  }
  if (G.PoolOverruns > F.PoolOverruns) {
    return {false, "write past a pool buffer"};
  }
  // Each difference with the prescribed outcome that explains it, if any: a
  // buffer a prescribed rule leaves orphaned is an outstanding buffer the
  // pool count must allow for.
  std::vector<std::pair<BootDifference, const PrescribedOutcome *>> Judged;
  size_t PrescribedOrphans = 0;
  for (BootDifference &D : DifferencesOf (F, G)) {
    const PrescribedOutcome *Rule = nullptr;
    for (const PrescribedOutcome &O : Prescribed) {
      if (O.Explains (Point, F, G, D)) {
        Rule = &O;
        break;
      }
    }
    PrescribedOrphans += Rule != nullptr && D.Which == BootDifference::Kind::OrphanPool ? 1 : 0;
    Judged.emplace_back (std::move (D), Rule);
  }
  if (G.Pool > F.Pool + (S == "FreePool" ? 1 : 0) + PrescribedOrphans) {
    return {false, fmt::format ("leaked pool ({} buffers, {} without the fault)", G.Pool, F.Pool)};
  }
  if (G.Pages > F.Pages + (S == "FreePages" ? 1 : 0)) {
    return {false, fmt::format ("leaked pages ({} allocations, {} without the fault)", G.Pages, F.Pages)};
  }
  if (G.Smram > F.Smram + (S == "SmmFreePool" || S == "SmmFreePages" ? 1 : 0)) {
    return {false, fmt::format ("leaked SMRAM ({} allocations, {} without the fault)", G.Smram, F.Smram)};
  }
  // A lost notification may leave the event its function would have closed;
  // a TPL left raised by a failed restore holds back every later one.
  const bool HeldBack = S == "RestoreTPL";
  const bool Lost = S == "Notify";
  if (G.Events > F.Events + (FailedClose || Lost ? 1 : 0) && !HeldBack) {
    return {false, fmt::format ("open events ({}, {} without the fault)", G.Events, F.Events)};
  }

  // The judgement: each difference is prescribed, reported by the run, or a
  // silent wrong write; an orphaned buffer nothing prescribes is a leak.
  const bool Reported = G.Assertions.size () > F.Assertions.size () || G.Errors.size () > F.Errors.size ();
  std::set<std::string> Rules;
  std::vector<std::string> Silent;
  bool FreedOrphan = false;
  for (const auto &[D, Rule] : Judged) {
    if (Rule != nullptr) {
      Rules.insert (Rule->Name);
    } else if (D.Which == BootDifference::Kind::OrphanPool) {
      if (!FailedFree || FreedOrphan) {
        return {false, "leaked pool: " + D.Text};
      }
      FreedOrphan = true;  // the buffer the failed free left
    } else if (!Reported) {
      Silent.push_back (D.Text);
    }
  }

  std::vector<std::string> Tags;
  if (G.Entry != F.Entry) {
    Tags.push_back ("entry returned " + StatusName (G.Entry));
  }
  if (G.ConfigWrites != F.ConfigWrites) {
    Tags.push_back (G.ConfigWrites.size () < F.ConfigWrites.size () ? "fewer configuration writes" : "configuration writes differ");
  }
  if (G.LockBoxes != F.LockBoxes) {
    Tags.push_back ("lock boxes differ");
  }
  if (!G.S3Failures.empty () && G.S3Failures != F.S3Failures) {
    Tags.push_back ("S3 reported failed");
  }
  if (G.Assertions.size () > F.Assertions.size ()) {
    Tags.push_back ("assertion reported");
  }
  if (G.TscPublished != F.TscPublished) {
    Tags.push_back (G.TscPublished ? "TSC frequency published" : "TSC frequency not published");
  }
  if (G.Pool > F.Pool + PrescribedOrphans || (FailedFree && G.Smram > F.Smram)) {
    Tags.push_back ("extra buffer explained by the failed free");
  } else if (G.Pool > F.Pool) {
    Tags.push_back ("extra buffer orphaned as prescribed");
  }
  if (FailedPageFree && (G.Pages > F.Pages || G.Smram > F.Smram)) {
    Tags.push_back ("extra pages explained by the failed free");
  }
  if (G.Events > F.Events) {
    Tags.push_back (FailedClose ? "open event explained by the failed close"
                    : Lost      ? "open event explained by the lost notification"
                                : "open events explained by the TPL the failed restore left raised");
  }
  if (G.Errors.size () > F.Errors.size () && G.Assertions.size () <= F.Assertions.size ()) {
    Tags.push_back ("error reported");
  }
  std::string Class = Tags.empty () ? "same as fault-free" : Tags[0];
  for (size_t I = 1; I < Tags.size (); I++) {
    Class += "; " + Tags[I];
  }
  FaultOutcome Out (Silent.empty (), Class);
  Out.SilentWrong = std::move (Silent);
  if (Out.Survived) {
    for (const std::string &Name : Rules) {
      Out.Prescribed += (Out.Prescribed.empty () ? "" : "; ") + Name;
    }
  }
  return Out;
}

std::optional<std::string> ProcessFailure (const ProcessEnd &End)
{
  if (End.TimedOut) {
    return "hang";
  }
  for (const char *Report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"}) {
    if (End.Stderr.find (Report) != std::string::npos) {
      return std::string ("sanitizer report");
    }
  }
  if (End.Signal != 0) {
    const char *Name = sigabbrev_np (End.Signal);
    return fmt::format ("crash (SIG{})", Name != nullptr ? Name : std::to_string (End.Signal));
  }
  if (End.ExitCode != 0) {
    return fmt::format ("exit {}", End.ExitCode);
  }
  return std::nullopt;
}

}  // namespace kelvane::host
