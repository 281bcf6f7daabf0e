// Every call from host code into module code (an image's entry point, the
// notification functions and callbacks a module hands the platform) goes
// through CallModule, which checks on return what the UEFI (Microsoft x64)
// calling convention says the callee keeps:
//   rbx, rbp, rdi, rsi, r12-r15 and xmm6-xmm15 hold what they held at the
//   call, rsp is back where it was, and the direction flag is clear.
// A module that breaks one of them ends the run with exit status 1 and one
// line on standard error naming the module, what it broke and the function,
// in the words of the loader's fault report (Loader/FaultHandler.h):
//   kelvane-sim: image tiny.efi: broke the calling convention: returned with
//   rbx changed (0x0 for 0x7FFC2A10), at offset 0x1000 (the entry point of Tiny)
// A module that keeps the convention sees nothing but the call: the thunk
// passes the arguments in rcx, rdx, r8 and r9 with the 32 bytes of home
// space the callee owns, and returns rax.
//
// The thunk (assembly, in ModuleCall.cpp) trusts nothing but the instruction
// pointer once the callee returns: it finds its frame through a thread-local
// pointer, records every register the convention keeps, goes back to its
// own stack, clears the direction flag and restores every register the
// convention keeps before any host code runs, so the report itself (and
// host code, had the run gone on) never sees what the module left.
// Nested calls (a notification the module's own SignalEvent runs) chain
// their frames.
#ifndef KELVANE_HOST_MODULE_MODULE_CALL_H_
#define KELVANE_HOST_MODULE_MODULE_CALL_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kelvane::host {

// What the convention keeps, as the thunk records it before and after the call.
struct ModuleCallRegisters {
  uint64_t Rbx, Rbp, Rdi, Rsi, R12, R13, R14, R15, Rsp, Rflags;
  uint8_t  Xmm[10][16];  // xmm6..xmm15
};
static_assert (sizeof (ModuleCallRegisters) == 240, "the thunk's offsets depend on this layout");
static_assert (offsetof (ModuleCallRegisters, Rsp) == 64, "");
static_assert (offsetof (ModuleCallRegisters, Rflags) == 72, "");
static_assert (offsetof (ModuleCallRegisters, Xmm) == 80, "");

struct ModuleCallFrame {
  uint64_t Target;    // the function called
  uint64_t Args[4];   // rcx, rdx, r8, r9
  uint64_t Result;    // rax on return
  const ModuleCallFrame *Previous;  // the enclosing call on this thread, or null
  uint64_t HostRsp;   // the thunk's own stack, under its saved registers
  ModuleCallRegisters Before;
  ModuleCallRegisters After;
};
static_assert (offsetof (ModuleCallFrame, Args) == 8, "");
static_assert (offsetof (ModuleCallFrame, Result) == 40, "");
static_assert (offsetof (ModuleCallFrame, Previous) == 48, "");
static_assert (offsetof (ModuleCallFrame, HostRsp) == 56, "");
static_assert (offsetof (ModuleCallFrame, Before) == 64, "");
static_assert (offsetof (ModuleCallFrame, After) == 304, "");

// Who is called, for the report: "the entry point", "the notification
// function", with the module's name when the caller knows it.
struct ModuleCallSite {
  const char *Role;
  const char *Module = nullptr;
};

// The innermost call into a module on this thread that has not returned, or
// null. Safe in a signal handler.
const ModuleCallFrame *CurrentModuleCall ();

// Reports a frame whose After breaks the convention and ends the process
// (exit 1); returns when the callee kept it.
void CheckModuleReturn (const ModuleCallFrame &Frame, const ModuleCallSite &Site);

}  // namespace kelvane::host

extern "C" void KelvaneModuleCallThunk (kelvane::host::ModuleCallFrame *Frame);

namespace kelvane::host {

namespace module_call_detail {
template <typename T>
uint64_t Word (T Value)
{
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(Value);
  } else if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else {
    return static_cast<uint64_t>(Value);
  }
}
}  // namespace module_call_detail

// Calls Function (an EFIAPI function of a module, at most four arguments)
// through the checking thunk and returns what it returned.
template <typename Fn, typename... Types>
auto CallModule (const ModuleCallSite &Site, Fn Function, Types... Arguments) -> decltype (Function (Arguments...))
{
  static_assert (sizeof...(Types) <= 4, "the thunk passes register arguments only");
  using Result = decltype (Function (Arguments...));
  ModuleCallFrame Frame;
  Frame.Target = reinterpret_cast<uint64_t>(Function);
  const uint64_t Words[] = {module_call_detail::Word (Arguments)..., 0, 0, 0, 0};
  for (size_t I = 0; I < 4; ++I) {
    Frame.Args[I] = Words[I];
  }
  KelvaneModuleCallThunk (&Frame);
  CheckModuleReturn (Frame, Site);
  if constexpr (std::is_void_v<Result>) {
    return;
  } else if constexpr (std::is_pointer_v<Result>) {
    return reinterpret_cast<Result>(Frame.Result);
  } else {
    return static_cast<Result>(Frame.Result);
  }
}

}  // namespace kelvane::host

#endif  // KELVANE_HOST_MODULE_MODULE_CALL_H_
