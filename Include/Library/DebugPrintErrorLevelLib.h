#ifndef KELVANE_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define KELVANE_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Uefi.h>
#include <Protocol/DebugMask.h>

// "DebugMessageConfig" is read into a buffer of this size; a larger variable
// is refused by the read.
#define DEBUG_MESSAGE_CONFIG_SIZE         23u
#define DEBUG_MESSAGE_CONFIG_PRESET       0u   // offset of the preset byte
#define DEBUG_MESSAGE_CONFIG_CUSTOM       4u   // offset of the custom switch
#define DEBUG_MESSAGE_CONFIG_FIRST_CLASS  5u   // offsets 5..21: one switch per class
#define DEBUG_MESSAGE_CONFIG_HOB_DATA_SIZE 8u  // the HOB's data: the mask and 4 unread bytes

KELVANE_EXTERN_C_BEGIN

// The current print level that DebugPrint tests every message against. Loads
// the configuration on its first call at TPL_CALLBACK or below that gets a
// final answer; before the constructor has run it is the build default.
UINT32     EFIAPI GetDebugPrintErrorLevel (VOID);

EFI_STATUS EFIAPI DxeDebugPrintErrorLevelLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeDebugPrintErrorLevelLibDestructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
// The constructor's exit-boot-services notification: sets the
// boot-services-ended flag, nothing else.
VOID       EFIAPI DebugPrintErrorLevelExitBootServicesNotify (IN EFI_EVENT Event, IN VOID *Context);

// The members of the EFI_DEBUG_MASK_PROTOCOL instance installed on the image handle.
EFI_STATUS EFIAPI GetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN OUT UINTN *CurrentDebugMask);
EFI_STATUS EFIAPI SetDebugMask (IN EFI_DEBUG_MASK_PROTOCOL *This, IN UINTN NewDebugMask);

// Maps a "DebugMessageConfig" buffer to a print level: the preset of byte 0
// while byte 4 is zero, else the OR of the classes whose switch is non-zero.
UINT32     EFIAPI DebugMessageConfigToMask (IN CONST UINT8 *Config);

KELVANE_EXTERN_C_END

#endif
