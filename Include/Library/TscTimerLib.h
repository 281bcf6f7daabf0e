#ifndef KELVANE_LIBRARY_TSC_TIMER_LIB_H_
#define KELVANE_LIBRARY_TSC_TIMER_LIB_H_

#include <Uefi.h>

// The chipset locations the calibration reaches through the 0xCF8 mechanism
// (PCI library addresses: bus 0, device 31, functions 0 and 2).
#define TSC_TIMER_ACPI_ENABLE_ADDRESS    0xF8044u  // function 0, register 0x44, bit 7
#define TSC_TIMER_ACPI_BASE_ADDRESS      0xF8040u  // function 0, register 0x40, 16 bits
#define TSC_TIMER_ACPI_BASE_F2_ADDRESS   0xFA040u  // function 2, register 0x40, read for the timer
#define TSC_TIMER_ACPI_ENABLE_BIT        0x80u
#define TSC_TIMER_PM_TIMER_OFFSET        8u

// 3580 ticks of the 3.579545 MHz timer: S + 3579 - N turns negative (bit 23,
// so a wrapping 24-bit timer and a 32-bit one behave alike) one tick later.
#define TSC_TIMER_WAIT_TICKS_MINUS_ONE   3579u
#define TSC_TIMER_WRAP_WINDOW_BIT        0x00800000u
#define TSC_TIMER_TICKS_TO_HZ            1000u

// Bound of the wait, in timer reads. A working timer ends the wait within
// 1.0002 ms; each pass costs at least one port read and one CpuPause, so
// even at 50 ns a pass (faster than any chipset answers a timer read) a
// working timer needs about 20,000 passes. A timer that never reaches the
// target is given up on after this many, about a second on real hardware.
#define TSC_TIMER_MAX_TIMER_READS        0x100000u

KELVANE_EXTERN_C_BEGIN

// The final frequency in Hz, adopted or measured; 0 until the constructor has
// run, and 0 when nothing could be adopted or measured.
extern UINT64 mTscFrequency;

EFI_STATUS EFIAPI DxeTscTimerLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
UINT64     EFIAPI CalculateTscFrequency (VOID);

KELVANE_EXTERN_C_END

#endif
