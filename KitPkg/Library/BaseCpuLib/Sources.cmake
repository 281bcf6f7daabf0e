# Instruction forms only; the host module carries its own (Host/Module/Shim).
kelvane_firmware_sources(IMAGE X64/CpuPrimitives.cpp)
