#include "Loader/FaultHandler.h"

#include "Loader/RunEnd.h"

#include "Loader/X64Decoder.h"
#include "Module/ModuleCall.h"
#include "Platform/Platform.h"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/prctl.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <x86intrin.h>
#include <unistd.h>

namespace {

// Where the image resumes after the instruction being emulated now (EmulationResumeAt).
std::atomic<uint64_t> gEmulationResume{0};

using kelvane::host::DecodePrivilegedInstruction;
using kelvane::host::MaxImageRanges;
using kelvane::host::Platform;
using kelvane::host::PrivilegedInstruction;
using kelvane::host::PrivilegedOp;

// Read by the signal handler: plain atomics, written only outside it. End is
// written last on registration and cleared first on removal, so the handler
// never sees a range whose platform is not set.
struct ImageRange {
  std::atomic<uint64_t>   Base{0};
  std::atomic<uint64_t>   End{0};
  std::atomic<Platform *> Owner{nullptr};
  char                    Name[64] = {};  // for messages; written before End
};
ImageRange gRanges[MaxImageRanges];
std::mutex gRegistryLock;  // serialises registration, never taken by the handler

struct sigaction gPreviousSegv;
struct sigaction gPreviousTrap;
struct sigaction gPreviousIll;
struct sigaction gPreviousFpe;
struct sigaction gPreviousBus;

// The handler installed before ours for Signal.
const struct sigaction &PreviousAction (int Signal)
{
  switch (Signal) {
    case SIGSEGV: return gPreviousSegv;
    case SIGTRAP: return gPreviousTrap;
    case SIGILL:  return gPreviousIll;
    case SIGFPE:  return gPreviousFpe;
    default:      return gPreviousBus;
  }
}

// What the handler leaves on the image's stack for the trampoline, packed in
// one quadword: op | width << 8 | port-in-dx << 16 | imm8 port << 24 | range << 32.
uint64_t PackInstruction (const PrivilegedInstruction &I, int Range)
{
  return uint64_t (I.Op) | uint64_t (I.Width) << 8 | uint64_t (I.PortInDx ? 1 : 0) << 16 | uint64_t (I.Port) << 24 |
         uint64_t (Range) << 32;
}

int FindRange (uint64_t Address)
{
  for (int I = 0; I < MaxImageRanges; ++I) {
    const uint64_t End = gRanges[I].End.load (std::memory_order_acquire);
    if (End != 0 && Address >= gRanges[I].Base.load (std::memory_order_relaxed) && Address < End) {
      return I;
    }
  }
  return -1;
}

}  // namespace

// The register frame the trampoline builds: its pushes in reverse order.
struct KelvaneEmulationFrame {
  uint64_t R15, R14, R13, R12, R11, R10, R9, R8, Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  uint64_t Rflags;
  uint64_t Instruction;  // PackInstruction
  uint64_t ReturnRip;
};
static_assert (sizeof (KelvaneEmulationFrame) == 18 * 8, "the trampoline's offsets depend on this layout");
static_assert (offsetof (KelvaneEmulationFrame, Rbp) == 64, "");
static_assert (offsetof (KelvaneEmulationFrame, ReturnRip) == 136, "");

extern "C" void KelvaneLoaderEmulationTrampoline ();
extern "C" void KelvaneLoaderEmulationTrampolineEnd ();

