// The dead-loop module locator: CpuDeadLoop (declared in BaseLib.h) says which
// image called it before it spins; these are the steps it is built from.
#ifndef KELVANE_LIBRARY_DEAD_LOOP_LIB_H_
#define KELVANE_LIBRARY_DEAD_LOOP_LIB_H_

#include <Uefi.h>

// Every message of the locator carries the error bit and bit 27, so it passes
// the default print level before any configuration is loaded.
#define DEAD_LOOP_MESSAGE_LEVEL  0x88000000u

#define DEAD_LOOP_SCAN_STEP      16u
#define DEAD_LOOP_SCAN_PROBES    131072u     // 0x200000 bytes below the rounded address
#define DEAD_LOOP_NAME_SIZE      256u
#define DEAD_LOOP_NAME_RESERVE   10u         // kept free at the end of the name buffer

KELVANE_EXTERN_C_BEGIN

// While a dead loop spins, the address of its loop variable; null otherwise.
// A debugger (or a test) writes a non-zero value there to let CpuDeadLoop return.
extern volatile UINTN *volatile mCpuDeadLoopIndex;

// Prints the image that holds Address: its name (or the module's file GUID
// when it has none) with its base and Address's offset in it. The image base
// is the first "MZ" at a 16-byte boundary at or below Address, at most
// 0x1FFFF0 bytes down; the scan never reads address 0. Address 0 prints nothing.
VOID       EFIAPI PrintCallerModule (IN UINTN Address);

// The last component of the image's debug path, cut at its first dot, with
// the suffix ".efi", NUL-terminated in Buffer.
// Returns:
//   EFI_SUCCESS            Buffer holds the name;
//   EFI_INVALID_PARAMETER  a null Image or Buffer, or a BufferSize of 10 or less;
//   EFI_NOT_FOUND          no debug path, or the name does not fit in
//                          BufferSize - 10 characters (Buffer then holds what
//                          was copied, unterminated).
EFI_STATUS EFIAPI GetModuleNameFromImage (IN VOID *Image, OUT CHAR8 *Buffer, IN UINTN BufferSize);

// The NUL-terminated debug path in a PE32, PE32+ or TE image's CodeView
// (NB10, RSDS or MTOC) debug data, or null when there is none.
VOID *     EFIAPI PeCoffLoaderGetPdbPointer (IN VOID *Pe32Data);

// Little-endian header fields at any alignment.
UINT16     EFIAPI DeadLoopRead16 (IN UINTN Address);
UINT32     EFIAPI DeadLoopRead32 (IN UINTN Address);

KELVANE_EXTERN_C_END

#endif
