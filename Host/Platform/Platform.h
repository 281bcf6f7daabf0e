// The simulated UEFI/PI platform: a system table with boot and runtime
// services of real semantics, written from what the firmware module relies on,
// and observable, so tests and kelvane-sim read back what the module did.
//
// One Platform is "current" at a time (the EFIAPI service thunks have no
// context pointer, as in real firmware); constructing one makes it current,
// destroying it clears that.
#ifndef KELVANE_HOST_PLATFORM_PLATFORM_H_
#define KELVANE_HOST_PLATFORM_PLATFORM_H_

#include <PiDxe.h>
#include <Protocol/LoadedImage.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

// Names of boot, runtime and platform services, for the call log and for
// fault injection ("AllocatePages", "AllocatePool", "LocateProtocol",
// "CreateEventEx", "GetVariable", "InstallConfigurationTable", ...): the
// member's name in its table. Members of the protocols the platform serves
// carry the protocol's short name: "Pcd.Get64", "Pcd.Set64", "PcdInfo.GetSku";
// members of the DXE services table "Dxe.<member>".
// Only calls made through the tables are logged and can be made to fail; the
// host API below (InstallProtocol, SetVariable, ...) is neither.
using ServiceName = std::string;

// What every byte of fresh pages and pool holds (SMRAM's too) until the
// caller writes it: never zero, so a missing initialisation shows, and
// recognisable in a hex dump (af af af af).
inline constexpr uint8_t FreshMemoryFill = 0xAF;
// What boot-services pages and pool hold once boot services have ended: the
// OS owns that memory now, so a later read shows this and a later write
// breaks it (Platform::CheckRetiredMemory).
inline constexpr uint8_t RetiredMemoryFill = 0xBD;

// One service call as the platform saw it.
struct CallRecord {
  ServiceName Service;
  std::string Detail;  // arguments worth reading, e.g. a GUID's name, a size
  EFI_STATUS  Result = EFI_SUCCESS;
  EFI_TPL     Tpl = TPL_APPLICATION;
  std::string Module;  // name of the module that was running, "" for the platform itself
  // The event a call created or was given (CreateEvent, CreateEventEx,
  // SignalEvent, CloseEvent, CheckEvent, RegisterProtocolNotify) and the
  // notify function it names. "Notify" records of notification dispatches
  // carry both too (Detail holds the function in hex), with Tpl the event's
  // notify TPL.
  UINT64      Function = 0;
  EFI_EVENT   Event = nullptr;
};

// A misuse of the platform: a call that broke a rule a board holds firmware
// to (a TPL rule, a boot service after exit boot services, an allocation in
// an exit-boot-services notification, a map key that is not current, a
// request a locked service or a root bridge refuses, an SMM communication
// buffer too small for its header or message, a multiple uninstall that
// cannot take every pair, a variable deleted or written with attributes
// other than its own). A healthy module
// leaves none; every one is also in the call log or the device's own log.
struct Finding {
  ServiceName Service;           // as in the call log ("AllocatePool", "Pci.Read", "LockBoxSave", ...)
  std::string Module;            // the module that was running, "" for the platform itself
  EFI_TPL     Tpl = TPL_APPLICATION;
  std::string What;              // what was wrong, and what the platform did about it
  UINT64      ReturnAddress = 0; // where the call returns to, 0 when not known
  std::string Where;             // that address placed in a module ("KelvaneDxe+0x1a2b"), "" when not known
};
// "AllocatePool from KelvaneDxe at TPL_HIGH_LEVEL (returns to KelvaneDxe+0x1a2b): WHAT"
std::string FindingText (const Finding &F);

// One port access of the simulated processor.
struct IoAccess {
  uint16_t Port = 0;
  uint8_t  Width = 1;   // bytes: 1, 2 or 4
  bool     Write = false;
  uint32_t Value = 0;   // the value written, or the value the read returned
};

struct PageAllocation {
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN                Pages = 0;
  EFI_MEMORY_TYPE      Type = EfiBootServicesData;
};

struct PoolAllocation {
  void           *Buffer = nullptr;
  UINTN           Size = 0;
  EFI_MEMORY_TYPE Type = EfiBootServicesData;
};

