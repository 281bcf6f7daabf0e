# Test builds of the module with other debug and status code property masks,
# to reach the branches this build's value 7 never takes.
#   DiagBreakpoint   breakpoint and dead loop both enabled: the breakpoint wins
#   DiagDeadLoop     a failed assertion ends in the dead loop
#   DiagNoErrorCodes error codes filtered out, breakpoint on a failed assertion
#   DiagNoDebugCodes debug codes filtered out, printing still enabled
#   DiagQuiet        neither assertions nor printing enabled
kelvane_native_module(KelvaneDxeDiagBreakpoint DEFINES _PCD_VALUE_PcdDebugPropertyMask=0x37)
kelvane_native_module(KelvaneDxeDiagDeadLoop DEFINES _PCD_VALUE_PcdDebugPropertyMask=0x27)
kelvane_native_module(KelvaneDxeDiagNoErrorCodes DEFINES _PCD_VALUE_PcdDebugPropertyMask=0x17 _PCD_VALUE_PcdReportStatusCodePropertyMask=0x05)
kelvane_native_module(KelvaneDxeDiagNoDebugCodes DEFINES _PCD_VALUE_PcdReportStatusCodePropertyMask=0x03)
kelvane_native_module(KelvaneDxeDiagQuiet DEFINES _PCD_VALUE_PcdDebugPropertyMask=0x04)
