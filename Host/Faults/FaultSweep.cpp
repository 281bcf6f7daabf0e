#include "Faults/FaultSweep.h"

#include "Board/BoardPlatform.h"
#include "Loader/LoadedImage.h"
#include "Module/NativeModule.h"
#include "Platform/Platform.h"
#include "Run/Module.h"
#include "Smm/SmmEnvironment.h"

#include <Guid/Guids.h>
#include <Protocol/EventProtocols.h>

#include <fmt/format.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <set>

namespace kelvane::host {

namespace {

constexpr const char *DomainName (FaultDomain D) { return D == FaultDomain::Platform ? "platform" : "smm"; }

// Either build, loaded and not yet started.
struct LoadedBuild {
  std::unique_ptr<NativeModule> Native;
  std::unique_ptr<LoadedImage>  Image;
  EFI_STATUS Start () { return Native ? Native->Start () : Image->Start (); }
};

LoadedBuild Load (Platform &P, const FaultBuild &Build)
{
  LoadedBuild L;
  if (Build.Native) {
    L.Native = NativeModule::Load (P, NativeModuleOptions{});
  } else {
    try {
      L.Image = LoadedImage::Load (P, Build.Image);
    } catch (const ImageError &E) {
      throw std::runtime_error (E.what ());
    }
  }
  return L;
}

void InstallMarker (Platform &P, const EFI_GUID &Protocol)
{
  static UINT8 Interface;  // only the installation matters
  P.InstallProtocol (Protocol, &Interface);
}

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

struct WrittenRegister {
  PciAccess Write;
  uint64_t  Before = 0;  // its value right before the power cycle
};

uint64_t ReadRegister (const PciMachine &M, const PciAccess &A, bool &Present)
{
  const PciConfigSpace *S = M.Function (A.Segment, A.Bus, A.Device, A.Function);
  Present = S != nullptr && A.Register + A.Bytes <= S->Bytes ().size ();
  if (!Present) {
    return 0;
  }
  uint64_t V = 0;
  for (unsigned Part = 0; Part < A.Bytes; Part += 4) {
    V |= uint64_t (S->Read (A.Register + Part, std::min (4u, A.Bytes))) << (8 * Part);
  }
  return V;
}

// The S3 resume and its check: every register the boot wrote through a root
// bridge holds after the resume what it held before the power cycle, and
// every write the script replays succeeded.
std::vector<std::string> ResumeAndCheck (const BoardPlatform &BP, size_t BootWrites)
{
  std::vector<std::string> Failures;
  if (BP.Smm == nullptr) {
    return {"the board has no SMM"};
  }
  PciMachine &M = *BP.Machine;
  std::vector<WrittenRegister> Written;
  std::set<std::tuple<uint32_t, uint64_t>> Seen;
  for (size_t I = 0; I < BootWrites; I++) {
    const PciAccess &A = M.Accesses ()[I];
    if (A.Write && A.Status == EFI_SUCCESS && Seen.insert ({A.Segment, A.Address}).second) {
      bool Present;
      uint64_t V = ReadRegister (M, A, Present);
      if (Present) {
        Written.push_back ({A, V});
      }
    }
  }
  S3ResumeReport Rep = BP.Smm->SimulateS3Resume ([&] {
    M.PowerCycle ();
    if (BP.Cf8 != nullptr) {
      BP.Cf8->Redecode ();
    }
  });
  Failures = Rep.Errors;
  for (const ReplayedWrite &W : Rep.Writes) {
    if (W.Status != EFI_SUCCESS) {
      Failures.push_back (fmt::format ("replayed write failed: {}", StatusName (W.Status)));
    }
  }
  for (const WrittenRegister &W : Written) {
    bool Present;
    uint64_t After = ReadRegister (M, W.Write, Present);
    if (After != W.Before) {
      Failures.push_back (fmt::format ("{}: {:#x} before the power cycle, {:#x} after the resume", Describe (W.Write), W.Before, After));
    }
  }
  return Failures;
}

}  // namespace

std::string PointName (const FaultPoint &Point)
{
  return fmt::format ("{}:{}#{}", DomainName (Point.Domain), Point.Service, Point.Nth);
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
  std::string N = Text.substr (Hash + 1);
  if (N.size () > 9 || !std::all_of (N.begin (), N.end (), [] (char C) { return C >= '0' && C <= '9'; })) {
    return std::nullopt;
  }
  P.Nth = unsigned (std::stoul (N));
  if (P.Nth == 0) {
    return std::nullopt;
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

nlohmann::json ToJson (const BootRecord &R)
{
  return {{"reached", R.Reached},        {"entry", R.Entry},          {"config_writes", R.ConfigWrites},
          {"lock_boxes", R.LockBoxes},   {"s3_failures", R.S3Failures}, {"assertions", R.Assertions},
          {"tsc", R.TscPublished},       {"pool", R.Pool},            {"pages", R.Pages},
          {"events", R.Events},          {"smram", R.Smram},          {"double_frees", R.DoubleFrees}, {"pool_overruns", R.PoolOverruns},
          {"platform_calls", R.PlatformCalls}, {"smm_calls", R.SmmCalls}};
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
  J.at ("pool").get_to (R.Pool);
  J.at ("pages").get_to (R.Pages);
  J.at ("events").get_to (R.Events);
  J.at ("smram").get_to (R.Smram);
  J.at ("double_frees").get_to (R.DoubleFrees);
  J.at ("pool_overruns").get_to (R.PoolOverruns);
  J.at ("platform_calls").get_to (R.PlatformCalls);
  J.at ("smm_calls").get_to (R.SmmCalls);
  return R;
}

BootRecord RunFaultBoot (const Board &B, const FaultBuild &Build, const std::optional<FaultPoint> &Point)
{
  BootRecord R;
  Platform P;
  P.SetTscFrequency (B.TscFrequencyHz);
  // Both builds on the run's one virtual clock (the image's TSC reads are
  // trapped), so every point's rerun sees the same time as the fault-free boot.
  OneClockForBothFaces (P);
  BoardPlatform BP = BuildBoardPlatform (P, B);
  LoadedBuild Module = Load (P, Build);

  // Counted from here: loading the module is the platform's own work.
  const auto PlatformBase = P.CallCounts ();
  const auto SmmBase = BP.Smm != nullptr ? BP.Smm->CallCounts () : std::map<std::string, size_t>{};
  if (Point) {
    if (Point->Domain == FaultDomain::Platform) {
      P.FailCall (Point->Service, Point->Nth, FaultStatusFor (*Point));
    } else if (BP.Smm != nullptr) {
      BP.Smm->FailCall (Point->Service, Point->Nth, FaultStatusFor (*Point));
    }
  }

  R.Entry = Module.Start ();
  std::vector<BootEvent> Flow = B.BootFlow;
  if (std::find (Flow.begin (), Flow.end (), BootEvent::S3Resume) == Flow.end ()) {
    Flow.push_back (BootEvent::S3Resume);
  }
  std::optional<size_t> BootWrites;
  for (BootEvent E : Flow) {
    switch (E) {
      case BootEvent::PciEnumerationComplete:
        InstallMarker (P, gEfiPciEnumerationCompleteProtocolGuid);
        break;
      case BootEvent::DxeSmmReadyToLock:
        InstallMarker (P, gEfiDxeSmmReadyToLockProtocolGuid);
        break;
      case BootEvent::ExitBootServices:
        P.ExitBootServices ();
        break;
      case BootEvent::S3Resume:
        if (!BootWrites) {
          BootWrites = BP.Machine->Accesses ().size ();
        }
        R.S3Failures = ResumeAndCheck (BP, *BootWrites);
        break;
    }
  }
  const std::vector<PciAccess> &Log = BP.Machine->Accesses ();
  for (size_t I = 0; I < BootWrites.value_or (Log.size ()); I++) {
    if (Log[I].Write) {
      R.ConfigWrites.push_back (Describe (Log[I]));
    }
  }
  if (BP.Smm != nullptr) {
    for (const LockBox &L : BP.Smm->LockBoxes ().All ()) {
      R.LockBoxes.push_back (fmt::format ("{} {} bytes", GuidName (L.Guid), L.Data.size ()));
    }
    R.Smram = BP.Smm->SmramAllocations ().size ();
    R.DoubleFrees += BP.Smm->SmramDoubleFreeCount ();
    R.SmmCalls = Since (BP.Smm->CallCounts (), SmmBase);
  }
  if (BP.Listener != nullptr) {
    R.Assertions = BP.Listener->Assertions ();
  }
  R.TscPublished = P.ConfigurationTable (gTscFrequencyGuid) != nullptr;
  R.Pool = P.PoolAllocations ().size ();
  R.Pages = P.PageAllocations ().size ();
  R.Events = P.OpenEventCount ();
  R.DoubleFrees += P.DoubleFreeCount ();
  R.PoolOverruns = P.PoolOverrunCount ();
  R.PlatformCalls = Since (P.CallCounts (), PlatformBase);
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
  if (G.Pool > F.Pool + (S == "FreePool" ? 1 : 0)) {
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
  if (G.Pool > F.Pool || (FailedFree && G.Smram > F.Smram)) {
    Tags.push_back ("extra buffer explained by the failed free");
  }
  if (FailedPageFree && (G.Pages > F.Pages || G.Smram > F.Smram)) {
    Tags.push_back ("extra pages explained by the failed free");
  }
  if (G.Events > F.Events) {
    Tags.push_back (FailedClose ? "open event explained by the failed close"
                    : Lost      ? "open event explained by the lost notification"
                                : "open events explained by the TPL the failed restore left raised");
  }
  if (Tags.empty ()) {
    return {true, "same as fault-free"};
  }
  std::string Class = Tags[0];
  for (size_t I = 1; I < Tags.size (); I++) {
    Class += "; " + Tags[I];
  }
  return {true, Class};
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
