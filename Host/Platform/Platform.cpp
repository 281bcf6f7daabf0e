// The platform object: construction of the tables, the current platform, the
// call log and fault injection, the configuration table and HOB list, module
// bookkeeping and the simulated processor.
#include "Platform/PlatformImpl.h"

#include <Guid/Guids.h>
#include <Protocol/Hii.h>

#include <fmt/format.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kelvane::host {

namespace {

// Builds the simulated firmware's tables, HOB list and standard protocols, and keeps the records
// shared by its services. The constructor fills and seals each table, makes the new platform
// current through this pointer, then publishes the HOB list and protocols. A service call opens a
// Call, which logs it, checks the tables, applies the lifetime and TPL rules and takes any armed
// fault; End then stores the result and tells the observer. Module scopes decide whose name goes
// into log entries and findings. Port accesses and pauses move one clock, from which the TSC is
// derived.
Platform *gCurrentPlatform = nullptr;

// CRC-32 (IEEE 802.3, reflected), as CalculateCrc32 and the table headers use.
uint32_t Crc32 (const void *Data, size_t Size)
{
  // Built on first use and then reused. Initialising a function-local static is thread-safe in
  // C++.
  static const auto Table = [] {
    std::array<uint32_t, 256> T{};
    for (uint32_t I = 0; I < 256; I++) {
      uint32_t C = I;
      for (int K = 0; K < 8; K++) {
        // One step per bit, lowest bit first. Index 0x80 shifts right seven times to reach 1, and
        // the eighth step gives 0xEDB88320.
        C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      }
      T[I] = C;
    }
    return T;
  }();
  // Starting from all ones makes leading zero bytes count. With Size 0 the loop is skipped and the
  // final inversion gives 0.
  uint32_t Crc = 0xFFFFFFFFu;
  const auto *P = static_cast<const uint8_t *>(Data);
  for (size_t I = 0; I < Size; I++) {
    // The low byte of the running value, mixed with the next data byte, picks the table entry; the
    // other 24 bits move down.
    Crc = Table[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

// Fills in the size and CRC of a table header. It has to run last, after every other field is set,
// because the CRC covers the whole structure including its function pointers.
template <typename T>
void SealHeader (T &Table)
{
  Table.Hdr.HeaderSize = sizeof (T);
  // The CRC is defined over the table with its own CRC field at zero, so an old value left here
  // would spoil the result.
  Table.Hdr.CRC32 = 0;
  Table.Hdr.CRC32 = Crc32 (&Table, sizeof (T));
}

}  // namespace

// Makes the file-local CRC available to other sources, so they share one implementation with the
// table headers.
uint32_t PlatformCrc32 (const void *Data, size_t Size) { return Crc32 (Data, Size); }

std::string Hex (uint64_t Value) { return fmt::format ("{:#x}", Value); }

// Levels between the four named ones are legal, so they print as a number: level 5 gives "TPL 5".
std::string TplName (EFI_TPL Tpl)
{
  switch (Tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK:    return "TPL_CALLBACK";
    case TPL_NOTIFY:      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:  return "TPL_HIGH_LEVEL";
    default:              return fmt::format ("TPL {}", Tpl);
  }
}

// ---- Construction -----------------------------------------------------------

Platform::Platform () : Impl_ (std::make_unique<Impl> (*this))
{
  Impl &I = *Impl_;
  // Up to 64 entries fit without reallocation, so the array address published in the system table
  // stays put while entries are added within that limit.
  I.ConfigTable.reserve (64);

  I.Bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  I.Bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  I.FillBootServices ();
  // Sealing follows the fill because the CRC must cover the service pointers just written.
  SealHeader (I.Bs);

  I.Rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  I.Rt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  I.FillRuntimeServices ();
  SealHeader (I.Rt);

  I.Ds.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  // Major revision in the upper 16 bits, minor in the lower: this is 1.70, or 0x10046.
  I.Ds.Hdr.Revision = (1 << 16) | 70;
  I.FillDxeServices ();
  SealHeader (I.Ds);
  I.SealTables ();

  I.St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  I.St.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  I.St.FirmwareVendor = I.FirmwareVendor.data ();
  I.St.FirmwareRevision = 0x00010000;
  I.St.BootServices = &I.Bs;
  I.St.RuntimeServices = &I.Rt;
  // Sets the table count and pointer, then the header CRC, so the fields above must already hold
  // their final values. It also renews the snapshots of all four tables.
  I.UpdateSystemTable ();

  // The newest platform takes over as current, replacing one that was built before it.
  gCurrentPlatform = this;

  // Has to come before the next line, which publishes the address of the buffer allocated here.
  I.BuildHobList ();
  I.InstallConfigurationTable (&gEfiHobListGuid, I.HobBuffer.get ());
  I.InstallConfigurationTable (&gEfiDxeServicesTableGuid, &I.Ds);
  I.FillPcdProtocols ();
  I.InstallStandardProtocols ();
}

Platform::~Platform ()
{
  // Attached subsystems go first, newest first, while the platform is still
  // whole and current: their destructors may still call it.
  while (!Impl_->Kept.empty ()) {
    // Drops the platform's reference only; an object that someone else also holds lives on.
    Impl_->Kept.pop_back ();
  }
  Impl_->ReleaseAllMemory ();
  // A platform built later may have become current meanwhile, and its registration must be left
  // alone.
  if (gCurrentPlatform == this) {
    gCurrentPlatform = nullptr;
  }
}

// For callers that cannot go on without a platform: it ends the process with a message instead of
// returning something unusable.
Platform &Platform::Current ()
{
  if (gCurrentPlatform == nullptr) {
    std::fprintf (stderr, "kelvane: a firmware service was called with no simulated platform\n");
    std::abort ();
  }
  return *gCurrentPlatform;
}

// The variant for code that may also run without a platform; the result can be null.
Platform *Platform::CurrentOrNull () { return gCurrentPlatform; }

Platform::Impl &Platform::Internals () { return *Impl_; }

// These four return the live tables inside the platform, valid as long as it exists. A write
// through them shows up as a finding when the next service call compares the tables with their
// snapshots.
EFI_SYSTEM_TABLE *Platform::SystemTable () { return &Impl_->St; }
EFI_BOOT_SERVICES *Platform::BootServices () { return &Impl_->Bs; }
EFI_RUNTIME_SERVICES *Platform::RuntimeServices () { return &Impl_->Rt; }
EFI_DXE_SERVICES *Platform::DxeServices () { return &Impl_->Ds; }

// Shares ownership of an attached object until the platform is destroyed. A shared_ptr to void
// still runs the deleter of the original type.
void Platform::Keep (std::shared_ptr<void> Object) { Impl_->Kept.push_back (std::move (Object)); }

// ---- Call log and faults --------------------------------------------------

namespace {

// What a board allows a service: the highest TPL it may be called at, whether
// it is a runtime service (still there after exit boot services), whether it
// changes the memory map.
struct ServiceRule {
  // The defaults describe a service without a rule of its own: callable at any TPL, gone after
  // exit boot services, and no effect on the memory map.
  EFI_TPL MaxTpl = TPL_HIGH_LEVEL;
  bool    Runtime = false;
  bool    ChangesMap = false;
};

// Looks up the rule by exact service name. A misspelled or unlisted name is not an error but gets
// the defaults, so a new runtime service must be entered here or it is refused once boot services
// end.
ServiceRule RuleOf (std::string_view Service)
{
  static const std::map<std::string_view, ServiceRule> Rules = {
    {"AllocatePages", {TPL_NOTIFY, false, true}},
    {"FreePages", {TPL_NOTIFY, false, true}},
    {"AllocatePool", {TPL_NOTIFY, false, true}},
    {"FreePool", {TPL_NOTIFY, false, true}},
    {"GetMemoryMap", {TPL_NOTIFY}},
    {"CreateEvent", {TPL_NOTIFY}},
    {"CreateEventEx", {TPL_NOTIFY}},
    {"CloseEvent", {TPL_NOTIFY}},
    {"CheckEvent", {TPL_NOTIFY}},
    {"SetTimer", {TPL_NOTIFY}},
    {"WaitForEvent", {TPL_APPLICATION}},
    {"InstallProtocolInterface", {TPL_NOTIFY}},
    {"ReinstallProtocolInterface", {TPL_NOTIFY}},
    {"UninstallProtocolInterface", {TPL_NOTIFY}},
    {"HandleProtocol", {TPL_NOTIFY}},
    {"OpenProtocol", {TPL_NOTIFY}},
    {"CloseProtocol", {TPL_NOTIFY}},
    {"OpenProtocolInformation", {TPL_NOTIFY}},
    {"ProtocolsPerHandle", {TPL_NOTIFY}},
    {"RegisterProtocolNotify", {TPL_NOTIFY}},
    {"LocateHandle", {TPL_NOTIFY}},
    {"LocateHandleBuffer", {TPL_NOTIFY}},
    {"LocateProtocol", {TPL_NOTIFY}},
    {"LocateDevicePath", {TPL_NOTIFY}},
    {"InstallMultipleProtocolInterfaces", {TPL_NOTIFY}},
    {"UninstallMultipleProtocolInterfaces", {TPL_NOTIFY}},
    {"InstallConfigurationTable", {TPL_NOTIFY}},
    {"ConnectController", {TPL_CALLBACK}},
    {"DisconnectController", {TPL_CALLBACK}},
    {"LoadImage", {TPL_CALLBACK}},
    {"StartImage", {TPL_CALLBACK}},
    {"Exit", {TPL_CALLBACK}},
    {"UnloadImage", {TPL_CALLBACK}},
    {"ExitBootServices", {TPL_APPLICATION}},
    {"SetWatchdogTimer", {TPL_CALLBACK}},
    {"GetVariable", {TPL_CALLBACK, true}},
    {"GetNextVariableName", {TPL_CALLBACK, true}},
    {"SetVariable", {TPL_CALLBACK, true}},
    {"QueryVariableInfo", {TPL_CALLBACK, true}},
    {"GetTime", {TPL_CALLBACK, true}},
    {"SetTime", {TPL_CALLBACK, true}},
    {"GetWakeupTime", {TPL_CALLBACK, true}},
    {"SetWakeupTime", {TPL_CALLBACK, true}},
    {"SetVirtualAddressMap", {TPL_NOTIFY, true}},
    {"ConvertPointer", {TPL_NOTIFY, true}},
    {"GetNextHighMonotonicCount", {TPL_HIGH_LEVEL, true}},
    {"ResetSystem", {TPL_HIGH_LEVEL, true}},
    {"UpdateCapsule", {TPL_CALLBACK, true}},
    {"QueryCapsuleCapabilities", {TPL_CALLBACK, true}},
  };
  auto It = Rules.find (Service);
  return It == Rules.end () ? ServiceRule{} : It->second;
}

}  // namespace

// Opens one service call: logs it, then runs the checks in order and leaves the verdict in Failed_
// and Fault_. The record is added first, so refused calls appear in the log too.
Platform::Impl::Call::Call (Impl &I, const char *Service, std::string Detail, const void *Caller) : I_ (I)
{
  CallRecord R;
  R.Service = Service;
  R.Detail = std::move (Detail);
  R.Tpl = I.Tpl;
  R.Module = I.Current != nullptr ? I.Current->Name : std::string ();
  // An index rather than a reference, because a nested service call can grow the log and move its
  // records.
  Index_ = I.Calls.size ();
  I.Calls.push_back (std::move (R));

  const ServiceRule Rule = RuleOf (Service);
  const auto Ret = reinterpret_cast<UINT64>(Caller);
  // Checked before any refusal can return, so damage to a table is reported at the first call
  // after it even if that call is turned away.
  I.CheckTables (Ret);
  if (I.Ended && !Rule.Runtime) {
    // Gone, as on a board: refused before anything else, not counted as a
    // point a fault could fail.
    I.AddFinding (Service, "boot services have ended (ExitBootServices); the call is refused with EFI_UNSUPPORTED", Ret);
    Failed_ = true;
    Fault_ = EFI_UNSUPPORTED;
    I.Calls[Index_].Detail += " [after ExitBootServices]";
    return;
  }
  // Too high a TPL is only reported and the call goes on. AllocatePool at TPL_HIGH_LEVEL, for
  // example, exceeds its TPL_NOTIFY limit and adds a finding, but is not refused for it.
  if (I.Tpl > Rule.MaxTpl) {
    I.AddFinding (Service, fmt::format ("called at {}, above {}, the highest TPL it may be called at", TplName (I.Tpl),
                                        TplName (Rule.MaxTpl)), Ret);
  }
  if (I.MapFinal && Rule.ChangesMap) {
    // The request (pool type and size, or what is freed) is in the text: it
    // tells a library's status code buffer from any other allocation.
    I.AddFinding (Service, fmt::format ("{}: memory allocation services may not be used in an exit-boot-services "
                                        "notification; the call is refused with EFI_UNSUPPORTED", I.Calls[Index_].Detail),
                  Ret);
    Failed_ = true;
    Fault_ = EFI_UNSUPPORTED;
    I.Calls[Index_].Detail += " [in an exit-boot-services notification]";
    return;
  }

  // Reached only by calls that were not refused above, so refusals neither add to the call counts
  // nor use up an armed fault.
  Fault_ = I.TakeFault (Service);
  // A fault armed with EFI_SUCCESS is used up here without failing the call.
  Failed_ = Fault_ != EFI_SUCCESS;
  if (Failed_) {
    I.Calls[Index_].Detail += " [injected fault]";
  }
}

// Stores the module name and TPL as they are now, by value, so the finding stays correct after the
// module or the level changes. A return address of 0 means that none is known.
void Platform::Impl::AddFinding (const ServiceName &Service, std::string What, UINT64 ReturnAddress)
{
  Finding F;
  F.Service = Service;
  F.Module = Current != nullptr ? Current->Name : std::string ();
  F.Tpl = Tpl;
  F.What = std::move (What);
  F.ReturnAddress = ReturnAddress;
  // Resolved at once, because ForgetModule later drops the image range that gives the address its
  // name.
  F.Where = ReturnAddress != 0 ? Self.PlaceAddress (ReturnAddress) : std::string ();
  Findings.push_back (std::move (F));
}

const std::vector<Finding> &Platform::Findings () const { return Impl_->Findings; }
// Lets code outside the services report into the same list; module and TPL are filled in the same
// way.
void Platform::AddFinding (const ServiceName &Service, std::string What, UINT64 ReturnAddress)
{
  Impl_->AddFinding (Service, std::move (What), ReturnAddress);
}
void Platform::ClearFindings () { Impl_->Findings.clear (); }

// Turns an address into name plus offset, trying the simulated images first and then the libraries
// the host's loader knows. The result is empty when neither holds the address.
std::string Platform::PlaceAddress (UINT64 Address) const
{
  for (const auto &[Handle, Range] : Impl_->ImageRanges) {
    // Comparing the offset with the size avoids computing an end address that could overflow. For
    // base 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is not.
    if (Address >= Range.first && Address - Range.first < Range.second) {
      const ModuleContext *M = ModuleOf (Handle);
      return fmt::format ("{}+{:#x}", M != nullptr ? M->Name : std::string ("image"), Address - Range.first);
    }
  }
  Dl_info Info{};
  // dladdr returns 0 on failure, the reverse of many C calls.
  if (dladdr (reinterpret_cast<void *>(static_cast<uintptr_t>(Address)), &Info) != 0 && Info.dli_fname != nullptr) {
    std::string Name = Info.dli_fname;
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // name.
    Name = Name.substr (Name.find_last_of ('/') + 1);
    return fmt::format ("{}+{:#x}", Name, Address - reinterpret_cast<uintptr_t>(Info.dli_fbase));
  }
  return {};
}

// Puts a finding on one line, such as "FreePool from Foo at TPL_NOTIFY (returns to Foo+0x1a4):
// ...". If the address could not be placed, the raw number is shown instead.
std::string FindingText (const Finding &F)
{
  std::string S = F.Service;
  S += F.Module.empty () ? " from the platform" : " from " + F.Module;
  S += " at " + TplName (F.Tpl);
  if (F.ReturnAddress != 0) {
    S += fmt::format (" (returns to {})", F.Where.empty () ? fmt::format ("{:#x}", F.ReturnAddress) : F.Where);
  }
  return S + ": " + F.What;
}

// Every armed fault for this service counts this call; the first to reach
// its Nth call fails it.
EFI_STATUS Platform::Impl::TakeFault (const ServiceName &Service)
{
  // Counts the call even when no fault is armed; a service seen for the first time starts from 0.
  CallCounts[Service]++;
  EFI_STATUS Result = EFI_SUCCESS;
  for (auto It = Faults.begin (); It != Faults.end ();) {
    // The name test comes first, so faults for other services keep their count. Faults armed with
    // 1 and 2 for one service fail its next two calls in turn.
    if (It->Service == Service && --It->Remaining == 0) {
      // If several run out on the same call, the one armed first supplies the status, and the rest
      // are used up with it.
      if (Result == EFI_SUCCESS) {
        Result = It->Status;
      }
      // erase returns the following element, so this branch must not advance the iterator again.
      It = Faults.erase (It);
    } else {
      ++It;
    }
  }
  return Result;
}

// Appends to the call's own record, with a comma only when there is text already. Looking the
// record up by index keeps this right after nested calls.
void Platform::Impl::Call::Note (const std::string &More)
{
  std::string &D = I_.Calls[Index_].Detail;
  D += D.empty () ? More : ", " + More;
}

// Closes the call and hands back the same status, so a service can return through it. The result
// is stored first, so the observer sees the completed record.
EFI_STATUS Platform::Impl::Call::End (EFI_STATUS Result)
{
  I_.Calls[Index_].Result = Result;
  if (I_.Observer) {
    // The observer gets a copy because it may call services itself, which can move the log's
    // records while it is still reading.
    CallRecord Copy = I_.Calls[Index_];
    I_.Observer (Copy);
  }
  return Result;
}

void Platform::FailCall (const ServiceName &Service, unsigned Nth, EFI_STATUS Status)
{
  // TakeFault decrements before it compares with 0, so a count of 0 would not fire on the next
  // call. With 3, two calls pass and the third fails.
  if (Nth == 0) {
    throw std::invalid_argument ("FailCall: Nth counts from 1 (the very next call)");
  }
  Impl_->Faults.push_back ({Service, Nth, Status});
}

// Disarms the waiting faults but leaves the call counts as they are.
void Platform::ClearFaults () { Impl_->Faults.clear (); }
// Useful at the end of a test: anything but 0 means an armed fault was not reached.
size_t Platform::ArmedFaultCount () const { return Impl_->Faults.size (); }
EFI_STATUS Platform::TakeFault (const ServiceName &Service) { return Impl_->TakeFault (Service); }
const std::map<ServiceName, size_t> &Platform::CallCounts () const { return Impl_->CallCounts; }

// A reference to the live log, so later calls can move its records; copy what has to be kept.
const std::vector<CallRecord> &Platform::Calls () const { return Impl_->Calls; }

// Returns copies, oldest first, which stay valid however the log changes afterwards.
std::vector<CallRecord> Platform::CallsTo (const ServiceName &Service) const
{
  std::vector<CallRecord> Out;
  for (const CallRecord &R : Impl_->Calls) {
    if (R.Service == Service) {
      Out.push_back (R);
    }
  }
  return Out;
}

// Empties the log only. CallCounts goes on counting from where it was.
void Platform::ClearCalls () { Impl_->Calls.clear (); }

// Replaces the previous observer; an empty function switches the reports off, since End tests for
// one.
void Platform::SetCallObserver (std::function<void (const CallRecord &)> Observer)
{
  Impl_->Observer = std::move (Observer);
}

// ---- Configuration table and HOBs ---------------------------------------------

void Platform::Impl::UpdateSystemTable ()
{
  // Count and pointer are renewed together, because adding an entry may move the array and
  // removing one changes its length.
  St.NumberOfTableEntries = ConfigTable.size ();
  St.ConfigurationTable = ConfigTable.empty () ? nullptr : ConfigTable.data ();
  SealHeader (St);
  // Renews the snapshots, so that the next CheckTables does not take the platform's own change for
  // someone else's write.
  SealTables ();
}

// Copies all four tables as the state CheckTables compares against. It must follow a change the
// platform itself makes to a table.
void Platform::Impl::SealTables ()
{
  SealedSt = St;
  SealedBs = Bs;
  SealedRt = Rt;
  SealedDs = Ds;
}

// Names the first changed 8-byte slot of each damaged table, then takes the
// damage as the table's state, so one write is one finding.
void Platform::Impl::CheckTables (UINT64 Caller)
{
  // Generic over the table type, so one body serves four different structures, each compared with
  // its own snapshot.
  auto Check = [&] (const char *Name, auto &Table, auto &Sealed) {
    if (std::memcmp (&Table, &Sealed, sizeof Table) == 0) {
      return;
    }
    const auto *A = reinterpret_cast<const uint8_t *>(&Table);
    const auto *B = reinterpret_cast<const uint8_t *>(&Sealed);
    size_t At = 0;
    while (At < sizeof Table && A[At] == B[At]) At++;
    // Rounds down to a multiple of 8, the size of a pointer slot: a first difference at 0x1D is
    // reported as slot 0x18.
    const size_t Slot = At & ~size_t (7);
    UINT64 Was = 0, Now = 0;
    // The last slot may be shorter than 8 bytes, so the copy stops at the end of the table.
    std::memcpy (&Was, B + Slot, std::min<size_t> (8, sizeof Table - Slot));
    std::memcpy (&Now, A + Slot, std::min<size_t> (8, sizeof Table - Slot));
    const uint32_t Crc = Table.Hdr.CRC32;
    // Recomputes the CRC on a copy with the field zeroed, leaving the live table untouched. The
    // answer tells a writer that renewed the CRC after its change from one that did not.
    const bool CrcHolds = [&] {
      auto Copy = Table;
      Copy.Hdr.CRC32 = 0;
      return Crc32 (&Copy, sizeof Copy) == Crc;
    }();
    AddFinding ("Tables", fmt::format ("the {} at 0x{:X} was written by someone other than the platform: offset 0x{:X} held "
                                       "0x{:X}, now 0x{:X}{}", Name, reinterpret_cast<uintptr_t>(&Table), Slot, Was, Now,
                                       CrcHolds ? "" : "; its header CRC no longer matches"),
                Caller);
    Sealed = Table;
  };
  Check ("system table", St, SealedSt);
  Check ("boot services table", Bs, SealedBs);
  Check ("runtime services table", Rt, SealedRt);
  Check ("DXE services table", Ds, SealedDs);
}

// Adds, replaces, or (Table null) removes; then signals the event group named
// by the GUID, as the firmware does for every configuration table change.
EFI_STATUS Platform::Impl::InstallConfigurationTable (const EFI_GUID *Guid, void *Table)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if (ConfigTable.begin (), ConfigTable.end (),
                          [&] (const EFI_CONFIGURATION_TABLE &E) { return E.VendorGuid == *Guid; });
  if (Table == nullptr) {
    // Removing a table that was not installed is an error and signals nothing.
    if (It == ConfigTable.end ()) {
      return EFI_NOT_FOUND;
    }
    ConfigTable.erase (It);
  } else if (It != ConfigTable.end ()) {
    // Replacing keeps the entry's position and the number of entries; only the pointer changes.
    It->VendorTable = Table;
  } else {
    ConfigTable.push_back ({*Guid, Table});
  }
  // Comes before the signal, so a notification that runs for this change finds the new count,
  // pointer and CRC.
  UpdateSystemTable ();
  EFI_TPL Saved = this->Tpl;
  SignalGroup (KeyOf (*Guid));
  DispatchAbove (Saved);
  return EFI_SUCCESS;
}

// Goes straight to the table without opening a Call, so it is not logged and cannot meet an armed
// fault.
EFI_STATUS Platform::InstallConfigurationTable (const EFI_GUID &Guid, void *Table)
{
  return Impl_->InstallConfigurationTable (&Guid, Table);
}

// Null means the GUID is not installed, as installing a null table removes the entry instead of
// storing it.
void *Platform::ConfigurationTable (const EFI_GUID &Guid) const
{
  for (const EFI_CONFIGURATION_TABLE &E : Impl_->ConfigTable) {
    if (E.VendorGuid == Guid) {
      return E.VendorTable;
    }
  }
  return nullptr;
}

void Platform::Impl::BuildHobList ()
{
  // Room for the 512 KiB a board's HOBs may take together (Board.h,
  // kMaxHobListBytes) and the platform's own HOBs.
  HobCapacity = 576 * 1024;
  // Allocating 64-bit words gives the 8-byte alignment HOBs need, and make_unique zeroes them. The
  // buffer keeps its size, so published HOB pointers stay valid as the list grows.
  HobBuffer = std::make_unique<uint64_t[]> (HobCapacity / 8);
  auto *Base = reinterpret_cast<uint8_t *>(HobBuffer.get ());
  auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Base);
  Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Phit->Header.HobLength = sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
  Phit->Version = 9;
  Phit->BootMode = 0;  // full configuration
  // HobEnd is the offset of the end marker itself, not of the byte after it; the next HOB is
  // written over the marker.
  HobEnd = sizeof (EFI_HOB_HANDOFF_INFO_TABLE);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Base + HobEnd);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);
  Phit->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(End);
}

