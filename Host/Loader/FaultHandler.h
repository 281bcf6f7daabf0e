// Emulation of privileged instructions for code inside loaded images.
//
// A user-mode process cannot execute in/out, cli/sti (they raise #GP, seen as
// SIGSEGV) and int3 stops with SIGTRAP. The loader registers each image's
// address range here; a fault whose RIP lies in a registered range and whose
// instruction DecodePrivilegedInstruction recognises is emulated against the
// image's Platform:
//   in/out    Platform::IoRead / IoWrite with the port from dx or imm8 and the
//             width from the opcode and the 0x66 prefix; in writes al, ax
//             (upper bits of rax kept) or eax (rax zero-extended, as the
//             processor does);
//   cli/sti   Platform::SetInterruptsEnabled (false / true): the platform's
//             virtual interrupt flag. The processor's own IF cannot change in
//             user mode and pushfq always shows it set, so code in the image
//             that reads the flags (GetInterruptState) sees 1; the virtual
//             flag is what the platform reports;
//   int3      counted in Platform::BreakpointCount, then execution continues.
// Every other fault inside a registered range (SIGILL, SIGFPE, SIGBUS, a
// memory fault, a privileged instruction without emulation) ends the process
// with exit status 1 and one line on standard error naming the image, what
// happened and the offset, e.g.
//   kelvane-sim: image KelvaneDxe.efi: illegal instruction, at offset 0x1A2B (bytes 0F 0B C3 90)
// An instruction fetch outside every range that an image led to is the
// image's fault too, reported the same way: a call through a bad pointer
// (found from the return address it pushed, naming the call instruction),
// execution that ran off an image's last byte, and a jump out of the image
// the host is running (Module/ModuleCall.h: the innermost call into a module
// on the thread; named by the image's nearest return address on the stack).
// Every other fault outside a registered range goes to the handler that was
// installed before (ASan's, or the default action).
//
// How it stays safe under ASan and UBSan: the signal handler itself only
// reads the faulting bytes of the (always readable) image, calls the
// allocation-free decoder and rewrites the saved context; it runs on an
// alternate signal stack (SA_ONSTACK; one is set up if the thread has none),
// with SA_SIGINFO, and calls nothing that allocates or locks. The emulation
// proper runs after the handler has returned: the handler pushes the
// decoded instruction and the address of the next instruction onto the
// image's stack (the image is built without a red zone) and resumes at an
// assembly trampoline, which saves every general register, the flags and the
// SSE state, calls the platform in ordinary thread context (where
// allocation, logging and sanitizer checks are fine), writes rax back for
// in, restores everything and returns to the next instruction.
#ifndef KELVANE_HOST_LOADER_FAULT_HANDLER_H_
#define KELVANE_HOST_LOADER_FAULT_HANDLER_H_

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane::host {

class Platform;

// Installs the SIGSEGV, SIGTRAP, SIGILL, SIGFPE and SIGBUS handlers once per
// process (keeping the previous ones to chain to) and registers
// [Base, Base + Size) as image code of P, named Name in messages (at most 63
// characters are kept). Returns a registration id for UnregisterImageRange,
// or -1 when all slots are taken (MaxImageRanges images at once).
int  RegisterImageRange (uint64_t Base, uint64_t Size, Platform *P, const char *Name = "image");
void UnregisterImageRange (int Id);

// Whether Address lies in a registered image; safe in a signal handler.
bool InImageCode (uint64_t Address);
// For a thread stopped at Address in the trampoline that saves an image's
// registers around an emulated instruction: where the image resumes (the
// saved registers lie unframed on the stack there, so a scan of it cannot
// tell a saved register from the return address). 0 when Address is not in
// the trampoline. Safe in a signal handler.
uint64_t EmulationResumeAt (uint64_t Address);
// The image holding Address and the offset from its base, if any.
struct ImagePlace {
  std::string Image;
  uint64_t    Offset = 0;
};
std::optional<ImagePlace> FindImagePlace (uint64_t Address);
// The same from a signal handler: the registered name (valid while the image
// stays registered) and base of the image holding Address; false when none.
bool FindImageRangeInSignal (uint64_t Address, const char *&Name, uint64_t &Base);

inline constexpr int MaxImageRanges = 64;

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_FAULT_HANDLER_H_
