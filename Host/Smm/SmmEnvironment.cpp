/*
 * Plays the SMM core for modules running on the host: it hands them an SMM system table and the
 * SMM base and communication protocols, with SMRAM mapped in the host process. A call through
 * those tables enters a thunk, which finds the environment through gCurrentSmm and goes on to a Do
 * method; that method validates, asks TakeFault for an injected failure, does the work and returns
 * through Log. Install has to run first, since it sets gCurrentSmm and publishes the two
 * protocols. Pool and page services share one Arena. Protocol services share the handles and the
 * registrations, whose pending queues DoInstall fills and the locate calls drain.
 */
#include "Smm/SmmEnvironment.h"
#include "Module/ModuleCall.h"

#include <Guid/Guids.h>
#include <Protocol/EventProtocols.h>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <fmt/format.h>

namespace kelvane::host {

// ---- SMRAM ------------------------------------------------------------------
// One mapping handed out first-fit. Pool blocks start 8 mod 16 (8-byte
// aligned, never 16, as the DXE pool) with poisoned bytes in front and a
// poisoned gap behind, and freed blocks are poisoned again, so ASan reports
// an underrun, an overrun or a use after free inside SMRAM as it would on the
// host heap. Every block arrives filled with FreshMemoryFill, and a freed one
// is filled with it again: a use after free reads what uninitialised SMRAM
// reads.
struct SmmEnvironment::Arena {
  static constexpr size_t Size = 16u << 20;
  // Added behind a pool block on top of the rounding. A 20-byte request rounds to 32 and occupies
  // 48, so 28 poisoned bytes follow the caller's last one.
  static constexpr size_t RedZone = 16;

  struct Block {
    size_t          Length;     // what the caller asked for
    size_t          Footprint;  // what the block occupies
    EFI_MEMORY_TYPE Type;
    // Which service made the block: DoFreePool refuses one with this set, DoFreePages one without
    // it.
    bool            Pages;
  };

  uint8_t *Base = nullptr;
  // Holds live blocks only, and their footprints never overlap. The ascending order is what lets
  // Allocate walk the gaps and Contains look at a single candidate.
  std::map<size_t, Block> Blocks;  // by offset

  Arena () {
    // MAP_NORESERVE with an anonymous mapping means host memory is committed as blocks are
    // touched, not 16 MiB for each environment up front.
    void *Map = mmap (nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Map == MAP_FAILED) {
      std::fprintf (stderr, "SmmEnvironment: cannot map %zu bytes of SMRAM\n", Size);
      std::abort ();
    }
    Base = static_cast<uint8_t *> (Map);
    // Everything starts poisoned; Place opens just the bytes a caller asked for.
    ASAN_POISON_MEMORY_REGION (Base, Size);
  }
  ~Arena () {
    // The ASan shadow outlives the mapping. Left poisoned, it would raise false reports in
    // whatever the host maps at this address next.
    ASAN_UNPOISON_MEMORY_REGION (Base, Size);
    munmap (Base, Size);
  }

  // First fit at Skew mod Align (Skew below Align), at or below Limit (the
  // last byte's address). Null when nothing fits.
  void *Allocate (size_t Length, size_t Align, size_t Skew, bool Pages, EFI_MEMORY_TYPE Type, uint64_t Limit = UINT64_MAX) {
    // Page blocks occupy exactly their length, so neighbouring page allocations can touch. A pool
    // request of 0 counts as 1 byte and occupies 32, which gives even empty buffers distinct
    // addresses.
    const size_t Footprint = Pages ? Length : ((std::max<size_t> (Length, 1) + 15) & ~size_t (15)) + RedZone;
    size_t Cursor = 0;
    // Tests the whole footprint, red zone included, against both the end of the gap and Limit.
    auto Fits = [&] (size_t At, size_t End) {
      return At + Footprint <= End && uint64_t (reinterpret_cast<uintptr_t> (Base) + At + Footprint - 1) <= Limit;
    };
    const uintptr_t B = reinterpret_cast<uintptr_t> (Base);
    // The lowest offset at or above Off that lies at Skew mod Align.
    auto AlignUp = [&] (size_t Off) {
      // Shifts by Align - Skew, rounds up to Align and shifts back. With a page-aligned base,
      // Align 16 and Skew 8, offset 0 gives (0 + 8 + 15) rounded down to 16, less 8, so 8; offset
      // 9 gives 32 less 8, so 24. It works on the address rather than the offset, so the alignment
      // is that of the pointer handed out.
      return size_t (((B + Off + Align - Skew + Align - 1) & ~uintptr_t (Align - 1)) - B) - (Align - Skew);
    };
    // Cursor is the end of the previous block, so each pass tries the gap in front of one block.
    // The space after the last block is tried below the loop.
    for (const auto &[Offset, Blk] : Blocks) {
      const size_t At = AlignUp (Cursor);
      if (Fits (At, Offset)) {
        return Place (At, Length, Footprint, Pages, Type);
      }
      Cursor = Offset + Blk.Footprint;
    }
    const size_t At = AlignUp (Cursor);
    if (Fits (At, Size)) {
      return Place (At, Length, Footprint, Pages, Type);
    }
    return nullptr;
  }

  // At an exact address; null when it is not free SMRAM.
  void *AllocateAt (uint64_t Address, size_t Length, EFI_MEMORY_TYPE Type) {
    const uintptr_t B = reinterpret_cast<uintptr_t> (Base);
    // Written as subtractions so that a huge Address or Length cannot wrap past the test. An
    // Address right at the end passes the second test, but then no room is left for a Length above
    // 0.
    if (Address < B || Address - B > Size || Length > Size - (Address - B)) {
      return nullptr;
    }
    const size_t At = size_t (Address - B);
    for (const auto &[Offset, Blk] : Blocks) {
      // Overlap of two half-open ranges: blocks that merely touch are allowed. The footprint is
      // used, so a page block cannot land on a pool block's red zone.
      if (At < Offset + Blk.Footprint && Offset < At + Length) {
        return nullptr;
      }
    }
    return Place (At, Length, Length, true, Type);
  }

  // The one place where blocks come into being. The caller must have checked that the footprint at
  // At is free, as emplace would silently keep an existing entry at that offset.
  void *Place (size_t At, size_t Length, size_t Footprint, bool Pages, EFI_MEMORY_TYPE Type) {
    Blocks.emplace (At, Block{Length, Footprint, Type, Pages});
    // Has to come before the memset, which ASan would otherwise report. Only Length bytes are
    // opened; the rest of the footprint stays poisoned as the gap.
    ASAN_UNPOISON_MEMORY_REGION (Base + At, Length);
    std::memset (Base + At, FreshMemoryFill, Length);
    return Base + At;
  }

