// The shipped module as more than one copy in one boot, on either face (the
// native build and the loaded KelvaneDxe.efi), driven only through the
// entry, the platform's events and the devices:
//   - an SMM copy (InSmm TRUE, its own SMST): it finds the DXE record, takes
//     the table over at ready to lock, appends after the lock through the
//     lock box and restores the boot-time copy after a resume;
//   - two DXE copies: the second finds the first's record and appends to the
//     same table; unloading one frees only what it created.
// Each scenario runs on both faces and the two must agree byte for byte in
// the boot script table, the records and the lock boxes at every stage.
#include "BootScriptFixture.h"

#include "Devices/Chipset.h"
#include "Devices/PciRootBridge.h"
#include "BothFaces.h"
#include "Run/Module.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <regex>
#include <map>

namespace kelvane::host::test {
namespace {

using testing::HasSubstr;

std::string Hex (std::span<const uint8_t> Bytes)
{
  std::string Out;
  for (size_t I = 0; I < Bytes.size (); ++I) {
    Out += fmt::format ("{}{:02x}", I == 0 ? "" : (I % 32 == 0 ? "\n" : " "), Bytes[I]);
  }
  return Out;
}

// A board whose functions all take the generic write: type 0 functions at
// 0x2C and a bridge through its subsystem ID capability.
struct CopiesBoard {
  Platform            P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  SmmEnvironment     &Smm = SmmEnvironment::Install (P);
  PciMachine         &Machine = PciMachine::Create (P);

  CopiesBoard ()
  {
    // The chipset with its PM timer decoded, for the TSC calibration, on the
    // clock both faces share.
    OneClockForBothFaces (P);
    ChipsetOptions Cs;
    Cs.AcpiBase = 0x1800;
    Cs.AcpiControl = 0x80;
    Chipset::Install (P, Cs);
    PciRootBridge &Rb = Machine.AddRootBridge (0, 0x00, 0x3F);
    Rb.AddFunction (0, 0x02, 0, PciFunctionBuilder::Endpoint (0x8086, 0x1533).Build ());
    Rb.AddFunction (0, 0x04, 0, PciFunctionBuilder::Endpoint (0x1AF4, 0x1041).MultiFunction ().Build ());
    Rb.AddFunction (0, 0x04, 1, PciFunctionBuilder::Endpoint (0x1AF4, 0x1042).Build ());
    Rb.AddFunction (0, 0x1C, 0,
                    PciFunctionBuilder::Bridge (0x1AF4, 0x1001, 0, 0x01, 0x01)
                        .Capability (0x40, 0x01, {0, 0, 0, 0, 0, 0})
                        .Capability (0x80, 0x0D, {0, 0, 0, 0, 0, 0})
                        .Build ());
    Rb.AddFunction (1, 0x00, 0, PciFunctionBuilder::Endpoint (0x10DE, 0x1DB4).Build ());
    Machine.Install ();
    std::vector<uint8_t> Config (23, 0);
    Config[0] = 4;  // every class, so the lock box client's messages show
    P.SetVariable (u"DebugMessageConfig", gDebugMessageConfigGuid, Config);
  }

  std::unique_ptr<Module> Load (Face F, const std::string &Name, bool InSmm = false,
                                const std::string &Variant = "KelvaneDxeNative")
  {
    ModuleLoadOptions O;
    O.Which = F;
    O.Name = Name;
    O.InSmm = InSmm;
    O.CodeType = InSmm ? EfiRuntimeServicesCode : EfiBootServicesCode;
    O.Variant = Variant;
    return LoadModule (P, O);
  }

  const BOOT_SCRIPT_PRIVATE_DATA *DxeRecord () const
  {
    return reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA *> (uintptr_t (DxeRecordPcd (const_cast<Platform &> (P))));
  }
  const BOOT_SCRIPT_PRIVATE_DATA *SmmRecord () const
  {
    return reinterpret_cast<const BOOT_SCRIPT_PRIVATE_DATA *> (uintptr_t (SmmRecordPcd (const_cast<Platform &> (P))));
  }

