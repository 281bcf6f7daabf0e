#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>

// Counts up to PcdMaximumAsciiStringLength characters; a longer string is a
// programming error (asserted) and its length is reported as that limit.
UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8 *String
  )
{
  ASSERT (String != NULL);
  if (String == NULL) {
    return 0;
  }

  UINTN Length = 0;
  while (String[Length] != '\0') {
    if (Length >= FixedPcdGet32 (PcdMaximumAsciiStringLength)) {
      ASSERT (Length < FixedPcdGet32 (PcdMaximumAsciiStringLength));
      break;
    }
    Length++;
  }
  return Length;
}

UINTN
EFIAPI
AsciiStrSize (
  IN CONST CHAR8 *String
  )
{
  if (String == NULL) {
    return 0;
  }
  return AsciiStrLen (String) + 1;
}

RETURN_STATUS
EFIAPI
AsciiStrCpyS (
  OUT CHAR8       *Destination,
  IN  UINTN       DestMax,
  IN  CONST CHAR8 *Source
  )
{
  if (Destination == NULL || Source == NULL || DestMax == 0) {
    return RETURN_INVALID_PARAMETER;
  }

  // Measure first: a source that does not fit leaves the destination as it was.
  UINTN Length = 0;
  while (Source[Length] != '\0') {
    if (Length + 1 >= DestMax) {
      return RETURN_BUFFER_TOO_SMALL;
    }
    Length++;
  }
  for (UINTN Index = 0; Index <= Length; Index++) {
    Destination[Index] = Source[Index];
  }
  return RETURN_SUCCESS;
}