  // Matches the exact start of a live block: an interior pointer, a freed block and an address
  // outside SMRAM all give null. The pointer returned refers into Blocks and dies with the block's
  // entry.
  const Block *Find (const void *P, size_t *Offset = nullptr) const {
    const auto *Q = static_cast<const uint8_t *> (P);
    if (Q < Base || Q >= Base + Size) {
      return nullptr;
    }
    auto It = Blocks.find (size_t (Q - Base));
    if (It == Blocks.end ()) {
      return nullptr;
    }
    if (Offset != nullptr) {
      *Offset = It->first;
    }
    return &It->second;
  }

  // Offset must be that of a live block, as Find reports it; the iterator is used unchecked.
  void Free (size_t Offset) {
    auto It = Blocks.find (Offset);
    // Filled before it is poisoned, since writing afterwards would itself be reported by ASan.
    std::memset (Base + Offset, FreshMemoryFill, It->second.Length);
    ASAN_POISON_MEMORY_REGION (Base + Offset, It->second.Footprint);
    Blocks.erase (It);
  }

  // The block that holds [Address, Address + Length), if any.
  bool Contains (uint64_t Address, uint64_t Length) const {
    const uintptr_t B = reinterpret_cast<uintptr_t> (Base);
    if (Address < B || Address - B >= Size) {
      return false;
    }
    const size_t At = size_t (Address - B);
    // upper_bound gives the first block that starts beyond At, so the one before it is the only
    // block that can hold At.
    auto It = Blocks.upper_bound (At);
    if (It == Blocks.begin ()) {
      return false;
    }
    --It;
    // Measured against the requested length, so red zone bytes do not count as held. For a block
    // at offset 8 of 20 bytes, 8 bytes at offset 20 pass (12 <= 20 - 8) and 9 bytes fail (12 >
    // 11). Testing Length first keeps the subtraction from wrapping.
    return At >= It->first && Length <= It->second.Length && At - It->first <= It->second.Length - Length;
  }
};

// One protocol notification. The address of this object is the registration key given to the
// caller, and later calls compare keys with it instead of dereferencing what they were passed.
struct SmmEnvironment::Registration {
  EFI_GUID          Protocol{};
  EFI_SMM_NOTIFY_FN Function = nullptr;
  EFI_HANDLE        Module = nullptr;  // image handle of the registering module, null for the platform
  // Cleared on cancellation, while the object itself stays in Registrations_.
  bool              Active = true;
  std::deque<std::pair<EFI_HANDLE, void *>> Pending;  // installations not yet located through this key
};

// The address of this object is the EFI_HANDLE modules see. DoInstall allows a GUID once per
// handle, and DoUninstall destroys the handle with its last interface, so no empty handle stays in
// the list.
struct SmmEnvironment::Handle {
  std::vector<std::pair<EFI_GUID, void *>> Interfaces;
};

// ---- EFIAPI thunks ------------------------------------------------------------
// The SMST has no context pointer, as in real firmware: the services act on
// the environment of the current platform.
namespace {

// Not an owner: Install sets it and the destructor clears it.
SmmEnvironment *gCurrentSmm = nullptr;

SmmEnvironment &Env () {
  if (gCurrentSmm == nullptr) {
    std::fprintf (stderr, "SmmEnvironment: an SMM service was called with no SMM environment installed\n");
    std::abort ();
  }
  return *gCurrentSmm;
}

// A null InSmram is turned away before TakeFault, so such a call does not use up an injected
// failure.
EFI_STATUS EFIAPI ThunkInSmm (CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  if (InSmram == nullptr) {
    return Env ().Log ("InSmm", "InSmram null", EFI_INVALID_PARAMETER);
  }
  if (EFI_STATUS F = Env ().TakeFault ("InSmm"); F != EFI_SUCCESS) {
    return Env ().Log ("InSmm", "injected", F);  // InSmram left as the caller had it
  }
  *InSmram = Env ().RunningInSmm ();
  return Env ().Log ("InSmm", *InSmram ? "TRUE" : "FALSE", EFI_SUCCESS);
}
EFI_STATUS EFIAPI ThunkGetSmstLocation (CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  return Env ().DoGetSmstLocation (Smst);
}
EFI_STATUS EFIAPI ThunkCommunicate (CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  // The return address has to be taken here, in the function the module called directly. Inside
  // DoCommunicate it would point into this thunk, and findings would name the wrong caller.
  return Env ().DoCommunicate (CommBuffer, CommSize, __builtin_return_address (0));
}
EFI_STATUS EFIAPI ThunkInstallConfigurationTable (CONST VOID *SystemTable, CONST EFI_GUID *Guid, VOID *Table, UINTN TableSize) {
  return Env ().DoInstallConfigurationTable (Guid, Table, TableSize);
}
EFI_STATUS EFIAPI ThunkAllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Env ().DoAllocatePool (PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI ThunkFreePool (VOID *Buffer) { return Env ().DoFreePool (Buffer); }
EFI_STATUS EFIAPI ThunkAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  return Env ().DoAllocatePages (Type, MemoryType, Pages, Memory);
}
EFI_STATUS EFIAPI ThunkFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) { return Env ().DoFreePages (Memory, Pages); }
EFI_STATUS EFIAPI ThunkInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  // Checked here because DoInstall has no interface type: InstallProtocol reaches it from host
  // code without one.
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return Env ().Log ("SmmInstallProtocolInterface", "interface type not native", EFI_INVALID_PARAMETER);
  }
  return Env ().DoInstall (Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI ThunkUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return Env ().DoUninstall (Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI ThunkHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return Env ().DoHandleProtocol (Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI ThunkRegisterProtocolNotify (CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  return Env ().DoRegisterNotify (Protocol, Function, Registration);
}
EFI_STATUS EFIAPI ThunkLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  return Env ().DoLocateHandle (SearchType, Protocol, SearchKey, BufferSize, Buffer);
}
EFI_STATUS EFIAPI ThunkLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Env ().DoLocateProtocol (Protocol, Registration, Interface);
}

// Interfaces of the point protocols are never read; they only need an address.
UINT8 gSmmPointInterface;

}  // namespace

// ---- Set-up ---------------------------------------------------------------------

SmmEnvironment::SmmEnvironment (Platform &P) : P_ (P), LockBoxes_ (*this), Smram_ (std::make_unique<Arena> ()) {
  // The constructor only fills in the tables. Their thunks depend on gCurrentSmm, so the tables
  // are of use once Install has set it.
  Smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  Smst_.Hdr.Revision = (1u << 16) | 80;  // PI 1.8
  Smst_.Hdr.HeaderSize = sizeof (EFI_TABLE_HEADER);
  Smst_.SmmInstallConfigurationTable = ThunkInstallConfigurationTable;
  Smst_.SmmAllocatePool = ThunkAllocatePool;
  Smst_.SmmFreePool = ThunkFreePool;
  Smst_.SmmAllocatePages = ThunkAllocatePages;
  Smst_.SmmFreePages = ThunkFreePages;
  Smst_.CurrentlyExecutingCpu = 0;
  // A single processor, number 0, which is also the one reported as executing.
  Smst_.NumberOfCpus = 1;
  Smst_.SmmInstallProtocolInterface = ThunkInstallProtocolInterface;
  Smst_.SmmUninstallProtocolInterface = ThunkUninstallProtocolInterface;
  Smst_.SmmHandleProtocol = ThunkHandleProtocol;
  Smst_.SmmRegisterProtocolNotify = ThunkRegisterProtocolNotify;
  Smst_.SmmLocateHandle = ThunkLocateHandle;
  Smst_.SmmLocateProtocol = ThunkLocateProtocol;
  SmmBase2_.InSmm = ThunkInSmm;
  SmmBase2_.GetSmstLocation = ThunkGetSmstLocation;
  Communication_.Communicate = ThunkCommunicate;
}