// Entered from the trampoline in ordinary thread context with the image's
// registers saved in *F; may call anything.
extern "C" void KelvaneLoaderEmulate (KelvaneEmulationFrame *F)
{
  const auto Op = static_cast<PrivilegedOp>(F->Instruction & 0xFF);
  const unsigned Width = (F->Instruction >> 8) & 0xFF;
  const bool     PortInDx = ((F->Instruction >> 16) & 1) != 0;
  const uint8_t  ImmPort = (F->Instruction >> 24) & 0xFF;
  const int      Range = static_cast<int>(F->Instruction >> 32);
  Platform      *P = gRanges[Range].Owner.load (std::memory_order_acquire);
  const uint16_t Port = PortInDx ? static_cast<uint16_t>(F->Rdx) : ImmPort;

  switch (Op) {
    case PrivilegedOp::In: {
      const uint32_t V = P->IoRead (Port, Width);
      if (Width == 1) {
        F->Rax = (F->Rax & ~uint64_t{0xFF}) | (V & 0xFF);
      } else if (Width == 2) {
        F->Rax = (F->Rax & ~uint64_t{0xFFFF}) | (V & 0xFFFF);
      } else {
        F->Rax = V;  // a 32-bit destination clears bits 63..32
      }
      break;
    }
    case PrivilegedOp::Out: {
      const uint32_t Mask = Width == 1 ? 0xFFu : Width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
      P->IoWrite (Port, Width, static_cast<uint32_t>(F->Rax) & Mask);
      break;
    }
    case PrivilegedOp::Cli:
      P->SetInterruptsEnabled (false);
      break;
    case PrivilegedOp::Sti:
      P->SetInterruptsEnabled (true);
      break;
    case PrivilegedOp::Int3:
      P->Breakpoint ();
      break;
    case PrivilegedOp::Rdtsc:
    case PrivilegedOp::Rdtscp: {
      // The platform's clock, split as the instruction does (edx:eax, upper
      // halves of rax and rdx cleared); rdtscp's IA32_TSC_AUX is processor 0.
      const uint64_t Tsc = P->ReadTsc ();
      F->Rax = Tsc & 0xFFFFFFFFu;
      F->Rdx = Tsc >> 32;
      if (Op == PrivilegedOp::Rdtscp) {
        F->Rcx = 0;
      }
      break;
    }
    case PrivilegedOp::None:
      break;
  }
}

// Saves what the image may keep live across the faulting instruction (all
// general registers, flags, x87/SSE state: the System V call below may clobber
// any of them), builds a frame-pointer record so unwinders see the image's
// return address, and calls KelvaneLoaderEmulate with the frame.
asm (R"(
  .text
  .globl KelvaneLoaderEmulationTrampoline
  .type KelvaneLoaderEmulationTrampoline, @function
KelvaneLoaderEmulationTrampoline:
  pushfq
  pushq %rax
  pushq %rbx
  pushq %rcx
  pushq %rdx
  pushq %rsi
  pushq %rdi
  pushq %rbp
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  cld
  movq %rsp, %rbx
  pushq 136(%rbx)
  pushq 64(%rbx)
  movq %rsp, %rbp
  subq $512, %rsp
  andq $-64, %rsp
  fxsave64 (%rsp)
  movq %rbx, %rdi
  call KelvaneLoaderEmulate@PLT
  fxrstor64 (%rsp)
  movq %rbx, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rbp
  popq %rdi
  popq %rsi
  popq %rdx
  popq %rcx
  popq %rbx
  popq %rax
  popfq
  leaq 8(%rsp), %rsp
  ret
  .globl KelvaneLoaderEmulationTrampolineEnd
KelvaneLoaderEmulationTrampolineEnd:
  .size KelvaneLoaderEmulationTrampoline, .-KelvaneLoaderEmulationTrampoline
)");

