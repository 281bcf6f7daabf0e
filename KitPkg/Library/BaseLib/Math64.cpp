#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

// Shifts of 64 or more are programming errors; they yield 0 rather than the
// undefined result of the native shift.
UINT64
EFIAPI
LShiftU64 (
  IN UINT64 Operand,
  IN UINTN  Count
  )
{
  ASSERT (Count < 64);
  return Count < 64 ? Operand << Count : 0;
}

UINT64
EFIAPI
RShiftU64 (
  IN UINT64 Operand,
  IN UINTN  Count
  )
{
  ASSERT (Count < 64);
  return Count < 64 ? Operand >> Count : 0;
}

UINT64
EFIAPI
MultU64x32 (
  IN UINT64 Multiplicand,
  IN UINT32 Multiplier
  )
{
  return Multiplicand * Multiplier;
}

UINT64
EFIAPI
DivU64x32 (
  IN UINT64 Dividend,
  IN UINT32 Divisor
  )
{
  ASSERT (Divisor != 0);
  return Divisor != 0 ? Dividend / Divisor : 0;
}
