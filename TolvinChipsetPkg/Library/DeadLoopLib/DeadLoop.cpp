// Placeholder: replaced by the library's real implementation.
#include <Uefi.h>
#include <Library/BaseLib.h>

VOID EFIAPI CpuDeadLoop (VOID) {}
