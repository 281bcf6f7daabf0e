// Host forms of the CPU and port primitives: each hands the operation to the
// simulated machine. Without a machine attached, reads float high (all ones)
// and everything else does nothing, as an undecoded bus would.
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include "HostPrimitives.h"

// Null until the platform stores a table here, which it does after the module is loaded and before
// its entry point runs. The functions below test it on every call, so they can be used before
// that. Each loaded copy of the module has its own pointer and so its own machine.
KELVANE_HOST_PRIMITIVES *gKelvaneHostPrimitives = nullptr;

namespace {

UINT32 Read (UINT16 Port, UINT8 Width)
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  return P != NULL ? P->IoRead (P->Context, Port, Width) : 0xFFFFFFFFu;
}

VOID Write (UINT16 Port, UINT8 Width, UINT32 Value)
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  if (P != NULL) {
    P->IoWrite (P->Context, Port, Width, Value);
  }
}

VOID SetInterruptFlag (BOOLEAN Enabled)
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  if (P != NULL) {
    P->SetInterruptFlag (P->Context, Enabled);
  }
}

}  // namespace

// The cast keeps the low bytes: with no machine attached, 0xFFFFFFFF becomes 0xFF here and 0xFFFF
// in the 16-bit read.
UINT8  EFIAPI IoPortRead8 (IN UINT16 Port) { return (UINT8) Read (Port, 1); }
UINT16 EFIAPI IoPortRead16 (IN UINT16 Port) { return (UINT16) Read (Port, 2); }
UINT32 EFIAPI IoPortRead32 (IN UINT16 Port) { return Read (Port, 4); }
VOID   EFIAPI IoPortWrite8 (IN UINT16 Port, IN UINT8 Value) { Write (Port, 1, Value); }
VOID   EFIAPI IoPortWrite16 (IN UINT16 Port, IN UINT16 Value) { Write (Port, 2, Value); }
VOID   EFIAPI IoPortWrite32 (IN UINT16 Port, IN UINT32 Value) { Write (Port, 4, Value); }

UINT64
EFIAPI
AsmReadTsc (
  VOID
  )
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  // Unlike a port read, the counter answers 0 without a machine, so code that measures a
  // difference sees no time pass.
  return P != NULL ? P->ReadTsc (P->Context) : 0;
}

VOID
EFIAPI
CpuPause (
  VOID
  )
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  if (P != NULL) {
    P->Pause (P->Context);
  }
}

VOID
EFIAPI
CpuBreakpoint (
  VOID
  )
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  if (P != NULL) {
    P->Breakpoint (P->Context);
  }
}

VOID EFIAPI EnableInterrupts (VOID) { SetInterruptFlag (TRUE); }
VOID EFIAPI DisableInterrupts (VOID) { SetInterruptFlag (FALSE); }

BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  KELVANE_HOST_PRIMITIVES *P = gKelvaneHostPrimitives;
  // Without a machine the flag always reads as enabled, even after DisableInterrupts, because
  // SetInterruptFlag then keeps nothing.
  return P != NULL ? P->GetInterruptFlag (P->Context) : TRUE;
}
