// Debug messages and assertions as status codes. Nothing here turns a message
// into text: DebugPrint packs the format string and the raw argument values
// into a debug message record, DebugAssert packs file, line and expression
// into an assertion record, and both hand the record to ReportStatusCodeEx.
// Whoever listens behind the status code service formats them.
//
// Both operations build their record in their own frame and read only fixed
// settings and the current print level, so a notification that interrupts a
// message and prints its own is safe, at any TPL, and before any constructor
// has run (the print level is then the build default and the report goes
// nowhere until the boot services table is known).
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DebugPrintErrorLevelLib.h>
#include <Library/PcdLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Guid/StatusCodeDataTypeDebug.h>

namespace {

// The frame buffer of DebugPrint: the record starts 4 bytes in so that its
// argument area, 8 bytes in, is 8-byte aligned. 4 + 4 + 96 + 104 = 208.
constexpr UINTN DebugPrintBufferSize = 208;
constexpr UINTN DebugPrintRecordOffset = 4;
static_assert (DebugPrintRecordOffset + DEBUG_INFO_MAX_SIZE == DebugPrintBufferSize, "the largest record fills the buffer");

}  // namespace

// Characters between a '%' and its conversion that DebugPrint passes over:
// flags, field width and precision digits.
BOOLEAN
EFIAPI
IsFlagWidthOrPrecision (
  IN CHAR8 Character
  )
{
  return Character == '.' || Character == '-' || Character == '+' || Character == ' ' ||
         (Character >= '0' && Character <= '9');
}

BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  )
{
  return DebugAssertEnabledInBuild ();
}

BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  )
{
  return DebugPrintEnabledInBuild ();
}

VOID
EFIAPI
DebugAssertEfiError (
  IN CONST CHAR8 *FileName,
  IN UINTN       LineNumber,
  IN EFI_STATUS  Status
  )
{
  DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", Status));
  DebugAssert (FileName, LineNumber, "!EFI_ERROR (Status)");
}

// The fixed level mask: a message whose level shares no bit with it is never packed.
BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN ErrorLevel
  )
{
  return DebugPrintLevelEnabledInBuild (ErrorLevel);
}

// Packs one message and sends it as a debug status code. Dropped without a
// report: a null format (asserted), a level the current print level does not
// pass, a format of more than 103 characters, and a format whose arguments
// need more than the twelve slots (asserted). Each conversion takes exactly
// one argument of the width the packing rules give it, so a listener can walk
// the slots with the same rules.
VOID
EFIAPI
DebugPrint (
  IN UINTN       ErrorLevel,
  IN CONST CHAR8 *Format,
  ...
  )
{
  UINT64  Buffer[DebugPrintBufferSize / sizeof (UINT64)];
  UINT8   *Record;
  UINT64  *BaseListMarker;
  CHAR8   *FormatString;
  UINTN   FormatSize;
  VA_LIST VaListMarker;

  if (Format == NULL) {
    ASSERT (Format != NULL);
    return;
  }

  if ((ErrorLevel & GetDebugPrintErrorLevel ()) == 0) {
    return;
  }

  FormatSize = AsciiStrSize (Format);
  if (DebugPrintRecordOffset + DEBUG_INFO_FORMAT_OFFSET + FormatSize > DebugPrintBufferSize) {
    return;
  }

  // Unused slots and the upper halves of 4-byte slots read as zero.
  ZeroMem (Buffer, sizeof (Buffer));
  Record = reinterpret_cast<UINT8 *>(Buffer) + DebugPrintRecordOffset;
  reinterpret_cast<EFI_DEBUG_INFO *>(Record)->ErrorLevel = static_cast<UINT32>(ErrorLevel);
  BaseListMarker = reinterpret_cast<UINT64 *>(Record + DEBUG_INFO_ARGUMENTS_OFFSET);
  FormatString   = reinterpret_cast<CHAR8 *>(Record + DEBUG_INFO_FORMAT_OFFSET);
  AsciiStrCpyS (FormatString, DEBUG_INFO_MAX_FORMAT_SIZE, Format);

  // Reserves the next slot before anything is written to it: past the twelfth
  // the marker would run into the format string, and the message is dropped.
  auto Pack = [&](UINT64 Value) -> BOOLEAN {
    UINT64 *Slot = BaseListMarker;
    BaseListMarker++;
    if ((CHAR8 *)BaseListMarker > FormatString) {
      ASSERT ((CHAR8 *)BaseListMarker <= FormatString);
      return FALSE;
    }
    *Slot = Value;
    return TRUE;
  };

  VA_START (VaListMarker, Format);
  // The walk reads the copy, which is NUL-terminated within the record.
  for (CONST CHAR8 *Cursor = FormatString; *Cursor != '\0'; Cursor++) {
    if (*Cursor != '%') {
      continue;
    }

    BOOLEAN Long = FALSE;
    for (Cursor++; ; Cursor++) {
      if (IsFlagWidthOrPrecision (*Cursor)) {
        continue;
      }
      if (*Cursor == 'l' || *Cursor == 'L') {
        Long = TRUE;
        continue;
      }
      if (*Cursor == '*') {
        // A field width or precision given as an argument: a UINTN.
        if (!Pack (VA_ARG (VaListMarker, UINT64))) {
          VA_END (VaListMarker);
          return;
        }
        continue;
      }
      break;
    }

    if (*Cursor == '\0') {
      // A trailing '%' or '%' and flags: the conversion is the character
      // before the NUL, which takes nothing, and the walk ends there.
      Cursor--;
      continue;
    }

    BOOLEAN Takes = TRUE;
    UINT64  Value = 0;
    switch (*Cursor) {
      case 'd':
      case 'u':
      case 'x':
      case 'X':
        Value = Long ? VA_ARG (VaListMarker, UINT64) : static_cast<UINT64>(VA_ARG (VaListMarker, UINT32));
        break;
      case 'p':
      case 's':
      case 'S':
      case 'a':
      case 'g':
      case 't':
      case 'c':
      case 'r':
        // Pointers, a character passed as UINTN, an EFI_STATUS: 8 bytes each.
        Value = VA_ARG (VaListMarker, UINT64);
        break;
      default:
        // '%' itself and conversions outside the table take nothing.
        Takes = FALSE;
        break;
    }
    if (Takes && !Pack (Value)) {
      VA_END (VaListMarker);
      return;
    }
  }
  VA_END (VaListMarker);

  if (ReportDebugCodeEnabled ()) {
    ReportStatusCodeEx (
      DEBUG_INFO_CODE_TYPE,
      DEBUG_INFO_CODE_VALUE,
      0,
      nullptr,
      &gEfiStatusCodeDataTypeDebugGuid,
      Record,
      DEBUG_INFO_FORMAT_OFFSET + FormatSize
      );
  }
}

