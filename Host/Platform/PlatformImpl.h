// The platform's state, shared by its service files. Host code that attaches
// to the platform (devices, SMM, loaders) uses the public API in Platform.h;
// this header is for the platform's own translation units.
#ifndef KELVANE_HOST_PLATFORM_PLATFORM_IMPL_H_
#define KELVANE_HOST_PLATFORM_PLATFORM_IMPL_H_

#include "Platform/Platform.h"

#include <Protocol/LoadedImage.h>
#include <Protocol/Pcd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <set>
#include <tuple>

namespace kelvane::host {

using GuidKey = std::array<uint8_t, 16>;
inline GuidKey KeyOf (const EFI_GUID &G)
{
  GuidKey K;
  std::memcpy (K.data (), &G, 16);
  return K;
}

// Firmware memory (FirmwareMemory.cpp): a reservation at the bottom of the
// page window for the structures a module is handed, carved into regions of
// whole pages with a PROT_NONE page between any two and at both ends, and
// pool chunks above it, each between two PROT_NONE pages. Nothing a module
// can reach through what it was handed is host heap, and a write that runs
// off a region faults rather than landing in host state.
class FirmwareArena {
 public:
  FirmwareArena ();
  ~FirmwareArena ();
  FirmwareArena (const FirmwareArena &) = delete;
  FirmwareArena &operator= (const FirmwareArena &) = delete;

  // Bytes of zeroed read-write memory in a region of its own; aborts when the
  // reservation is used up (it holds far more than a platform builds).
  void *Region (size_t Bytes);
  // Pool blocks: 16-byte aligned, a multiple of 16 bytes; null when the
  // window has no room for another chunk. The block's bytes are whatever the
  // last owner left.
  void *AllocateBlock (size_t Bytes);
  void  FreeBlock (void *Block, size_t Bytes);
  bool  Holds (const void *Address) const;  // inside the structures' reservation

  static constexpr size_t ReservedBytes = 4u << 20;

 private:
  struct Chunk {
    uint8_t *Base;
    size_t   Size;
  };
  uint8_t *Base_ = nullptr;
  size_t   Used_ = 0;
  std::vector<Chunk> Chunks_;
  std::map<uintptr_t, size_t> Free_;  // free pool ranges by start
  uintptr_t NextChunk_ = 0;
};

struct Platform::Impl {
  explicit Impl (Platform &P) : Self (P) {}

  Platform &Self;
  // First, so it is torn down last: the members below point into it.
  FirmwareArena Arena;

  // ---- Tables ---------------------------------------------------------------
  // The system table, the service tables and the firmware vendor string share
  // one region of firmware memory; the configuration table, the HOB list and
  // the platform's protocol interfaces have regions of their own.
  struct ServiceTables {
    EFI_SYSTEM_TABLE     St;
    EFI_BOOT_SERVICES    Bs;
    EFI_RUNTIME_SERVICES Rt;
    EFI_DXE_SERVICES     Ds;
    CHAR16               FirmwareVendor[32];
  };
  ServiceTables &Tables = *new (Arena.Region (sizeof (ServiceTables))) ServiceTables{};
  EFI_SYSTEM_TABLE     &St = Tables.St;
  EFI_BOOT_SERVICES    &Bs = Tables.Bs;
  EFI_RUNTIME_SERVICES &Rt = Tables.Rt;
  EFI_DXE_SERVICES     &Ds = Tables.Ds;
  // The configuration table: one page of entries, so the array never moves
  // (InstallConfigurationTable refuses an entry beyond it).
  static constexpr size_t ConfigTableCapacity = EFI_PAGE_SIZE / sizeof (EFI_CONFIGURATION_TABLE);
  EFI_CONFIGURATION_TABLE *ConfigTable =
      new (Arena.Region (EFI_PAGE_SIZE)) EFI_CONFIGURATION_TABLE[ConfigTableCapacity]{};
  size_t ConfigCount = 0;
  void UpdateSystemTable ();
  // What each table held when the platform last sealed it: a change the
  // platform did not make is a finding at the next service entry or at the
  // end of the run (CheckTables).
  EFI_SYSTEM_TABLE     SealedSt{};
  EFI_BOOT_SERVICES    SealedBs{};
  EFI_RUNTIME_SERVICES SealedRt{};
  EFI_DXE_SERVICES     SealedDs{};
  std::array<CHAR16, 32> SealedVendor{};
  std::array<EFI_CONFIGURATION_TABLE, ConfigTableCapacity> SealedConfig{};
  void SealTables ();
  // Compares the tables, the configuration table, the HOB list (up to its
  // end HOB; AtEnd: all of it) and the protocol interfaces the platform
  // provides with what it sealed; each difference is a finding naming the
  // structure, the offset and the bytes, and is then taken as sealed.
  void CheckTables (UINT64 Caller, bool AtEnd = false);
  void CheckSealed (const ServiceName &Service, const std::string &Name, const void *Live, void *Sealed, size_t Size,
                    UINT64 Caller, const std::string &Extra = {});
  EFI_STATUS InstallConfigurationTable (const EFI_GUID *Guid, void *Table);