SmmEnvironment::~SmmEnvironment () {
  // Another platform's environment may have been installed since; its pointer must survive the end
  // of this one.
  if (gCurrentSmm == this) {
    gCurrentSmm = nullptr;
  }
}

SmmEnvironment &SmmEnvironment::Install (Platform &P) {
  // A second call for the same platform returns the existing environment with its SMRAM, handles
  // and log, and publishes nothing twice.
  if (gCurrentSmm != nullptr && &gCurrentSmm->P_ == &P) {
    return *gCurrentSmm;
  }
  std::shared_ptr<SmmEnvironment> Smm (new SmmEnvironment (P));
  // The local shared_ptr ends with this function, so the returned reference and gCurrentSmm depend
  // on the platform holding its share.
  P.Keep (Smm);
  // Set before the protocols are published: once a module can locate them, its calls arrive
  // through Env, which aborts without a current environment.
  gCurrentSmm = Smm.get ();
  // Captures the raw pointer on purpose. The handler is stored inside the environment, so a
  // shared_ptr here would be a cycle that keeps the environment alive forever.
  Smm->RegisterHandler (gEfiSmmLockBoxCommunicationGuid,
                        [Raw = Smm.get ()] (std::span<uint8_t> Message, UINTN &) { return Raw->LockBoxes_.HandleMessage (Message); });
  P.InstallProtocol (gEfiSmmBase2ProtocolGuid, &Smm->SmmBase2_);
  P.InstallProtocol (gEfiSmmCommunicationProtocolGuid, &Smm->Communication_);
  return *Smm;
}

SmmEnvironment *SmmEnvironment::Current () {
  // An environment left over from another platform is not returned. Without a current platform the
  // comparison fails too, as P_ is a reference and its address is never null.
  if (gCurrentSmm != nullptr && &gCurrentSmm->P_ == Platform::CurrentOrNull ()) {
    return gCurrentSmm;
  }
  return nullptr;
}

BOOLEAN SmmEnvironment::RunningInSmm () const {
  const ModuleContext *Module = P_.CurrentModule ();
  // SMM is a property of the module that is executing: host code running outside a module counts
  // as not in SMM.
  return (Module != nullptr && Module->InSmm) ? TRUE : FALSE;
}

// ---- Log and faults ----------------------------------------------------------------

EFI_STATUS SmmEnvironment::Log (const std::string &Service, std::string Detail, EFI_STATUS Result) {
  const ModuleContext *Module = P_.CurrentModule ();
  // The task priority and module name are taken at the time of logging, so a service has to log
  // while its caller is still the current module. Returning Result lets services log and return in
  // one statement.
  Calls_.push_back (CallRecord{Service, std::move (Detail), Result, P_.CurrentTpl (), Module ? Module->Name : ""});
  return Result;
}

std::vector<CallRecord> SmmEnvironment::CallsTo (const std::string &Service) const {
  std::vector<CallRecord> Out;
  std::copy_if (Calls_.begin (), Calls_.end (), std::back_inserter (Out), [&] (const CallRecord &C) { return C.Service == Service; });
  return Out;
}

void SmmEnvironment::FailCall (const std::string &Service, unsigned Nth, EFI_STATUS Status) {
  // Nth counts from now, 1 being the next call. A 0 is raised to 1, because TakeFault decrements
  // before it compares with 0 and would step past it.
  Faults_.push_back (Fault{Service, std::max (Nth, 1u), Status});
}

void SmmEnvironment::ClearFaults () { Faults_.clear (); }

// Decides whether this call of Service fails, with EFI_SUCCESS meaning it goes ahead. With faults
// planted for the 1st and 3rd call, the first call returns the one status, the second succeeds and
// the third returns the other. Only calls that get this far are counted, so where a service places
// this call decides which bad requests use up a fault.
EFI_STATUS SmmEnvironment::TakeFault (const std::string &Service) {
  CallCounts_[Service]++;
  EFI_STATUS Result = EFI_SUCCESS;
  for (auto It = Faults_.begin (); It != Faults_.end ();) {
    // The short circuit matters: only faults of this service are counted down.
    if (It->Service == Service && --It->Remaining == 0) {
      // When several faults fall due on the same call, the one planted first gives the status; the
      // others are consumed with it.
      if (Result == EFI_SUCCESS) {
        Result = It->Status;
      }
      It = Faults_.erase (It);
    } else {
      ++It;
    }
  }
  return Result;
}

// ---- SMM base ------------------------------------------------------------------------

EFI_STATUS SmmEnvironment::DoGetSmstLocation (EFI_SMM_SYSTEM_TABLE2 **Smst) {
  if (Smst == nullptr) {
    return Log ("GetSmstLocation", "Smst null", EFI_INVALID_PARAMETER);
  }
  // The system table is handed only to code running in SMM. A module that asks from outside gets
  // EFI_UNSUPPORTED and leaves any planted fault waiting.
  if (!RunningInSmm ()) {
    return Log ("GetSmstLocation", "caller not in SMM", EFI_UNSUPPORTED);
  }
  if (EFI_STATUS F = TakeFault ("GetSmstLocation"); F != EFI_SUCCESS) {
    return Log ("GetSmstLocation", "injected", F);
  }
  *Smst = &Smst_;
  return Log ("GetSmstLocation", "", EFI_SUCCESS);
}

// ---- SMRAM ---------------------------------------------------------------------------

EFI_STATUS SmmEnvironment::DoAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  const std::string Detail = fmt::format ("{} bytes, type {}", Size, int (Type));
  if (Buffer == nullptr || (Type != EfiRuntimeServicesCode && Type != EfiRuntimeServicesData)) {
    return Log ("SmmAllocatePool", Detail, EFI_INVALID_PARAMETER);
  }
  if (EFI_STATUS F = TakeFault ("SmmAllocatePool"); F != EFI_SUCCESS) {
    return Log ("SmmAllocatePool", Detail, F);
  }
  // The size test keeps the rounding in Allocate from wrapping: the largest UINTN plus 15 wraps to
  // 14, which would round to 0 and give a 16-byte footprint. Align 16 with Skew 8 yields the 8 mod
  // 16 addresses described at Arena.
  void *P = Size <= Arena::Size ? Smram_->Allocate (Size, 16, 8, false, Type) : nullptr;
  if (P == nullptr) {
    return Log ("SmmAllocatePool", Detail, EFI_OUT_OF_RESOURCES);
  }
  *Buffer = P;
  return Log ("SmmAllocatePool", Detail, EFI_SUCCESS);
}

