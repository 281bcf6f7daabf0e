// Lock box client: keeps blocks of data in the SMM lock box service under a
// GUID, with the address they came from. Every call builds one request in its
// own stack memory, sends it through EFI_SMM_COMMUNICATION_PROTOCOL and
// returns the status the SMM side wrote into it. Each returns:
//   EFI_INVALID_PARAMETER  the arguments are refused (nothing is sent);
//   EFI_NOT_STARTED        no SMM communication protocol (nothing is sent);
//   otherwise              the request's ReturnStatus; 0xFFFFFFFFFFFFFFFF when
//                          the SMM side never answered.
#ifndef KELVANE_LIBRARY_LOCK_BOX_LIB_H_
#define KELVANE_LIBRARY_LOCK_BOX_LIB_H_

#include <Uefi.h>
#include <Guid/SmmLockBox.h>

KELVANE_EXTERN_C_BEGIN

// Keeps a copy of Length bytes at Buffer under Guid; Buffer is its home.
// Refused: null Guid or Buffer, Length 0.
RETURN_STATUS EFIAPI SaveLockBox (IN GUID *Guid, IN VOID *Buffer, IN UINTN Length);

// Overwrites Length bytes of the kept data, Offset bytes in, with Buffer's.
// Refused: null Guid or Buffer, Length 0. Offset is the SMM side's to check.
RETURN_STATUS EFIAPI UpdateLockBox (IN GUID *Guid, IN UINTN Offset, IN VOID *Buffer, IN UINTN Length);

// With Buffer and Length both null the data goes back to its home address at
// once; with both given it is copied to Buffer (*Length bytes of room) and
// *Length receives the Length the SMM side reported, whatever the status.
// Refused: null Guid, or exactly one of Buffer and Length null.
RETURN_STATUS EFIAPI RestoreLockBox (IN GUID *Guid, IN VOID *Buffer OPTIONAL, IN OUT UINTN *Length OPTIONAL);

// Refused: null Guid, or any attribute bit other than LOCK_BOX_RESTORE_IN_PLACE.
RETURN_STATUS EFIAPI SetLockBoxAttributes (IN GUID *Guid, IN UINT64 Attributes);

KELVANE_EXTERN_C_END

#endif  // KELVANE_LIBRARY_LOCK_BOX_LIB_H_