  // HOB list: one fixed region, so a pointer a module keeps stays valid as
  // HOBs are added. The bytes past the end HOB stay zero.
  static constexpr size_t HobCapacity = 576 * 1024;  // bytes
  uint8_t *HobBuffer = static_cast<uint8_t *>(Arena.Region (HobCapacity));
  size_t HobEnd = 0;       // offset of the end-of-list HOB
  std::vector<uint8_t> SealedHobs;  // the list up to and with its end HOB
  void BuildHobList ();
  void SealHobs ();

  // ---- Call log and faults ------------------------------------------------
  std::vector<CallRecord> Calls;
  std::function<void (const CallRecord &)> Observer;
  struct Fault {
    ServiceName Service;
    unsigned    Remaining;
    EFI_STATUS  Status;
  };
  std::vector<Fault> Faults;
  std::map<ServiceName, size_t> CallCounts;
  // Counts one call of Service and consumes it against every armed fault for
  // it: the status of the first fault that reaches its Nth call, else
  // EFI_SUCCESS.
  EFI_STATUS TakeFault (const ServiceName &Service);

  // ---- Findings -------------------------------------------------------------
  std::vector<Finding> Findings;
  void AddFinding (const ServiceName &Service, std::string What, UINT64 ReturnAddress);

  // A logged service call: the constructor appends the record (so nested
  // calls follow their caller in the log), checks the rules a board holds the
  // caller to, and decides whether the call is failed: by an armed fault, or
  // refused because boot services are gone (EFI_UNSUPPORTED) or because the
  // memory map may not change now (EFI_UNSUPPORTED). A broken rule is a
  // finding placed at Caller, the thunk's return address (the default
  // argument is evaluated in the thunk).
  class Call {
   public:
    Call (Impl &I, const char *Service, std::string Detail, const void *Caller = __builtin_return_address (0));
    bool Failed () const { return Failed_; }
    EFI_STATUS FaultStatus () const { return Fault_; }
    void Note (const std::string &More);
    void SetEvent (EFI_EVENT E) { I_.Calls[Index_].Event = E; }
    void SetFunction (const void *F) { I_.Calls[Index_].Function = reinterpret_cast<UINT64>(F); }
    EFI_STATUS End (EFI_STATUS Result);
   private:
    Impl      &I_;
    size_t     Index_;
    bool       Failed_ = false;
    EFI_STATUS Fault_ = EFI_SUCCESS;
  };

  // ---- Memory -----------------------------------------------------------------
  std::map<EFI_PHYSICAL_ADDRESS, PageAllocation> Pages;  // by base
  struct PoolEntry {
    PoolAllocation A;
    uint64_t       Seq;
  };
  std::map<void *, PoolEntry> Pool;
  std::set<void *> FreedPool;
  // Boot-services memory filled with RetiredMemoryFill at ExitBootServices.
  struct RetiredRange {
    UINT64          Base;
    UINT64          Size;
    EFI_MEMORY_TYPE Type;
    bool            Pages;
    bool            Reported = false;
  };
  std::vector<RetiredRange> Retired;
  std::function<void ()> BootServicesEndHook;
  void RetireBootServicesMemory ();
  size_t   DoubleFrees = 0;
  size_t   PoolOverruns = 0;  // buffers freed with their guard bytes changed
  uint64_t PoolSeq = 0;
  EFI_STATUS AllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
  EFI_STATUS AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
  EFI_STATUS FreePool (void *Buffer, UINT64 Caller = 0);
  // Freed pool waits here, filled with FreshMemoryFill (and poisoned for
  // ASan), before it goes back to the free pool: a write into it shows when it
  // leaves or at the end of the run.
  struct Quarantined {
    void  *Buffer;
    size_t Size;
  };
  std::deque<Quarantined> Quarantine;
  size_t QuarantineBytes = 0;
  std::set<void *> ReportedOverruns;  // outstanding buffers already named in a finding
  void CheckQuarantined (const Quarantined &Q);
  void ReleaseQuarantined ();
  void ReleaseAllMemory ();

