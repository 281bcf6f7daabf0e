#ifndef KELVANE_LIBRARY_PCI_CF8_LIB_H_
#define KELVANE_LIBRARY_PCI_CF8_LIB_H_

#include <Base.h>

// PCI library address: bus 27..20, device 19..15, function 14..12, register 11..0.
#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)) << 20) | (((UINTN)(Device)) << 15) | (((UINTN)(Function)) << 12) | ((UINTN)(Register)))

KELVANE_EXTERN_C_BEGIN

// Each access checks the address form (asserting and going on), runs with
// interrupts off, saves and restores port 0xCF8 around the data phase.
UINT8  EFIAPI PciCf8Read8 (IN UINTN Address);
UINT8  EFIAPI PciCf8Or8 (IN UINTN Address, IN UINT8 OrData);
UINT16 EFIAPI PciCf8Read16 (IN UINTN Address);
UINT16 EFIAPI PciCf8Write16 (IN UINTN Address, IN UINT16 Value);

KELVANE_EXTERN_C_END

#endif