void Platform::AddGuidHob (const EFI_GUID &Name, std::span<const uint8_t> Data)
{
  Impl &I = *Impl_;
  // HOB lengths are 16 bits and kept 8-byte aligned, as the HOB producer does.
  size_t Length = (sizeof (EFI_HOB_GUID_TYPE) + Data.size () + 7) & ~size_t (7);
  // Length includes the 24-byte header: 5 data bytes make 24 + 5 = 29, rounded up to 32. 0xFFF8 is
  // the largest multiple of 8 that the 16-bit field can hold. Both limits are tested before
  // anything is written, so a throw leaves the list as it was.
  if (Length > 0xFFF8) {
    throw std::length_error (fmt::format ("AddGuidHob {}: {} data bytes do not fit one HOB (at most {})",
                                          GuidName (Name), Data.size (), 0xFFF8 - sizeof (EFI_HOB_GUID_TYPE)));
  }
  // Counts the new end marker as well, which has to fit behind the HOB.
  if (I.HobEnd + Length + sizeof (EFI_HOB_GENERIC_HEADER) > I.HobCapacity) {
    throw std::length_error (fmt::format ("AddGuidHob {}: the HOB list is full ({} bytes)", GuidName (Name), I.HobCapacity));
  }
  auto *Base = reinterpret_cast<uint8_t *>(I.HobBuffer.get ());
  auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Base + I.HobEnd);
  // Wipes the old end marker and the padding. A reader sees the rounded length, so the extra bytes
  // must have a fixed value.
  std::memset (Hob, 0, Length);
  Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob->Header.HobLength = static_cast<UINT16>(Length);
  Hob->Name = Name;
  // An empty span may carry a null pointer, which memcpy does not accept even for 0 bytes.
  if (!Data.empty ()) {
    std::memcpy (Base + I.HobEnd + sizeof (EFI_HOB_GUID_TYPE), Data.data (), Data.size ());
  }
  I.HobEnd += Length;
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Base + I.HobEnd);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof (EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
  // The hand-off HOB at the start records where the list ends, so it has to follow each move of
  // the marker.
  reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Base)->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(End);
}