EFI_STATUS SmmEnvironment::DoFreePool (void *Buffer) {
  if (EFI_STATUS F = TakeFault ("SmmFreePool"); F != EFI_SUCCESS) {
    return Log ("SmmFreePool", "injected", F);
  }
  size_t Offset = 0;
  const Arena::Block *B = Smram_->Find (Buffer, &Offset);
  // Covers a second free, an interior pointer, a foreign pointer and a page allocation alike. All
  // are counted in DoubleFrees_ and leave SMRAM unchanged.
  if (B == nullptr || B->Pages) {
    ++DoubleFrees_;
    return Log ("SmmFreePool", fmt::format ("{} is not an SMRAM pool buffer", Buffer), EFI_INVALID_PARAMETER);
  }
  // Copied out first, since Free erases the map entry B points into.
  const size_t Length = B->Length;
  Smram_->Free (Offset);
  return Log ("SmmFreePool", fmt::format ("{} bytes", Length), EFI_SUCCESS);
}

EFI_STATUS SmmEnvironment::DoAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                            EFI_PHYSICAL_ADDRESS *Memory) {
  const std::string Detail = fmt::format ("{} pages, type {}", Pages, int (MemoryType));
  if (Memory == nullptr || Type >= MaxAllocateType || (MemoryType != EfiRuntimeServicesCode && MemoryType != EfiRuntimeServicesData)) {
    return Log ("SmmAllocatePages", Detail, EFI_INVALID_PARAMETER);
  }
  if (EFI_STATUS F = TakeFault ("SmmAllocatePages"); F != EFI_SUCCESS) {
    return Log ("SmmAllocatePages", Detail, F);
  }
  // The upper bound, 4096 pages for 16 MiB, also keeps the multiplication below from overflowing.
  if (Pages == 0 || Pages > Arena::Size / EFI_PAGE_SIZE) {
    return Log ("SmmAllocatePages", Detail, EFI_OUT_OF_RESOURCES);
  }
  const size_t Length = Pages * EFI_PAGE_SIZE;
  void *P = nullptr;
  // *Memory is an input for two types: the exact start for AllocateAddress and the highest usable
  // byte address for AllocateMaxAddress. Both are host addresses, so a limit below the SMRAM
  // mapping finds nothing.
  if (Type == AllocateAddress) {
    // A misaligned address is treated like an occupied one and ends as EFI_NOT_FOUND.
    P = (*Memory & EFI_PAGE_MASK) == 0 ? Smram_->AllocateAt (*Memory, Length, MemoryType) : nullptr;
  } else {
    P = Smram_->Allocate (Length, EFI_PAGE_SIZE, 0, true, MemoryType, Type == AllocateMaxAddress ? *Memory : UINT64_MAX);
  }
  if (P == nullptr) {
    return Log ("SmmAllocatePages", Detail, Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES);
  }
  *Memory = reinterpret_cast<uintptr_t> (P);
  return Log ("SmmAllocatePages", Detail, EFI_SUCCESS);
}

EFI_STATUS SmmEnvironment::DoFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (EFI_STATUS F = TakeFault ("SmmFreePages"); F != EFI_SUCCESS) {
    return Log ("SmmFreePages", "injected", F);
  }
  size_t Offset = 0;
  const Arena::Block *B = Smram_->Find (reinterpret_cast<void *> (uintptr_t (Memory)), &Offset);
  // Only a whole allocation can be freed, from its first page: giving back 2 pages of a 4-page
  // block is refused and counted.
  if (B == nullptr || !B->Pages || B->Length != Pages * EFI_PAGE_SIZE) {
    ++DoubleFrees_;
    return Log ("SmmFreePages", fmt::format ("0x{:X}, {} pages: not an SMRAM page allocation", Memory, Pages), EFI_NOT_FOUND);
  }
  Smram_->Free (Offset);
  return Log ("SmmFreePages", fmt::format ("{} pages", Pages), EFI_SUCCESS);
}

std::vector<PoolAllocation> SmmEnvironment::SmramAllocations () const {
  std::vector<PoolAllocation> Out;
  // Lists pool and page blocks together in ascending address order, with the length the caller
  // asked for rather than the footprint.
  for (const auto &[Offset, B] : Smram_->Blocks) {
    Out.push_back (PoolAllocation{Smram_->Base + Offset, B.Length, B.Type});
  }
  return Out;
}

// True when the whole range lies in the mapping, whether or not it is allocated. Accessible is the
// stricter test that wants a live block.
bool SmmEnvironment::InSmram (const void *Address, size_t Length) const {
  const auto *P = static_cast<const uint8_t *> (Address);
  return P >= Smram_->Base && P < Smram_->Base + Arena::Size && Length <= size_t (Smram_->Base + Arena::Size - P);
}

// True when even one byte of the range falls in SMRAM, where InSmram needs all of them. An empty
// range overlaps nothing.
bool SmmEnvironment::OverlapsSmram (UINT64 Address, UINT64 Length) const {
  const UINT64 Base = reinterpret_cast<uintptr_t> (Smram_->Base);
  // The end saturates instead of wrapping. An Address of UINT64_MAX - 7 with Length 16 would
  // otherwise end at 8 and seem to miss SMRAM.
  const UINT64 End = Length > UINT64_MAX - Address ? UINT64_MAX : Address + Length;
  return Length != 0 && Address < Base + Arena::Size && End > Base;
}

void SmmEnvironment::AllowMemory (const void *Address, size_t Length) {
  Allowed_.emplace_back (reinterpret_cast<uintptr_t> (Address), Length);
}

// The range must lie wholly within one source: a live SMRAM block, one range given to AllowMemory,
// or what the platform's GaveOut accepts. A range that spans two allowed neighbours does not pass
// the loop.
bool SmmEnvironment::Accessible (UINT64 Address, UINT64 Length) const {
  // Rules out null and ranges that wrap around the address space, which the checks below may then
  // disregard.
  if (Address == 0 || Length > UINT64_MAX - Address) {
    return false;
  }
  auto Within = [&] (UINT64 Base, UINT64 Size) { return Address >= Base && Address - Base <= Size && Length <= Size - (Address - Base); };
  if (Smram_->Contains (Address, Length)) {
    return true;
  }
  for (const auto &[Base, Size] : Allowed_) {
    if (Within (Base, Size)) {
      return true;
    }
  }
  return P_.GaveOut (Address, Length);
}

