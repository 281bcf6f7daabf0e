// Lock box client for code outside SMM. The service lives in SMM and is
// reached only through EFI_SMM_COMMUNICATION_PROTOCOL; each call packs one
// request into a buffer on its own stack (nothing survives between calls),
// sends it and returns the status the SMM side wrote back.
#include <Uefi.h>
#include <Library/LockBoxLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmCommunication.h>
#include <Guid/Guids.h>
#include <Guid/SmmLockBox.h>

#pragma pack(push, 1)
// The communication header followed by room for the largest parameter block.
typedef struct {
  EFI_GUID HeaderGuid;
  UINT64   MessageLength;
  union {
    LOCK_BOX_PARAMETER_HEADER         Header;
    LOCK_BOX_PARAMETER_SAVE           Save;
    LOCK_BOX_PARAMETER_UPDATE         Update;
    LOCK_BOX_PARAMETER_RESTORE        Restore;
    LOCK_BOX_PARAMETER_SET_ATTRIBUTES SetAttributes;
  } Data;
} LOCK_BOX_COMMUNICATE_BUFFER;
#pragma pack(pop)
static_assert (OFFSET_OF (LOCK_BOX_COMMUNICATE_BUFFER, MessageLength) == 16, "");
static_assert (OFFSET_OF (LOCK_BOX_COMMUNICATE_BUFFER, Data) == LOCK_BOX_COMMUNICATE_HEADER_SIZE, "");
static_assert (sizeof (LOCK_BOX_COMMUNICATE_BUFFER) == LOCK_BOX_COMMUNICATE_HEADER_SIZE + sizeof (LOCK_BOX_PARAMETER_UPDATE), "");

KELVANE_EXTERN_C_BEGIN

VOID EFIAPI LockBoxInitRequest (OUT LOCK_BOX_COMMUNICATE_BUFFER *Request, IN UINT32 Command, IN UINT32 BlockSize, IN CONST GUID *Guid);
RETURN_STATUS EFIAPI LockBoxSendRequest (IN OUT LOCK_BOX_COMMUNICATE_BUFFER *Request, OUT UINTN *ReportedLength OPTIONAL, IN CONST CHAR8 *ExitFormat);

KELVANE_EXTERN_C_END

// Fills the parts every request shares. ReturnStatus starts as all ones, so a
// request the SMM side never answers reads as an error.
VOID
EFIAPI
LockBoxInitRequest (
  OUT LOCK_BOX_COMMUNICATE_BUFFER *Request,
  IN  UINT32                      Command,
  IN  UINT32                      BlockSize,
  IN  CONST GUID                  *Guid
  )
{
  ZeroMem (Request, sizeof (*Request));
  CopyGuid (&Request->HeaderGuid, &gEfiSmmLockBoxCommunicationGuid);
  Request->MessageLength            = BlockSize;
  Request->Data.Header.Command      = Command;
  Request->Data.Header.DataLength   = BlockSize;
  Request->Data.Header.ReturnStatus = LOCK_BOX_STATUS_UNANSWERED;
  // Every block carries the GUID at the same offset, right after its header.
  CopyGuid (&Request->Data.Save.Guid, Guid);
}

// The steps every operation takes once its arguments are accepted and its
// request is built: without the communication protocol it returns
// EFI_NOT_STARTED, sending nothing and printing no Exit message. Otherwise the
// request goes out; the status of Communicate is only asserted, because the
// result is what the SMM side left in ReturnStatus. A restore passes
// ReportedLength to receive the Length field the SMM side left, whatever the
// status. ExitFormat is the operation's Exit message, printed with the
// returned status.
RETURN_STATUS
EFIAPI
LockBoxSendRequest (
  IN OUT LOCK_BOX_COMMUNICATE_BUFFER *Request,
  OUT    UINTN                       *ReportedLength OPTIONAL,
  IN     CONST CHAR8                 *ExitFormat
  )
{
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS                     Status;
  UINTN                          CommSize;

  Status = gBS->LocateProtocol (&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **) &Communication);
  if (EFI_ERROR (Status) || Communication == NULL) {
    return EFI_NOT_STARTED;
  }

  CommSize = LOCK_BOX_COMMUNICATE_HEADER_SIZE + Request->Data.Header.DataLength;
  Status   = Communication->Communicate (Communication, Request, &CommSize);
  ASSERT_EFI_ERROR (Status);

  if (ReportedLength != NULL) {
    *ReportedLength = (UINTN) Request->Data.Restore.Length;
  }

  DEBUG ((DEBUG_INFO, ExitFormat, (EFI_STATUS) Request->Data.Header.ReturnStatus));
  return (EFI_STATUS) Request->Data.Header.ReturnStatus;
}