void *Platform::HobList () const { return Impl_->HobBuffer.get (); }

// ---- Standard protocols -----------------------------------------------------

void Platform::Impl::InstallStandardProtocols ()
{
  const EFI_GUID *Hii[] = {&gEfiHiiStringProtocolGuid, &gEfiHiiDatabaseProtocolGuid, &gEfiHiiConfigRoutingProtocolGuid,
                           &gEfiHiiFontProtocolGuid, &gEfiHiiImageProtocolGuid};
  auto Add = [&] (const EFI_GUID &Guid, void *Iface) {
    // Starts from null for each protocol, and the handle that results is remembered so
    // RemoveStandardProtocol can find it.
    EFI_HANDLE H = nullptr;
    Install (&H, &Guid, Iface);
    Standard.emplace_back (KeyOf (Guid), H);
  };
  // The bound must match the length of the Hii array above, and HiiDummies needs an element for
  // each index.
  for (size_t K = 0; K < 5; K++) {
    Add (*Hii[K], HiiDummies[K].data ());
  }
  Add (gEfiPcdProtocolGuid, &PcdProtocol);
  Add (gGetPcdInfoProtocolGuid, &PcdInfoProtocol);
  DispatchAbove (Tpl);
}

// Withdraws one of the protocols installed at construction. Other GUIDs, or one already withdrawn,
// are ignored without an error.
void Platform::RemoveStandardProtocol (const EFI_GUID &Protocol)
{
  Impl &I = *Impl_;
  for (auto It = I.Standard.begin (); It != I.Standard.end (); ++It) {
    if (It->first == KeyOf (Protocol)) {
      void *Iface = HandleInterface (It->second, Protocol);
      I.Uninstall (It->second, &Protocol, Iface);
      // Invalidates the iterator, which is why the function returns right after it.
      I.Standard.erase (It);
      return;
    }
  }
}

