#ifndef KELVANE_LIBRARY_UEFI_HII_SERVICES_LIB_H_
#define KELVANE_LIBRARY_UEFI_HII_SERVICES_LIB_H_

#include <Uefi.h>
#include <Protocol/Hii.h>

KELVANE_EXTERN_C_BEGIN

extern EFI_HII_STRING_PROTOCOL         *gHiiString;
extern EFI_HII_DATABASE_PROTOCOL       *gHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL           *gHiiFont;
extern EFI_HII_IMAGE_PROTOCOL          *gHiiImage;

// Locates the string, database and configuration routing protocols (success of
// each asserted), then font and image (results ignored). Returns EFI_SUCCESS.
EFI_STATUS EFIAPI UefiHiiServicesLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

KELVANE_EXTERN_C_END

#endif
