/*
 * Lays out the UEFI loaded image protocol, through which an image can learn where it was loaded,
 * what options it was given and which memory types hold its code and data. The asserts pin the
 * layout shared with the firmware.
 */
#ifndef KELVANE_PROTOCOL_LOADED_IMAGE_H_
#define KELVANE_PROTOCOL_LOADED_IMAGE_H_

#include <Uefi.h>

inline EFI_GUID gEfiLoadedImageProtocolGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION  0x1000

typedef struct {
  UINT32                    Revision;
  EFI_HANDLE                ParentHandle;
  EFI_SYSTEM_TABLE         *SystemTable;
  EFI_HANDLE                DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID                     *Reserved;
  UINT32                    LoadOptionsSize;
  VOID                     *LoadOptions;
  VOID                     *ImageBase;
  UINT64                    ImageSize;
  /* The two memory types are 4-byte enums at 0x50 and 0x54, which leaves Unload at 0x58 without
     padding. */
  EFI_MEMORY_TYPE           ImageCodeType;
  EFI_MEMORY_TYPE           ImageDataType;
  EFI_IMAGE_UNLOAD          Unload;
} EFI_LOADED_IMAGE_PROTOCOL;
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 0x10, "");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50, "");
static_assert (OFFSET_OF (EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "");
static_assert (sizeof (EFI_LOADED_IMAGE_PROTOCOL) == 0x60, "");

#endif
