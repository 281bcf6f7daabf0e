#ifndef KELVANE_LIBRARY_S3_BOOT_SCRIPT_LIB_H_
#define KELVANE_LIBRARY_S3_BOOT_SCRIPT_LIB_H_

#include <Uefi.h>

// Width codes are stored as given; the resume code gives them their meaning.
typedef enum {
  S3BootScriptWidthUint8,
  S3BootScriptWidthUint16,
  S3BootScriptWidthUint32,
  S3BootScriptWidthUint64,
  S3BootScriptWidthFifoUint8,
  S3BootScriptWidthFifoUint16,
  S3BootScriptWidthFifoUint32,
  S3BootScriptWidthFifoUint64,
  S3BootScriptWidthFillUint8,
  S3BootScriptWidthFillUint16,
  S3BootScriptWidthFillUint32,
  S3BootScriptWidthFillUint64,
  S3BootScriptWidthMaximum
} S3_BOOT_SCRIPT_LIB_WIDTH;

KELVANE_EXTERN_C_BEGIN

// Appends one PCI configuration write entry. Returns EFI_INVALID_PARAMETER for
// the 64-bit width codes (and for an entry that would not fit 255 bytes),
// EFI_OUT_OF_RESOURCES when there is no room, else EFI_SUCCESS.
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgWrite (IN UINT32 Width, IN UINT64 Address, IN UINTN Count, IN VOID *Buffer);

EFI_STATUS EFIAPI S3BootScriptLibInitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI S3BootScriptLibDeinitialize (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

KELVANE_EXTERN_C_END

#endif
