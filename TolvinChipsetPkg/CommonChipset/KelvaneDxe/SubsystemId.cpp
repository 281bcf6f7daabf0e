// Placeholder: replaced by the subsystem ID choice and dispatch.
#include "KelvaneDxe.h"

DXE_CHIPSET_SERVICES_PROTOCOL *mDxeChipsetServices = nullptr;

EFI_STATUS EFIAPI LocateChipsetServices (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }
