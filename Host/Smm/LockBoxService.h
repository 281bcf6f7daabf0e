// The SMM lock box service behind EFI_SMM_COMMUNICATION_PROTOCOL: reads the
// requests in the layout of Guid/SmmLockBox.h, keeps each lock box's bytes
// with their home address and attributes, and answers every request with a
// status in its ReturnStatus field (and for a restore its Length field).
//
// Statuses it answers, beyond EFI_SUCCESS:
//   save     EFI_ALREADY_STARTED (GUID already saved), EFI_INVALID_PARAMETER
//            (address 0 or length 0), EFI_ACCESS_DENIED (nothing is mapped
//            there: any other memory is accepted, the caller's stack too),
//            EFI_OUT_OF_RESOURCES (more than MaxLockBoxSize);
//   update   EFI_NOT_FOUND (unknown GUID), EFI_INVALID_PARAMETER (address 0 or
//            length 0), EFI_BUFFER_TOO_SMALL (offset + length beyond the
//            kept data), EFI_ACCESS_DENIED (nothing mapped there);
//   restore  EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL (the buffer's size is below
//            the data's; Length reports the size needed), EFI_ACCESS_DENIED
//            (nothing writable there);
//            Length always reports the kept size when the GUID is known;
//   set attributes  EFI_NOT_FOUND, EFI_INVALID_PARAMETER (a bit other than 1);
//   any      EFI_INVALID_PARAMETER for a block shorter than its command's,
//            EFI_UNSUPPORTED for an unknown command.
// Once locked (SMM ready to lock has been signalled), a save, an update or a
// set attributes from outside SMM (the running module is not in SMM) is
// refused with EFI_ACCESS_DENIED and recorded as a platform finding. From
// outside SMM, locked or not, a save or update source and a restore target
// (the home, for a restore in place) that overlap SMRAM are refused the same
// way. SMM code and the host calls below are held to neither.
#ifndef KELVANE_HOST_SMM_LOCK_BOX_SERVICE_H_
#define KELVANE_HOST_SMM_LOCK_BOX_SERVICE_H_

#include <Uefi.h>
#include <Guid/SmmLockBox.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

class SmmEnvironment;

struct LockBox {
  EFI_GUID             Guid{};
  EFI_PHYSICAL_ADDRESS Home = 0;        // where the bytes were saved from
  std::vector<uint8_t> Data;
  UINT64               Attributes = 0;  // LOCK_BOX_RESTORE_IN_PLACE or 0

  bool RestoreInPlace () const { return (Attributes & LOCK_BOX_RESTORE_IN_PLACE) != 0; }
};

// One request as the service read it, with the status it answered.
struct LockBoxRequest {
  UINT32     Command = 0;
  EFI_GUID   Guid{};
  UINT64     Buffer = 0;
  UINT64     Offset = 0;      // update
  UINT64     Length = 0;      // save, update, restore (as received)
  UINT64     Attributes = 0;  // set attributes
  EFI_STATUS Status = EFI_SUCCESS;
};

class LockBoxService {
 public:
  static constexpr uint64_t MaxLockBoxSize = 64ull << 20;

  explicit LockBoxService (SmmEnvironment &Smm);

  // The communication handler: Message is the parameter block (MessageLength
  // bytes behind the communication header). Returns EFI_SUCCESS when the
  // request was answered in the block, EFI_INVALID_PARAMETER when the block
  // cannot even hold its header.
  EFI_STATUS HandleMessage (std::span<uint8_t> Message);

  // SMM ready to lock: SmmEnvironment::InstallSmmReadyToLock locks the
  // service; nothing unlocks it.
  void Lock () { Locked_ = true; }
  bool Locked () const { return Locked_; }

  // What tests and the resume path see.
  const LockBox *Find (const EFI_GUID &Guid) const;
  const std::vector<LockBox> &All () const { return Boxes_; }  // in save order
  const std::vector<LockBoxRequest> &Requests () const { return Requests_; }
  void ClearRequests () { Requests_.clear (); }

  // The same operations, for host code (the resume path, a test that sets
  // up a lock box the module did not save).
  EFI_STATUS Save (const EFI_GUID &Guid, UINT64 Buffer, UINT64 Length);
  EFI_STATUS Update (const EFI_GUID &Guid, UINT64 Offset, UINT64 Buffer, UINT64 Length);
  EFI_STATUS Restore (const EFI_GUID &Guid, UINT64 Buffer, UINT64 &Length);
  EFI_STATUS SetAttributes (const EFI_GUID &Guid, UINT64 Attributes);

  // Writes every restore-in-place lock box back to its home address, as the
  // S3 resume path does. Returns the GUIDs written back; each lock box whose
  // home is no longer memory anyone owns is skipped and named in Errors, and
  // so is one whose home lies in boot-services memory retired at
  // ExitBootServices (a platform finding too).
  std::vector<EFI_GUID> RestoreAllInPlace (std::vector<std::string> &Errors);

 private:
  LockBox *FindMutable (const EFI_GUID &Guid);
  SmmEnvironment &Smm_;
  std::vector<LockBox> Boxes_;
  std::vector<LockBoxRequest> Requests_;
  bool Locked_ = false;
};

// "SAVE", "UPDATE", "RESTORE", "SET_ATTRIBUTES" or the number.
std::string LockBoxCommandName (UINT32 Command);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_SMM_LOCK_BOX_SERVICE_H_