  // An address as a place both faces share: the table, a record (as last
  // seen, so also once given back), or itself.
  std::string Place (UINT64 Address, UINT64 TableBase) const
  {
    if (TableBase != 0) {
      Table_ = TableBase;
    }
    if (DxeRecord () != nullptr) {
      Dxe_ = uintptr_t (DxeRecord ());
    }
    if (SmmRecord () != nullptr) {
      Smm_ = uintptr_t (SmmRecord ());
    }
    if (Address != 0 && Address == Table_) {
      return "table";
    }
    if (Address != 0 && Address == Dxe_) {
      return "DXE record";
    }
    if (Address != 0 && Address == Smm_) {
      return "SMM record";
    }
    return fmt::format ("{:#x}", Address);
  }
  mutable UINT64 Table_ = 0, Dxe_ = 0, Smm_ = 0;

  // A record's 24 bytes with ScriptBase named, not given as an address.
  std::string DescribeRecord (const BOOT_SCRIPT_PRIVATE_DATA *R, UINT64 TableBase) const
  {
    if (R == nullptr) {
      return "none";
    }
    BOOT_SCRIPT_PRIVATE_DATA Copy = *R;
    const std::string Base = Place (Copy.ScriptBase, TableBase);
    Copy.ScriptBase = 0;
    return "ScriptBase " + Base + ", " + Hex ({reinterpret_cast<const uint8_t *> (&Copy), sizeof (Copy)});
  }

  // The whole shared state, in a form both faces must produce alike: the
  // table in use (through the end of the last entry, terminator if any),
  // both records, and every lock box with its home and bytes (addresses in
  // them named).
  std::string State () const
  {
    const BOOT_SCRIPT_PRIVATE_DATA *Dxe = DxeRecord ();
    const UINT64 Base = Dxe != nullptr ? Dxe->ScriptBase : 0;
    std::string Out = "DXE record: " + DescribeRecord (Dxe, Base) + "\nSMM record: " + DescribeRecord (SmmRecord (), Base);
    // In use: through the longer of the two records' lengths and a terminator.
    UINT32 Used = Dxe != nullptr ? Dxe->ScriptLength : 0;
    if (const auto *S = SmmRecord (); S != nullptr && S->ScriptBase == Base) {
      Used = std::max (Used, S->ScriptLength);
    }
    if (Base != 0) {
      Out += "\ntable:\n" + Hex (BytesAt (Base, std::min<size_t> (Used + 3, Dxe->PageCount * 4096u)));
    }
    for (const LockBox &B : Smm.LockBoxes ().All ()) {
      Out += fmt::format ("\nlock box {} home {} attributes {} length {}:\n", GuidName (B.Guid), Place (B.Home, Base),
                          B.Attributes, B.Data.size ());
      std::vector<uint8_t> Data = B.Data;
      if ((B.Guid == gBootScriptTableBaseLockBoxGuid || B.Guid == gBootScriptSmmPrivateDataLockBoxGuid) && Data.size () >= 8) {
        UINT64 Named;
        std::memcpy (&Named, Data.data (), 8);
        Out += "(ScriptBase " + Place (Named, Base) + ") ";
        std::fill_n (Data.begin (), 8, 0);
      }
      if (B.Guid == gBootScriptDataLockBoxGuid) {
        // The whole allocation: compare the part in use, and that the rest is zero.
        const size_t InUse = std::min<size_t> (Data.size (), Used + 3);
        const bool RestZero = std::all_of (Data.begin () + InUse, Data.end (), [] (uint8_t V) { return V == 0; });
        Data.resize (InUse);
        Out += RestZero ? "(rest zero) " : "(rest NOT zero) ";
      }
      Out += Hex (Data);
    }
    return Out;
  }

