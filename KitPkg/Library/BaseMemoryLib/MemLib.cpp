#include <Uefi.h>
#include <Library/BaseMemoryLib.h>

namespace {

// A word of memory that may alias anything: the copy reads and writes the
// caller's bytes eight at a time without claiming they were UINT64 objects.
typedef UINT64 __attribute__ ((__may_alias__)) MEMORY_WORD;

constexpr UINTN WordSize = sizeof (MEMORY_WORD);

}  // namespace

// A memmove: overlapping buffers are copied as if through a temporary.
//
// Where the destination and the source lie at the same offset from an 8-byte
// boundary the copy moves aligned words, with single bytes only for the
// unaligned head and tail; other pairs go byte by byte. An overlapping copy
// whose destination lies above its source runs from the end down, so no
// source byte is overwritten before it is read (a word-wise overlap is at
// least one word apart, as both lie at the same offset). The stores are
// volatile: the compiler neither turns the loops into memcpy or memmove
// calls, which the image has no library for, nor merges them.
VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN  CONST VOID *SourceBuffer,
  IN  UINTN      Length
  )
{
  UINTN   Destination = (UINTN) DestinationBuffer;
  UINTN   Source      = (UINTN) SourceBuffer;
  BOOLEAN Words       = ((Destination ^ Source) & (WordSize - 1)) == 0;

  if (Destination == Source) {
    return DestinationBuffer;
  }
  if (Destination > Source && Destination - Source < Length) {
    // Backwards: Index counts the bytes still to copy, from the start.
    for (UINTN Index = Length; Index > 0; ) {
      if (Words && Index >= WordSize && ((Destination + Index) & (WordSize - 1)) == 0) {
        Index -= WordSize;
        *(volatile MEMORY_WORD *) (Destination + Index) = *(const MEMORY_WORD *) (Source + Index);
      } else {
        Index--;
        *(volatile UINT8 *) (Destination + Index) = *(const UINT8 *) (Source + Index);
      }
    }
  } else {
    for (UINTN Index = 0; Index < Length; ) {
      if (Words && Length - Index >= WordSize && ((Destination + Index) & (WordSize - 1)) == 0) {
        *(volatile MEMORY_WORD *) (Destination + Index) = *(const MEMORY_WORD *) (Source + Index);
        Index += WordSize;
      } else {
        *(volatile UINT8 *) (Destination + Index) = *(const UINT8 *) (Source + Index);
        Index++;
      }
    }
  }
  return DestinationBuffer;
}

VOID *
EFIAPI
SetMem (
  OUT VOID  *Buffer,
  IN  UINTN Length,
  IN  UINT8 Value
  )
{
  // volatile keeps the compiler from turning this loop into a memset call.
  volatile UINT8 *Bytes = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
  }
  return Buffer;
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN  UINTN Length
  )
{
  return SetMem (Buffer, Length, 0);
}

INTN
EFIAPI
CompareMem (
  IN CONST VOID *DestinationBuffer,
  IN CONST VOID *SourceBuffer,
  IN UINTN      Length
  )
{
  const UINT8 *Left  = static_cast<const UINT8 *>(DestinationBuffer);
  const UINT8 *Right = static_cast<const UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return static_cast<INTN>(Left[Index]) - static_cast<INTN>(Right[Index]);
    }
  }
  return 0;
}

GUID *
EFIAPI
CopyGuid (
  OUT GUID       *DestinationGuid,
  IN  CONST GUID *SourceGuid
  )
{
  CopyMem (DestinationGuid, SourceGuid, sizeof (GUID));
  return DestinationGuid;
}

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID *Guid1,
  IN CONST GUID *Guid2
  )
{
  return CompareMem (Guid1, Guid2, sizeof (GUID)) == 0 ? TRUE : FALSE;
}
