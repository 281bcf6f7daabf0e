// TSC frequency: adopted from the configuration table when another module has
// published it, else measured once against the ACPI power-management timer
// and published there for every later module.
#include <Uefi.h>
#include <Guid/Guids.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/TscTimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

UINT64 mTscFrequency = 0;

// Measures TSC ticks per second over 3580 ticks of the ACPI PM timer.
//
// Enables the chipset's ACPI I/O range at PcdAcpiIoPortBaseAddress when its
// enable bit is clear; an enabled range is left as the chipset has it. The
// timer is read at function 2's copy of the base. The order of the reads is
// what makes the result right: timer before TSC at the start, TSC right after
// the last timer reading at the end.
//
// Returns the frequency in Hz, or 0 when the timer never reached the end of
// the wait (a dead timer, or a port that decodes nothing) or the TSC did not
// move; one error message names which.
UINT64
EFIAPI
CalculateTscFrequency (
  VOID
  )
{
  if ((PciCf8Read8 (TSC_TIMER_ACPI_ENABLE_ADDRESS) & TSC_TIMER_ACPI_ENABLE_BIT) == 0) {
    PciCf8Write16 (TSC_TIMER_ACPI_BASE_ADDRESS, FixedPcdGet16 (PcdAcpiIoPortBaseAddress));
    PciCf8Or8 (TSC_TIMER_ACPI_ENABLE_ADDRESS, TSC_TIMER_ACPI_ENABLE_BIT);
  }

  // Bits 1..0 of the base register are not address bits.
  UINT16 TimerPort = (UINT16) ((PciCf8Read16 (TSC_TIMER_ACPI_BASE_F2_ADDRESS) & ~0x3u) + TSC_TIMER_PM_TIMER_OFFSET);

  UINT32 Target   = IoRead32 (TimerPort) + TSC_TIMER_WAIT_TICKS_MINUS_ONE;
  UINT64 StartTsc = AsmReadTsc ();

  for (UINT32 Reads = 1; ; Reads++) {
    UINT32 Now = IoRead32 (TimerPort);
    if (((Target - Now) & TSC_TIMER_WRAP_WINDOW_BIT) != 0) {
      break;
    }
    if (Reads >= TSC_TIMER_MAX_TIMER_READS) {
      DEBUG ((DEBUG_ERROR, "TSC calibration: ACPI PM timer at port 0x%x did not advance, no TSC frequency\n", TimerPort));
      return 0;
    }
    CpuPause ();
  }
  UINT64 EndTsc = AsmReadTsc ();

  if (EndTsc == StartTsc) {
    DEBUG ((DEBUG_ERROR, "TSC calibration: TSC did not advance, no TSC frequency\n"));
    return 0;
  }
  return MultU64x32 (EndTsc - StartTsc, TSC_TIMER_TICKS_TO_HZ);
}

// Start-up step 12. Makes gTscFrequencyGuid's table hold the TSC frequency,
// adopting a published one unchanged (no hardware is touched then).
//
// Returns EFI_SUCCESS always. A published table with a null pointer, a failed
// allocation or a failed measurement leaves mTscFrequency 0 and installs
// nothing; the first two are reported as assertions.
EFI_STATUS
EFIAPI
DxeTscTimerLibConstructor (
  IN EFI_HANDLE       ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
  )
{
  UINT64     *TscFrequency = nullptr;
  EFI_STATUS Status;

  Status = EfiGetSystemConfigurationTable (&gTscFrequencyGuid, (VOID **) &TscFrequency);
  if (!EFI_ERROR (Status)) {
    ASSERT (TscFrequency != NULL);
    if (TscFrequency != NULL) {
      mTscFrequency = *TscFrequency;
    }
    return EFI_SUCCESS;
  }

  TscFrequency = nullptr;
  Status = gBS->AllocatePool (EfiBootServicesData, sizeof (UINT64), (VOID **) &TscFrequency);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status) || TscFrequency == NULL) {
    return EFI_SUCCESS;
  }

  *TscFrequency = CalculateTscFrequency ();
  if (*TscFrequency == 0) {
    // Publishing 0 would hand every later module a frequency to divide by.
    gBS->FreePool (TscFrequency);
    return EFI_SUCCESS;
  }

  // Once installed the buffer belongs to the table: it is never freed or
  // changed. A failed installation still leaves the value measured here.
  gBS->InstallConfigurationTable (&gTscFrequencyGuid, TscFrequency);
  mTscFrequency = *TscFrequency;
  return EFI_SUCCESS;
}
