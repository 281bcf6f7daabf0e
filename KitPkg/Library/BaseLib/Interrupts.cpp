#include <Uefi.h>
#include <Library/BaseLib.h>

// Returns whether interrupts were enabled before the call.
BOOLEAN
EFIAPI
SaveAndDisableInterrupts (
  VOID
  )
{
  BOOLEAN InterruptState = GetInterruptState ();
  DisableInterrupts ();
  return InterruptState;
}

// Enables interrupts when InterruptState is TRUE, else leaves them disabled.
BOOLEAN
EFIAPI
SetInterruptState (
  IN BOOLEAN InterruptState
  )
{
  if (InterruptState) {
    EnableInterrupts ();
  } else {
    DisableInterrupts ();
  }
  return InterruptState;
}
