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

struct Platform::Impl {
  explicit Impl (Platform &P) : Self (P) {}

  Platform &Self;

  // ---- Tables ---------------------------------------------------------------
  EFI_SYSTEM_TABLE     St{};
  EFI_BOOT_SERVICES    Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  EFI_DXE_SERVICES     Ds{};
  std::u16string       FirmwareVendor = u"Kelvane simulated platform";
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable;  // capacity reserved: the array moves only when it grows
  void UpdateSystemTable ();
  // What each table held when the platform last sealed it: a change the
  // platform did not make is a finding at the next service entry or at the
  // end of the run (CheckTables).
  EFI_SYSTEM_TABLE     SealedSt{};
  EFI_BOOT_SERVICES    SealedBs{};
  EFI_RUNTIME_SERVICES SealedRt{};
  EFI_DXE_SERVICES     SealedDs{};
  void SealTables ();
  void CheckTables (UINT64 Caller);
  EFI_STATUS InstallConfigurationTable (const EFI_GUID *Guid, void *Table);

  // HOB list: one fixed buffer, so a pointer a module keeps stays valid as HOBs are added.
  std::unique_ptr<uint64_t[]> HobBuffer;
  size_t HobCapacity = 0;  // bytes
  size_t HobEnd = 0;       // offset of the end-of-list HOB
  void BuildHobList ();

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
  // ASan), before it goes back to the heap: a write into it shows when it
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
  EFI_PCD_PROTOCOL       PcdProtocol{};
  GET_PCD_INFO_PROTOCOL  PcdInfoProtocol{};
  void SetPcdBytes (const EFI_GUID *Space, UINTN Token, const void *Data, size_t Size);
  UINT64 GetPcdNumber (const EFI_GUID *Space, UINTN Token) const;

  // Opaque stand-ins for the HII protocols: only located, never called.
  std::array<std::array<uint64_t, 16>, 5> HiiDummies{};
  std::vector<std::pair<GuidKey, EFI_HANDLE>> Standard;  // standard protocol -> its handle
  void InstallStandardProtocols ();

  // ---- Modules ----------------------------------------------------------------
  std::map<EFI_HANDLE, std::unique_ptr<ModuleContext>> Modules;
  std::map<EFI_HANDLE, std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> LoadedImages;
  // Base and size of each module image still loaded (ForgetModule drops it).
  std::map<EFI_HANDLE, std::pair<UINT64, UINT64>> ImageRanges;
  const ModuleContext *Current = nullptr;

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
