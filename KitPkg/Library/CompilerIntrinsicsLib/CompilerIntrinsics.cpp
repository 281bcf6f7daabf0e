// memcpy and memset for code the compiler generates (structure copies and
// clears). Written with volatile stores so they do not compile into calls of
// themselves.
#include <Base.h>

KELVANE_EXTERN_C_BEGIN

void *memcpy (void *Destination, const void *Source, UINTN Length);
void *memset (void *Buffer, int Value, UINTN Length);

void *
memcpy (void *Destination, const void *Source, UINTN Length)
{
  volatile UINT8 *To   = static_cast<volatile UINT8 *>(Destination);
  const UINT8    *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

void *
memset (void *Buffer, int Value, UINTN Length)
{
  volatile UINT8 *To = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Buffer;
}

KELVANE_EXTERN_C_END
