// The instruction forms of the CPU and port primitives: the one place where
// the image touches the processor directly.
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>

UINT64
EFIAPI
AsmReadTsc (
  VOID
  )
{
  UINT32 Low;
  UINT32 High;
  // The counter arrives in two halves, EDX:EAX. The instruction does not serialize, so earlier
  // instructions may still be in progress when it is read.
  __asm__ __volatile__ ("rdtsc" : "=a" (Low), "=d" (High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID EFIAPI CpuPause (VOID) { __asm__ __volatile__ ("pause"); }
VOID EFIAPI CpuBreakpoint (VOID) { __asm__ __volatile__ ("int $3"); }
// The memory clobber, here and in DisableInterrupts, stops the compiler from moving memory
// accesses across the switch and so out of a critical section.
VOID EFIAPI EnableInterrupts (VOID) { __asm__ __volatile__ ("sti" ::: "memory"); }
VOID EFIAPI DisableInterrupts (VOID) { __asm__ __volatile__ ("cli" ::: "memory"); }

BOOLEAN
EFIAPI
GetInterruptState (
  VOID
  )
{
  UINT64 Flags;
  __asm__ __volatile__ ("pushfq\n\tpopq %0" : "=r" (Flags) :: "memory");
  // Bit 9 of RFLAGS is the interrupt enable flag.
  return (Flags & BIT9) != 0 ? TRUE : FALSE;
}

UINT8 EFIAPI IoPortRead8 (IN UINT16 Port)
{
  UINT8 Value;
  // The constraint lets a constant port up to 255 be encoded in the instruction; other ports go
  // through DX.
  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" (Port));
  return Value;
}

UINT16 EFIAPI IoPortRead16 (IN UINT16 Port)
{
  UINT16 Value;
  __asm__ __volatile__ ("inw %w1, %w0" : "=a" (Value) : "Nd" (Port));
  return Value;
}

UINT32 EFIAPI IoPortRead32 (IN UINT16 Port)
{
  UINT32 Value;
  __asm__ __volatile__ ("inl %w1, %0" : "=a" (Value) : "Nd" (Port));
  return Value;
}

// The operands are in AT&T order, value first and port second.
VOID EFIAPI IoPortWrite8 (IN UINT16 Port, IN UINT8 Value) { __asm__ __volatile__ ("outb %b0, %w1" :: "a" (Value), "Nd" (Port)); }
VOID EFIAPI IoPortWrite16 (IN UINT16 Port, IN UINT16 Value) { __asm__ __volatile__ ("outw %w0, %w1" :: "a" (Value), "Nd" (Port)); }
VOID EFIAPI IoPortWrite32 (IN UINT16 Port, IN UINT32 Value) { __asm__ __volatile__ ("outl %0, %w1" :: "a" (Value), "Nd" (Port)); }