// ---- SMM protocol database --------------------------------------------------------------

EFI_STATUS SmmEnvironment::DoInstall (EFI_HANDLE *HandlePtr, const EFI_GUID *Protocol, void *Interface) {
  if (HandlePtr == nullptr || Protocol == nullptr) {
    return Log ("SmmInstallProtocolInterface", "null argument", EFI_INVALID_PARAMETER);
  }
  const std::string Detail = GuidName (*Protocol);
  if (EFI_STATUS F = TakeFault ("SmmInstallProtocolInterface"); F != EFI_SUCCESS) {
    return Log ("SmmInstallProtocolInterface", Detail, F);
  }
  Handle *H = nullptr;
  if (*HandlePtr != nullptr) {
    // Looked up by comparing addresses, so a stale or made-up handle is refused without being
    // dereferenced.
    auto It = std::find_if (Handles_.begin (), Handles_.end (), [&] (const auto &X) { return X.get () == *HandlePtr; });
    if (It == Handles_.end ()) {
      return Log ("SmmInstallProtocolInterface", Detail + ": unknown handle", EFI_INVALID_PARAMETER);
    }
    H = It->get ();
    for (const auto &[G, I] : H->Interfaces) {
      if (G == *Protocol) {
        return Log ("SmmInstallProtocolInterface", Detail + ": already on the handle", EFI_INVALID_PARAMETER);
      }
    }
  } else {
    // A null *HandlePtr asks for a new handle. It is created after the fault check, so an injected
    // failure leaves no empty handle behind.
    Handles_.push_back (std::make_unique<Handle> ());
    H = Handles_.back ().get ();
  }
  H->Interfaces.emplace_back (*Protocol, Interface);
  *HandlePtr = H;
  // Notifications are given the address of this copy, so they do not depend on the caller's GUID
  // staying unchanged while they run.
  const EFI_GUID Installed = *Protocol;
  // Logged ahead of the notifications, so the services they call appear after the installation
  // that caused them.
  Log ("SmmInstallProtocolInterface", Detail, EFI_SUCCESS);

  // Registrations made or cancelled by a notification take effect for the
  // next installation; the list never drops nodes, so pointers stay valid.
  std::vector<Registration *> Targets;
  // The targets are collected first because a notification may register another one, and growing
  // Registrations_ would invalidate an iteration over it.
  for (auto &R : Registrations_) {
    if (R->Active && R->Protocol == Installed) {
      Targets.push_back (R.get ());
    }
  }
  for (Registration *R : Targets) {
    // Tested again, as a notification that ran earlier in this loop may have cancelled this one.
    if (!R->Active) {
      continue;
    }
    // Queued before the function runs, so that the notification can already locate the new
    // interface through its registration key.
    R->Pending.emplace_back (H, Interface);
    // The notification runs in the scope of the module that registered it, not of the one
    // installing. Platform registrations, and those whose module can no longer be found, are
    // called without a scope.
    if (R->Module != nullptr && P_.ModuleOf (R->Module) != nullptr) {
      Platform::ModuleScope Scope (P_, R->Module);
      CallModule ({"the SMM protocol notification", P_.ModuleOf (R->Module)->Name.c_str ()}, R->Function, &Installed,
                  Interface, H);
    } else {
      CallModule ({"the SMM protocol notification"}, R->Function, &Installed, Interface, H);
    }
  }
  // The installation stands whatever the notifications return; their status is not looked at.
  return EFI_SUCCESS;
}

EFI_STATUS SmmEnvironment::DoUninstall (EFI_HANDLE HandleValue, const EFI_GUID *Protocol, void *Interface) {
  if (Protocol == nullptr || HandleValue == nullptr) {
    return Log ("SmmUninstallProtocolInterface", "null argument", EFI_INVALID_PARAMETER);
  }
  const std::string Detail = GuidName (*Protocol);
  if (EFI_STATUS F = TakeFault ("SmmUninstallProtocolInterface"); F != EFI_SUCCESS) {
    return Log ("SmmUninstallProtocolInterface", Detail, F);
  }
  auto It = std::find_if (Handles_.begin (), Handles_.end (), [&] (const auto &X) { return X.get () == HandleValue; });
  if (It == Handles_.end ()) {
    return Log ("SmmUninstallProtocolInterface", Detail + ": unknown handle", EFI_INVALID_PARAMETER);
  }
  auto &Ifs = (*It)->Interfaces;
  // GUID and interface pointer must both match, so naming the right protocol with another
  // interface is EFI_NOT_FOUND and removes nothing.
  auto I = std::find_if (Ifs.begin (), Ifs.end (), [&] (const auto &X) { return X.first == *Protocol && X.second == Interface; });
  if (I == Ifs.end ()) {
    return Log ("SmmUninstallProtocolInterface", Detail + ": not on the handle", EFI_NOT_FOUND);
  }
  Ifs.erase (I);
  for (auto &R : Registrations_) {
    // Installations still queued are withdrawn too; otherwise a later locate through a
    // registration key would hand out an interface that is gone.
    std::erase_if (R->Pending, [&] (const auto &X) { return X.first == HandleValue && X.second == Interface; });
  }
  if (Ifs.empty ()) {
    // Destroys the handle and with it the list Ifs refers to, so neither may be touched from here
    // on.
    Handles_.erase (It);
  }
  return Log ("SmmUninstallProtocolInterface", Detail, EFI_SUCCESS);
}

EFI_STATUS SmmEnvironment::DoHandleProtocol (EFI_HANDLE HandleValue, const EFI_GUID *Protocol, void **Interface) {
  if (Protocol == nullptr || Interface == nullptr || HandleValue == nullptr) {
    return Log ("SmmHandleProtocol", "null argument", EFI_INVALID_PARAMETER);
  }
  const std::string Detail = GuidName (*Protocol);
  if (EFI_STATUS F = TakeFault ("SmmHandleProtocol"); F != EFI_SUCCESS) {
    return Log ("SmmHandleProtocol", Detail, F);
  }
  *Interface = nullptr;
  for (const auto &H : Handles_) {
    if (H.get () == HandleValue) {
      for (const auto &[G, I] : H->Interfaces) {
        if (G == *Protocol) {
          *Interface = I;
          return Log ("SmmHandleProtocol", Detail, EFI_SUCCESS);
        }
      }
      // The handle is live but lacks the protocol: EFI_UNSUPPORTED. A handle that is not in the
      // list gets EFI_INVALID_PARAMETER below.
      return Log ("SmmHandleProtocol", Detail, EFI_UNSUPPORTED);
    }
  }
  return Log ("SmmHandleProtocol", Detail + ": unknown handle", EFI_INVALID_PARAMETER);
}