// ---- Modules ------------------------------------------------------------------

EFI_HANDLE Platform::CreateImageHandle (const std::string &Name, void *ImageBase, UINT64 ImageSize,
                                        EFI_MEMORY_TYPE CodeType, bool InSmm)
{
  Impl &I = *Impl_;
  auto Li = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL> ();
  Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Li->SystemTable = &I.St;
  Li->ImageBase = ImageBase;
  Li->ImageSize = ImageSize;
  Li->ImageCodeType = CodeType;
  // Pairs the data type with the code type: runtime with runtime, loader with loader, and boot
  // services data for the rest.
  Li->ImageDataType = CodeType == EfiRuntimeServicesCode ? EfiRuntimeServicesData
                      : CodeType == EfiLoaderCode        ? EfiLoaderData
                                                         : EfiBootServicesData;
  Li->Unload = nullptr;
  EFI_HANDLE H = InstallProtocol (gEfiLoadedImageProtocolGuid, Li.get ());
  auto Ctx = std::make_unique<ModuleContext> ();
  Ctx->Name = Name;
  Ctx->InSmm = InSmm;
  Ctx->ImageHandle = H;
  I.Modules[H] = std::move (Ctx);
  // The protocol was published by raw pointer above. Moving the unique_ptr does not move the
  // object, so that pointer stays valid while the map owns it.
  I.LoadedImages[H] = std::move (Li);
  // An image without a base or size gets no range, so PlaceAddress cannot attribute addresses to
  // it.
  if (ImageBase != nullptr && ImageSize != 0) {
    I.ImageRanges[H] = {reinterpret_cast<uintptr_t>(ImageBase), ImageSize};
  }
  return H;
}

