// Internal steps and module state of the boot script library, shared by the
// table code (BootScriptSave.cpp) and the lifecycle code
// (BootScriptLifecycle.cpp). Everything here has C linkage so the host can
// reach each step and each global of a loaded module by name.
#ifndef KELVANE_PI_DXE_S3_BOOT_SCRIPT_LIB_INTERNAL_H_
#define KELVANE_PI_DXE_S3_BOOT_SCRIPT_LIB_INTERNAL_H_

#include <PiDxe.h>
#include <Pi/PiSmmCis.h>
#include <Library/S3BootScriptLib.h>

KELVANE_EXTERN_C_BEGIN

// ---- Module state (each module carrying the library has its own) ----------
// The record in use: the DXE record, or in SMM after the SMM ready-to-lock
// point the SMM copy. Null while no record could be found or created; every
// step then adds nothing and writes nothing.
extern BOOT_SCRIPT_PRIVATE_DATA *mS3BootScriptTablePtr;
extern BOOT_SCRIPT_PRIVATE_DATA *mS3BootScriptSmmPtr;      // SMM branch only
extern EFI_EVENT                mEventDxeSmmReadyToLock;  // only in the DXE record's creator
extern EFI_SMM_SYSTEM_TABLE2    *mBootScriptSmst;          // null outside SMM
extern VOID                     *mSmmExitBootServicesRegistration;
extern VOID                     *mSmmLegacyBootRegistration;
extern VOID                     *mSmmReadyToLockRegistration;
extern BOOLEAN                  mPrivateDataAllocated;
extern BOOLEAN                  mSmmPrivateDataAllocated;

// ---- Table (BootScriptSave.cpp) --------------------------------------------
// Each returns the place for an entry of EntryLength bytes, already counted
// in ScriptLength, or null when there is no room; the caller fills it in.
UINT8 *EFIAPI GetEntrySpace (IN UINT8 EntryLength);
UINT8 *EFIAPI GetBootTimeEntrySpace (IN UINT8 EntryLength);
UINT8 *EFIAPI GetLockedEntrySpace (IN UINT8 EntryLength);

// Writes the terminator behind the last entry and the header's TableLength;
// returns the table's base, or null (writing nothing) when there is no table.
UINT8 *EFIAPI CloseBootScriptTable (VOID);

// In SMM after the lock: copies the entry just filled in and the terminator
// behind it into the script lock box at the same offset.
VOID EFIAPI SyncEntryToLockBox (IN UINT8 *Script);

// First append after an S3 resume: puts the boot-time copy back over the
// table and its lock box, dropping every entry added after boot time ended.
VOID EFIAPI RestoreBootTimeCopy (VOID);

// ---- Lifecycle (BootScriptLifecycle.cpp) ------------------------------------
VOID       EFIAPI DxeSmmReadyToLockNotify (IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI SmmReadyToLockNotify (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);
EFI_STATUS EFIAPI SmmBootTimeEndNotify (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);
VOID       EFIAPI SaveScriptToLockBoxes (VOID);
VOID       EFIAPI SaveBootTimeCopy (VOID);
VOID       EFIAPI SaveSmmPrivateData (VOID);

KELVANE_EXTERN_C_END

#endif  // KELVANE_PI_DXE_S3_BOOT_SCRIPT_LIB_INTERNAL_H_
