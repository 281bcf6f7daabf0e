// Tear-down of an event a library armed and still holds: the event is closed,
// a failing close is reported as an assertion, and the handle is forgotten so
// nothing closes it a second time. A macro, not a function, so the assertion
// names the library's own file. Needs gBS.
#ifndef KELVANE_LIBRARY_EVENT_TEAR_DOWN_H_
#define KELVANE_LIBRARY_EVENT_TEAR_DOWN_H_

#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>

#define CLOSE_ARMED_EVENT(Event)                           \
  do {                                                     \
    EFI_STATUS CloseStatus = gBS->CloseEvent (Event);      \
    ASSERT_EFI_ERROR (CloseStatus);                        \
    (Event) = nullptr;                                     \
  } while (FALSE)

#endif