  void Signal (const EFI_GUID &Protocol) { test::Signal (P, Protocol); }
};

// ---- The SMM copy ---------------------------------------------------------------

struct SmmCopyRun {
  EFI_STATUS DxeEntry = EFI_NOT_STARTED, SmmEntry = EFI_NOT_STARTED;
  std::vector<std::pair<std::string, std::string>> Stages;  // name, State ()
  std::vector<std::string> Assertions;
  std::vector<std::string> LockBoxMessages;                 // the client's, in order
  std::vector<std::string> Requests;                        // lock box requests as the service read them
  S3ResumeReport Resume;
  uint64_t PublishedTsc = 0;                                // the configuration table, after both entries
  std::vector<uint32_t> AfterResume;                        // every function's subsystem ID register
  BOOT_SCRIPT_PRIVATE_DATA SmmAfterBootTime{}, SmmAfterResume{}, SmmAfterResumeAppend{};
};

// Boot with a DXE and an SMM copy, the SMM points following the DXE ones:
// walk, lock, walk again after the lock (only the SMM copy's entries go in),
// exit boot services, S3 resume, then a walk after the resume.
SmmCopyRun RunWithSmmCopy (Face F)
{
  CopiesBoard B;
  SmmCopyRun  R;
  B.Smm.FollowDxePoints ();
  auto Dxe = B.Load (F, "KelvaneDxe");
  R.DxeEntry = Dxe->Start ();
  auto SmmCopy = B.Load (F, "KelvaneSmm", /*InSmm=*/true);
  R.SmmEntry = SmmCopy->Start ();
  if (const auto *Tsc = static_cast<const uint64_t *> (B.P.ConfigurationTable (gTscFrequencyGuid))) {
    R.PublishedTsc = *Tsc;
  }
  R.Stages.emplace_back ("entries", B.State ());

  B.Signal (gEfiPciEnumerationCompleteProtocolGuid);
  R.Stages.emplace_back ("first walk", B.State ());
  B.Signal (gEfiDxeSmmReadyToLockProtocolGuid);
  R.Stages.emplace_back ("ready to lock", B.State ());
  B.Signal (gEfiPciEnumerationCompleteProtocolGuid);
  R.Stages.emplace_back ("walk after the lock", B.State ());
  // The SMM exit-boot-services point alone, boot services kept: the walk
  // after the resume below is DXE code (and the SMM copy's lock box client
  // looks up its protocol with the boot services), which the platform refuses
  // once boot services have ended, as a board does.
  B.Smm.InstallSmmExitBootServices ();
  R.Stages.emplace_back ("exit boot services", B.State ());
  if (B.SmmRecord () != nullptr) {
    R.SmmAfterBootTime = *B.SmmRecord ();
  }

  R.Resume = B.Smm.SimulateS3Resume ([&] { B.Machine.PowerCycle (); });
  R.Stages.emplace_back ("S3 resume", B.State ());
  if (B.SmmRecord () != nullptr) {
    R.SmmAfterResume = *B.SmmRecord ();
  }
  for (const auto &[Bus, Dev, Fn, Reg] : std::vector<std::tuple<int, int, int, int>>{
           {0, 0x02, 0, 0x2C}, {0, 0x04, 0, 0x2C}, {0, 0x04, 1, 0x2C}, {0, 0x1C, 0, 0x84}, {1, 0, 0, 0x2C}}) {
    R.AfterResume.push_back (B.Machine.RootBridgeFor (0, Bus)->ConfigRead (Bus, Dev, Fn, Reg, 4));
  }
  // The SMM copy's next append restores the boot-time copy first.
  B.Signal (gEfiPciEnumerationCompleteProtocolGuid);
  R.Stages.emplace_back ("walk after the resume", B.State ());
  if (B.SmmRecord () != nullptr) {
    R.SmmAfterResumeAppend = *B.SmmRecord ();
  }

  R.Assertions = B.Listener.Assertions ();
  R.LockBoxMessages = MessagesFrom (B.Listener, "SmmLockBoxDxeLib");
  for (const LockBoxRequest &Q : B.Smm.LockBoxes ().Requests ()) {
    R.Requests.push_back (fmt::format ("{} {} offset {:#x} length {:#x} attributes {} -> {}", LockBoxCommandName (Q.Command),
                                       GuidName (Q.Guid), Q.Offset, Q.Length, Q.Attributes, StatusName (Q.Status)));
  }
  return R;
}

class SmmCopy : public testing::TestWithParam<Face> {};

// What the SMM copy does on either face, stage by stage.
TEST_P (SmmCopy, FindsTheDxeRecordTakesOverAtReadyToLockAndAppendsThroughTheLockBox)
{
  const SmmCopyRun R = RunWithSmmCopy (GetParam ());
  ASSERT_EQ (R.DxeEntry, EFI_SUCCESS);
  ASSERT_EQ (R.SmmEntry, EFI_SUCCESS);
  ASSERT_EQ (R.Stages.size (), 7u);
  const auto &[_, Entries] = R.Stages[0];
  EXPECT_THAT (Entries, HasSubstr ("SMM record: ScriptBase 0x0, 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))
      << "the SMM copy made its own record in SMRAM";

  // At ready to lock the SMM copy holds a copy of the locked DXE record.
  EXPECT_THAT (R.Stages[2].second, HasSubstr ("SMM record: ScriptBase table"));
  // After the lock only the SMM copy's walk adds entries, through UPDATE.
  EXPECT_THAT (R.Requests, testing::Contains (HasSubstr ("UPDATE gBootScriptDataLockBoxGuid")));
  EXPECT_THAT (R.LockBoxMessages, testing::Contains ("SmmLockBoxDxeLib UpdateLockBox - Exit (Success)\n"));
  EXPECT_TRUE (R.SmmAfterBootTime.SmmCopy);
  EXPECT_TRUE (R.SmmAfterBootTime.BootTimeEnded);
  EXPECT_FALSE (R.SmmAfterBootTime.ResumedFromS3);

  // The resume wrote every value back and left the flag for the SMM copy.
  ASSERT_TRUE (R.Resume.Ok ()) << R.Resume.Errors.front ();
  EXPECT_EQ (R.AfterResume, (std::vector<uint32_t>{0x15338086u, 0x10411AF4u, 0x10421AF4u, 0x10011AF4u, 0x121410DEu}));
  EXPECT_TRUE (R.SmmAfterResume.ResumedFromS3);
  // Its first append after the resume went back to the boot-time table, then on.
  EXPECT_FALSE (R.SmmAfterResumeAppend.ResumedFromS3);
  EXPECT_EQ (R.SmmAfterResumeAppend.ScriptLength, R.SmmAfterBootTime.BootTimeLength - 3 + 5 * 23);
  EXPECT_THAT (R.Assertions, testing::IsEmpty ());
}

// The image's SMM branch against the native one: the same table, records and
// lock boxes at every stage, the same lock box traffic and messages.
using Stages = std::vector<std::pair<std::string, std::string>>;  // name, State ()

// The image's state at each stage is the native build's, stage for stage.
void ExpectSameStages (const Stages &Image, const Stages &Native)
{
  ASSERT_EQ (Image.size (), Native.size ());
  for (size_t I = 0; I < Native.size (); ++I) {
    EXPECT_EQ (Image[I].second, Native[I].second) << "at " << Native[I].first;
  }
}

TEST (SmmCopyOnBothFaces, TheImageMatchesTheNativeBuildByteForByte)
{
  const SmmCopyRun Native = RunWithSmmCopy (Face::Native);
  const SmmCopyRun Image = RunWithSmmCopy (Face::Image);
  ExpectSameStages (Image.Stages, Native.Stages);
  EXPECT_EQ (Image.Requests, Native.Requests);
  EXPECT_EQ (Image.LockBoxMessages, Native.LockBoxMessages);
  EXPECT_EQ (Image.Assertions, Native.Assertions);
  EXPECT_EQ (Image.AfterResume, Native.AfterResume);
  EXPECT_NE (Native.PublishedTsc, 0u);
  EXPECT_EQ (Image.PublishedTsc, Native.PublishedTsc) << "one virtual clock for both faces";
  EXPECT_EQ (Image.Resume.Writes.size (), Native.Resume.Writes.size ());
}

// ---- Two DXE copies ---------------------------------------------------------------

// What Module gave back or closed that another module had got or created
// (memory the platform handed out for a call, as LocateHandleBuffer's, is
// the caller's to free).
std::vector<std::string> ReleasedOfOthers (const Platform &P, const std::string &Module)
{
  static const std::regex Got ("got (0x[0-9a-fA-F]+)");
  static const std::regex First ("^(0x[0-9a-fA-F]+)");
  std::map<std::string, std::string> Owner;  // live allocations by address
  std::map<EFI_EVENT, std::string>   Creator;
  std::vector<std::string> Out;
  for (const CallRecord &C : P.Calls ()) {
    std::smatch M;
    if ((C.Service == "AllocatePages" || C.Service == "AllocatePool") && std::regex_search (C.Detail, M, Got)) {
      Owner[M[1].str ()] = C.Module;
    } else if ((C.Service == "CreateEvent" || C.Service == "CreateEventEx") && C.Event != nullptr) {
      Creator[C.Event] = C.Module;
    } else if ((C.Service == "FreePages" || C.Service == "FreePool") && std::regex_search (C.Detail, M, First)) {
      auto It = Owner.find (M[1].str ());
      if (C.Module == Module && It != Owner.end () && It->second != Module) {
        Out.push_back (C.Service + " " + C.Detail + " of " + It->second);
      }
      if (It != Owner.end () && !EFI_ERROR (C.Result)) {
        Owner.erase (It);
      }
    } else if (C.Service == "CloseEvent" && C.Module == Module && Creator.count (C.Event) && Creator[C.Event] != Module) {
      Out.push_back ("CloseEvent " + C.Detail + " of " + Creator[C.Event]);
    }
  }
  return Out;
}

struct TwoModulesRun {
  EFI_STATUS FirstEntry = EFI_NOT_STARTED, SecondEntry = EFI_NOT_STARTED, Unload = EFI_NOT_STARTED;
  std::vector<std::pair<std::string, std::string>> Stages;
  std::vector<std::string> SecondReleasedOthers, FirstReleasedOthers;
  std::vector<std::string> Teardown;  // the boot script destructor's messages, in order
  std::vector<std::string> Assertions;
  size_t ReservedPagesAtEnd = 0;      // outstanding EfiReservedMemoryType pages
  size_t LockBoxSavesAtLock = 0;
};

enum class SecondGoes { Stays, Unloaded, EntryFails };

EFI_STATUS Unload (Platform &P, const Module &M)
{
  EFI_LOADED_IMAGE_PROTOCOL *Li = P.LoadedImage (M.ImageHandle ());
  if (Li == nullptr || Li->Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Platform::ModuleScope Scope (P, M.ImageHandle ());
  return Li->Unload (M.ImageHandle ());
}

// Two DXE copies: both walk into one table; the second then leaves (or its
// entry fails); ready to lock; then the first is unloaded too.
TwoModulesRun RunTwoModules (Face F, SecondGoes How)
{
  CopiesBoard   B;
  TwoModulesRun R;
  const std::string SecondVariant = How == SecondGoes::EntryFails ? "KelvaneDxeFailingEntry" : "KelvaneDxeUnloadable";
  auto First = B.Load (F, "KelvaneDxe", false, "KelvaneDxeUnloadable");
  R.FirstEntry = First->Start ();
  auto Second = B.Load (F, "KelvaneDxeSecond", false, SecondVariant);
  R.SecondEntry = Second->Start ();
  R.Stages.emplace_back ("entries", B.State ());
  B.Signal (gEfiPciEnumerationCompleteProtocolGuid);
  R.Stages.emplace_back ("walk", B.State ());
  if (How == SecondGoes::Unloaded) {
    R.Unload = Unload (B.P, *Second);
    R.Stages.emplace_back ("second unloaded", B.State ());
  }
  R.SecondReleasedOthers = ReleasedOfOthers (B.P, "KelvaneDxeSecond");
  // The first copy still walks and locks as before.
  B.Signal (gEfiPciEnumerationCompleteProtocolGuid);
  B.Smm.LockBoxes ().ClearRequests ();
  B.Signal (gEfiDxeSmmReadyToLockProtocolGuid);
  R.LockBoxSavesAtLock = B.Smm.LockBoxes ().Requests ().size ();
  R.Stages.emplace_back ("ready to lock", B.State ());
  EXPECT_EQ (Unload (B.P, *First), EFI_SUCCESS);
  R.Stages.emplace_back ("first unloaded", B.State ());
  R.FirstReleasedOthers = ReleasedOfOthers (B.P, "KelvaneDxe");
  R.Teardown = MessagesFrom (B.Listener, "S3BootScriptLibDeinitialize");
  R.Assertions = B.Listener.Assertions ();
  for (const PageAllocation &A : B.P.PageAllocations ()) {
    R.ReservedPagesAtEnd += A.Type == EfiReservedMemoryType ? A.Pages : 0;
  }
  return R;
}

class TwoModules : public testing::TestWithParam<Face> {};

TEST_P (TwoModules, TheSecondAppendsToTheFirstsTableAndLeavesItsRecordAlone)
{
  for (SecondGoes How : {SecondGoes::Stays, SecondGoes::Unloaded, SecondGoes::EntryFails}) {
    SCOPED_TRACE (How == SecondGoes::Stays ? "second stays" : How == SecondGoes::Unloaded ? "second unloaded" : "second's entry fails");
    const TwoModulesRun R = RunTwoModules (GetParam (), How);
    EXPECT_EQ (R.FirstEntry, EFI_SUCCESS);
    EXPECT_EQ (R.SecondEntry, How == SecondGoes::EntryFails ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    // One record, made by the first; the second never allocates one.
    EXPECT_THAT (R.Stages[0].second, HasSubstr ("DXE record: ScriptBase 0x0"));
    // Both copies' entries in one table, the first's five then the second's
    // (none from a copy whose entry failed: it armed no walk).
    const size_t Entries = How == SecondGoes::EntryFails ? 5 : 10;
    EXPECT_THAT (R.Stages[1].second, HasSubstr (fmt::format ("DXE record: ScriptBase table, 00 00 00 00 00 00 00 00 {:02x} 00",
                                                             13 + 23 * Entries)));
    if (How == SecondGoes::Unloaded) {
      EXPECT_EQ (R.Unload, EFI_SUCCESS);
      EXPECT_EQ (R.Stages[2].second, R.Stages[1].second) << "the second's leaving changed nothing shared";
    }
    EXPECT_THAT (R.SecondReleasedOthers, testing::IsEmpty ());
    EXPECT_THAT (R.FirstReleasedOthers, testing::IsEmpty ());
    // The first still locks: the four lock box requests of the save.
    EXPECT_EQ (R.LockBoxSavesAtLock, 4u);
    // The creator's unload gives back the record and clears the setting; the
    // table's own pages stay (8 reserved pages) for the resume path.
    EXPECT_THAT (R.Stages.back ().second, HasSubstr ("DXE record: none"));
    EXPECT_EQ (R.ReservedPagesAtEnd, 8u);
    EXPECT_EQ (R.Teardown.size (), How == SecondGoes::Stays ? 1u : 2u);
    EXPECT_THAT (R.Assertions, testing::IsEmpty ());
  }
}

TEST (TwoModulesOnBothFaces, TheImageMatchesTheNativeBuildByteForByte)
{
  for (SecondGoes How : {SecondGoes::Stays, SecondGoes::Unloaded, SecondGoes::EntryFails}) {
    const TwoModulesRun Native = RunTwoModules (Face::Native, How);
    const TwoModulesRun Image = RunTwoModules (Face::Image, How);
    ExpectSameStages (Image.Stages, Native.Stages);
    EXPECT_EQ (Image.Teardown, Native.Teardown);
    EXPECT_EQ (Image.Assertions, Native.Assertions);
    EXPECT_EQ (Image.ReservedPagesAtEnd, Native.ReservedPagesAtEnd);
  }
}

KELVANE_ON_BOTH_FACES (TwoModules);

KELVANE_ON_BOTH_FACES (SmmCopy);

}  // namespace
}  // namespace kelvane::host::test
