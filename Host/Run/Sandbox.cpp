#include "Run/Sandbox.h"

#include "Board/Board.h"
#include "Loader/FaultHandler.h"
#include "Loader/RunEnd.h"

#include <fmt/format.h>
#include <seccomp.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelvane::host {

namespace {

// The handover: one tag byte, then for a result or an exception an 8-byte
// length and that many bytes; for a line the run ended with, the line to the
// end of the pipe (the ending handlers write it in one call).
constexpr char TagResult = 'O';
constexpr char TagBadInput = 'B';
constexpr char TagFailure = 'X';
constexpr char TagEnded = 'E';

int gHandoverFd = -1;  // the child's write end; -1 outside a child

bool WriteAll (int Fd, const void *Data, size_t Size)
{
  const auto *At = static_cast<const char *>(Data);
  while (Size > 0) {
    const ssize_t N = write (Fd, At, Size);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    At += N;
    Size -= static_cast<size_t>(N);
  }
  return true;
}

[[noreturn]] void HandOver (char Tag, const std::string &Bytes)
{
  const uint64_t Size = Bytes.size ();
  char           Head[9];
  Head[0] = Tag;
  std::memcpy (Head + 1, &Size, sizeof (Size));
  if (WriteAll (gHandoverFd, Head, sizeof (Head))) WriteAll (gHandoverFd, Bytes.data (), Bytes.size ());
  // The parent reads to the end of the pipe: it need not wait for this
  // process's memory to be torn down to have it.
  close (gHandoverFd);
  _exit (kSandboxDoneStatus);
}

// ---- The SIGSYS handler: async-signal-safe, no allocation ----------------------------

struct Line {
  char   Text[320];
  size_t Used = 0;
  Line &Add (const char *S)
  {
    while (*S != '\0' && Used + 1 < sizeof (Text)) Text[Used++] = *S++;
    return *this;
  }
  Line &Number (uint64_t V, unsigned Base)
  {
    char   Digits[24];
    size_t N = 0;
    do {
      Digits[N++] = "0123456789ABCDEF"[V % Base];
      V /= Base;
    } while (V != 0);
    if (Base == 16) Add ("0x");
    while (N > 0 && Used + 1 < sizeof (Text)) Text[Used++] = Digits[--N];
    return *this;
  }
};

// The names of the calls a module is likeliest to try, for the line.
const char *CallName (int Number)
{
  switch (Number) {
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_open: return "open";
    case SYS_close: return "close";
    case SYS_writev: return "writev";
    case SYS_socket: return "socket";
    case SYS_connect: return "connect";
    case SYS_clone: return "clone";
    case SYS_fork: return "fork";
    case SYS_vfork: return "vfork";
    case SYS_execve: return "execve";
    case SYS_exit_group: return "exit_group";
    case SYS_kill: return "kill";
    case SYS_ptrace: return "ptrace";
    case SYS_openat: return "openat";
    case SYS_unlinkat: return "unlinkat";
    case SYS_rt_sigaction: return "rt_sigaction";
    case SYS_prctl: return "prctl";
    case SYS_seccomp: return "seccomp";
    default: return nullptr;
  }
}

void OnSystemCall (int, siginfo_t *Info, void *)
{
  // si_call_addr is just past the 2-byte syscall instruction; the line names
  // the instruction, as a fault's line does.
  const uint64_t After = reinterpret_cast<uint64_t>(Info->si_call_addr);
  const uint64_t At = After >= 2 ? After - 2 : After;
  const char    *Image = nullptr;
  uint64_t       Base = 0;
  Line           L;
  L.Add (program_invocation_short_name).Add (": ");
  const bool InModule = FindImageRangeInSignal (At, Image, Base);
  if (InModule) L.Add ("image ").Add (Image).Add (": made system call ");
  else L.Add ("the simulation made system call ");
  L.Number (static_cast<uint32_t>(Info->si_syscall), 10);
  if (const char *Name = CallName (Info->si_syscall)) L.Add (" (").Add (Name).Add (")");
  if (InModule) L.Add (", at offset ").Number (At - Base, 16);
  else L.Add (" outside the module, at ").Number (At, 16);
  L.Add ("\n");
  EndRunWithLine (L.Text, L.Used);
}

// ---- The filter -------------------------------------------------------------------------

// A rule on the first argument, every field given (libseccomp's SCMP_A0
// leaves the second datum to the compiler, which clang's warnings refuse).
scmp_arg_cmp FirstArgument (scmp_compare Op, scmp_datum_t Value) { return scmp_arg_cmp{0, Op, Value, 0}; }

void Allow (scmp_filter_ctx Filter, int Call)
{
  if (seccomp_rule_add (Filter, SCMP_ACT_ALLOW, Call, 0) != 0)
    throw std::runtime_error (fmt::format ("the system call filter refused to allow call {}", Call));
}

template <typename... Arg>
void AllowWhen (scmp_filter_ctx Filter, int Call, Arg... Args)
{
  if (seccomp_rule_add (Filter, SCMP_ACT_ALLOW, Call, sizeof...(Args), Args...) != 0)
    throw std::runtime_error (fmt::format ("the system call filter refused a rule for call {}", Call));
}

void InstallFilter ()
{
  scmp_filter_ctx Filter = seccomp_init (SCMP_ACT_TRAP);
  if (Filter == nullptr) throw std::runtime_error ("seccomp_init failed");
  struct Release {
    scmp_filter_ctx F;
    ~Release () { seccomp_release (F); }
  } Owner{Filter};
  // Every thread, the watchdog's too; refused outright if one cannot take it.
  if (seccomp_attr_set (Filter, SCMP_FLTATR_CTL_TSYNC, 1) != 0) throw std::runtime_error ("seccomp: no TSYNC");

  // Memory: the platform maps pages at their physical addresses and guards
  // them, the loader protects sections, the allocator grows and returns.
  for (int Call : {SCMP_SYS (mmap), SCMP_SYS (munmap), SCMP_SYS (mprotect), SCMP_SYS (mremap), SCMP_SYS (madvise),
                   SCMP_SYS (brk)})
    Allow (Filter, Call);
  // The trap signals: the fault handler emulates port I/O, cli/sti, int3 and
  // rdtsc from SIGSEGV/SIGTRAP and returns through rt_sigreturn. Nobody may
  // take SIGSYS from this handler.
  for (int Call : {SCMP_SYS (rt_sigreturn), SCMP_SYS (rt_sigprocmask), SCMP_SYS (sigaltstack)}) Allow (Filter, Call);
  AllowWhen (Filter, SCMP_SYS (rt_sigaction), FirstArgument (SCMP_CMP_NE, SIGSYS));
  // The watchdog: its lock and deadline wait, its sample of the watched
  // thread (SIGALRM), and the clocks they read.
  // The signal only to this process: no other can be reached from here.
  const auto Self = static_cast<scmp_datum_t>(getpid ());
  for (int Call : {SCMP_SYS (futex), SCMP_SYS (getpid), SCMP_SYS (gettid), SCMP_SYS (clock_gettime),
                   SCMP_SYS (clock_nanosleep), SCMP_SYS (nanosleep)})
    Allow (Filter, Call);
  AllowWhen (Filter, SCMP_SYS (tgkill), FirstArgument (SCMP_CMP_EQ, Self));
  // The TSC trap: a loaded image's thread reads the TSC trapped while the
  // image lives, and the handler asks whether it is and turns it off and on
  // around its answer.
  AllowWhen (Filter, SCMP_SYS (prctl), FirstArgument (SCMP_CMP_EQ, PR_SET_TSC));
  AllowWhen (Filter, SCMP_SYS (prctl), FirstArgument (SCMP_CMP_EQ, PR_GET_TSC));
  // The status code listener and the fault handler read this process's own
  // memory without faulting on a bad pointer; the lock box service copies
  // to and from a requester's buffers the same way.
  AllowWhen (Filter, SCMP_SYS (process_vm_readv), FirstArgument (SCMP_CMP_EQ, Self));
  AllowWhen (Filter, SCMP_SYS (process_vm_writev), FirstArgument (SCMP_CMP_EQ, Self));
  // The host build's copies give their memory files back when they go.
  Allow (Filter, SCMP_SYS (close));
  // The handover, and the child's own end.
  AllowWhen (Filter, SCMP_SYS (write), FirstArgument (SCMP_CMP_EQ, static_cast<scmp_datum_t>(gHandoverFd)));
  AllowWhen (Filter, SCMP_SYS (writev), FirstArgument (SCMP_CMP_EQ, static_cast<scmp_datum_t>(gHandoverFd)));
  Allow (Filter, SCMP_SYS (exit));
  AllowWhen (Filter, SCMP_SYS (exit_group), FirstArgument (SCMP_CMP_EQ, kSandboxDoneStatus));

  if (const int Rc = seccomp_load (Filter); Rc != 0)
    throw std::runtime_error (fmt::format ("seccomp_load failed: {}", std::strerror (-Rc)));
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_SANITIZER_RUNTIME 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELVANE_SANITIZER_RUNTIME 1
#endif
#endif

bool SystemCallFilterOn ()
{
#ifdef KELVANE_SANITIZER_RUNTIME
  return false;
#else
  return std::getenv (kNoFilterVariable) == nullptr;
#endif
}

void FenceChild ()
{
  if (gHandoverFd < 0 || !SystemCallFilterOn ()) return;
  struct sigaction Action{};
  Action.sa_sigaction = OnSystemCall;
  Action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset (&Action.sa_mask);
  if (sigaction (SIGSYS, &Action, nullptr) != 0) throw std::runtime_error ("cannot install the SIGSYS handler");
  InstallFilter ();
}

std::string ChildEndText (int WaitStatus)
{
  if (WIFSIGNALED (WaitStatus)) return fmt::format ("killed by signal {}", WTERMSIG (WaitStatus));
  if (WIFEXITED (WaitStatus)) return fmt::format ("exit status {}", WEXITSTATUS (WaitStatus));
  return fmt::format ("wait status {:#x}", WaitStatus);
}

pid_t ForkTiedToThisProcess ()
{
  std::cout.flush ();
  std::cerr.flush ();
  std::fflush (nullptr);
  const pid_t Parent = getpid ();
  const pid_t Child = fork ();
  if (Child < 0) throw std::runtime_error (fmt::format ("fork: {}", std::strerror (errno)));
  if (Child == 0) {
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (getppid () != Parent) _exit (1);
  }
  return Child;
}

ChildHandover RunInChild (const std::function<std::string ()> &Work)
{
  int Pipe[2];
  if (pipe2 (Pipe, O_CLOEXEC) != 0) throw std::runtime_error (fmt::format ("pipe: {}", std::strerror (errno)));
  // A result of megabytes crosses in fewer turns of the two processes
  // (1 MiB is the default limit for an unprivileged process; less is fine).
  fcntl (Pipe[1], F_SETPIPE_SZ, 1 << 20);
  pid_t Child = -1;
  try {
    Child = ForkTiedToThisProcess ();
  } catch (...) {
    close (Pipe[0]);
    close (Pipe[1]);
    throw;
  }
  if (Child == 0) {
    close (Pipe[0]);
    gHandoverFd = Pipe[1];
    SetRunEnding (gHandoverFd, TagEnded, kSandboxDoneStatus);
    try {
      HandOver (TagResult, Work ());
    } catch (const BoardError &E) {
      HandOver (TagBadInput, E.what ());
    } catch (const std::exception &E) {
      HandOver (TagFailure, E.what ());
    } catch (...) {
      HandOver (TagFailure, "an exception that is not a std::exception");
    }
  }

  close (Pipe[1]);
  // Read to the end of the pipe; once the header announces its length the
  // buffer takes it whole, instead of growing (and copying) as it comes.
  std::string All;
  size_t      Got = 0;
  bool        Sized = false;
  for (;;) {
    if (All.size () - Got < (1 << 16)) All.resize (Got + (1 << 16));
    const ssize_t N = read (Pipe[0], All.data () + Got, All.size () - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<size_t>(N);
    if (!Sized && Got >= 9 && All[0] != TagEnded) {
      Sized = true;
      uint64_t Announced = 0;
      std::memcpy (&Announced, All.data () + 1, sizeof (Announced));
      // A garbled length is caught below; it only must not be believed here.
      if (Announced < (uint64_t (1) << 34)) All.resize (std::max<size_t> (All.size (), 9 + Announced + 1));
    }
  }
  All.resize (Got);
  close (Pipe[0]);
  int Status = 0;
  while (waitpid (Child, &Status, 0) < 0 && errno == EINTR) {
  }

  const auto Died = [] (const std::string &Why) {
    return ChildHandover{ChildHandover::Kind::Died, "the simulation ended without an outcome: " + Why};
  };
  if (!WIFEXITED (Status) || WEXITSTATUS (Status) != kSandboxDoneStatus) return Died (ChildEndText (Status));
  if (All.empty ()) return Died (fmt::format ("exit status {} without a handover", kSandboxDoneStatus));
  if (All[0] == TagEnded) {
    if (All.size () < 2 || All.back () != '\n' || All.find ('\n') != All.size () - 1)
      return Died ("a garbled handover (an ending line that is not one line)");
    return {ChildHandover::Kind::Ended, All.substr (1)};
  }
  uint64_t Size = 0;
  if (All.size () < 9) return Died (fmt::format ("a handover cut short ({} bytes)", All.size ()));
  std::memcpy (&Size, All.data () + 1, sizeof (Size));
  if (All.size () - 9 != Size)
    return Died (fmt::format ("a handover of {} bytes where its header announced {}", All.size () - 9, Size));
  const char Tag = All[0];
  All.erase (0, 9);
  switch (Tag) {
    case TagResult: return {ChildHandover::Kind::Result, std::move (All)};
    case TagBadInput: return {ChildHandover::Kind::BadInput, std::move (All)};
    case TagFailure: return {ChildHandover::Kind::Failure, std::move (All)};
    default: return Died (fmt::format ("a garbled handover (tag byte {:#04x})", static_cast<unsigned char>(Tag)));
  }
}

}  // namespace kelvane::host
