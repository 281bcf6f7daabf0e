// The module's identity, fixed at build time in this one place: its file GUID
// (the default caller ID of its status codes) and its base name. The SMM
// library module (KELVANE_SMM_LIBRARY_MODULE), built from the same library
// sources, is a module of its own and names itself.
#ifndef KELVANE_GUID_MODULE_INFO_H_
#define KELVANE_GUID_MODULE_INFO_H_

#include <Uefi.h>

#ifdef KELVANE_SMM_LIBRARY_MODULE
inline EFI_GUID gEfiCallerIdGuid = {0x3B8C41E6, 0x9D27, 0x4A5F, {0xB1, 0x6E, 0x0C, 0x73, 0xD2, 0x58, 0x9A, 0x14}};
#define KELVANE_MODULE_BASE_NAME  "KelvaneSmmLib"
#else
inline EFI_GUID gEfiCallerIdGuid = {0x6E5D7B2A, 0x41C3, 0x4F0B, {0x9A, 0x27, 0x5B, 0xC0, 0x8D, 0x13, 0xE4, 0x71}};
#define KELVANE_MODULE_BASE_NAME  "KelvaneDxe"
#endif
inline CONST CHAR8 *CONST gEfiCallerBaseName = KELVANE_MODULE_BASE_NAME;

#endif
