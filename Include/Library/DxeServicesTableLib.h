#ifndef KELVANE_LIBRARY_DXE_SERVICES_TABLE_LIB_H_
#define KELVANE_LIBRARY_DXE_SERVICES_TABLE_LIB_H_

#include <PiDxe.h>

KELVANE_EXTERN_C_BEGIN

extern EFI_DXE_SERVICES *gDS;

// Finds the DXE services table in the configuration table; returns the lookup's status.
EFI_STATUS EFIAPI DxeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

KELVANE_EXTERN_C_END

#endif