namespace {

void Chain (int Signal, siginfo_t *Info, void *Context)
{
  // The previous handler runs with the thread's own TSC: it may read the
  // clock (ASan's report does), and a trapped rdtsc while SIGSEGV is blocked
  // would kill the process without a word. The mode comes back if it returns.
  int TscMode = 0;
  const bool Trapped = prctl (PR_GET_TSC, &TscMode, 0, 0, 0) == 0 && TscMode == PR_TSC_SIGSEGV;
  if (Trapped) {
    prctl (PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  }
  const struct sigaction &Previous = PreviousAction (Signal);
  if ((Previous.sa_flags & SA_SIGINFO) != 0 && Previous.sa_sigaction != nullptr) {
    Previous.sa_sigaction (Signal, Info, Context);
    if (Trapped) {
      prctl (PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
    }
    return;
  }
  if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
    Previous.sa_handler (Signal);
    if (Trapped) {
      prctl (PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
    }
    return;
  }
  // Default action (an ignored synchronous fault would only repeat): take it
  // once the handler returns. The signal is blocked until then.
  struct sigaction Default;
  std::memset (&Default, 0, sizeof (Default));
  Default.sa_handler = SIG_DFL;
  sigaction (Signal, &Default, nullptr);
  raise (Signal);
}

// rdtsc or rdtscp outside every image, on a thread whose TSC is trapped
// (Loader/TscTrap.h): host code reached from the image, for example the vDSO's
// clock_gettime. It gets the processor's own counter: the handler lets the
// thread read the TSC for that one instruction. Returns false (nothing
// changed) for any other fault. Only system calls: async-signal-safe.
bool AnswerHostTscRead (greg_t *Regs)
{
  int Mode = 0;
  if (prctl (PR_GET_TSC, &Mode, 0, 0, 0) != 0 || Mode != PR_TSC_SIGSEGV) {
    return false;
  }
  // The bytes of an instruction the processor has just fetched: readable.
  const auto *Code = reinterpret_cast<const uint8_t *>(Regs[REG_RIP]);
  const bool  Rdtscp = Code[0] == 0x0F && Code[1] == 0x01 && Code[2] == 0xF9;
  if (!Rdtscp && !(Code[0] == 0x0F && Code[1] == 0x31)) {
    return false;
  }
  unsigned Aux = 0;
  prctl (PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  const uint64_t Tsc = Rdtscp ? __rdtscp (&Aux) : __rdtsc ();
  prctl (PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  Regs[REG_RAX] = static_cast<greg_t>(Tsc & 0xFFFFFFFFu);
  Regs[REG_RDX] = static_cast<greg_t>(Tsc >> 32);
  if (Rdtscp) {
    Regs[REG_RCX] = static_cast<greg_t>(Aux);
  }
  Regs[REG_RIP] += Rdtscp ? 3 : 2;
  return true;
}

// ---- Faults the image does not recover from --------------------------------
//
// A fault inside an image that is not an instruction the host emulates (ud2,
// a wild pointer, a privileged instruction without emulation, a divide by
// zero) ends the run with one line naming the image, the offset and what
// happened, and exit status 1; a bare signal would say nothing of where.

// A line built in async-signal context: no allocation, no formatting library.
struct FaultLine {
  char   Text[256];
  size_t Used = 0;

  FaultLine &Add (const char *S)
  {
    while (*S != '\0' && Used + 1 < sizeof (Text)) {
      Text[Used++] = *S++;
    }
    return *this;
  }
  FaultLine &Hex (uint64_t V, unsigned MinDigits = 1)
  {
    char   Digits[16];
    size_t N = 0;
    do {
      Digits[N++] = "0123456789ABCDEF"[V & 0xF];
      V >>= 4;
    } while (V != 0 || N < MinDigits);
    Add ("0x");
    while (N > 0 && Used + 1 < sizeof (Text)) {
      Text[Used++] = Digits[--N];
    }
    return *this;
  }
  FaultLine &Bytes (const uint8_t *B, size_t N)
  {
    for (size_t I = 0; I < N; ++I) {
      char Pair[4] = {"0123456789ABCDEF"[B[I] >> 4], "0123456789ABCDEF"[B[I] & 0xF], I + 1 < N ? ' ' : '\0', '\0'};
      Add (Pair);
    }
    return *this;
  }
};

[[noreturn]] void EndRun (FaultLine &Line)
{
  Line.Add ("\n");
  kelvane::host::EndRunWithLine (Line.Text, Line.Used);
}

// An instruction fetch that faulted: execution reached an address that is
// not code. The page fault's error code tells it from an access the
// instruction at rip makes to its own address (00 00, add [rax], al, with
// rax pointing at it).
constexpr greg_t PageFaultFetch = 1 << 4;
bool FetchFault (int Signal, const siginfo_t *Info, const greg_t *Regs)
{
  return Signal == SIGSEGV && Info->si_code != SI_KERNEL && (Regs[REG_ERR] & PageFaultFetch) != 0 &&
         reinterpret_cast<uint64_t>(Info->si_addr) == static_cast<uint64_t>(Regs[REG_RIP]);
}

const char *FaultWhat (int Signal, const siginfo_t *Info, const greg_t *Regs, bool &ShowAddress)
{
  ShowAddress = false;
  if (FetchFault (Signal, Info, Regs)) {
    return "execution reached a page of the image that is not code";
  }
  switch (Signal) {
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return Info->si_code == FPE_INTDIV ? "divide by zero" : Info->si_code == FPE_INTOVF ? "divide overflow" : "arithmetic fault";
    case SIGBUS:
      ShowAddress = true;
      return "bus error at";
    case SIGTRAP:
      return "debug trap";
    default:
      break;
  }
  if (Info->si_code == SI_KERNEL) {
    return "general protection fault (a privileged instruction the host does not emulate, or a non-canonical address)";
  }
  ShowAddress = true;
  return Info->si_code == SEGV_ACCERR ? "access its protection forbids at" : "access to unmapped memory at";
}

void EndRunIfInImage (int Signal, const siginfo_t *Info, const greg_t *Regs)
{
  const uint64_t Rip = static_cast<uint64_t>(Regs[REG_RIP]);
  const int Range = FindRange (Signal == SIGTRAP && Rip > 0 ? Rip - 1 : Rip);
  if (Range < 0) {
    return;
  }
  const uint64_t Base = gRanges[Range].Base.load (std::memory_order_relaxed);
  const uint64_t End = gRanges[Range].End.load (std::memory_order_relaxed);
  bool           ShowAddress = false;
  const char    *What = FaultWhat (Signal, Info, Regs, ShowAddress);
  FaultLine      Line;
  Line.Add (program_invocation_short_name).Add (": image ").Add (gRanges[Range].Name).Add (": ").Add (What);
  if (ShowAddress) {
    Line.Add (" ").Hex (reinterpret_cast<uint64_t>(Info->si_addr));
  }
  Line.Add (", at offset ").Hex (Rip - Base);
  if (Signal != SIGTRAP && Rip < End) {
    // Every image page stays readable, so the instruction's bytes can be shown.
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Rip);
    const size_t Shown = End - Rip < 4 ? End - Rip : 4;
    Line.Add (" (bytes ").Bytes (Bytes, Shown);
    if (Shown >= 2 && Bytes[0] == 0 && Bytes[1] == 0) {
      // 00 00 is add [rax], al: what the zero-filled tail of a section holds.
      Line.Add (": zero-filled, past the end of the code");
    }
    Line.Add (")");
  }
  EndRun (Line);
}

// Reads a quadword of this process that may be unmapped, without faulting.
bool ReadQuad (uint64_t Address, uint64_t &Value)
{
  iovec Local{&Value, sizeof (Value)};
  iovec Remote{reinterpret_cast<void *>(Address), sizeof (Value)};
  return process_vm_readv (getpid (), &Local, 1, &Remote, 1, 0) == sizeof (Value);
}

// ucontext register index of x86 register number N (rax = 0 ... r15 = 15).
int RegisterIndex (unsigned N)
{
  static constexpr int Index[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return Index[N & 15];
}

// The length of the call instruction that ends at Ret (inside an image from
// Low on) and went to Target, or 0 when none is found: a call rel32 whose
// target is Target, an indirect call through a register that holds it, or
// through memory that holds it (rip-relative, or a base and displacement).
unsigned CallLengthBefore (uint64_t Ret, uint64_t Low, uint64_t Target, const greg_t *Regs)
{
  if (Ret - Low >= 5) {
    const auto *P = reinterpret_cast<const uint8_t *>(Ret - 5);
    int32_t     Rel = 0;
    std::memcpy (&Rel, P + 1, 4);
    if (P[0] == 0xE8 && Ret + static_cast<int64_t>(Rel) == Target) {
      return 5;
    }
  }
  for (unsigned Length = 2; Length <= 8 && Length <= Ret - Low; ++Length) {
    const auto *P = reinterpret_cast<const uint8_t *>(Ret - Length);
    unsigned    At = 0;
    uint8_t     Rex = 0;
    if ((P[0] & 0xF0) == 0x40) {
      Rex = P[At++];
    }
    if (P[At] != 0xFF || ((P[At + 1] >> 3) & 7) != 2) {
      continue;
    }
    const uint8_t  ModRm = P[At + 1];
    const unsigned Mod = ModRm >> 6;
    const unsigned Rm = (ModRm & 7) | ((Rex & 1) << 3);
    At += 2;
    // The register before the call pushed its return address.
    auto Reg = [Regs] (unsigned N) {
      const uint64_t V = static_cast<uint64_t>(Regs[RegisterIndex (N)]);
      return N == 4 ? V + 8 : V;
    };
    uint64_t Address = 0;
    if (Mod == 3) {
      if (At == Length && Reg (Rm) == Target) {
        return Length;
      }
      continue;
    }
    if (Mod == 0 && (Rm & 7) == 5) {
      int32_t Disp = 0;
      std::memcpy (&Disp, P + At, 4);
      Address = Ret + static_cast<int64_t>(Disp);
      At += 4;
    } else {
      if ((Rm & 7) == 4) {
        const uint8_t  Sib = P[At++];
        const unsigned Index = ((Sib >> 3) & 7) | ((Rex & 2) << 2);
        const unsigned Base = (Sib & 7) | ((Rex & 1) << 3);
        if (Index != 4) {
          Address += Reg (Index) << (Sib >> 6);
        }
        if (Mod == 0 && (Base & 7) == 5) {
          int32_t Disp = 0;
          std::memcpy (&Disp, P + At, 4);
          Address += static_cast<int64_t>(Disp);
          At += 4;
        } else {
          Address += Reg (Base);
        }
      } else {
        Address = Reg (Rm);
      }
      if (Mod == 1) {
        Address += static_cast<int8_t>(P[At++]);
      } else if (Mod == 2) {
        int32_t Disp = 0;
        std::memcpy (&Disp, P + At, 4);
        Address += static_cast<int64_t>(Disp);
        At += 4;
      }
    }
    uint64_t Held = 0;
    if (At == Length && ReadQuad (Address, Held) && Held == Target) {
      return Length;
    }
  }
  return 0;
}

// How far up the stack a jump out of an image looks for the image's return
// address (below the call that entered it).
constexpr uint64_t MaxJumpScan = 64 * 1024;

// An instruction fetch outside every image that the image led to: a call
// through a bad pointer (its return address, or the call before it, is in an
// image), execution that ran off an image's last byte, or a jump out of the
// image the host is running (the innermost module call on this thread is
// into an image). Reported as a fault inside the image, in its words.
void EndRunIfLeftImage (int Signal, const siginfo_t *Info, const greg_t *Regs)
{
  const uint64_t Rip = static_cast<uint64_t>(Regs[REG_RIP]);
  const uint64_t Rsp = static_cast<uint64_t>(Regs[REG_RSP]);
  if (!FetchFault (Signal, Info, Regs)) {
    return;
  }
  const char *Kind = Info->si_code == SEGV_ACCERR ? " to memory that is not code at " : " to unmapped memory at ";
  FaultLine   Line;
  Line.Add (program_invocation_short_name).Add (": image ");
  if (Rip > 0) {
    const int Range = FindRange (Rip - 1);
    if (Range >= 0 && gRanges[Range].End.load (std::memory_order_relaxed) == Rip) {
      Line.Add (gRanges[Range].Name).Add (": execution ran off the image's last byte, at offset ")
          .Hex (Rip - gRanges[Range].Base.load (std::memory_order_relaxed));
      EndRun (Line);
    }
  }
  uint64_t Ret = 0;
  if (ReadQuad (Rsp, Ret) && Ret > 0) {
    int Range = FindRange (Ret);
    if (Range < 0) {
      Range = FindRange (Ret - 1);  // a call that is the image's last instruction
    }
    if (Range >= 0) {
      const uint64_t Base = gRanges[Range].Base.load (std::memory_order_relaxed);
      const unsigned Length = CallLengthBefore (Ret, Base, Rip, Regs);
      Line.Add (gRanges[Range].Name).Add (": call").Add (Kind).Hex (Rip).Add (", at offset ");
      if (Length != 0) {
        Line.Hex (Ret - Length - Base).Add (" (bytes ").Bytes (reinterpret_cast<const uint8_t *>(Ret - Length), Length).Add (")");
      } else {
        Line.Hex (Ret - Base).Add (" (the return address)");
      }
      EndRun (Line);
    }
  }
  const kelvane::host::ModuleCallFrame *Call = kelvane::host::CurrentModuleCall ();
  const int Entered = Call != nullptr ? FindRange (Call->Target) : -1;
  if (Entered < 0) {
    return;
  }
  // The image's nearest return address above the jump, else the function
  // the host called.
  uint64_t Place = Call->Target;
  const uint64_t Top = Call->Before.Rsp - Rsp > MaxJumpScan ? Rsp + MaxJumpScan : Call->Before.Rsp;
  for (uint64_t At = Rsp & ~uint64_t{7}; At + 8 <= Top; At += 8) {
    uint64_t Value = 0;
    if (ReadQuad (At, Value) && FindRange (Value) >= 0) {
      Place = Value;
      break;
    }
  }
  const int Range = FindRange (Place);
  Line.Add (gRanges[Range].Name).Add (": jump").Add (Kind).Hex (Rip).Add (", at offset ")
      .Hex (Place - gRanges[Range].Base.load (std::memory_order_relaxed))
      .Add (Place == Call->Target ? " (the function the host called)" : " (the nearest return address into the image)");
  EndRun (Line);
}

// SIGILL, SIGFPE and SIGBUS: inside an image the run ends as above; anywhere
// else the previous handler (or the default action) takes the signal.
void OnOtherFault (int Signal, siginfo_t *Info, void *Context)
{
  const auto *Uc = static_cast<const ucontext_t *>(Context);
  EndRunIfInImage (Signal, Info, Uc->uc_mcontext.gregs);
  Chain (Signal, Info, Context);
}

// Async-signal context: no allocation, no locks, no platform calls.
void OnFault (int Signal, siginfo_t *Info, void *Context)
{
  auto          *Uc = static_cast<ucontext_t *>(Context);
  greg_t        *Regs = Uc->uc_mcontext.gregs;
  const uint64_t Rip = static_cast<uint64_t>(Regs[REG_RIP]);
  PrivilegedInstruction Insn;
  uint64_t              Resume = 0;
  int                   Range = -1;

  if (Signal == SIGSEGV && Info->si_code == SI_KERNEL) {
    // #GP from a privileged instruction: RIP points at it.
    Range = FindRange (Rip);
    if (Range >= 0) {
      Insn = DecodePrivilegedInstruction (reinterpret_cast<const uint8_t *>(Rip),
                                          gRanges[Range].End.load (std::memory_order_relaxed) - Rip);
      if (Insn.Op == PrivilegedOp::Int3) {
        Insn.Op = PrivilegedOp::None;
      }
      Resume = Rip + Insn.Length;
    } else if (AnswerHostTscRead (Regs)) {
      return;
    }
  } else if (Signal == SIGTRAP && Rip > 0) {
    // int3 is a trap: RIP is already past it.
    Range = FindRange (Rip - 1);
    if (Range >= 0 && *reinterpret_cast<const uint8_t *>(Rip - 1) == 0xCC) {
      Insn.Op = PrivilegedOp::Int3;
      Insn.Length = 1;
      Resume = Rip;
    }
  }
  if (Range < 0 || Insn.Op == PrivilegedOp::None) {
    EndRunIfInImage (Signal, Info, Regs);
    EndRunIfLeftImage (Signal, Info, Regs);
    Chain (Signal, Info, Context);
    return;
  }

  auto *Stack = reinterpret_cast<uint64_t *>(Regs[REG_RSP]);
  // One thread runs image code at a time; the watchdog reads this for it.
  gEmulationResume.store (Resume, std::memory_order_relaxed);
  Stack[-1] = Resume;
  Stack[-2] = PackInstruction (Insn, Range);
  Regs[REG_RSP] = reinterpret_cast<greg_t>(Stack - 2);
  Regs[REG_RIP] = reinterpret_cast<greg_t>(&KelvaneLoaderEmulationTrampoline);
}

alignas (64) char gAlternateStack[64 * 1024];

void Install ()
{
  // Keep a stack already set up (ASan sets one up for its own handler);
  // otherwise give this thread one so a fault on an exhausted stack still
  // reaches the chained handler.
  stack_t Current;
  if (sigaltstack (nullptr, &Current) == 0 && (Current.ss_flags & SS_DISABLE) != 0) {
    stack_t Alt;
    std::memset (&Alt, 0, sizeof (Alt));
    Alt.ss_sp = gAlternateStack;
    Alt.ss_size = sizeof (gAlternateStack);
    sigaltstack (&Alt, nullptr);
  }
  struct sigaction Action;
  std::memset (&Action, 0, sizeof (Action));
  Action.sa_sigaction = OnFault;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset (&Action.sa_mask);
  sigaction (SIGSEGV, &Action, &gPreviousSegv);
  sigaction (SIGTRAP, &Action, &gPreviousTrap);
  Action.sa_sigaction = OnOtherFault;
  sigaction (SIGILL, &Action, &gPreviousIll);
  sigaction (SIGFPE, &Action, &gPreviousFpe);
  sigaction (SIGBUS, &Action, &gPreviousBus);
}

}  // namespace

namespace kelvane::host {

int RegisterImageRange (uint64_t Base, uint64_t Size, Platform *P, const char *Name)
{
  static std::once_flag Once;
  std::call_once (Once, Install);
  std::lock_guard<std::mutex> Lock (gRegistryLock);
  for (int I = 0; I < MaxImageRanges; ++I) {
    if (gRanges[I].End.load (std::memory_order_relaxed) == 0) {
      gRanges[I].Base.store (Base, std::memory_order_relaxed);
      gRanges[I].Owner.store (P, std::memory_order_relaxed);
      std::strncpy (gRanges[I].Name, Name != nullptr ? Name : "image", sizeof (gRanges[I].Name) - 1);
      gRanges[I].Name[sizeof (gRanges[I].Name) - 1] = '\0';
      gRanges[I].End.store (Base + Size, std::memory_order_release);
      return I;
    }
  }
  return -1;
}

void UnregisterImageRange (int Id)
{
  if (Id < 0 || Id >= MaxImageRanges) {
    return;
  }
  std::lock_guard<std::mutex> Lock (gRegistryLock);
  gRanges[Id].End.store (0, std::memory_order_release);
  gRanges[Id].Owner.store (nullptr, std::memory_order_relaxed);
}

bool InImageCode (uint64_t Address) { return FindRange (Address) >= 0; }

uint64_t EmulationResumeAt (uint64_t Address)
{
  const bool In = Address >= reinterpret_cast<uint64_t>(&KelvaneLoaderEmulationTrampoline) &&
                  Address < reinterpret_cast<uint64_t>(&KelvaneLoaderEmulationTrampolineEnd);
  return In ? gEmulationResume.load (std::memory_order_relaxed) : 0;
}

std::optional<ImagePlace> FindImagePlace (uint64_t Address)
{
  std::lock_guard<std::mutex> Lock (gRegistryLock);
  const int Range = FindRange (Address);
  if (Range < 0) {
    return std::nullopt;
  }
  return ImagePlace{gRanges[Range].Name, Address - gRanges[Range].Base.load (std::memory_order_relaxed)};
}

bool FindImageRangeInSignal (uint64_t Address, const char *&Name, uint64_t &Base)
{
  const int Range = FindRange (Address);
  if (Range < 0) {
    return false;
  }
  Name = gRanges[Range].Name;
  Base = gRanges[Range].Base.load (std::memory_order_relaxed);
  return true;
}

}  // namespace kelvane::host
