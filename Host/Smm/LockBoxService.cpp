/*
 * Keeps copies of memory ranges under GUIDs and answers requests to save, change and write them
 * back. A request is copied out of its message block, checked for size, then passed through an
 * injected fault, the ready-to-lock rule and the SMRAM rule, as far as they apply to its command,
 * before the operation runs. Those rules live in the message handler alone, so host code calling
 * the operations directly bypasses them. The list of boxes is shared by both routes, while the
 * request log records only messages. The resume path writes the marked boxes home in one sweep.
 */
#include "Smm/LockBoxService.h"

#include "Smm/SmmEnvironment.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kelvane::host {

namespace {

// Message must hold at least sizeof (T) bytes; HandleMessage checks this for the header first and
// for the command's full block afterwards.
template <typename T>
T LoadBlock (std::span<const uint8_t> Message) {
  T Block;
  std::memcpy (&Block, Message.data (), sizeof (T));
  return Block;
}

// 0 stands for an unknown command, which HandleMessage answers with EFI_UNSUPPORTED. A command
// added here also needs a case in the handler's switch: without one, its status would stay at the
// default EFI_SUCCESS with nothing done.
size_t BlockSize (UINT32 Command) {
  switch (Command) {
    case LOCK_BOX_COMMAND_SAVE:           return sizeof (LOCK_BOX_PARAMETER_SAVE);
    case LOCK_BOX_COMMAND_UPDATE:         return sizeof (LOCK_BOX_PARAMETER_UPDATE);
    case LOCK_BOX_COMMAND_RESTORE:        return sizeof (LOCK_BOX_PARAMETER_RESTORE);
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES: return sizeof (LOCK_BOX_PARAMETER_SET_ATTRIBUTES);
    default:                              return 0;
  }
}

// Fault injection names, one per command.
std::string FaultName (UINT32 Command) {
  switch (Command) {
    case LOCK_BOX_COMMAND_SAVE:           return "LockBoxSave";
    case LOCK_BOX_COMMAND_UPDATE:         return "LockBoxUpdate";
    case LOCK_BOX_COMMAND_RESTORE:        return "LockBoxRestore";
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES: return "LockBoxSetAttributes";
    default:                              return "LockBox";
  }
}

// A caller may name any memory outside SMRAM (its own stack included), so
// the bytes are moved by the kernel: an address nothing is mapped at (or, for
// a write, nothing writable) fails the copy instead of faulting the host.
bool MoveBytes (void *Local, UINT64 Address, UINT64 Length, bool Write) {
  auto *L = static_cast<uint8_t *> (Local);
  while (Length != 0) {
    const size_t Chunk = size_t (std::min<UINT64> (Length, 1u << 30));
    iovec Here{L, Chunk};
    iovec There{reinterpret_cast<void *> (uintptr_t (Address)), Chunk};
    const ssize_t Moved = Write ? process_vm_writev (getpid (), &Here, 1, &There, 1, 0)
                                : process_vm_readv (getpid (), &Here, 1, &There, 1, 0);
    // The kernel may move fewer bytes than asked, so the loop carries on from where it stopped.
    // Treating 0 as failure keeps it from spinning. Bytes moved before a failure stay moved.
    if (Moved <= 0) {
      return false;
    }
    L += Moved;
    Address += UINT64 (Moved);
    Length -= UINT64 (Moved);
  }
  return true;
}
bool ReadBytes (void *To, UINT64 From, UINT64 Length) { return MoveBytes (To, From, Length, false); }
bool WriteBytes (UINT64 To, const void *From, UINT64 Length) {
  // Read first, so a target that is only partly there is refused untouched.
  std::vector<uint8_t> Probe (Length);
  // The probe shows only that the range can be read; a read-only target is refused by the write
  // itself. The const_cast is there because iovec has no const form, and in this direction the
  // local bytes are only read.
  return ReadBytes (Probe.data (), To, Length) && MoveBytes (const_cast<void *> (From), To, Length, true);
}

}  // namespace

