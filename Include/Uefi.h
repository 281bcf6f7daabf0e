// What every UEFI driver source includes.
#ifndef KELVANE_UEFI_H_
#define KELVANE_UEFI_H_

#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiSpec.h>

#endif  // KELVANE_UEFI_H_