  // ---- Protocol database --------------------------------------------------
  struct Interface {
    EFI_GUID Guid;
    void    *Ptr;
    uint64_t Seq;  // installation order across the database
  };
  struct Handle {
    uint64_t Seq;
    std::vector<Interface> Protocols;
  };
  // A handle is the address of its Handle record. Records of handles that
  // lost their last protocol stay allocated (Dead) so a stale handle is
  // recognised as invalid instead of aliasing a new one.
  std::map<EFI_HANDLE, std::unique_ptr<Handle>> Handles;
  std::vector<std::unique_ptr<Handle>> DeadHandles;
  uint64_t HandleSeq = 0;
  uint64_t InstallSeq = 0;
  struct Registration {
    EFI_GUID  Guid;
    EFI_EVENT Event;
    // Interfaces installed since the registration and not yet returned by
    // LocateProtocol / LocateHandle(ByRegisterNotify) with this key.
    std::deque<std::pair<EFI_HANDLE, void *>> Fresh;
  };
  std::list<std::unique_ptr<Registration>> Registrations;
  std::vector<std::unique_ptr<Registration>> DeadRegistrations;
  // One GUID per protocol ever installed, never moved: ProtocolsPerHandle
  // hands out pointers to these.
  std::map<GuidKey, EFI_GUID> ProtocolGuids;

  Handle *FindHandle (EFI_HANDLE H) const;
  Interface *FindInterface (Handle *H, const EFI_GUID &Guid) const;
  Registration *FindRegistration (void *Key) const;
  // The database operations; notifications are queued, not dispatched: the
  // caller dispatches once its whole operation is done, as firmware does when
  // it releases its protocol lock.
  EFI_STATUS Install (EFI_HANDLE *H, const EFI_GUID *Guid, void *Ptr);
  EFI_STATUS Uninstall (EFI_HANDLE H, const EFI_GUID *Guid, void *Ptr);
  EFI_STATUS Reinstall (EFI_HANDLE H, const EFI_GUID *Guid, void *Old, void *New);
  void NotifyInstalled (EFI_HANDLE H, const EFI_GUID &Guid, void *Ptr);
  std::vector<EFI_HANDLE> HandlesWith (const EFI_GUID &Guid) const;  // installation order
  std::vector<EFI_HANDLE> AllHandleList () const;                      // creation order
  EFI_STATUS LocateHandleList (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, std::vector<EFI_HANDLE> &Out, bool Consume);

  // ---- Events and TPL ------------------------------------------------------
  struct Event {
    UINT32               Type = 0;
    EFI_TPL              NotifyTpl = 0;
    EFI_EVENT_NOTIFY     Function = nullptr;
    void                *Context = nullptr;
    std::optional<GuidKey> Group;
    bool                 Signaled = false;
    bool                 Queued = false;
    bool                 Closed = false;
    const ModuleContext *Module = nullptr;  // creator: current while its notify function runs
    uint64_t             Seq = 0;           // creation order
    // A timer event's next expiry on the platform clock, and its period
    // (0: a relative timer, disarmed once it fires).
    bool                 TimerArmed = false;
    uint64_t             TimerDueNs = 0;
    uint64_t             TimerPeriodNs = 0;
  };
  std::map<EFI_EVENT, std::unique_ptr<Event>> Events;
  std::vector<std::unique_ptr<Event>> ClosedEvents;  // kept so a closing notify function stays valid
  std::array<std::deque<Event *>, TPL_HIGH_LEVEL + 1> Queue;
  uint64_t EventSeq = 0;
  EFI_TPL Tpl = TPL_APPLICATION;
  bool    Ended = false;
  // While the exit-boot-services notifications run, the memory map is final.
  bool    MapFinal = false;
  // Changes with every allocation and free (GetMemoryMap, ExitBootServices).
  UINTN   MapKey = 1;

  // The timer tick: a periodic timer of 0 fires once a tick.
  static constexpr uint64_t TimerTickNs = 1'000'000;
  size_t ArmedTimers = 0;
  // Signals every armed timer whose time has come (once each, however many
  // periods passed); runs no notification.
  void FireDueTimers ();
  // The earliest expiry of an armed timer, or UINT64_MAX.
  uint64_t NextTimerNs () const;

  Event *FindEvent (EFI_EVENT E) const;
  EFI_STATUS CreateEvent (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, const void *Context, const EFI_GUID *Group, EFI_EVENT *Out);
  EFI_STATUS CloseEvent (EFI_EVENT E);
  void SignalOne (Event *E);            // marks and queues, no dispatch
  void SignalGroupOf (Event *E);        // E and every event of its group, unless E is signalled already
  void SignalGroup (const GuidKey &G);  // no dispatch
  void DispatchAbove (EFI_TPL Floor);   // runs queued notifications above Floor, then sets Tpl = Floor
  EFI_TPL RaiseTpl (EFI_TPL New);
  void RestoreTpl (EFI_TPL Old);
  // ExitBootServices with a map key: EFI_INVALID_PARAMETER (a finding) for a
  // key that is not current, after the before-exit group has run.
  EFI_STATUS ExitBootServices (UINTN Key, const void *Caller);
  bool BeforeExitSignalled = false;