EFI_STATUS SmmEnvironment::DoLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                           UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) {
    return Log ("SmmLocateHandle", "BufferSize null", EFI_INVALID_PARAMETER);
  }
  if (EFI_STATUS F = TakeFault ("SmmLocateHandle"); F != EFI_SUCCESS) {
    return Log ("SmmLocateHandle", "injected", F);
  }
  std::vector<EFI_HANDLE> Found;
  Registration *Key = nullptr;
  switch (SearchType) {
    case AllHandles:
      for (const auto &H : Handles_) {
        Found.push_back (H.get ());
      }
      break;
    case ByRegisterNotify:
      for (auto &R : Registrations_) {
        if (R.get () == SearchKey) {
          Key = R.get ();
        }
      }
      if (Key == nullptr) {
        return Log ("SmmLocateHandle", "unknown registration", EFI_INVALID_PARAMETER);
      }
      // A registration search yields one handle per call, the oldest not yet located. A caller
      // repeats it until EFI_NOT_FOUND to take in all the new ones.
      if (!Key->Pending.empty ()) {
        Found.push_back (Key->Pending.front ().first);
      }
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return Log ("SmmLocateHandle", "Protocol null", EFI_INVALID_PARAMETER);
      }
      for (const auto &H : Handles_) {
        if (std::any_of (H->Interfaces.begin (), H->Interfaces.end (), [&] (const auto &X) { return X.first == *Protocol; })) {
          Found.push_back (H.get ());
        }
      }
      break;
    default:
      return Log ("SmmLocateHandle", "unknown search type", EFI_INVALID_PARAMETER);
  }
  if (Found.empty ()) {
    return Log ("SmmLocateHandle", "", EFI_NOT_FOUND);
  }
  const UINTN Needed = Found.size () * sizeof (EFI_HANDLE);
  // Comes before the check of Buffer, so a caller can ask for the size with a null Buffer and
  // *BufferSize 0. With three handles of 8 bytes each, a 16-byte buffer gets EFI_BUFFER_TOO_SMALL
  // and 24 written back.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return Log ("SmmLocateHandle", "", EFI_BUFFER_TOO_SMALL);
  }
  if (Buffer == nullptr) {
    return Log ("SmmLocateHandle", "Buffer null", EFI_INVALID_PARAMETER);
  }
  // The queue moves on only when the handle is actually delivered. Taking it off earlier would
  // lose it to a caller that first got EFI_BUFFER_TOO_SMALL.
  if (Key != nullptr) {
    Key->Pending.pop_front ();
  }
  std::copy (Found.begin (), Found.end (), Buffer);
  *BufferSize = Needed;
  return Log ("SmmLocateHandle", "", EFI_SUCCESS);
}

EFI_STATUS SmmEnvironment::DoLocateProtocol (const EFI_GUID *Protocol, void *RegistrationKey, void **Interface) {
  if (Protocol == nullptr || Interface == nullptr) {
    return Log ("SmmLocateProtocol", "null argument", EFI_INVALID_PARAMETER);
  }
  const std::string Detail = GuidName (*Protocol);
  *Interface = nullptr;
  if (EFI_STATUS F = TakeFault ("SmmLocateProtocol"); F != EFI_SUCCESS) {
    return Log ("SmmLocateProtocol", Detail, F);
  }
  if (RegistrationKey != nullptr) {
    for (auto &R : Registrations_) {
      // The key has to belong to this protocol as well; a valid key used with another GUID is
      // reported as unknown.
      if (R.get () == RegistrationKey && R->Protocol == *Protocol) {
        if (R->Pending.empty ()) {
          return Log ("SmmLocateProtocol", Detail + ": nothing new for the registration", EFI_NOT_FOUND);
        }
        *Interface = R->Pending.front ().second;
        // Each installation is delivered once per registration, whether through here or through
        // DoLocateHandle, as both take from the same queue.
        R->Pending.pop_front ();
        return Log ("SmmLocateProtocol", Detail, EFI_SUCCESS);
      }
    }
    return Log ("SmmLocateProtocol", Detail + ": unknown registration", EFI_NOT_FOUND);
  }
  // Without a key the first match wins: oldest handle first. No queue is touched, so pending
  // installations remain to be located.
  for (const auto &H : Handles_) {
    for (const auto &[G, I] : H->Interfaces) {
      if (G == *Protocol) {
        *Interface = I;
        return Log ("SmmLocateProtocol", Detail, EFI_SUCCESS);
      }
    }
  }
  return Log ("SmmLocateProtocol", Detail, EFI_NOT_FOUND);
}

EFI_STATUS SmmEnvironment::DoRegisterNotify (const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, void **RegistrationKey) {
  if (Protocol == nullptr || RegistrationKey == nullptr) {
    return Log ("SmmRegisterProtocolNotify", "null argument", EFI_INVALID_PARAMETER);
  }
  std::string Detail = GuidName (*Protocol) + (Function == nullptr ? ", cancel" : "");
  if (EFI_STATUS F = TakeFault ("SmmRegisterProtocolNotify"); F != EFI_SUCCESS) {
    return Log ("SmmRegisterProtocolNotify", Detail, F);
  }
  // A null Function cancels: *RegistrationKey is then an input, and both key and GUID must match a
  // registration that is still active.
  if (Function == nullptr) {
    for (auto &R : Registrations_) {
      if (R.get () == *RegistrationKey && R->Active && R->Protocol == *Protocol) {
        R->Active = false;
        // With its queue emptied, a cancelled key finds nothing more in the locate calls.
        R->Pending.clear ();
        return Log ("SmmRegisterProtocolNotify", Detail, EFI_SUCCESS);
      }
    }
    return Log ("SmmRegisterProtocolNotify", Detail + ": no such registration", EFI_NOT_FOUND);
  }
  // The queue starts empty, and interfaces installed before now are neither announced nor queued.
  // A module that may come late has to locate those without a key.
  auto R = std::make_unique<Registration> ();
  R->Protocol = *Protocol;
  R->Function = Function;
  const ModuleContext *Module = P_.CurrentModule ();
  // Kept as an image handle rather than a context pointer, so DoInstall can ask the platform
  // whether the module is still there before entering its scope.
  R->Module = Module != nullptr ? Module->ImageHandle : nullptr;
  *RegistrationKey = R.get ();
  // The key stays valid when the vector grows: only the unique_ptr moves, not the object it points
  // to.
  Registrations_.push_back (std::move (R));
  return Log ("SmmRegisterProtocolNotify", Detail, EFI_SUCCESS);
}

