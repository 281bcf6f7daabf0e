// The boot script table through the firmware's phases: finding or creating
// the private data record every module shares, closing and locking the table
// at the DXE SMM ready-to-lock point and saving it into lock boxes, switching
// SMM code to a copy of the record in SMRAM, and keeping a boot-time copy of
// the table when boot services end.
//
// The same library runs in DXE drivers and in SMM drivers; the constructor
// asks EFI_SMM_BASE2_PROTOCOL where it runs. Separately built modules find
// the records through two dynamic build settings: the first to construct
// creates a record and publishes it, every later one takes the published one.
//
// Where a record cannot be allocated the module goes on without it: the
// global stays null, so no entry can be added and nothing is written through
// an address that was never allocated.
#include "BootScriptInternal.h"
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Guid/Guids.h>
#include <Guid/ModuleInfo.h>
#include <Protocol/EventProtocols.h>
#include <Protocol/SmmBase2.h>

// The DXE record lies below 4 GB so the resume code can read it.
#define BOOT_SCRIPT_PRIVATE_DATA_MAX_ADDRESS  0xFFFFFFFFull

KELVANE_EXTERN_C_BEGIN

BOOT_SCRIPT_PRIVATE_DATA *mS3BootScriptTablePtr           = nullptr;
BOOT_SCRIPT_PRIVATE_DATA *mS3BootScriptSmmPtr             = nullptr;
EFI_EVENT                mEventDxeSmmReadyToLock          = nullptr;
EFI_SMM_SYSTEM_TABLE2    *mBootScriptSmst                 = nullptr;
VOID                     *mSmmExitBootServicesRegistration = nullptr;
VOID                     *mSmmLegacyBootRegistration       = nullptr;
VOID                     *mSmmReadyToLockRegistration      = nullptr;
BOOLEAN                  mPrivateDataAllocated            = FALSE;
BOOLEAN                  mSmmPrivateDataAllocated         = FALSE;

EFI_SMM_BASE2_PROTOCOL   *EFIAPI BootScriptLocateSmmBase (VOID);
BOOT_SCRIPT_PRIVATE_DATA *EFIAPI BootScriptCreateDxeRecord (VOID);
BOOT_SCRIPT_PRIVATE_DATA *EFIAPI BootScriptCreateSmmRecord (VOID);

KELVANE_EXTERN_C_END

// Null when the platform has no SMM.
EFI_SMM_BASE2_PROTOCOL *
EFIAPI
BootScriptLocateSmmBase (
  VOID
  )
{
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiSmmBase2ProtocolGuid, NULL, (VOID **) &SmmBase2))) {
    return nullptr;
  }
  return SmmBase2;
}

// Allocates, publishes and zeroes the DXE record and registers the one
// ready-to-lock notification, so exactly one module closes the shared table.
// Returns null, with nothing published or registered, when the page cannot be
// allocated.
BOOT_SCRIPT_PRIVATE_DATA *
EFIAPI
BootScriptCreateDxeRecord (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private;
  EFI_PHYSICAL_ADDRESS     Address;
  EFI_STATUS               Status;
  VOID                     *Registration;

  Address = BOOT_SCRIPT_PRIVATE_DATA_MAX_ADDRESS;
  Status  = gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, 1, &Address);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }
  mPrivateDataAllocated = TRUE;

  Status = LibPcdSetEx64S (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr, Address);
  ASSERT_EFI_ERROR (Status);

  Private = (BOOT_SCRIPT_PRIVATE_DATA *) (UINTN) Address;
  ZeroMem (Private, sizeof (*Private));

  mEventDxeSmmReadyToLock = EfiCreateProtocolNotifyEvent (
                              &gEfiDxeSmmReadyToLockProtocolGuid,
                              TPL_CALLBACK,
                              DxeSmmReadyToLockNotify,
                              NULL,
                              &Registration
                              );
  ASSERT (mEventDxeSmmReadyToLock != NULL);
  return Private;
}