EFI_LOADED_IMAGE_PROTOCOL *Platform::LoadedImage (EFI_HANDLE ImageHandle) const
{
  auto It = Impl_->LoadedImages.find (ImageHandle);
  return It == Impl_->LoadedImages.end () ? nullptr : It->second.get ();
}

// Null while no module scope is active; log entries and findings then carry an empty module name.
const ModuleContext *Platform::CurrentModule () const { return Impl_->Current; }

const ModuleContext *Platform::ModuleOf (EFI_HANDLE ImageHandle) const
{
  auto It = Impl_->Modules.find (ImageHandle);
  return It == Impl_->Modules.end () ? nullptr : It->second.get ();
}

// Makes a module current for the lifetime of the scope. Scopes nest: if A starts B, the current
// module goes from A to B and back to A. An unknown handle gives null, so calls count as the
// platform's own.
Platform::ModuleScope::ModuleScope (Platform &P, EFI_HANDLE ImageHandle) : P_ (P), Saved_ (P.Impl_->Current)
{
  P.Impl_->Current = P.ModuleOf (ImageHandle);
}

// Runs on an exception too, so a failing module does not leave its name on later calls.
Platform::ModuleScope::~ModuleScope () { P_.Impl_->Current = Saved_; }

// Removes what would point into an image about to go away: its address range, its events and the
// protocol interfaces stored inside it. The module and loaded-image records stay, so the handle
// can still be looked up.
void Platform::ForgetModule (EFI_HANDLE ImageHandle, const void *ImageBase, UINT64 ImageSize)
{
  Impl &I = *Impl_;
  I.ImageRanges.erase (ImageHandle);
  const ModuleContext *M = ModuleOf (ImageHandle);
  // Collected first and closed afterwards, because closing an event while walking the map could
  // invalidate the walk.
  std::vector<EFI_EVENT> Doomed;
  for (auto &[Key, E] : I.Events) {
    // Without the null test, an unknown handle would match the events that belong to no module.
    if (M != nullptr && E->Module == M) {
      Doomed.push_back (Key);
    }
  }
  for (EFI_EVENT E : Doomed) {
    I.CloseEvent (E);
  }
  if (ImageBase == nullptr || ImageSize == 0) {
    return;
  }
  auto Lo = reinterpret_cast<uintptr_t>(ImageBase);
  auto Hi = Lo + ImageSize;
  // Holds copies of the GUIDs, since uninstalling can destroy the entries they came from.
  std::vector<std::tuple<EFI_HANDLE, EFI_GUID, void *>> Inside;
  for (auto &[Key, H] : I.Handles) {
    for (const auto &If : H->Protocols) {
      auto A = reinterpret_cast<uintptr_t>(If.Ptr);
      // The end is exclusive. Interfaces outside the image, such as heap objects, are left
      // installed.
      if (A >= Lo && A < Hi) {
        Inside.emplace_back (Key, If.Guid, If.Ptr);
      }
    }
  }
  for (auto &[H, G, Ptr] : Inside) {
    I.Uninstall (H, &G, Ptr);
  }
  I.DispatchAbove (I.Tpl);
}

