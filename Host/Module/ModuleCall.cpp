#include "Module/ModuleCall.h"

#include "Loader/FaultHandler.h"
#include "Loader/RunEnd.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

using kelvane::host::ModuleCallFrame;

// Read by the thunk with local-exec accesses (the host is linked into each
// executable) and by the fault handler: plain thread-locals, no constructor.
extern "C" {
__attribute__ ((tls_model ("initial-exec"))) thread_local const ModuleCallFrame *gKelvaneModuleCallCurrent = nullptr;
__attribute__ ((tls_model ("initial-exec"))) thread_local uint64_t gKelvaneModuleCallScratch = 0;
}

// KelvaneModuleCallThunk (Frame): System V in, Microsoft x64 out. Before the
// call it links Frame into the thread's chain, loads the four argument
// registers, leaves the callee its 32 bytes of home space on a 16-byte
// aligned stack, clears DF and records what the callee must keep. After it,
// only rip is trusted: rax goes to a thread-local first, the frame comes
// from the chain, the callee's registers are recorded, and everything the
// convention keeps (and the host's own rbx, rbp, r12-r15) is put back.
// Offsets: ModuleCallFrame in ModuleCall.h (Before at 64, After at 304).
asm (R"(
  .text
  .globl KelvaneModuleCallThunk
  .type KelvaneModuleCallThunk, @function
KelvaneModuleCallThunk:
  pushq %rbp
  movq %rsp, %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  movq %rdi, %r12
  movq %rsp, 56(%r12)
  movq %fs:gKelvaneModuleCallCurrent@tpoff, %rax
  movq %rax, 48(%r12)
  movq %r12, %fs:gKelvaneModuleCallCurrent@tpoff
  subq $32, %rsp
  movq 8(%r12), %rcx
  movq 16(%r12), %rdx
  movq 24(%r12), %r8
  movq 32(%r12), %r9
  cld
  pushfq
  popq %rax
  movq %rax, 136(%r12)
  movq %rbx, 64(%r12)
  movq %rbp, 72(%r12)
  movq %rdi, 80(%r12)
  movq %rsi, 88(%r12)
  movq %r12, 96(%r12)
  movq %r13, 104(%r12)
  movq %r14, 112(%r12)
  movq %r15, 120(%r12)
  movq %rsp, 128(%r12)
  movdqu %xmm6, 144(%r12)
  movdqu %xmm7, 160(%r12)
  movdqu %xmm8, 176(%r12)
  movdqu %xmm9, 192(%r12)
  movdqu %xmm10, 208(%r12)
  movdqu %xmm11, 224(%r12)
  movdqu %xmm12, 240(%r12)
  movdqu %xmm13, 256(%r12)
  movdqu %xmm14, 272(%r12)
  movdqu %xmm15, 288(%r12)
  movq 0(%r12), %rax
  call *%rax
  .globl KelvaneModuleCallReturn
KelvaneModuleCallReturn:
  movq %rax, %fs:gKelvaneModuleCallScratch@tpoff
  movq %fs:gKelvaneModuleCallCurrent@tpoff, %rax
  movq %rbx, 304(%rax)
  movq %rbp, 312(%rax)
  movq %rdi, 320(%rax)
  movq %rsi, 328(%rax)
  movq %r12, 336(%rax)
  movq %r13, 344(%rax)
  movq %r14, 352(%rax)
  movq %r15, 360(%rax)
  movq %rsp, 368(%rax)
  movdqu %xmm6, 384(%rax)
  movdqu %xmm7, 400(%rax)
  movdqu %xmm8, 416(%rax)
  movdqu %xmm9, 432(%rax)
  movdqu %xmm10, 448(%rax)
  movdqu %xmm11, 464(%rax)
  movdqu %xmm12, 480(%rax)
  movdqu %xmm13, 496(%rax)
  movdqu %xmm14, 512(%rax)
  movdqu %xmm15, 528(%rax)
  movq 128(%rax), %rsp
  pushfq
  popq %rcx
  movq %rcx, 376(%rax)
  cld
  movq %fs:gKelvaneModuleCallScratch@tpoff, %rcx
  movq %rcx, 40(%rax)
  movq 48(%rax), %rcx
  movq %rcx, %fs:gKelvaneModuleCallCurrent@tpoff
  movq 80(%rax), %rdi
  movq 88(%rax), %rsi
  movdqu 144(%rax), %xmm6
  movdqu 160(%rax), %xmm7
  movdqu 176(%rax), %xmm8
  movdqu 192(%rax), %xmm9
  movdqu 208(%rax), %xmm10
  movdqu 224(%rax), %xmm11
  movdqu 240(%rax), %xmm12
  movdqu 256(%rax), %xmm13
  movdqu 272(%rax), %xmm14
  movdqu 288(%rax), %xmm15
  movq 56(%rax), %rsp
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size KelvaneModuleCallThunk, .-KelvaneModuleCallThunk
)");

