// Unaligned loads and stores go byte by byte through CopyMem-free code so the
// compiler never assumes an alignment the data does not have.
#include <Uefi.h>
#include <Library/BaseLib.h>

namespace {

template <typename T>
T LoadLe (const void *Buffer)
{
  const UINT8 *Bytes = static_cast<const UINT8 *>(Buffer);
  T Value = 0;
  for (UINTN Index = 0; Index < sizeof (T); Index++) {
    Value |= static_cast<T>(static_cast<T>(Bytes[Index]) << (8 * Index));
  }
  return Value;
}

template <typename T>
T StoreLe (void *Buffer, T Value)
{
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < sizeof (T); Index++) {
    Bytes[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
  return Value;
}

}  // namespace

UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer) { return LoadLe<UINT16>(Buffer); }
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value) { return StoreLe<UINT16>(Buffer, Value); }
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer) { return LoadLe<UINT32>(Buffer); }
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value) { return StoreLe<UINT32>(Buffer, Value); }
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer) { return LoadLe<UINT64>(Buffer); }
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value) { return StoreLe<UINT64>(Buffer, Value); }
