// The simulated SMM side of a Platform: what a DXE or SMM module of this
// system reaches of SMM, and what tests read back from it.
//
//   SmmEnvironment &Smm = SmmEnvironment::Install (P);
//
// installs on the platform
//   - EFI_SMM_BASE2_PROTOCOL: InSmm answers the running module's
//     ModuleContext::InSmm (FALSE for the platform itself); GetSmstLocation
//     hands the SMST only to a module running in SMM (EFI_UNSUPPORTED else);
//   - EFI_SMM_COMMUNICATION_PROTOCOL: Communicate dispatches the buffer by its
//     HeaderGuid to a registered handler; the lock box service is registered
//     under gEfiSmmLockBoxCommunicationGuid. A buffer that cannot hold the
//     header (EFI_INVALID_PARAMETER) or its message (EFI_BAD_BUFFER_SIZE,
//     *CommSize written back with the size needed) is refused and is a
//     platform finding;
// and provides an SMST (EFI_SMM_SYSTEM_TABLE2) with pool and page allocation
// from an SMRAM region of its own (tracked: leaks and double frees show, freed
// SMRAM is poisoned for ASan), an SMM protocol database with
// SmmInstallProtocolInterface, SmmUninstallProtocolInterface,
// SmmHandleProtocol, SmmLocateHandle, SmmLocateProtocol and
// SmmRegisterProtocolNotify (a null function cancels a registration), and
// SmmInstallConfigurationTable. Protocol notifications run at once, inside
// the installation, with the module that registered them current.
//
// The environment lives as long as the platform (Platform::Keep) and is the
// one SMM of the current platform; Install on the same platform again returns
// it. Every SMST service and Communicate can be made to fail (FailCall), and
// every call is logged with the running module's name.
#ifndef KELVANE_HOST_SMM_SMM_ENVIRONMENT_H_
#define KELVANE_HOST_SMM_SMM_ENVIRONMENT_H_

#include <PiDxe.h>
#include <Protocol/LoadedImage.h>

#include "Platform/Platform.h"
#include "Smm/LockBoxService.h"
#include "Smm/S3Resume.h"

#include <PiDxe.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

class SmmEnvironment {
 public:
  // Installs the SMM side on P (once; later calls return the same object).
  static SmmEnvironment &Install (Platform &P);
  // The environment installed on the current platform, or null.
  static SmmEnvironment *Current ();

  ~SmmEnvironment ();
  SmmEnvironment (const SmmEnvironment &) = delete;
  SmmEnvironment &operator= (const SmmEnvironment &) = delete;

  Platform &Owner () { return P_; }
  EFI_SMM_SYSTEM_TABLE2          *Smst () { return &Smst_; }
  EFI_SMM_BASE2_PROTOCOL         *SmmBase2 () { return &SmmBase2_; }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication () { return &Communication_; }
  LockBoxService                 &LockBoxes () { return LockBoxes_; }

