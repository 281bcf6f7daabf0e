#ifndef KELVANE_LIBRARY_IO_LIB_H_
#define KELVANE_LIBRARY_IO_LIB_H_

#include <Base.h>

KELVANE_EXTERN_C_BEGIN

// Raw port access: the one hardware seam for I/O space. The image executes
// in/out; the host hands the access to the simulated chipset.
UINT8  EFIAPI IoPortRead8 (IN UINT16 Port);
UINT16 EFIAPI IoPortRead16 (IN UINT16 Port);
UINT32 EFIAPI IoPortRead32 (IN UINT16 Port);
VOID   EFIAPI IoPortWrite8 (IN UINT16 Port, IN UINT8 Value);
VOID   EFIAPI IoPortWrite16 (IN UINT16 Port, IN UINT16 Value);
VOID   EFIAPI IoPortWrite32 (IN UINT16 Port, IN UINT32 Value);

// Kit operations: the 16- and 32-bit forms assert "(Port & 1) == 0" and
// "(Port & 3) == 0" and then access the port all the same. Writes return Value.
UINT8  EFIAPI IoRead8 (IN UINTN Port);
UINT16 EFIAPI IoRead16 (IN UINTN Port);
UINT32 EFIAPI IoRead32 (IN UINTN Port);
UINT8  EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value);

KELVANE_EXTERN_C_END

#endif