std::string LockBoxCommandName (UINT32 Command) {
  switch (Command) {
    case LOCK_BOX_COMMAND_SAVE:           return "SAVE";
    case LOCK_BOX_COMMAND_UPDATE:         return "UPDATE";
    case LOCK_BOX_COMMAND_RESTORE:        return "RESTORE";
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES: return "SET_ATTRIBUTES";
    default:                              return fmt::format ("{}", Command);
  }
}

LockBoxService::LockBoxService (SmmEnvironment &Smm) : Smm_ (Smm) {}

// Save refuses a GUID that is already present, so there is at most one match. The pointer refers
// into Boxes_, and a later Save may move the elements, so it must not be held across one.
const LockBox *LockBoxService::Find (const EFI_GUID &Guid) const {
  for (const auto &B : Boxes_) {
    if (B.Guid == Guid) {
      return &B;
    }
  }
  return nullptr;
}

LockBox *LockBoxService::FindMutable (const EFI_GUID &Guid) { return const_cast<LockBox *> (Find (Guid)); }

EFI_STATUS LockBoxService::HandleMessage (std::span<uint8_t> Message) {
  // A block this short has no complete header to put a status in, so the error is returned
  // directly and no request is logged. Later failures go into the block instead.
  if (Message.size () < sizeof (LOCK_BOX_PARAMETER_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  auto Header = LoadBlock<LOCK_BOX_PARAMETER_HEADER> (Message);
  LockBoxRequest Request;
  Request.Command = Header.Command;

  // Unknown commands and short blocks still run on to the end, so they too get a ReturnStatus and
  // a log entry, with the GUID left zero. Both the bytes present and the length the header claims
  // must cover the block; a longer one is accepted.
  const size_t Need = BlockSize (Header.Command);
  if (Need == 0) {
    Request.Status = EFI_UNSUPPORTED;
  } else if (Message.size () < Need || Header.DataLength < Need) {
    Request.Status = EFI_INVALID_PARAMETER;
  } else {
    // Every block carries the GUID right behind its header.
    std::memcpy (&Request.Guid, Message.data () + sizeof (LOCK_BOX_PARAMETER_HEADER), sizeof (EFI_GUID));
    // An armed fault answers in place of the operation, after the request
    // has been read, so the log shows what was asked.
    auto Answer = [&] (auto Operation) {
      const EFI_STATUS F = Smm_.TakeFault (FaultName (Header.Command));
      Request.Status = F != EFI_SUCCESS ? F : Operation ();
    };
    // Once SMM is locked, what would change a lock box's contents or its
    // attributes is SMM code's alone: a request from outside SMM is refused.
    auto Guarded = [&] (const char *What, auto Operation) {
      // Running inside Answer puts an armed fault ahead of the lock check: the fault's status is
      // returned and no finding is recorded.
      Answer ([&] {
        if (!Locked_ || Smm_.RunningInSmm ()) return Operation ();
        Smm_.Owner ().AddFinding (FaultName (Header.Command),
                                  fmt::format ("{} of lock box {} from outside SMM after SMM ready to lock; refused with "
                                               "EFI_ACCESS_DENIED", What, GuidName (Request.Guid)));
        return EFI_STATUS (EFI_ACCESS_DENIED);
      });
    };
    // SMRAM is SMM code's alone: a caller outside SMM may neither have the
    // service read SMRAM into a lock box nor write a lock box into SMRAM.
    auto OutsideSmram = [&] (const char *What, UINT64 Address, UINT64 Length, auto Operation) {
      // Address 0 goes through so that the operation can give its own answer, such as
      // EFI_INVALID_PARAMETER for a save. A length of 0 is tested as one byte, so an empty range
      // that starts in SMRAM is refused here.
      if (Address == 0 || Smm_.RunningInSmm () || !Smm_.OverlapsSmram (Address, std::max<UINT64> (Length, 1))) {
        return EFI_STATUS (Operation ());
      }
      Smm_.Owner ().AddFinding (FaultName (Header.Command),
                                fmt::format ("{} of lock box {} from outside SMM: {} 0x{:X} ({} bytes) lies in SMRAM; refused "
                                             "with EFI_ACCESS_DENIED", LockBoxCommandName (Header.Command),
                                             GuidName (Request.Guid), What, Address, Length));
      return EFI_STATUS (EFI_ACCESS_DENIED);
    };
    switch (Header.Command) {
      case LOCK_BOX_COMMAND_SAVE: {
        auto B = LoadBlock<LOCK_BOX_PARAMETER_SAVE> (Message);
        Request.Buffer = B.Buffer;
        Request.Length = B.Length;
        Guarded ("a save", [&] {
          return OutsideSmram ("the save's source", Request.Buffer, Request.Length,
                               [&] { return Save (Request.Guid, Request.Buffer, Request.Length); });
        });
        break;
      }
      case LOCK_BOX_COMMAND_UPDATE: {
        auto B = LoadBlock<LOCK_BOX_PARAMETER_UPDATE> (Message);
        Request.Offset = B.Offset;
        Request.Buffer = B.Buffer;
        Request.Length = B.Length;
        Guarded ("an update", [&] {
          return OutsideSmram ("the update's source", Request.Buffer, Request.Length, [&] {
            return Update (Request.Guid, Request.Offset, Request.Buffer, Request.Length);
          });
        });
        break;
      }
      case LOCK_BOX_COMMAND_RESTORE: {
        auto B = LoadBlock<LOCK_BOX_PARAMETER_RESTORE> (Message);
        Request.Buffer = B.Buffer;
        Request.Length = B.Length;
        // Uses Answer rather than Guarded because a restore changes no lock box, so it stays
        // available from outside SMM after the lock. The SMRAM rule still applies to its target.
        Answer ([&] {
          // In place, the target is the lock box's home.
          const LockBox *Box = Find (Request.Guid);
          // With Buffer 0 and an unknown GUID this is false and the target is 0, which passes the
          // SMRAM check and lets Restore answer EFI_NOT_FOUND.
          const bool InPlace = Request.Buffer == 0 && Box != nullptr;
          const UINT64 Target = InPlace ? Box->Home : Request.Buffer;
          const UINT64 Span = InPlace ? UINT64 (Box->Data.size ()) : Request.Length;
          return OutsideSmram ("the restore's target", Target, Span, [&] {
            // A separate copy, so the log keeps the length as received while Restore changes this
            // one. It is written to the block whatever the status, since EFI_BUFFER_TOO_SMALL must
            // deliver the size needed.
            UINT64 Length = Request.Length;
            const EFI_STATUS Status = Restore (Request.Guid, Request.Buffer, Length);
            std::memcpy (Message.data () + OFFSET_OF (LOCK_BOX_PARAMETER_RESTORE, Length), &Length, sizeof (Length));
            return Status;
          });
        });
        break;
      }
      case LOCK_BOX_COMMAND_SET_ATTRIBUTES: {
        auto B = LoadBlock<LOCK_BOX_PARAMETER_SET_ATTRIBUTES> (Message);
        Request.Attributes = B.Attributes;
        Guarded ("setting the attributes", [&] { return SetAttributes (Request.Guid, Request.Attributes); });
        break;
      }
    }
  }

  Header.ReturnStatus = Request.Status;
  // Writes just the status field, leaving the rest of the block, including a restore's updated
  // Length, as it stands.
  std::memcpy (Message.data () + OFFSET_OF (LOCK_BOX_PARAMETER_HEADER, ReturnStatus), &Header.ReturnStatus,
               sizeof (Header.ReturnStatus));
  Requests_.push_back (Request);
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxService::Save (const EFI_GUID &Guid, UINT64 Buffer, UINT64 Length) {
  if (Buffer == 0 || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Find (Guid) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  // Checked before the resize, so an oversized request allocates nothing. Exactly 64 MiB is still
  // accepted.
  if (Length > MaxLockBoxSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  LockBox Box;
  Box.Guid = Guid;
  Box.Home = Buffer;
  Box.Data.resize (Length);
  // The box joins the list only once its bytes are in, so a failed copy leaves no trace and the
  // GUID can be saved again.
  if (!ReadBytes (Box.Data.data (), Buffer, Length)) {
    return EFI_ACCESS_DENIED;
  }
  Boxes_.push_back (std::move (Box));
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxService::Update (const EFI_GUID &Guid, UINT64 Offset, UINT64 Buffer, UINT64 Length) {
  LockBox *Box = FindMutable (Guid);
  if (Box == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (Buffer == 0 || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Subtracting avoids a wrapping sum: with a 16-byte box, Offset 8 and Length 0xFFFFFFFFFFFFFFFC
  // would add up to 4 and seem to fit. An update can therefore never grow a box.
  if (Offset > Box->Data.size () || Length > Box->Data.size () - Offset) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Read into a side buffer first, so a source that fails partway leaves the kept bytes unchanged.
  std::vector<uint8_t> New (Length);
  if (!ReadBytes (New.data (), Buffer, Length)) {
    return EFI_ACCESS_DENIED;
  }
  std::memcpy (Box->Data.data () + Offset, New.data (), Length);
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxService::Restore (const EFI_GUID &Guid, UINT64 Buffer, UINT64 &Length) {
  const LockBox *Box = Find (Guid);
  if (Box == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINT64 Size = Box->Data.size ();
  // For a restore in place the caller's Length is not checked, since the home had room for the
  // bytes when they were saved. For a 32-byte box and a 16-byte buffer, Length becomes 32 and
  // nothing is written.
  UINT64 Target = Buffer;
  if (Buffer == 0) {
    Target = Box->Home;
  } else if (Length < Size) {
    Length = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Set before the write, so the size is reported even if the write fails. A larger buffer is left
  // untouched beyond Size.
  Length = Size;
  if (!WriteBytes (Target, Box->Data.data (), Size)) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxService::SetAttributes (const EFI_GUID &Guid, UINT64 Attributes) {
  LockBox *Box = FindMutable (Guid);
  if (Box == nullptr) {
    return EFI_NOT_FOUND;
  }
  if ((Attributes & ~LOCK_BOX_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Replaces the whole value, so passing 0 takes the box out of the restore-in-place sweep.
  Box->Attributes = Attributes;
  return EFI_SUCCESS;
}

// Each box is handled on its own: one that cannot be written back adds an error and the sweep goes
// on. The boxes keep their data afterwards.
std::vector<EFI_GUID> LockBoxService::RestoreAllInPlace (std::vector<std::string> &Errors) {
  std::vector<EFI_GUID> Restored;
  for (const auto &Box : Boxes_) {
    if (!Box.RestoreInPlace ()) {
      continue;
    }
    // Tested ahead of Accessible, so a home in retired memory gets its finding whatever that check
    // would say.
    if (Smm_.Owner ().InRetiredMemory (Box.Home, Box.Data.size ())) {
      // Boot-services memory is the OS's by the resume: writing a lock box
      // back there would overwrite whatever the OS keeps in it.
      const std::string What =
          fmt::format ("restore-in-place lock box {}: home 0x{:X} ({} bytes) lies in boot-services memory, which the OS owns "
                       "after ExitBootServices; not written back", GuidName (Box.Guid), Box.Home, Box.Data.size ());
      Smm_.Owner ().AddFinding ("S3Resume", What);
      Errors.push_back (What);
      continue;
    }
    if (!Smm_.Accessible (Box.Home, Box.Data.size ())) {
      Errors.push_back (fmt::format ("lock box {}: home 0x{:X} ({} bytes) is not memory anyone owns; not written back",
                                     GuidName (Box.Guid), Box.Home, Box.Data.size ()));
      continue;
    }
    // A direct copy, unlike WriteBytes, so an unmapped home would fault the host; the Accessible
    // check above has to stay in front of it.
    std::memmove (reinterpret_cast<void *> (uintptr_t (Box.Home)), Box.Data.data (), Box.Data.size ());
    Restored.push_back (Box.Guid);
  }
  return Restored;
}

}  // namespace kelvane::host