// Allocates, publishes and zeroes the SMM record in SMRAM and registers for
// the end of boot time; only the creator saves the boot-time copy. Returns
// null, with nothing published or registered, when the pool cannot be
// allocated.
BOOT_SCRIPT_PRIVATE_DATA *
EFIAPI
BootScriptCreateSmmRecord (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = nullptr;
  EFI_STATUS               Status;

  Status = mBootScriptSmst->SmmAllocatePool (EfiRuntimeServicesData, sizeof (BOOT_SCRIPT_PRIVATE_DATA), (VOID **) &Private);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || Private == NULL) {
    return nullptr;
  }
  mSmmPrivateDataAllocated = TRUE;

  Status = LibPcdSetEx64S (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptSmmPrivateDataPtr, (UINT64) (UINTN) Private);
  ASSERT_EFI_ERROR (Status);

  ZeroMem (Private, sizeof (*Private));

  Status = mBootScriptSmst->SmmRegisterProtocolNotify (&gSmmExitBootServicesProtocolGuid, SmmBootTimeEndNotify, &mSmmExitBootServicesRegistration);
  ASSERT_EFI_ERROR (Status);
  Status = mBootScriptSmst->SmmRegisterProtocolNotify (&gSmmLegacyBootProtocolGuid, SmmBootTimeEndNotify, &mSmmLegacyBootRegistration);
  ASSERT_EFI_ERROR (Status);
  return Private;
}

// Library constructor (start-up step 13). Always EFI_SUCCESS.
EFI_STATUS
EFIAPI
S3BootScriptLibInitialize (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_SMM_BASE2_PROTOCOL   *SmmBase2;
  EFI_SMM_SYSTEM_TABLE2    *Smst;
  BOOT_SCRIPT_PRIVATE_DATA *Private;
  BOOLEAN                  InSmm;
  EFI_STATUS               Status;

  SmmBase2 = BootScriptLocateSmmBase ();
  InSmm    = FALSE;
  if (SmmBase2 != NULL) {
    SmmBase2->InSmm (SmmBase2, &InSmm);
  }

  if (SmmBase2 == NULL || !InSmm) {
    // DXE branch: find the published record or create it.
    Private = (BOOT_SCRIPT_PRIVATE_DATA *) (UINTN) LibPcdGetEx64 (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr);
    if (Private == NULL) {
      Private = BootScriptCreateDxeRecord ();
    }
    mS3BootScriptTablePtr = Private;

    // A DXE module on a platform with SMM goes on into the SMM branch, which
    // ends where GetSmstLocation refuses a caller outside SMM.
    if (BootScriptLocateSmmBase () == NULL) {
      return EFI_SUCCESS;
    }
  }

  // SMM branch. It never creates the DXE record: a DXE module has done so.
  mS3BootScriptTablePtr = (BOOT_SCRIPT_PRIVATE_DATA *) (UINTN) LibPcdGetEx64 (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr);
  ASSERT (mS3BootScriptTablePtr != NULL);
  if (mS3BootScriptTablePtr == NULL) {
    // Nothing to take over at SMM ready to lock: register nothing.
    return EFI_SUCCESS;
  }

  SmmBase2 = BootScriptLocateSmmBase ();
  if (SmmBase2 == NULL) {
    return EFI_SUCCESS;
  }
  Smst   = nullptr;
  Status = SmmBase2->GetSmstLocation (SmmBase2, &Smst);
  if (EFI_ERROR (Status) || Smst == NULL) {
    return EFI_SUCCESS;
  }
  mBootScriptSmst = Smst;

  Private = (BOOT_SCRIPT_PRIVATE_DATA *) (UINTN) LibPcdGetEx64 (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptSmmPrivateDataPtr);
  if (Private == NULL) {
    Private = BootScriptCreateSmmRecord ();
    if (Private == NULL) {
      // Without an SMM record the module keeps the DXE record, on which
      // appends after the lock are refused.
      return EFI_SUCCESS;
    }
  }
  mS3BootScriptSmmPtr = Private;

  // Every SMM module switches to the SMM record at SMM ready to lock.
  Status = mBootScriptSmst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, SmmReadyToLockNotify, &mSmmReadyToLockRegistration);
  ASSERT_EFI_ERROR (Status);
  return EFI_SUCCESS;
}