  // ---- Variables ------------------------------------------------------------
  struct Variable {
    UINT32 Attributes;
    std::vector<uint8_t> Data;
  };
  std::map<std::tuple<std::u16string, GuidKey>, Variable> Variables;
  bool VariablesAvailable = true;

  // ---- PCDs -------------------------------------------------------------------
  std::map<std::tuple<GuidKey, UINTN>, std::vector<uint8_t>> Pcds;
  std::map<std::tuple<GuidKey, UINTN>, size_t> PcdSizes;  // the declared tokens and their sizes
  struct PcdCallback {
    std::optional<GuidKey> Space;
    UINTN Token;
    EFI_PCD_PROTOCOL_CALLBACK Function;
  };
  std::vector<PcdCallback> PcdCallbacks;
  std::vector<GuidKey> PcdSpaces;  // stable storage for GetNextTokenSpace answers
  UINTN Sku = 0;
  // The interfaces of the protocols the platform provides, in a region of
  // their own; SealedProvided is what the platform put there.
  struct ProvidedProtocols {
    EFI_PCD_PROTOCOL      Pcd;
    GET_PCD_INFO_PROTOCOL PcdInfo;
    // Opaque stand-ins for the HII protocols: only located, never called.
    std::array<std::array<uint64_t, 16>, 5> Hii;
  };
  ProvidedProtocols &Provided = *new (Arena.Region (sizeof (ProvidedProtocols))) ProvidedProtocols{};
  ProvidedProtocols SealedProvided{};
  EFI_PCD_PROTOCOL      &PcdProtocol = Provided.Pcd;
  GET_PCD_INFO_PROTOCOL &PcdInfoProtocol = Provided.PcdInfo;
  void SetPcdBytes (const EFI_GUID *Space, UINTN Token, const void *Data, size_t Size);
  UINT64 GetPcdNumber (const EFI_GUID *Space, UINTN Token) const;

  std::array<std::array<uint64_t, 16>, 5> &HiiDummies = Provided.Hii;
  std::vector<std::pair<GuidKey, EFI_HANDLE>> Standard;  // standard protocol -> its handle
  void InstallStandardProtocols ();

  // ---- Modules ----------------------------------------------------------------
  std::map<EFI_HANDLE, std::unique_ptr<ModuleContext>> Modules;
  // Each module's loaded image protocol, in firmware memory (a page of them
  // at a time), with what the platform put there. The module may set Unload.
  struct LoadedImageRecord {
    EFI_LOADED_IMAGE_PROTOCOL *Live;
    EFI_LOADED_IMAGE_PROTOCOL  Sealed;
  };
  std::map<EFI_HANDLE, LoadedImageRecord> LoadedImages;
  EFI_LOADED_IMAGE_PROTOCOL *ImageSlab = nullptr;
  size_t ImageSlabLeft = 0;
  // Base and size of each module image still loaded (ForgetModule drops it).
  std::map<EFI_HANDLE, std::pair<UINT64, UINT64>> ImageRanges;
  const ModuleContext *Current = nullptr;
  ExecutionContext     Context = ExecutionContext::Dxe;
  // The finding for a DXE service (Kind) called in SMM after the entry point.
  void CheckNotFromSmm (const ServiceName &Service, const std::string &Detail, const std::string &Kind, UINT64 ReturnAddress);

  // ---- Processor --------------------------------------------------------------
  std::array<IoPortHandler *, 0x10000> IoMap{};
  std::vector<IoAccess> IoLog;
  bool     IoLogEnabled = true;
  bool     InterruptFlag = true;
  uint64_t TscHz = DefaultTscHz;
  uint64_t VirtualNs = 0;
  uint64_t PauseStepNs = DefaultPauseStepNs;
  uint64_t IoCostNs = 0;
  uint64_t Pauses = 0;
  bool     HostClock = false;
  std::chrono::steady_clock::time_point HostStart = std::chrono::steady_clock::now ();
  uint64_t HostOffsetNs = 0;
  unsigned Breakpoints = 0;
  uint64_t MonotonicCount = 0;
  uint64_t ClockNs () const;

  std::vector<std::shared_ptr<void>> Kept;

  // Fills the service tables with the platform's thunks (Services.cpp).
  void FillBootServices ();
  void FillRuntimeServices ();
  void FillDxeServices ();
  void FillPcdProtocols ();
};

// The current platform's state, for the EFIAPI thunks (which have no context).
inline Platform::Impl &CurrentImpl () { return Platform::Current ().Internals (); }

uint32_t    PlatformCrc32 (const void *Data, size_t Size);
std::string Hex (uint64_t Value);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_PLATFORM_PLATFORM_IMPL_H_
