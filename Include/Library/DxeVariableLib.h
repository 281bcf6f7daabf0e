// Variable access set-up: finds the variable region and the SKU's variable
// store in the flash device map and prepares access for the phase it runs in.
#ifndef KELVANE_LIBRARY_DXE_VARIABLE_LIB_H_
#define KELVANE_LIBRARY_DXE_VARIABLE_LIB_H_

#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/SmmVariable.h>

// The SKU-matched lookup of the variable store region.
#define DXE_VARIABLE_STORE_SELECTOR  0xFFFFu
#define DXE_VARIABLE_STORE_INSTANCE  1

KELVANE_EXTERN_C_BEGIN

extern UINT64                     mVariableRegionAddress;
extern UINT64                     mVariableRegionSize;
extern VOID                      *mVariableStore;
extern EFI_RUNTIME_SERVICES      *mVariableRuntimeServices;
extern BOOLEAN                    mVariableAtRuntime;
extern EFI_EVENT                  mVariableExitBootServicesEvent;
extern EFI_SMM_SYSTEM_TABLE2     *mVariableSmst;
extern EFI_SMM_VARIABLE_PROTOCOL *mSmmVariable;

EFI_STATUS EFIAPI DxeVariableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeVariableLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI VariableExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS EFIAPI SmmVariableProtocolNotify (IN CONST EFI_GUID *Protocol, IN VOID *Interface, IN EFI_HANDLE Handle);

KELVANE_EXTERN_C_END

#endif