// Runs at TPL_CALLBACK once right after its registration (when the protocol
// is not there yet and nothing happens) and after every installation of the
// DXE SMM ready-to-lock protocol. Closes and locks the table once.
VOID
EFIAPI
DxeSmmReadyToLockNotify (
  IN EFI_EVENT Event,
  IN VOID      *Context
  )
{
  VOID *Interface = nullptr;

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  if (mS3BootScriptTablePtr == NULL || mS3BootScriptTablePtr->Locked) {
    return;
  }

  CloseBootScriptTable ();
  mS3BootScriptTablePtr->Locked = TRUE;
  SaveScriptToLockBoxes ();
}

// The whole allocation goes into the script lock box, not only the part in
// use: it covers every offset at which an SMM append after the lock writes.
// The table base lock box comes from the record itself, so the resume path
// writes ScriptBase back into it.
VOID
EFIAPI
SaveScriptToLockBoxes (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  EFI_STATUS               Status;

  Status = SaveLockBox (&gBootScriptDataLockBoxGuid, (VOID *) (UINTN) Private->ScriptBase, (UINTN) Private->PageCount * EFI_PAGE_SIZE);
  ASSERT_EFI_ERROR (Status);
  Status = SetLockBoxAttributes (&gBootScriptDataLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR (Status);

  Status = SaveLockBox (&gBootScriptTableBaseLockBoxGuid, &Private->ScriptBase, sizeof (Private->ScriptBase));
  ASSERT_EFI_ERROR (Status);
  Status = SetLockBoxAttributes (&gBootScriptTableBaseLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR (Status);
}

// SMM ready to lock: the module leaves the DXE record for the SMM copy. The
// first SMM module to get here makes the copy; later ones find ScriptBase set
// in it and keep it. Always EFI_SUCCESS.
EFI_STATUS
EFIAPI
SmmReadyToLockNotify (
  IN CONST EFI_GUID *Protocol,
  IN VOID           *Interface,
  IN EFI_HANDLE     Handle
  )
{
  if (mS3BootScriptTablePtr == mS3BootScriptSmmPtr || mS3BootScriptSmmPtr == NULL || mS3BootScriptTablePtr == NULL) {
    return EFI_SUCCESS;
  }

  // Locks and saves the table now if DXE has signalled the point and its own
  // notification has not run yet.
  DxeSmmReadyToLockNotify (NULL, NULL);

  if (mS3BootScriptSmmPtr->ScriptBase == 0) {
    CopyMem (mS3BootScriptSmmPtr, mS3BootScriptTablePtr, sizeof (BOOT_SCRIPT_PRIVATE_DATA));
    mS3BootScriptSmmPtr->SmmCopy = TRUE;
  }
  mS3BootScriptTablePtr = mS3BootScriptSmmPtr;
  return EFI_SUCCESS;
}

// SMM exit boot services or SMM legacy boot, whichever comes first; the
// second finds BootTimeEnded set. Always EFI_SUCCESS.
EFI_STATUS
EFIAPI
SmmBootTimeEndNotify (
  IN CONST EFI_GUID *Protocol,
  IN VOID           *Interface,
  IN EFI_HANDLE     Handle
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;

  if (Private == NULL || Private->BootTimeEnded) {
    return EFI_SUCCESS;
  }

  Private->BootTimeLength = Private->ScriptLength + (UINT32) sizeof (BOOT_SCRIPT_TERMINATE);
  SaveBootTimeCopy ();
  Private->BootTimeEnded = TRUE;
  SaveSmmPrivateData ();
  return EFI_SUCCESS;
}

// First the script lock box goes back in place, so the table in reserved
// memory matches what SMM has kept (its appends after the lock only reached
// the lock box); then the table as it stands, terminator included, becomes
// the boot-time copy.
VOID
EFIAPI
SaveBootTimeCopy (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  EFI_STATUS               Status;

  Status = RestoreLockBox (&gBootScriptDataLockBoxGuid, nullptr, nullptr);
  ASSERT_EFI_ERROR (Status);

  Status = SaveLockBox (&gBootScriptBootTimeLockBoxGuid, (VOID *) (UINTN) Private->ScriptBase, Private->BootTimeLength);
  ASSERT_EFI_ERROR (Status);
}

// The saved copy carries ResumedFromS3 = 1 and the live record does not: the
// flag turns up in the live record only when the resume path writes this
// lock box back in place.
VOID
EFIAPI
SaveSmmPrivateData (
  VOID
  )
{
  BOOT_SCRIPT_PRIVATE_DATA *Private = mS3BootScriptTablePtr;
  EFI_STATUS               Status;

  Private->ResumedFromS3 = TRUE;
  Status = SaveLockBox (&gBootScriptSmmPrivateDataLockBoxGuid, Private, sizeof (*Private));
  ASSERT_EFI_ERROR (Status);
  Status = SetLockBoxAttributes (&gBootScriptSmmPrivateDataLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE);
  ASSERT_EFI_ERROR (Status);
  Private->ResumedFromS3 = FALSE;
}

// Library destructor (first in the destructor order). Undoes what this
// module's constructor set up, as far as it got: every step is guarded by its
// flag or null test. The table's pages are not freed and no lock box is
// touched. Always EFI_SUCCESS.
EFI_STATUS
EFIAPI
S3BootScriptLibDeinitialize (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_STATUS Status;

  DEBUG ((DEBUG_INFO, "%a() in %a module\n", __func__, gEfiCallerBaseName));

  if (mEventDxeSmmReadyToLock != NULL) {
    Status = gBS->CloseEvent (mEventDxeSmmReadyToLock);
    ASSERT_EFI_ERROR (Status);
  }

  if (mBootScriptSmst != NULL) {
    if (mSmmExitBootServicesRegistration != NULL) {
      Status = mBootScriptSmst->SmmRegisterProtocolNotify (&gSmmExitBootServicesProtocolGuid, nullptr, &mSmmExitBootServicesRegistration);
      ASSERT_EFI_ERROR (Status);
    }
    if (mSmmLegacyBootRegistration != NULL) {
      Status = mBootScriptSmst->SmmRegisterProtocolNotify (&gSmmLegacyBootProtocolGuid, nullptr, &mSmmLegacyBootRegistration);
      ASSERT_EFI_ERROR (Status);
    }
    if (mSmmReadyToLockRegistration != NULL) {
      Status = mBootScriptSmst->SmmRegisterProtocolNotify (&gEfiSmmReadyToLockProtocolGuid, nullptr, &mSmmReadyToLockRegistration);
      ASSERT_EFI_ERROR (Status);
    }
  }

  // The records go only where this module created them. The globals are
  // cleared with them, so nothing appends through freed memory afterwards.
  if (mPrivateDataAllocated) {
    Status = gBS->FreePages ((EFI_PHYSICAL_ADDRESS) (UINTN) mS3BootScriptTablePtr, 1);
    ASSERT_EFI_ERROR (Status);
    Status = LibPcdSetEx64S (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptPrivateDataPtr, 0);
    ASSERT_EFI_ERROR (Status);
    mPrivateDataAllocated = FALSE;
    mS3BootScriptTablePtr = nullptr;
  }

  if (mBootScriptSmst != NULL && mSmmPrivateDataAllocated) {
    Status = mBootScriptSmst->SmmFreePool (mS3BootScriptSmmPtr);
    ASSERT_EFI_ERROR (Status);
    Status = LibPcdSetEx64S (&gMdeModulePkgTokenSpaceGuid, PcdTokenBootScriptSmmPrivateDataPtr, 0);
    ASSERT_EFI_ERROR (Status);
    if (mS3BootScriptTablePtr == mS3BootScriptSmmPtr) {
      mS3BootScriptTablePtr = nullptr;
    }
    mSmmPrivateDataAllocated = FALSE;
    mS3BootScriptSmmPtr      = nullptr;
  }

  return EFI_SUCCESS;
}
