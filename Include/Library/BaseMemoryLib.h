#ifndef KELVANE_LIBRARY_BASE_MEMORY_LIB_H_
#define KELVANE_LIBRARY_BASE_MEMORY_LIB_H_

#include <Base.h>

KELVANE_EXTERN_C_BEGIN

// Overlapping buffers are handled: CopyMem behaves as a memmove.
VOID *  EFIAPI CopyMem (OUT VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
VOID *  EFIAPI SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *  EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length);
// 0 when equal, else the difference of the first differing bytes.
INTN    EFIAPI CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
GUID *  EFIAPI CopyGuid (OUT GUID *DestinationGuid, IN CONST GUID *SourceGuid);
BOOLEAN EFIAPI CompareGuid (IN CONST GUID *Guid1, IN CONST GUID *Guid2);

KELVANE_EXTERN_C_END

#endif