// ---- The simulated processor ---------------------------------------------------

void Platform::MapIoPorts (uint16_t First, uint16_t Count, IoPortHandler *Handler)
{
  // The sum may reach 0x10000 exactly: port 0xFFFF with a count of 1 is accepted, and with 2 it
  // throws.
  if (uint32_t (First) + Count > 0x10000) {
    throw std::out_of_range (fmt::format ("MapIoPorts: ports {:#x}+{:#x} run past 0xFFFF", First, Count));
  }
  // The counter is wider than a port number; a 16-bit one would wrap after 0xFFFF and the loop
  // would not end.
  for (uint32_t P = First; P < uint32_t (First) + Count; P++) {
    // A later mapping replaces an earlier one, and a null handler unmaps the port. Only the
    // pointer is kept, so the handler must outlive its mapping.
    Impl_->IoMap[P] = Handler;
  }
}

namespace {
// Callers have already limited the width to 1, 2 or 4, so the last case stands for 4.
uint32_t WidthMask (unsigned Width)
{
  return Width == 1 ? 0xFFu : Width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}
}  // namespace

uint32_t Platform::IoRead (uint16_t Port, unsigned Width)
{
  Impl &I = *Impl_;
  if (Width != 1 && Width != 2 && Width != 4) {
    return 0xFFFFFFFFu;  // no such bus cycle: nothing decodes it (callers may sit in firmware frames: no throw)
  }
  IoPortHandler *H = I.IoMap[Port];
  // A port without a handler reads as all ones, cut to the width: 0xFF for one byte. The mask also
  // trims a handler that returns too many bits.
  uint32_t Value = (H != nullptr ? H->Read (Port, Width) : 0xFFFFFFFFu) & WidthMask (Width);
  if (I.IoLogEnabled) {
    I.IoLog.push_back ({Port, static_cast<uint8_t>(Width), false, Value});
  }
  AdvanceClockNs (I.IoCostNs);  // after the device saw the access: a read samples at its start
  return Value;
}

