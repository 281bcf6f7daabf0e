// Client of the platform's runtime pointer registration service. It hides
// whether the service is there yet, whether the image is a runtime image
// (only then is anything registered) and whether it runs in SMM (inert there).
#ifndef KELVANE_LIBRARY_VREL_REGISTRATION_LIB_H_
#define KELVANE_LIBRARY_VREL_REGISTRATION_LIB_H_

#include <Uefi.h>
#include <Protocol/VrelRegistration.h>

KELVANE_EXTERN_C_BEGIN

extern VREL_REGISTRATION_PROTOCOL *mVrelRegistration;
extern BOOLEAN                     mVrelImageIsRuntime;
extern EFI_EVENT                   mVrelRegEvent;

// Pointer is the address of a pointer-sized variable. Returns the service's
// status, or EFI_ABORTED without calling it when the service is not located
// or the image is not a runtime image.
EFI_STATUS EFIAPI VrelRegisterPointer (IN VOID **Pointer);
EFI_STATUS EFIAPI VrelUnregisterPointer (IN VOID **Pointer);

EFI_STATUS EFIAPI VrelRegistrationLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VrelRegistrationLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
VOID       EFIAPI VrelRegistrationProtocolNotify (IN EFI_EVENT Event, IN VOID *Context);

KELVANE_EXTERN_C_END

#endif
