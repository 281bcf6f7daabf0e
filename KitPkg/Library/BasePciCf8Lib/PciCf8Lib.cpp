// PCI configuration access through ports 0xCF8/0xCFC. Every access is a
// critical section: interrupts are off from before 0xCF8 is saved until after
// its previous contents are written back, so an interrupt handler that uses
// the same mechanism never sees our address in 0xCF8.
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

#define PCI_CONFIGURATION_ADDRESS_PORT  0xCF8
#define PCI_CONFIGURATION_DATA_PORT     0xCFC

// Only registers 0..255 are reachable through 0xCF8: bits 63..28 and 11..8 of
// a PCI library address must be zero, and M adds the alignment bits.
#define ASSERT_INVALID_PCI_ADDRESS(A, M)  ASSERT (((A) & (~0xffff0ff | (M))) == 0)

#define PCI_TO_CF8_ADDRESS(A)  ((UINT32) ((((A) >> 4) & 0x00ffff00) | ((A) & 0xfc) | 0x80000000))

namespace {

enum class Cf8Op { Read8, Or8, Read16, Write16 };

UINT16
Cf8Access (
  UINTN  Address,
  Cf8Op  Op,
  UINT16 Data
  )
{
  BOOLEAN InterruptState = SaveAndDisableInterrupts ();
  UINT32  AddressPort    = IoRead32 (PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, PCI_TO_CF8_ADDRESS (Address));

  UINT16 Result = 0;
  switch (Op) {
    case Cf8Op::Read8:
      Result = IoRead8 (PCI_CONFIGURATION_DATA_PORT + (UINT16) (Address & 3));
      break;
    case Cf8Op::Or8:
      Result = IoWrite8 (PCI_CONFIGURATION_DATA_PORT + (UINT16) (Address & 3),
                         (UINT8) (IoRead8 (PCI_CONFIGURATION_DATA_PORT + (UINT16) (Address & 3)) | (UINT8) Data));
      break;
    case Cf8Op::Read16:
      Result = IoRead16 (PCI_CONFIGURATION_DATA_PORT + (UINT16) (Address & 2));
      break;
    case Cf8Op::Write16:
      Result = IoWrite16 (PCI_CONFIGURATION_DATA_PORT + (UINT16) (Address & 2), Data);
      break;
  }

  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, AddressPort);
  SetInterruptState (InterruptState);
  return Result;
}

}  // namespace

UINT8
EFIAPI
PciCf8Read8 (
  IN UINTN Address
  )
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 0);
  return (UINT8) Cf8Access (Address, Cf8Op::Read8, 0);
}

// Returns the value written back: the byte read ORed with OrData.
UINT8
EFIAPI
PciCf8Or8 (
  IN UINTN Address,
  IN UINT8 OrData
  )
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 0);
  return (UINT8) Cf8Access (Address, Cf8Op::Or8, OrData);
}

UINT16
EFIAPI
PciCf8Read16 (
  IN UINTN Address
  )
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 1);
  return Cf8Access (Address, Cf8Op::Read16, 0);
}

UINT16
EFIAPI
PciCf8Write16 (
  IN UINTN  Address,
  IN UINT16 Value
  )
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 1);
  return Cf8Access (Address, Cf8Op::Write16, Value);
}