RETURN_STATUS
EFIAPI
SaveLockBox (
  IN GUID  *Guid,
  IN VOID  *Buffer,
  IN UINTN Length
  )
{
  LOCK_BOX_COMMUNICATE_BUFFER Request;

  DEBUG ((DEBUG_INFO, "SmmLockBoxDxeLib SaveLockBox - Enter\n"));

  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }

  LockBoxInitRequest (&Request, LOCK_BOX_COMMAND_SAVE, sizeof (LOCK_BOX_PARAMETER_SAVE), Guid);
  Request.Data.Save.Buffer = (UINT64) (UINTN) Buffer;
  Request.Data.Save.Length = Length;
  return LockBoxSendRequest (&Request, nullptr, "SmmLockBoxDxeLib SaveLockBox - Exit (%r)\n");
}

RETURN_STATUS
EFIAPI
UpdateLockBox (
  IN GUID  *Guid,
  IN UINTN Offset,
  IN VOID  *Buffer,
  IN UINTN Length
  )
{
  LOCK_BOX_COMMUNICATE_BUFFER Request;

  DEBUG ((DEBUG_INFO, "SmmLockBoxDxeLib UpdateLockBox - Enter\n"));

  if (Guid == NULL || Buffer == NULL || Length == 0) {
    return EFI_INVALID_PARAMETER;
  }

  LockBoxInitRequest (&Request, LOCK_BOX_COMMAND_UPDATE, sizeof (LOCK_BOX_PARAMETER_UPDATE), Guid);
  Request.Data.Update.Offset = Offset;
  Request.Data.Update.Buffer = (UINT64) (UINTN) Buffer;
  Request.Data.Update.Length = Length;
  return LockBoxSendRequest (&Request, nullptr, "SmmLockBoxDxeLib UpdateLockBox - Exit (%r)\n");
}

RETURN_STATUS
EFIAPI
RestoreLockBox (
  IN     GUID  *Guid,
  IN     VOID  *Buffer OPTIONAL,
  IN OUT UINTN *Length OPTIONAL
  )
{
  LOCK_BOX_COMMUNICATE_BUFFER Request;

  DEBUG ((DEBUG_INFO, "SmmLockBoxDxeLib RestoreLockBox - Enter\n"));

  // A buffer without its size, or a size without a buffer, cannot be honoured.
  if (Guid == NULL || (Buffer == NULL) != (Length == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  LockBoxInitRequest (&Request, LOCK_BOX_COMMAND_RESTORE, sizeof (LOCK_BOX_PARAMETER_RESTORE), Guid);
  Request.Data.Restore.Buffer = (UINT64) (UINTN) Buffer;
  Request.Data.Restore.Length = (Length != NULL) ? *Length : 0;
  // The size the SMM side reports is handed back whatever the status, so a
  // caller whose buffer was too small learns how much it needs.
  return LockBoxSendRequest (&Request, Length, "SmmLockBoxDxeLib RestoreLockBox - Exit (%r)\n");
}

RETURN_STATUS
EFIAPI
SetLockBoxAttributes (
  IN GUID   *Guid,
  IN UINT64 Attributes
  )
{
  LOCK_BOX_COMMUNICATE_BUFFER Request;

  DEBUG ((DEBUG_INFO, "SmmLockBoxDxeLib SetLockBoxAttributes - Enter\n"));

  if (Guid == NULL || (Attributes & ~LOCK_BOX_RESTORE_IN_PLACE) != 0) {
    return EFI_INVALID_PARAMETER;
  }

  LockBoxInitRequest (&Request, LOCK_BOX_COMMAND_SET_ATTRIBUTES, sizeof (LOCK_BOX_PARAMETER_SET_ATTRIBUTES), Guid);
  Request.Data.SetAttributes.Attributes = Attributes;
  return LockBoxSendRequest (&Request, nullptr, "SmmLockBoxDxeLib SetLockBoxAttributes - Exit (%r)\n");
}
