// The HII protocols are only located at start-up; their interfaces stay opaque.
#ifndef KELVANE_PROTOCOL_HII_H_
#define KELVANE_PROTOCOL_HII_H_

#include <Uefi.h>

// Being inline variables, these GUIDs can be included by many C++ sources and still have one
// definition each in the program.
inline EFI_GUID gEfiHiiStringProtocolGuid        = {0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};
inline EFI_GUID gEfiHiiDatabaseProtocolGuid      = {0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};
inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {0x587E72D7, 0xCC50, 0x4F79, {0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F}};
inline EFI_GUID gEfiHiiFontProtocolGuid          = {0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};
inline EFI_GUID gEfiHiiImageProtocolGuid         = {0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

// Incomplete types: pointers to them can be stored and passed, but using a member or sizeof does
// not compile. Each has its own tag, so a font pointer cannot be assigned to a string pointer
// without a cast.
typedef struct _EFI_HII_STRING_PROTOCOL         EFI_HII_STRING_PROTOCOL;
typedef struct _EFI_HII_DATABASE_PROTOCOL       EFI_HII_DATABASE_PROTOCOL;
typedef struct _EFI_HII_CONFIG_ROUTING_PROTOCOL EFI_HII_CONFIG_ROUTING_PROTOCOL;
typedef struct _EFI_HII_FONT_PROTOCOL           EFI_HII_FONT_PROTOCOL;
typedef struct _EFI_HII_IMAGE_PROTOCOL          EFI_HII_IMAGE_PROTOCOL;

#endif