EFI_STATUS SmmEnvironment::DoInstallConfigurationTable (const EFI_GUID *Guid, void *Table, UINTN TableSize) {
  if (Guid == nullptr) {
    return Log ("SmmInstallConfigurationTable", "Guid null", EFI_INVALID_PARAMETER);
  }
  const std::string Detail = GuidName (*Guid);
  if (EFI_STATUS F = TakeFault ("SmmInstallConfigurationTable"); F != EFI_SUCCESS) {
    return Log ("SmmInstallConfigurationTable", Detail, F);
  }
  auto It = std::find_if (ConfigTables_.begin (), ConfigTables_.end (), [&] (const auto &T) { return T.VendorGuid == *Guid; });
  EFI_STATUS Result = EFI_SUCCESS;
  if (It != ConfigTables_.end ()) {
    // A null Table removes the entry for the GUID, and a non-null one replaces it or adds a new
    // entry. The pointer is stored as given and the contents are not copied, so the table must
    // outlive its entry.
    if (Table == nullptr) {
      ConfigTables_.erase (It);
    } else {
      It->VendorTable = Table;
    }
  } else if (Table == nullptr) {
    Result = EFI_NOT_FOUND;
  } else {
    ConfigTables_.push_back (EFI_CONFIGURATION_TABLE{*Guid, Table});
  }
  // Published again after each change, because adding an entry may move the vector's storage and
  // leave the system table with a stale pointer. An empty list is shown as null with a count of 0.
  Smst_.SmmConfigurationTable = ConfigTables_.empty () ? nullptr : ConfigTables_.data ();
  Smst_.NumberOfTableEntries = ConfigTables_.size ();
  return Log ("SmmInstallConfigurationTable", Detail, Result);
}

// Host-side entry to the same path modules take, so it is logged, can hit an injected fault and
// runs notifications. Null means the installation failed; otherwise it returns the given handle or
// the one just created.
EFI_HANDLE SmmEnvironment::InstallProtocol (const EFI_GUID &Protocol, void *Interface, EFI_HANDLE HandleValue) {
  EFI_HANDLE H = HandleValue;
  if (EFI_ERROR (DoInstall (&H, &Protocol, Interface))) {
    return nullptr;
  }
  return H;
}

EFI_STATUS SmmEnvironment::UninstallProtocol (EFI_HANDLE HandleValue, const EFI_GUID &Protocol, void *Interface) {
  return DoUninstall (HandleValue, &Protocol, Interface);
}

// Looks in the same order as DoLocateProtocol but neither logs nor counts as a call, so a check
// from host code does not disturb the record or planted faults.
void *SmmEnvironment::FindProtocol (const EFI_GUID &Protocol) const {
  for (const auto &H : Handles_) {
    for (const auto &[G, I] : H->Interfaces) {
      if (G == Protocol) {
        return I;
      }
    }
  }
  return nullptr;
}

size_t SmmEnvironment::NotifyRegistrationCount (const EFI_GUID &Protocol) const {
  return size_t (std::count_if (Registrations_.begin (), Registrations_.end (),
                                [&] (const auto &R) { return R->Active && R->Protocol == Protocol; }));
}

// The SMM core locks SMM before its ready-to-lock notifications run.
void SmmEnvironment::InstallSmmReadyToLock () {
  LockBoxes_.Lock ();
  InstallProtocol (gEfiSmmReadyToLockProtocolGuid, &gSmmPointInterface);
}
void SmmEnvironment::InstallSmmExitBootServices () { InstallProtocol (gSmmExitBootServicesProtocolGuid, &gSmmPointInterface); }
void SmmEnvironment::InstallSmmLegacyBoot () { InstallProtocol (gSmmLegacyBootProtocolGuid, &gSmmPointInterface); }

void SmmEnvironment::FollowDxePoints () {
  // Following twice would create a second pair of events.
  if (Following_) {
    return;
  }
  Following_ = true;
  EFI_BOOT_SERVICES *Bs = P_.BootServices ();
  EFI_EVENT ReadyToLock = nullptr;
  EFI_EVENT Exit = nullptr;
  void *Registration = nullptr;
  // The order matters: the notification needs the event created before it, and the chain stops at
  // the first failure. The events carry this as their context, so the environment must still exist
  // whenever one of them fires.
  if (EFI_ERROR (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDxeSmmReadyToLock, this, &ReadyToLock)) ||
      EFI_ERROR (Bs->RegisterProtocolNotify (&gEfiDxeSmmReadyToLockProtocolGuid, ReadyToLock, &Registration)) ||
      EFI_ERROR (Bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, this, &gEfiEventExitBootServicesGuid, &Exit))) {
    std::fprintf (stderr, "SmmEnvironment: cannot follow the DXE points (event services failed)\n");
    std::abort ();
  }
}

VOID EFIAPI SmmEnvironment::OnDxeSmmReadyToLock (EFI_EVENT Event, VOID *Context) {
  auto *Self = static_cast<SmmEnvironment *> (Context);
  // Ignores a signal that arrives before the DXE protocol is really installed, a repeated one, and
  // the case where host code has already locked SMM by calling InstallSmmReadyToLock itself.
  if (Self->FollowedReadyToLock_ || Self->LockBoxes_.Locked () || Self->P_.FindProtocol (gEfiDxeSmmReadyToLockProtocolGuid) == nullptr) {
    return;
  }
  // Set before the installation, whose notifications run inside the call below and could lead back
  // here.
  Self->FollowedReadyToLock_ = true;
  Self->InstallSmmReadyToLock ();
}

VOID EFIAPI SmmEnvironment::OnExitBootServices (EFI_EVENT Event, VOID *Context) {
  auto *Self = static_cast<SmmEnvironment *> (Context);
  // The SMM protocol is installed for the first signal only.
  if (Self->FollowedExitBootServices_) {
    return;
  }
  Self->FollowedExitBootServices_ = true;
  Self->InstallSmmExitBootServices ();
}

// ---- Communication -------------------------------------------------------------------------

void SmmEnvironment::RegisterHandler (const EFI_GUID &HandlerGuid, CommunicationHandler Handler) {
  for (auto &[G, H] : Handlers_) {
    if (G == HandlerGuid) {
      H = std::move (Handler);
      return;
    }
  }
  Handlers_.emplace_back (HandlerGuid, std::move (Handler));
}

