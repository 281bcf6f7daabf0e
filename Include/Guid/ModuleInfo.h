// The module's identity, fixed at build time in this one place: its file GUID
// (the default caller ID of its status codes) and its base name. The SMM
// library module (KELVANE_SMM_LIBRARY_MODULE), built from the same library
// sources, names itself (its status codes keep the file GUID as caller ID).
#ifndef KELVANE_GUID_MODULE_INFO_H_
#define KELVANE_GUID_MODULE_INFO_H_

#include <Uefi.h>

inline EFI_GUID gEfiCallerIdGuid = {0x6E5D7B2A, 0x41C3, 0x4F0B, {0x9A, 0x27, 0x5B, 0xC0, 0x8D, 0x13, 0xE4, 0x71}};
#ifdef KELVANE_SMM_LIBRARY_MODULE
#define KELVANE_MODULE_BASE_NAME  "KelvaneSmmLib"
#else
#define KELVANE_MODULE_BASE_NAME  "KelvaneDxe"
#endif
inline CONST CHAR8 *CONST gEfiCallerBaseName = KELVANE_MODULE_BASE_NAME;

#endif