  // ---- SMM protocol database ------------------------------------------------
  // As SmmInstallProtocolInterface: a new handle when Handle is null; the
  // notifications registered for Protocol run before it returns.
  EFI_HANDLE InstallProtocol (const EFI_GUID &Protocol, void *Interface = nullptr, EFI_HANDLE Handle = nullptr);
  EFI_STATUS UninstallProtocol (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  void      *FindProtocol (const EFI_GUID &Protocol) const;  // first instance, or null
  // Live (not cancelled) notification registrations for Protocol.
  size_t     NotifyRegistrationCount (const EFI_GUID &Protocol) const;

  // The points SMM code waits for; each installs the protocol on a new handle.
  // SMM ready to lock first locks the lock box service (LockBoxService::Lock).
  void InstallSmmReadyToLock ();
  void InstallSmmExitBootServices ();
  void InstallSmmLegacyBoot ();

  // Makes the SMM points follow the DXE ones, as the SMM IPL does on a real
  // board: an installation of the DXE SMM ready-to-lock protocol installs the
  // SMM ready-to-lock protocol (from a TPL_CALLBACK notification registered
  // here, so after the notifications registered before it), and exit boot
  // services installs the SMM exit-boot-services protocol. Each SMM point is
  // installed once. Off until called, so a test can place each point itself.
  void FollowDxePoints ();

  // ---- SMRAM ----------------------------------------------------------------
  std::vector<PoolAllocation> SmramAllocations () const;  // outstanding pool and pages
  bool   InSmram (const void *Address, size_t Length = 1) const;
  // Whether any byte of [Address, Address + Length) is SMRAM.
  bool   OverlapsSmram (UINT64 Address, UINT64 Length) const;
  size_t SmramDoubleFreeCount () const { return DoubleFrees_; }

  // ---- Memory the SMM side may touch on a caller's behalf ------------------
  // Lock box requests name addresses; the service reads and writes only
  // memory that someone owns: what the platform gave out (Platform::GaveOut),
  // SMRAM allocations, and ranges a test declares here.
  void AllowMemory (const void *Address, size_t Length);
  bool Accessible (UINT64 Address, UINT64 Length) const;

  // ---- Communication ----------------------------------------------------------
  // A handler gets the message (MessageLength bytes behind the communication
  // header) and returns Communicate's status. Its reply is the message's
  // first ReplyLength bytes (MessageLength on entry; a larger value counts as
  // MessageLength): Communicate writes that length into the header's
  // MessageLength and header + length into *CommSize.
  using CommunicationHandler = std::function<EFI_STATUS (std::span<uint8_t> Message, UINTN &ReplyLength)>;
  void RegisterHandler (const EFI_GUID &HandlerGuid, CommunicationHandler Handler);

  struct CommunicationRecord {
    EFI_GUID             HandlerGuid{};
    UINTN                CommSize = 0;  // as the caller gave it (0 when it passed none)
    std::vector<uint8_t> Request;       // the buffer as received: 24 + MessageLength bytes
    std::vector<uint8_t> Reply;         // the same bytes after the handler ran
    EFI_STATUS           Result = EFI_SUCCESS;
  };
  const std::vector<CommunicationRecord> &Communications () const { return Communications_; }
  void ClearCommunications () { Communications_.clear (); }

  // ---- Fault injection and call log -------------------------------------------
  // Makes the Nth next call of Service fail with Status without doing
  // anything else. Services: "GetSmstLocation", "SmmAllocatePool",
  // "SmmFreePool", "SmmAllocatePages", "SmmFreePages",
  // "SmmInstallProtocolInterface", "SmmUninstallProtocolInterface",
  // "SmmHandleProtocol", "SmmLocateHandle", "SmmLocateProtocol",
  // "SmmRegisterProtocolNotify", "SmmInstallConfigurationTable",
  // "Communicate" (the buffer is left untouched), "InSmm" (the answer is
  // left as the caller had it), and the lock box commands
  // "LockBoxSave", "LockBoxUpdate", "LockBoxRestore", "LockBoxSetAttributes"
  // (answered with Status in ReturnStatus, nothing done).
  void FailCall (const std::string &Service, unsigned Nth = 1, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearFaults ();
  // Consumes one call of Service against the armed faults: the status to
  // fail with, or EFI_SUCCESS. Used by the services and the lock box.
  EFI_STATUS TakeFault (const std::string &Service);
  // How many calls of each service went through TakeFault (could have been
  // failed) since the environment was installed.
  const std::map<std::string, size_t> &CallCounts () const { return CallCounts_; }

  const std::vector<CallRecord> &Calls () const { return Calls_; }
  std::vector<CallRecord> CallsTo (const std::string &Service) const;
  void ClearCalls () { Calls_.clear (); }

  // ---- S3 resume ----------------------------------------------------------------
  // Simulates a power cycle and the S3 resume path: PowerCycle resets the
  // devices (for PCI: each function's subsystem ID registers go back to their
  // reset values), every restore-in-place lock box is written back to its
  // home, then the boot script as saved in its lock box is replayed (see
  // S3Resume.h).
  S3ResumeReport SimulateS3Resume (const std::function<void ()> &PowerCycle = {});

  // ---- Internals used by the EFIAPI thunks ----------------------------------------
  struct Registration;
  struct Handle;
  struct Arena;
  EFI_STATUS DoInstall (EFI_HANDLE *Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS DoUninstall (EFI_HANDLE Handle, const EFI_GUID *Protocol, void *Interface);
  EFI_STATUS DoHandleProtocol (EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
  EFI_STATUS DoLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey, UINTN *BufferSize,
                             EFI_HANDLE *Buffer);
  EFI_STATUS DoLocateProtocol (const EFI_GUID *Protocol, void *Registration, void **Interface);
  EFI_STATUS DoRegisterNotify (const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, void **Registration);
  EFI_STATUS DoAllocatePool (EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer);
  EFI_STATUS DoFreePool (void *Buffer);
  EFI_STATUS DoAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS DoFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS DoInstallConfigurationTable (const EFI_GUID *Guid, void *Table, UINTN TableSize);
  // Caller: where the call returns to, for a finding on a refused buffer.
  EFI_STATUS DoCommunicate (void *CommBuffer, UINTN *CommSize, const void *Caller = nullptr);
  EFI_STATUS DoGetSmstLocation (EFI_SMM_SYSTEM_TABLE2 **Smst);
  BOOLEAN    RunningInSmm () const;
  EFI_STATUS Log (const std::string &Service, std::string Detail, EFI_STATUS Result);

 private:
  explicit SmmEnvironment (Platform &P);

  Platform                      &P_;
  EFI_SMM_SYSTEM_TABLE2          Smst_{};
  EFI_SMM_BASE2_PROTOCOL         SmmBase2_{};
  EFI_SMM_COMMUNICATION_PROTOCOL Communication_{};
  LockBoxService                 LockBoxes_;
  std::unique_ptr<Arena>         Smram_;
  size_t                         DoubleFrees_ = 0;
  std::list<std::unique_ptr<Handle>>       Handles_;
  std::list<std::unique_ptr<Registration>> Registrations_;
  std::vector<EFI_CONFIGURATION_TABLE>     ConfigTables_;
  std::vector<std::pair<UINT64, UINT64>>   Allowed_;
  std::vector<std::pair<EFI_GUID, CommunicationHandler>> Handlers_;
  std::vector<CommunicationRecord> Communications_;
  struct Fault {
    std::string Service;
    unsigned    Remaining;
    EFI_STATUS  Status;
  };
  std::vector<Fault>      Faults_;
  std::map<std::string, size_t> CallCounts_;
  std::vector<CallRecord> Calls_;
  bool Following_ = false;
  bool FollowedReadyToLock_ = false;
  bool FollowedExitBootServices_ = false;

  static VOID EFIAPI OnDxeSmmReadyToLock (EFI_EVENT Event, VOID *Context);
  static VOID EFIAPI OnExitBootServices (EFI_EVENT Event, VOID *Context);
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_SMM_SMM_ENVIRONMENT_H_