// The caller's buffer must hold the header it starts with; *CommSize, when
// given, bounds what the SMM side reads and writes, else MessageLength does.
// A CommSize of 0 or a MessageLength of 0 asks for the largest buffer (or
// message) this SMM takes: it is written back with EFI_BAD_BUFFER_SIZE, as
// for a message larger than that, and nothing is sent. On delivery the header
// and *CommSize describe the reply the handler left.
EFI_STATUS SmmEnvironment::DoCommunicate (void *CommBuffer, UINTN *CommSize, const void *Caller) {
  // The largest message this SMM accepts, as a real communication buffer has
  // a fixed size.
  constexpr UINT64 MaxMessage = 1u << 20;
  // The message starts after a 16-byte GUID and an 8-byte length, at offset 24. The largest buffer
  // reported is therefore 24 + 1048576 = 1048600 bytes.
  constexpr size_t HeaderSize = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data);
  constexpr size_t LengthAt = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, MessageLength);
  // For mistakes of the caller: besides the log entry it files a finding with the calling address.
  // Size queries and injected failures go to Log directly, since the caller did nothing wrong
  // there.
  auto Refuse = [&] (std::string Detail, EFI_STATUS Status) {
    P_.AddFinding ("Communicate", fmt::format ("{}; refused with {}", Detail, StatusName (Status)), reinterpret_cast<UINT64> (Caller));
    return Log ("Communicate", std::move (Detail), Status);
  };

  if (CommBuffer == nullptr) {
    return Refuse ("CommBuffer null", EFI_INVALID_PARAMETER);
  }
  auto *Bytes = static_cast<uint8_t *> (CommBuffer);
  // The SMM core takes only a buffer outside SMRAM, checked before anything
  // in it is read, so a caller cannot have SMM read or write SMRAM for it.
  const UINT64 At = reinterpret_cast<uintptr_t> (CommBuffer);
  // CommSize is a pointer from the caller too, so its own location is checked before it is read
  // here or written further down.
  if (CommSize != nullptr && OverlapsSmram (reinterpret_cast<uintptr_t> (CommSize), sizeof *CommSize)) {
    return Refuse (fmt::format ("CommSize at 0x{:X} lies in SMRAM", reinterpret_cast<uintptr_t> (CommSize)), EFI_ACCESS_DENIED);
  }
  // With a CommSize the whole declared buffer is tested. Without one only the header can be,
  // because the message length is not known until the header is read.
  if (OverlapsSmram (At, CommSize != nullptr && *CommSize != 0 ? *CommSize : HeaderSize)) {
    return Refuse (fmt::format ("CommBuffer 0x{:X} ({} bytes) overlaps SMRAM", At,
                                CommSize != nullptr && *CommSize != 0 ? *CommSize : HeaderSize),
                   EFI_ACCESS_DENIED);
  }
  if (CommSize != nullptr && *CommSize == 0) {
    *CommSize = HeaderSize + MaxMessage;
    return Log ("Communicate", fmt::format ("CommSize 0: the largest buffer is {} bytes", *CommSize), EFI_BAD_BUFFER_SIZE);
  }
  // Past this point *CommSize - HeaderSize cannot wrap, which the length comparison below relies
  // on.
  if (CommSize != nullptr && *CommSize < HeaderSize) {
    return Refuse (fmt::format ("CommSize {} cannot hold the {}-byte communication header", *CommSize, HeaderSize),
                   EFI_INVALID_PARAMETER);
  }
  EFI_GUID HandlerGuid;
  UINT64 MessageLength;
  // Copied bytewise, as nothing requires the caller's buffer to be aligned for the header.
  std::memcpy (&HandlerGuid, Bytes, sizeof (HandlerGuid));
  std::memcpy (&MessageLength, Bytes + LengthAt, sizeof (MessageLength));
  const std::string Detail = fmt::format ("{}, MessageLength {}", GuidName (HandlerGuid), MessageLength);
  // The upper bound also makes HeaderSize + MessageLength free of overflow in everything that
  // follows.
  if (MessageLength == 0 || MessageLength > MaxMessage) {
    std::memcpy (Bytes + LengthAt, &MaxMessage, sizeof (MaxMessage));
    if (CommSize != nullptr) {
      *CommSize = HeaderSize + MaxMessage;
    }
    if (MessageLength == 0) {
      return Log ("Communicate", Detail + fmt::format (": the largest message is {} bytes", MaxMessage), EFI_BAD_BUFFER_SIZE);
    }
    return Refuse (Detail + fmt::format (": larger than the {} bytes this SMM takes", MaxMessage), EFI_BAD_BUFFER_SIZE);
  }
  // Example with a 24-byte header: a CommSize of 40 leaves room for 16 bytes, so a MessageLength
  // of 20 is refused and 44 is written back as the size needed.
  if (CommSize != nullptr && MessageLength > *CommSize - HeaderSize) {
    // Kept for the message, since the next statement overwrites the caller's value.
    const UINTN Given = *CommSize;
    *CommSize = HeaderSize + MessageLength;
    return Refuse (Detail + fmt::format (": the message needs a {}-byte buffer, CommSize is {}", *CommSize, Given),
                   EFI_BAD_BUFFER_SIZE);
  }
  // Matters when CommSize is null: only the header was tested then, and the message behind it
  // could still reach into SMRAM.
  if (OverlapsSmram (At, HeaderSize + MessageLength)) {
    return Refuse (fmt::format ("{}: the message at 0x{:X} overlaps SMRAM", Detail, At), EFI_ACCESS_DENIED);
  }
  // Placed after all the checks, so a refused call does not use up a fault. An injected failure
  // returns before the handler runs and leaves no entry in Communications_.
  if (EFI_STATUS F = TakeFault ("Communicate"); F != EFI_SUCCESS) {
    return Log ("Communicate", Detail + ": injected", F);
  }

  CommunicationRecord Record;
  Record.HandlerGuid = HandlerGuid;
  // A null CommSize is recorded as 0, which is unambiguous because a real 0 has already returned
  // above.
  Record.CommSize = CommSize != nullptr ? *CommSize : 0;
  // Must be captured before the handler runs, because the reply is written over the request in the
  // same buffer.
  Record.Request.assign (Bytes, Bytes + HeaderSize + MessageLength);

  auto It = std::find_if (Handlers_.begin (), Handlers_.end (), [&] (const auto &H) { return H.first == HandlerGuid; });
  if (It == Handlers_.end ()) {
    // A message nobody handles is still recorded. The buffer is left untouched, so its reply
    // equals its request.
    Record.Result = EFI_NOT_FOUND;
  } else {
    // Copy the handler: it may register another.
    CommunicationHandler Handler = It->second;
    // Starts at the full length, so a handler that leaves it alone replies with as many bytes as
    // it received.
    UINTN ReplyLength = MessageLength;
    Record.Result = Handler (std::span<uint8_t> (Bytes + HeaderSize, MessageLength), ReplyLength);
    // A reply cannot outgrow the message: a handler that claims 100 bytes for a 64-byte message is
    // reported as 64.
    const UINT64 Reply = std::min<UINT64> (ReplyLength, MessageLength);
    std::memcpy (Bytes + LengthAt, &Reply, sizeof (Reply));
    if (CommSize != nullptr) {
      *CommSize = HeaderSize + Reply;
    }
  }
  // Records the full message area even when the reply is shorter, so bytes the handler left behind
  // the reply can be examined too.
  Record.Reply.assign (Bytes, Bytes + HeaderSize + MessageLength);
  const EFI_STATUS Result = Record.Result;
  // Added once the handler has returned, so a message sent from within a handler is listed before
  // the one that led to it.
  Communications_.push_back (std::move (Record));
  return Log ("Communicate", Detail, Result);
}

S3ResumeReport SmmEnvironment::SimulateS3Resume (const std::function<void ()> &PowerCycle) { return RunS3Resume (*this, PowerCycle); }

}  // namespace kelvane::host
