// Kit operations on strings, lists, unaligned data, 64-bit arithmetic and the CPU.
#ifndef KELVANE_LIBRARY_BASE_LIB_H_
#define KELVANE_LIBRARY_BASE_LIB_H_

#include <Base.h>

typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert (sizeof (LIST_ENTRY) == 16, "");

KELVANE_EXTERN_C_BEGIN

UINTN         EFIAPI AsciiStrLen (IN CONST CHAR8 *String);
UINTN         EFIAPI AsciiStrSize (IN CONST CHAR8 *String);  // length plus the NUL
// Copies Source with its NUL into Destination of DestMax bytes. Returns
// RETURN_INVALID_PARAMETER for null pointers or DestMax 0, RETURN_BUFFER_TOO_SMALL
// when Source with its NUL does not fit (Destination is then left as it was),
// else RETURN_SUCCESS.
RETURN_STATUS EFIAPI AsciiStrCpyS (OUT CHAR8 *Destination, IN UINTN DestMax, IN CONST CHAR8 *Source);

LIST_ENTRY *  EFIAPI InitializeListHead (IN OUT LIST_ENTRY *ListHead);

UINT16        EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer);
UINT16        EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value);
UINT32        EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer);
UINT32        EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT64        EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer);
UINT64        EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value);

UINT64        EFIAPI LShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64        EFIAPI RShiftU64 (IN UINT64 Operand, IN UINTN Count);
UINT64        EFIAPI MultU64x32 (IN UINT64 Multiplicand, IN UINT32 Multiplier);  // low 64 bits
UINT64        EFIAPI DivU64x32 (IN UINT64 Dividend, IN UINT32 Divisor);

// CPU primitives. Each has an instruction form in the image and a host form
// that acts on the simulated processor.
UINT64        EFIAPI AsmReadTsc (VOID);
VOID          EFIAPI CpuPause (VOID);
VOID          EFIAPI CpuBreakpoint (VOID);
VOID          EFIAPI EnableInterrupts (VOID);
VOID          EFIAPI DisableInterrupts (VOID);
BOOLEAN       EFIAPI GetInterruptState (VOID);  // the interrupt flag, bit 9 of the flags register

// Built on the primitives above.
BOOLEAN       EFIAPI SaveAndDisableInterrupts (VOID);
BOOLEAN       EFIAPI SetInterruptState (IN BOOLEAN InterruptState);

// Reports where it was called from (the address behind the call in its
// caller), then spins until a debugger releases it.
KELVANE_REPORTS_ITS_CALLER VOID EFIAPI CpuDeadLoop (VOID);

KELVANE_EXTERN_C_END

#endif