// Reports a failed assertion, then stops at a breakpoint (bit 4 of the debug
// property mask), enters the dead loop (bit 5), or returns. Bit 4 wins when
// both are set. The call site has tested DebugAssertEnabled.
//
// The record is at most 200 bytes: a long description is cut so the record is
// exactly 200 bytes; a file name too long for that keeps its first 158
// characters and the description becomes empty. A null file name or
// description counts as an empty string.
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8 *FileName,
  IN UINTN       LineNumber,
  IN CONST CHAR8 *Description
  )
{
  UINT64 Buffer[DEBUG_ASSERT_MAX_SIZE / sizeof (UINT64)];
  UINT8  *Record;
  CHAR8  *FileNameCopy;
  CHAR8  *DescriptionCopy;
  UINTN  FileNameSize;
  UINTN  DescriptionSize;
  UINT8  PropertyMask;

  if (FileName == NULL) {
    FileName = "";
  }
  if (Description == NULL) {
    Description = "";
  }

  FileNameSize    = AsciiStrSize (FileName);
  DescriptionSize = AsciiStrSize (Description);
  if (DEBUG_ASSERT_FILE_NAME_OFFSET + FileNameSize + DescriptionSize > DEBUG_ASSERT_MAX_SIZE) {
    if (DEBUG_ASSERT_FILE_NAME_OFFSET + FileNameSize < DEBUG_ASSERT_MAX_SIZE) {
      DescriptionSize = DEBUG_ASSERT_MAX_SIZE - DEBUG_ASSERT_FILE_NAME_OFFSET - FileNameSize;
    } else {
      FileNameSize    = DEBUG_ASSERT_MAX_SIZE - DEBUG_ASSERT_FILE_NAME_OFFSET - 1;
      DescriptionSize = 1;
    }
  }

  ZeroMem (Buffer, sizeof (Buffer));
  Record = reinterpret_cast<UINT8 *>(Buffer);
  *reinterpret_cast<UINT32 *>(Record + DEBUG_ASSERT_LINE_NUMBER_OFFSET) = static_cast<UINT32>(LineNumber);

  FileNameCopy = reinterpret_cast<CHAR8 *>(Record + DEBUG_ASSERT_FILE_NAME_OFFSET);
  CopyMem (FileNameCopy, FileName, FileNameSize);
  FileNameCopy[FileNameSize - 1] = '\0';

  DescriptionCopy = FileNameCopy + FileNameSize;
  CopyMem (DescriptionCopy, Description, DescriptionSize);
  DescriptionCopy[DescriptionSize - 1] = '\0';

  if (ReportErrorCodeEnabled ()) {
    ReportStatusCodeEx (
      DEBUG_ASSERT_CODE_TYPE,
      DEBUG_ASSERT_CODE_VALUE,
      0,
      nullptr,
      nullptr,
      Record,
      DEBUG_ASSERT_FILE_NAME_OFFSET + FileNameSize + DescriptionSize
      );
  }

  PropertyMask = FixedPcdGet8 (PcdDebugPropertyMask);
  if ((PropertyMask & DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED) != 0) {
    CpuBreakpoint ();
  } else if ((PropertyMask & DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED) != 0) {
    CpuDeadLoop ();
  }
}
