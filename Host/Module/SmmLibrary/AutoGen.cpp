// The start-up and tear-down lists of the SMM library module: what a board's
// SMM driver that carries the boot script library runs, built from the same
// library sources as the driver. Loaded into SMM, its boot script constructor
// takes the SMM branch (SMM record, SMM ready-to-lock and boot-time-end
// notifications); the module itself does nothing else, so what it shows is
// the library's SMM behaviour alone.
//
// Only the libraries the boot script library needs are constructed: the
// service tables, the HOB list and the table itself. The DXE print-level
// library is left out: its constructor installs a DXE protocol and registers
// an exit-boot-services DXE event, which SMM code cannot take. Without it the
// module prints at the build default level: an unconstructed print level
// answers the default and calls nothing.
#include "../../../TolvinChipsetPkg/CommonChipset/KelvaneDxe/KelvaneDxe.h"
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

CONST UINT32 _gUefiDriverRevision     = 0x00000000u;  // no revision check
CONST UINT8  _gDriverUnloadImageCount = 0;            // no unload handler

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
  Status = UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = UefiLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = HobLibConstructor (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
  Status = S3BootScriptLibInitialize (ImageHandle, SystemTable);
  ASSERT_EFI_ERROR (Status);
}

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
}

// The module's work is its library's notifications: its entry arms nothing.
EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ProcessModuleUnloadList (
  IN EFI_HANDLE ImageHandle
  )
{
  return EFI_SUCCESS;
}
