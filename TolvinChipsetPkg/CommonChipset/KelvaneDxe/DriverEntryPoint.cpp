// The image's entry point, called once by the DXE dispatcher.
#include "KelvaneDxe.h"
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/LoadedImage.h>

EFI_STATUS
EFIAPI
_DriverUnloadHandler (
  IN EFI_HANDLE ImageHandle
  )
{
  EFI_STATUS Status = ProcessModuleUnloadList (ImageHandle);
  if (!EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, gST);
  }
  return Status;
}

// Returns EFI_INCOMPATIBLE_VERSION, before anything else runs, when a
// non-zero _gUefiDriverRevision is above the system table's revision; else
// the driver entry's status. The destructors run only when that is an error.
EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  if (_gUefiDriverRevision != 0) {
    if (SystemTable->Hdr.Revision < _gUefiDriverRevision) {
      return EFI_INCOMPATIBLE_VERSION;
    }
  }

  ProcessLibraryConstructorList (ImageHandle, SystemTable);

  if (_gDriverUnloadImageCount != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **) &LoadedImage);
    ASSERT_EFI_ERROR (Status);
    if (!EFI_ERROR (Status) && LoadedImage != NULL) {
      LoadedImage->Unload = _DriverUnloadHandler;
    }
  }

  EFI_STATUS Status = ProcessModuleEntryPointList (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    ProcessLibraryDestructorList (ImageHandle, SystemTable);
  }
  return Status;
}
