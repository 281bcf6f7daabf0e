// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>

VOID EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {}
VOID EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {}
BOOLEAN EFIAPI DebugAssertEnabled (VOID) { return (FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0; }
BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return (FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0; }
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel) { return (ErrorLevel & FixedPcdGet32 (PcdFixedDebugPrintErrorLevel)) != 0; }