void Platform::IoWrite (uint16_t Port, unsigned Width, uint32_t Value)
{
  Impl &I = *Impl_;
  if (Width != 1 && Width != 2 && Width != 4) {
    return;  // no such bus cycle: dropped
  }
  Value &= WidthMask (Width);
  // Logged after masking and before the device acts, so the entry holds the value the handler
  // receives.
  if (I.IoLogEnabled) {
    I.IoLog.push_back ({Port, static_cast<uint8_t>(Width), true, Value});
  }
  if (IoPortHandler *H = I.IoMap[Port]; H != nullptr) {
    H->Write (Port, Width, Value);
  }
  AdvanceClockNs (I.IoCostNs);
}

const std::vector<IoAccess> &Platform::IoLog () const { return Impl_->IoLog; }
void Platform::ClearIoLog () { Impl_->IoLog.clear (); }
// Stops or resumes recording; entries already in the log are kept.
void Platform::SetIoLogEnabled (bool Enabled) { Impl_->IoLogEnabled = Enabled; }

bool Platform::InterruptsEnabled () const { return Impl_->InterruptFlag; }
void Platform::SetInterruptsEnabled (bool Enabled) { Impl_->InterruptFlag = Enabled; }

// The single time source, in one of two modes: a virtual count that moves only when told to, or
// the host's steady clock plus an offset.
uint64_t Platform::Impl::ClockNs () const
{
  if (!HostClock) {
    return VirtualNs;
  }
  auto Elapsed = std::chrono::steady_clock::now () - HostStart;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds> (Elapsed).count ()) + HostOffsetNs;
}