// A module as the platform knows it: whose code is running decides what
// EFI_SMM_BASE2_PROTOCOL.InSmm answers and whom the call log names.
struct ModuleContext {
  std::string Name;
  bool        InSmm = false;
  EFI_HANDLE  ImageHandle = nullptr;
};

// Where the processor runs code: outside SMM, in the entry point of an SMM
// image (which may still use boot services), or in SMM code after it (SMM
// notifications, SMI handlers, Communicate dispatch), which uses the SMST only.
enum class ExecutionContext { Dxe, SmmEntry, Smm };

// Handler for a range of I/O ports (chipset devices attach here).
class IoPortHandler {
 public:
  virtual ~IoPortHandler () = default;
  virtual uint32_t Read (uint16_t Port, unsigned Width) = 0;             // Width 1, 2, 4
  virtual void Write (uint16_t Port, unsigned Width, uint32_t Value) = 0;
};

class Platform {
 public:
  Platform ();
  ~Platform ();
  Platform (const Platform &) = delete;
  Platform &operator= (const Platform &) = delete;

  static Platform &Current ();     // aborts when there is none
  static Platform *CurrentOrNull ();

  EFI_SYSTEM_TABLE     *SystemTable ();
  EFI_BOOT_SERVICES    *BootServices ();
  EFI_RUNTIME_SERVICES *RuntimeServices ();
  EFI_DXE_SERVICES     *DxeServices ();

