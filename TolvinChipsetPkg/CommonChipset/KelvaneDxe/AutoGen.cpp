// The module's build constants and its start-up and tear-down lists. The
// order is a contract: each constructor may rely on those before it, and the
// PCI notification relies on all of them, above all the boot script table
// (step 13) and the chipset services lookup (step 14).
#include "KelvaneDxe.h"
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>
#include <Library/HobLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/FlashMapLib.h>
#include <Library/VrelRegistrationLib.h>
#include <Library/DxeVariableLib.h>
#include <Library/Q7XCpLib.h>
#include <Library/TscTimerLib.h>
#include <Library/S3BootScriptLib.h>

#ifndef KELVANE_UEFI_DRIVER_REVISION
#define KELVANE_UEFI_DRIVER_REVISION  0x00000000u   // no revision check
#endif
#ifndef KELVANE_DRIVER_UNLOAD_IMAGE_COUNT
#define KELVANE_DRIVER_UNLOAD_IMAGE_COUNT  0        // no unload handler
#endif

CONST UINT32 _gUefiDriverRevision      = KELVANE_UEFI_DRIVER_REVISION;
CONST UINT8  _gDriverUnloadImageCount  = KELVANE_DRIVER_UNLOAD_IMAGE_COUNT;

// A failing constructor is reported and stops nothing: the next one runs.
VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_STATUS Status;

  Status = UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = UefiHiiServicesLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = UefiLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = HobLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeDebugPrintErrorLevelLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = FlashMapLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = VrelRegistrationLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeVariableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeQ7XCpLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeTscTimerLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = S3BootScriptLibInitialize (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = LocateChipsetServices (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

// The reverse of the constructors that have a destructor.
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  EFI_STATUS Status;

  Status = S3BootScriptLibDeinitialize (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeVariableLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = VrelRegistrationLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = FlashMapLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = DxeDebugPrintErrorLevelLibDestructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  return KelvaneEntryPoint (ImageHandle, SystemTable);
}

// The module has no unload function of its own.
EFI_STATUS
EFIAPI
ProcessModuleUnloadList (
  IN EFI_HANDLE ImageHandle
  )
{
  return EFI_SUCCESS;
}
