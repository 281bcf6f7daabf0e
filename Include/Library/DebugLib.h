// Debug messages and assertions. A message is packed into a record and sent as
// a status code; nothing here formats text. The three call-site forms:
//   DEBUG ((Level, Format, ...))   prints when printing is enabled and Level
//                                  passes the fixed level mask;
//   ASSERT (Expression)            reports the expression's text after macro
//                                  expansion, so NULL reads "((void *) 0)";
//   ASSERT_EFI_ERROR (Status)      prints "\nASSERT_EFI_ERROR (Status = %r)\n"
//                                  at DEBUG_ERROR, then reports "!EFI_ERROR (Status)"
//                                  whatever the argument is called, so every
//                                  failed call reads the same in the log.
#ifndef KELVANE_LIBRARY_DEBUG_LIB_H_
#define KELVANE_LIBRARY_DEBUG_LIB_H_

#include <Uefi.h>
#include <Library/PcdLib.h>

#define DEBUG_INIT      0x00000001u
#define DEBUG_WARN      0x00000002u
#define DEBUG_LOAD      0x00000004u
#define DEBUG_FS        0x00000008u
#define DEBUG_INFO      0x00000040u
#define DEBUG_DISPATCH  0x00000080u
#define DEBUG_VARIABLE  0x00000100u
#define DEBUG_BM        0x00000400u
#define DEBUG_BLKIO     0x00001000u
#define DEBUG_NET       0x00004000u
#define DEBUG_UNDI      0x00010000u
#define DEBUG_LOADFILE  0x00020000u
#define DEBUG_EVENT     0x00080000u
#define DEBUG_GCD       0x00100000u
#define DEBUG_CACHE     0x00200000u
#define DEBUG_VERBOSE   0x00400000u
#define DEBUG_DEFAULT   0x08000000u  // no class: the default print level
#define DEBUG_ERROR     0x80000000u

#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED     0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED      0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED       0x04
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED 0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED  0x20

KELVANE_EXTERN_C_BEGIN

VOID    EFIAPI DebugPrint (IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
VOID    EFIAPI DebugAssert (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description);
BOOLEAN EFIAPI DebugAssertEnabled (VOID);
BOOLEAN EFIAPI DebugPrintEnabled (VOID);
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel);
// What a failed ASSERT_EFI_ERROR does, out of line so each site is one call:
// prints "\nASSERT_EFI_ERROR (Status = %r)\n" at DEBUG_ERROR (when the build
// prints it), then reports "!EFI_ERROR (Status)" at FileName, LineNumber.
VOID    EFIAPI DebugAssertEfiError (IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN EFI_STATUS Status);
// A flag, width or precision character of a conversion: '.', '-', '+', ' ', '0'-'9'.
BOOLEAN EFIAPI IsFlagWidthOrPrecision (IN CHAR8 Character);

KELVANE_EXTERN_C_END

// What DebugAssertEnabled, DebugPrintEnabled and DebugPrintLevelEnabled
// answer, decided by this build's constants alone: the macros below test
// these, so each call site folds to a constant and a disabled form leaves no
// code. The library functions answer the same for callers that take them by
// name.
constexpr BOOLEAN DebugAssertEnabledInBuild () {
  return (FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED) != 0;
}
constexpr BOOLEAN DebugPrintEnabledInBuild () {
  return (FixedPcdGet8 (PcdDebugPropertyMask) & DEBUG_PROPERTY_DEBUG_PRINT_ENABLED) != 0;
}
constexpr BOOLEAN DebugPrintLevelEnabledInBuild (UINTN ErrorLevel) {
  return (ErrorLevel & FixedPcdGet32 (PcdFixedDebugPrintErrorLevel)) != 0;
}

// The argument is macro-expanded on its way into _ASSERT, so the text that
// reaches the report is the expression after expansion.
#define _ASSERT(Expression)  DebugAssert (__FILE__, __LINE__, #Expression)

#define _DEBUG_PRINT(PrintLevel, ...)            \
  do {                                           \
    if (DebugPrintLevelEnabledInBuild (PrintLevel)) {   \
      DebugPrint (PrintLevel, ##__VA_ARGS__);    \
    }                                            \
  } while (FALSE)

#define DEBUG(Expression)        \
  do {                           \
    if (DebugPrintEnabledInBuild ()) {  \
      _DEBUG_PRINT Expression;   \
    }                            \
  } while (FALSE)

#define ASSERT(Expression)        \
  do {                            \
    if (DebugAssertEnabledInBuild ()) {  \
      if (!(Expression)) {        \
        _ASSERT (Expression);     \
      }                           \
    }                             \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                              \
  do {                                                                 \
    if (DebugAssertEnabledInBuild ()) {                                \
      if (EFI_ERROR (StatusParameter)) {                               \
        DebugAssertEfiError (__FILE__, __LINE__, (StatusParameter));   \
      }                                                                \
    }                                                                  \
  } while (FALSE)

#endif