uint64_t Platform::ReadTsc ()
{
  // The product needs 128 bits: at 3 GHz a 64-bit one would overflow after about 6 seconds. At
  // that rate 2000 ns give 6000 ticks.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(Impl_->ClockNs ()) * Impl_->TscHz / 1000000000u);
}

void Platform::CpuPause ()
{
  Impl_->Pauses++;
  // In virtual time, a firmware loop that waits with pauses gets to its deadline only because each
  // pause moves the clock. Host time passes by itself.
  if (!Impl_->HostClock) {
    Impl_->VirtualNs += Impl_->PauseStepNs;
  }
}

uint64_t Platform::PauseCount () const { return Impl_->Pauses; }
void Platform::Breakpoint () { Impl_->Breakpoints++; }
unsigned Platform::BreakpointCount () const { return Impl_->Breakpoints; }
// ReadTsc scales the whole elapsed time by the current rate, so a change also affects ticks
// already counted: at 1000 ns, going from 1 GHz to 2 GHz turns 1000 into 2000.
void Platform::SetTscFrequency (uint64_t Hz) { Impl_->TscHz = Hz; }

// Does not sleep. In host mode the offset grows, so the clock jumps ahead of real time by that
// amount.
void Platform::AdvanceClockNs (uint64_t Nanoseconds)
{
  if (Impl_->HostClock) {
    Impl_->HostOffsetNs += Nanoseconds;
  } else {
    Impl_->VirtualNs += Nanoseconds;
  }
}

void Platform::SetPauseStepNs (uint64_t Nanoseconds) { Impl_->PauseStepNs = Nanoseconds; }
void Platform::SetIoCostNs (uint64_t Nanoseconds) { Impl_->IoCostNs = Nanoseconds; }
uint64_t Platform::TscFrequency () const { return Impl_->TscHz; }
uint64_t Platform::ClockNs () const { return Impl_->ClockNs (); }

// Switching keeps the clock continuous: it never jumps back.
void Platform::UseHostClock (bool Enable)
{
  Impl &I = *Impl_;
  if (Enable == I.HostClock) {
    return;
  }
  // Must be read before the mode changes, since ClockNs picks its source by that flag.
  uint64_t Now = I.ClockNs ();
  I.HostClock = Enable;
  if (Enable) {
    I.HostStart = std::chrono::steady_clock::now ();
    // Elapsed host time restarts at 0, so the offset carries the old reading: a virtual clock at
    // 500 ns goes on from 500.
    I.HostOffsetNs = Now;
  } else {
    I.VirtualNs = Now;
  }
}

// ---- TplGuard ---------------------------------------------------------------------

TplGuard::TplGuard (EFI_TPL Tpl) : Old_ (Platform::Current ().RaiseTpl (Tpl)) {}
// Restores the level saved on construction, on early returns and exceptions too. It looks up the
// current platform again, so that one must still exist when the guard ends.
TplGuard::~TplGuard () { Platform::Current ().RestoreTpl (Old_); }

}  // namespace kelvane::host
