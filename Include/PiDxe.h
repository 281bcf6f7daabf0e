// What a DXE driver source includes: UEFI plus the PI DXE and SMM layouts.
#ifndef KELVANE_PI_DXE_H_
#define KELVANE_PI_DXE_H_

#include <Uefi.h>
#include <Pi/PiHob.h>
#include <Pi/PiDxeCis.h>
#include <Pi/PiSmmCis.h>

#endif  // KELVANE_PI_DXE_H_
