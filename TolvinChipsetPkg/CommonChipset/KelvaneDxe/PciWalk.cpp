// Placeholder: replaced by the PCI walk.
#include "KelvaneDxe.h"

VOID EFIAPI PciEnumerationCompleteNotify (IN EFI_EVENT Event, IN VOID *Context) {}