namespace kelvane::host {

namespace {

constexpr uint64_t DirectionFlag = 1u << 10;

// "rbx changed from 0x7FFC2A10 to 0x0", one per register the callee changed.
std::vector<std::string> WhatBroke (const ModuleCallRegisters &Before, const ModuleCallRegisters &After)
{
  std::vector<std::string> Broke;
  if ((After.Rflags & DirectionFlag) != 0) {
    Broke.push_back ("the direction flag set");
  }
  if (After.Rsp != Before.Rsp) {
    Broke.push_back (fmt::format ("rsp moved by {:+} bytes", static_cast<int64_t>(After.Rsp - Before.Rsp)));
  }
  const struct {
    const char *Name;
    uint64_t    ModuleCallRegisters::*Field;
  } Kept[] = {{"rbx", &ModuleCallRegisters::Rbx}, {"rbp", &ModuleCallRegisters::Rbp}, {"rdi", &ModuleCallRegisters::Rdi},
              {"rsi", &ModuleCallRegisters::Rsi}, {"r12", &ModuleCallRegisters::R12}, {"r13", &ModuleCallRegisters::R13},
              {"r14", &ModuleCallRegisters::R14}, {"r15", &ModuleCallRegisters::R15}};
  for (const auto &Register : Kept) {
    if (After.*Register.Field != Before.*Register.Field) {
      Broke.push_back (fmt::format ("{} changed from 0x{:X} to 0x{:X}", Register.Name, Before.*Register.Field,
                                    After.*Register.Field));
    }
  }
  for (int I = 0; I < 10; ++I) {
    if (std::memcmp (Before.Xmm[I], After.Xmm[I], 16) != 0) {
      Broke.push_back (fmt::format ("xmm{} changed", I + 6));
    }
  }
  return Broke;
}

[[noreturn]] void ReportBrokenConvention (const ModuleCallFrame &Frame, const ModuleCallSite &Site)
{
  std::string Who;
  std::string Where;
  if (const std::optional<ImagePlace> Place = FindImagePlace (Frame.Target)) {
    Who = "image " + Place->Image;
    Where = fmt::format ("at offset 0x{:X}", Place->Offset);
  } else {
    // The host build of a module: named by the caller, placed by the loader.
    Who = std::string ("module ") + (Site.Module != nullptr ? Site.Module : "?");
    Dl_info Info{};
    if (dladdr (reinterpret_cast<void *>(Frame.Target), &Info) != 0 && Info.dli_fname != nullptr) {
      const char *File = std::strrchr (Info.dli_fname, '/');
      Where = fmt::format ("in {}+0x{:X}", File != nullptr ? File + 1 : Info.dli_fname,
                           Frame.Target - reinterpret_cast<uint64_t>(Info.dli_fbase));
    } else {
      Where = fmt::format ("at 0x{:X}", Frame.Target);
    }
  }
  std::string Broke;
  for (const std::string &Item : WhatBroke (Frame.Before, Frame.After)) {
    Broke += (Broke.empty () ? "" : ", ") + Item;
  }
  std::string Role = Site.Role != nullptr ? Site.Role : "a function";
  if (Site.Module != nullptr && Site.Module[0] != '\0') {
    Role += std::string (" of ") + Site.Module;
  }
  const std::string Line = fmt::format ("{}: {}: broke the calling convention: returned with {}, {} ({})\n",
                                        program_invocation_short_name, Who, Broke, Where, Role);
  std::fflush (stdout);
  std::fflush (stderr);
  // What the module left behind cannot be trusted: nothing else of the run
  // (destructors that would call into it, a report) goes on.
  EndRunWithLine (Line.data (), Line.size ());
}

}  // namespace

const ModuleCallFrame *CurrentModuleCall () { return gKelvaneModuleCallCurrent; }

void CheckModuleReturn (const ModuleCallFrame &Frame, const ModuleCallSite &Site)
{
  const ModuleCallRegisters &Before = Frame.Before;
  const ModuleCallRegisters &After = Frame.After;
  const bool Kept = (After.Rflags & DirectionFlag) == 0 && After.Rsp == Before.Rsp && After.Rbx == Before.Rbx &&
                    After.Rbp == Before.Rbp && After.Rdi == Before.Rdi && After.Rsi == Before.Rsi &&
                    After.R12 == Before.R12 && After.R13 == Before.R13 && After.R14 == Before.R14 &&
                    After.R15 == Before.R15 && std::memcmp (Before.Xmm, After.Xmm, sizeof (Before.Xmm)) == 0;
  if (!Kept) {
    ReportBrokenConvention (Frame, Site);
  }
}

}  // namespace kelvane::host
