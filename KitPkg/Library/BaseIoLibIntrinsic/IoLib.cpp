// Port I/O with the alignment checks of the kit: a misaligned port is a
// programming error, reported and then accessed all the same.
#include <Uefi.h>
#include <Library/IoLib.h>
#include <Library/DebugLib.h>

UINT8 EFIAPI IoRead8 (IN UINTN Port) { return IoPortRead8 (static_cast<UINT16>(Port)); }

UINT16 EFIAPI IoRead16 (IN UINTN Port)
{
  ASSERT ((Port & 1) == 0);
  return IoPortRead16 (static_cast<UINT16>(Port));
}

UINT32 EFIAPI IoRead32 (IN UINTN Port)
{
  ASSERT ((Port & 3) == 0);
  return IoPortRead32 (static_cast<UINT16>(Port));
}

UINT8 EFIAPI IoWrite8 (IN UINTN Port, IN UINT8 Value)
{
  IoPortWrite8 (static_cast<UINT16>(Port), Value);
  return Value;
}

UINT16 EFIAPI IoWrite16 (IN UINTN Port, IN UINT16 Value)
{
  ASSERT ((Port & 1) == 0);
  IoPortWrite16 (static_cast<UINT16>(Port), Value);
  return Value;
}

UINT32 EFIAPI IoWrite32 (IN UINTN Port, IN UINT32 Value)
{
  ASSERT ((Port & 3) == 0);
  IoPortWrite32 (static_cast<UINT16>(Port), Value);
  return Value;
}
