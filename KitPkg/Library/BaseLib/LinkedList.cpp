#include <Uefi.h>
#include <Library/BaseLib.h>

// An empty list has both links pointing at its head.
LIST_ENTRY *
EFIAPI
InitializeListHead (
  IN OUT LIST_ENTRY *ListHead
  )
{
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink    = ListHead;
  return ListHead;
}
