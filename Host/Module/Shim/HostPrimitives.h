// The seam between a host-built firmware module and the simulated machine.
// The module exports gKelvaneHostPrimitives; the platform fills it in before
// it calls the module's entry point. Shared by the shim (built into the
// module) and the platform (Host/Module/NativeModule.cpp).
#ifndef KELVANE_HOST_PRIMITIVES_H_
#define KELVANE_HOST_PRIMITIVES_H_

#include <Base.h>

typedef struct {
  VOID    *Context;
  UINT32  (*IoRead)(VOID *Context, UINT16 Port, UINT8 Width);  // Width 1, 2 or 4 bytes
  VOID    (*IoWrite)(VOID *Context, UINT16 Port, UINT8 Width, UINT32 Value);
  UINT64  (*ReadTsc)(VOID *Context);
  VOID    (*Pause)(VOID *Context);
  VOID    (*Breakpoint)(VOID *Context);
  VOID    (*SetInterruptFlag)(VOID *Context, BOOLEAN Enabled);
  BOOLEAN (*GetInterruptFlag)(VOID *Context);
} KELVANE_HOST_PRIMITIVES;

KELVANE_EXTERN_C_BEGIN
extern KELVANE_HOST_PRIMITIVES *gKelvaneHostPrimitives;
KELVANE_EXTERN_C_END

#endif