  // ---- Protocol database -------------------------------------------------
  // Installs Interface on Handle (a new handle when null) and runs the
  // notifications registered for Protocol, as InstallProtocolInterface does.
  EFI_HANDLE InstallProtocol (const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle = nullptr);
  EFI_STATUS UninstallProtocol (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  void      *FindProtocol (const EFI_GUID &Protocol) const;  // first installed instance, or null
  std::vector<EFI_HANDLE> HandlesWith (const EFI_GUID &Protocol) const;
  void      *HandleInterface (EFI_HANDLE Handle, const EFI_GUID &Protocol) const;

  // ---- Events and TPL ------------------------------------------------------
  EFI_TPL CurrentTpl () const;
  // As RaiseTPL and RestoreTPL, without the call log: restoring dispatches
  // every notification queued above the TPL restored to.
  EFI_TPL RaiseTpl (EFI_TPL NewTpl);
  void    RestoreTpl (EFI_TPL OldTpl);
  // As SignalEvent: EFI_INVALID_PARAMETER for an event that is not open.
  EFI_STATUS SignalEvent (EFI_EVENT Event);
  void    SignalEventGroup (const EFI_GUID &Group);
  // As an OS loader ends boot services: GetMemoryMap's key, then
  // ExitBootServices. The before-exit-boot-services group is signalled, then
  // the exit-boot-services group (its notifications may not allocate or free
  // memory); then the system table's BootServices is null (CRC recomputed),
  // every boot service (and PCD protocol member) reached through a kept
  // pointer only records a finding and returns EFI_UNSUPPORTED (RaiseTPL the
  // current TPL, void services nothing), and interrupts are disabled
  // (BootServicesEnded). Calling it again does nothing.
  //
  // Once the notifications have run, the hook set by OnBootServicesEnd runs
  // (a report captures what the module left in boot-services memory), then
  // every boot-services page and pool buffer (EfiBootServicesCode and Data,
  // but not a loaded image's own pages) is filled with RetiredMemoryFill.
  void    ExitBootServices ();
  bool    BootServicesEnded () const;
  void    OnBootServicesEnd (std::function<void ()> Hook);
  // Whether any byte of [Address, Address + Length) is boot-services memory
  // retired at ExitBootServices.
  bool    InRetiredMemory (UINT64 Address, UINT64 Length) const;
  // A finding for every retired range a byte of which no longer holds
  // RetiredMemoryFill (each once); returns how many are damaged.
  size_t  CheckRetiredMemory ();
  // The key GetMemoryMap hands out now: it changes with every page or pool
  // allocation and free, and ExitBootServices refuses any other key.
  UINTN   MemoryMapKey () const;
  size_t  OpenEventCount () const;  // events created and not closed

  // ---- Memory --------------------------------------------------------------
  // Pages honour AllocateMaxAddress and really lie below that address (below
  // 4 GB when asked). Pool buffers are tracked: leaks and double frees show.
  // Both arrive filled with FreshMemoryFill; a pool buffer's address is
  // 8-byte aligned and never 16-byte aligned.
  std::vector<PageAllocation> PageAllocations () const;
  std::vector<PoolAllocation> PoolAllocations () const;  // outstanding
  // As FreePages, for host code that gave pages to a module (a loader
  // unmapping an image): no call log, no rules, also after exit boot services.
  EFI_STATUS ReleasePages (EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
  size_t DoubleFreeCount () const;
  // Pool buffers written outside their bounds (the guard bytes in front of or
  // behind each changed), freed since or still outstanding.
  size_t PoolOverrunCount () const;
  // Every FreePool names what is wrong at once in a finding: a buffer freed
  // twice, one never given out, guard bytes changed. Freed buffers wait in a
  // quarantine, filled with FreshMemoryFill, before the free pool gets them back.
  // CheckPool adds findings for what shows only later: an outstanding
  // buffer's guard bytes changed, a write into freed pool, a service table
  // written by someone else. Returns how many findings it added.
  size_t CheckPool ();
  // Whether [Address, Address + Length) lies wholly inside one block the
  // platform gave out: an allocated page range (the flash device and a loaded
  // image are such pages), an outstanding pool buffer, the HOB list, or the
  // image of a module still loaded. Host services that follow an address a
  // module or a board handed them read only such memory and refuse the rest.
  // A range of 0 bytes reads nothing and always passes.
  bool   GaveOut (UINT64 Address, UINT64 Length) const;
  // Pages are mapped in this window (below 2 GB, so below any 4 GB limit and
  // clear of the sanitizers' shadow memory).
  static constexpr EFI_PHYSICAL_ADDRESS PageWindowBase = 0x40000000;
  static constexpr EFI_PHYSICAL_ADDRESS PageWindowEnd  = 0x7FF00000;

  // ---- Fault injection -----------------------------------------------------
  // Makes the Nth next call of Service (1 = the very next) fail with Status;
  // the call does nothing else. Several faults may be armed at once.
  // Besides the table services, "Notify" fails a notification dispatch (the
  // signal is taken, the notify function does not run), and the protocols of
  // devices attached to the platform count against the same faults through
  // TakeFault (the root bridges' "Pci.Read", "Pci.Write", "Configuration").
  void FailCall (const ServiceName &Service, unsigned Nth = 1, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearFaults ();
  size_t ArmedFaultCount () const;  // faults armed and not yet triggered
  // One call of Service, served outside the tables, counted against the armed
  // faults: the status an armed fault fails it with, or EFI_SUCCESS. The
  // caller does nothing else when it fails, and keeps its own log.
  EFI_STATUS TakeFault (const ServiceName &Service);
  // How many calls of each service could have been failed since construction
  // (logged calls, dispatches and TakeFault calls): the points a fault sweep
  // visits. ClearCalls does not reset it.
  const std::map<ServiceName, size_t> &CallCounts () const;

  // ---- Findings -------------------------------------------------------------
  // Misuses the platform saw, in order. The platform's own services record
  // theirs; devices and the SMM side attached to it record through
  // AddFinding (the running module and TPL are taken from the platform).
  const std::vector<Finding> &Findings () const;
  void AddFinding (const ServiceName &Service, std::string What, UINT64 ReturnAddress = 0);
  void ClearFindings ();
  // An address placed in a module: a loaded image's name and offset, else
  // the shared object holding it and the offset, else "".
  std::string PlaceAddress (UINT64 Address) const;

  // ---- Call log -----------------------------------------------------------
  const std::vector<CallRecord> &Calls () const;
  std::vector<CallRecord> CallsTo (const ServiceName &Service) const;
  void ClearCalls ();
  // Called for every logged call; lets a device or test hook in.
  void SetCallObserver (std::function<void (const CallRecord &)> Observer);

  // ---- Configuration table, HOBs ------------------------------------------
  EFI_STATUS InstallConfigurationTable (const EFI_GUID &Guid, void *Table);
  void      *ConfigurationTable (const EFI_GUID &Guid) const;
  // Appends a GUID extension HOB; the HOB list is installed in the
  // configuration table at construction.
  // Throws std::length_error when the data cannot fit one HOB or the list.
  void AddGuidHob (const EFI_GUID &Name, std::span<const uint8_t> Data);
  void *HobList () const;

  // ---- Variables ------------------------------------------------------------
  void SetVariable (const std::u16string &Name, const EFI_GUID &Vendor, std::vector<uint8_t> Data,
                    UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS);
  std::optional<std::vector<uint8_t>> GetVariable (const std::u16string &Name, const EFI_GUID &Vendor) const;
  // While unavailable, GetVariable/SetVariable return EFI_NOT_AVAILABLE_YET.
  void SetVariableServiceAvailable (bool Available);

  // ---- PCD protocol ---------------------------------------------------------
  // The database holds declared tokens of fixed sizes: at construction the
  // boot script's two private data pointers and the flash device map
  // address (UINT64 each). DeclarePcd adds one (a board's own); SetPcd64
  // declares its token as a UINT64 when it is not yet declared. The
  // protocol's access to an undeclared token or with the wrong size is a
  // finding (see Runtime.cpp).
  void   DeclarePcd (const EFI_GUID &TokenSpace, UINTN Token, size_t Size);
  void   SetPcd64 (const EFI_GUID &TokenSpace, UINTN Token, UINT64 Value);
  UINT64 GetPcd64 (const EFI_GUID &TokenSpace, UINTN Token) const;
  // What the PCD information protocol's GetSku answers (0 at construction);
  // the PCD protocol's SetSku changes it too.
  void   SetSkuId (UINTN SkuId);
  UINTN  SkuId () const;

  // ---- Standard protocols ---------------------------------------------------
  // The five HII protocols, the PCD protocol and the PCD information protocol
  // are installed at construction, each on a handle of its own; a board may
  // remove any of them before the module loads.
  void RemoveStandardProtocol (const EFI_GUID &Protocol);

  // ---- Modules ----------------------------------------------------------------
  // Creates an image handle carrying an EFI_LOADED_IMAGE_PROTOCOL for a module.
  // The loaded image's data type follows the code type (boot or runtime).
  EFI_HANDLE CreateImageHandle (const std::string &Name, void *ImageBase = nullptr, UINT64 ImageSize = 0,
                                EFI_MEMORY_TYPE CodeType = EfiBootServicesCode, bool InSmm = false);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage (EFI_HANDLE ImageHandle) const;
  // The module whose code runs now: set while its entry runs, and while a
  // notification it registered runs. Null for the platform itself.
  const ModuleContext *CurrentModule () const;
  const ModuleContext *ModuleOf (EFI_HANDLE ImageHandle) const;
  // Drops what a module leaves behind when its code goes away: its events are
  // closed (never dispatched again) and interfaces inside [Base, Base+Size)
  // are uninstalled, so nothing points into unmapped code.
  void ForgetModule (EFI_HANDLE ImageHandle, const void *ImageBase, UINT64 ImageSize);
  // The execution context now: Dxe outside SMM (a DXE event's notify function
  // runs in it whatever its module). From Smm every boot service, runtime
  // service and DXE protocol call is a finding (the call is served).
  ExecutionContext CurrentContext () const;
  class ContextScope {
   public:
    ContextScope (Platform &P, ExecutionContext Context);
    ~ContextScope ();
    ContextScope (const ContextScope &) = delete;
    ContextScope &operator= (const ContextScope &) = delete;
   private:
    Platform        &P_;
    ExecutionContext Saved_;
  };
  // For a DXE service served outside the tables (a protocol of the platform's
  // devices or listeners, Communicate): a finding when SMM code after its
  // entry point calls it. Kind names it ("the DXE status code protocol").
  void CheckNotFromSmm (const ServiceName &Service, const std::string &Detail, const std::string &Kind,
                        UINT64 ReturnAddress);
  // The module of the SMM image (a module loaded with InSmm) that holds
  // Address, or null.
  const ModuleContext *SmmImageAt (UINT64 Address) const;
  // RAII: makes ImageHandle's module current for a scope.
  class ModuleScope {
   public:
    ModuleScope (Platform &P, EFI_HANDLE ImageHandle);
    ~ModuleScope ();
   private:
    Platform           &P_;
    const ModuleContext *Saved_;
  };

  // ---- The simulated processor and I/O space ---------------------------------
  void     MapIoPorts (uint16_t First, uint16_t Count, IoPortHandler *Handler);  // not owned
  // A later mapping replaces an earlier one port by port; a null handler
  // unmaps. An access goes to the handler of its first port. A width other
  // than 1, 2 or 4 decodes nowhere: the read floats high, the write is dropped.
  uint32_t IoRead (uint16_t Port, unsigned Width);   // all ones where nothing decodes
  void     IoWrite (uint16_t Port, unsigned Width, uint32_t Value);
  const std::vector<IoAccess> &IoLog () const;      // every access, in order
  void     ClearIoLog ();
  void     SetIoLogEnabled (bool Enabled);          // on at construction
  bool     InterruptsEnabled () const;
  void     SetInterruptsEnabled (bool Enabled);
  uint64_t ReadTsc ();
  void     CpuPause ();
  uint64_t PauseCount () const;
  void     Breakpoint ();            // what CpuBreakpoint does: counted, then execution goes on
  unsigned BreakpointCount () const;
  // The TSC and every timer read the platform clock: by default a virtual
  // clock that only moves when a test advances it, when Stall waits, on each
  // CpuPause by a step (DefaultPauseStepNs unless the test sets another), and
  // after each port access by its cost (SetIoCostNs, 0 unless set). A
  // spin-wait on a clocked device ends as long as one of the two is non-zero.
  // The loaded image's pause does not reach the platform (only its port
  // accesses and its rdtsc do): a run that wants the image and the host build
  // on one clock sets the pause step to 0 and gives port accesses a cost.
  // UseHostClock switches to the host's monotonic clock (AdvanceClockNs still
  // adds). TSC ticks = clock ns * frequency / 1e9; DefaultTscHz at construction.
  static constexpr uint64_t DefaultTscHz = 2000000000;
  static constexpr uint64_t DefaultPauseStepNs = 100;
  void     SetTscFrequency (uint64_t Hz);
  uint64_t TscFrequency () const;
  void     AdvanceClockNs (uint64_t Nanoseconds);
  void     SetPauseStepNs (uint64_t Nanoseconds);
  void     SetIoCostNs (uint64_t Nanoseconds);
  uint64_t ClockNs () const;
  void     UseHostClock (bool Enable);

  // ---- Extension state -------------------------------------------------------
  // Subsystems that attach to the platform (root bridges, SMM, status code
  // listener, ...) keep their objects here so they live as long as the platform.
  void Keep (std::shared_ptr<void> Object);

  struct Impl;
  Impl &Internals ();

 private:
  std::unique_ptr<Impl> Impl_;
};

// Readable names for statuses ("EFI_NOT_FOUND") and GUIDs (the name of a GUID
// this system knows, else its registry form).
std::string StatusName (EFI_STATUS Status);
std::string TplName (EFI_TPL Tpl);  // "TPL_CALLBACK", or "TPL 5" for a level without a name
std::string GuidToString (const EFI_GUID &Guid);
std::string GuidName (const EFI_GUID &Guid);
// The GUIDs with names, each once. A board file may give a GUID by its name
// when InBoardFiles (and `kelvane-sim board` writes those by name).
struct NamedGuid {
  const EFI_GUID  *Guid;
  std::string_view Name;
  bool             InBoardFiles = false;
};
std::span<const NamedGuid> GuidNames ();
const EFI_GUID *GuidByName (std::string_view Name);  // nullptr for a name not in GuidNames ()
bool        operator== (const EFI_GUID &A, const EFI_GUID &B);

// RAII guard: raises the TPL for a scope.
class TplGuard {
 public:
  explicit TplGuard (EFI_TPL Tpl);
  ~TplGuard ();
 private:
  EFI_TPL Old_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_PLATFORM_PLATFORM_H_
