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
#include <exception>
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

void HandOverHead (char Tag, uint64_t Size)
{
  char Head[9];
  Head[0] = Tag;
  std::memcpy (Head + 1, &Size, sizeof (Size));
  WriteAll (gHandoverFd, Head, sizeof (Head));
}

[[noreturn]] void HandOverEnd ()
{
  // The parent reads to the end of the pipe: it need not wait for this
  // process's memory to be torn down to have it.
  close (gHandoverFd);
  _exit (kSandboxDoneStatus);
}

[[noreturn]] void HandOver (char Tag, const std::string &Bytes)
{
  HandOverHead (Tag, Bytes.size ());
  WriteAll (gHandoverFd, Bytes.data (), Bytes.size ());
  HandOverEnd ();
}

// A streamed result, written 1 MiB at a time.
[[noreturn]] void HandOver (const StreamedResult &Result)
{
  HandOverHead (TagResult, Result.Size);
  std::string Buffer;
  Buffer.reserve (1 << 20);
  bool Open = true;
  Result.Write ([&] (const void *Data, size_t Size) {
    if (!Open) return;
    if (Buffer.size () + Size > Buffer.capacity ()) {
      Open = WriteAll (gHandoverFd, Buffer.data (), Buffer.size ());
      Buffer.clear ();
    }
    if (Size >= Buffer.capacity ()) Open = Open && WriteAll (gHandoverFd, Data, Size);
    else Buffer.append (static_cast<const char *>(Data), Size);
  });
  if (Open) WriteAll (gHandoverFd, Buffer.data (), Buffer.size ());
  HandOverEnd ();
}

// The parent's end of the pipe, read in 64 KiB pieces.
class PipeReader {
 public:
  explicit PipeReader (int Fd) : Fd_ (Fd) {}
  // Up to Size bytes; fewer only at the end of the pipe.
  size_t Take (void *Data, size_t Size)
  {
    size_t Got = 0;
    while (Got < Size) {
      if (At_ == Held_ && !Fill ()) break;
      const size_t N = std::min (Size - Got, Held_ - At_);
      std::memcpy (static_cast<char *>(Data) + Got, Buffer_ + At_, N);
      At_ += N;
      Got += N;
    }
    Total_ += Got;
    return Got;
  }
  // Reads to the end, keeping at most Keep bytes of it in Out.
  void Drain (std::string *Out = nullptr, size_t Keep = 0)
  {
    for (;;) {
      if (At_ == Held_ && !Fill ()) return;
      const size_t N = Held_ - At_;
      if (Out && Out->size () < Keep) Out->append (Buffer_ + At_, std::min (N, Keep - Out->size ()));
      At_ = Held_;
      Total_ += N;
    }
  }
  uint64_t Total () const { return Total_; }  // bytes taken and drained so far

 private:
  bool Fill ()
  {
    for (;;) {
      const ssize_t N = read (Fd_, Buffer_, sizeof (Buffer_));
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return false;
      At_ = 0;
      Held_ = static_cast<size_t>(N);
      return true;
    }
  }
  int      Fd_;
  char     Buffer_[1 << 16];
  size_t   At_ = 0, Held_ = 0;
  uint64_t Total_ = 0;
};

// A result of Size bytes on the pipe, as Take reads it.
class PipeSource : public ByteSource {
 public:
  PipeSource (PipeReader &Pipe, uint64_t Size) : Pipe_ (Pipe), Left_ (Size) {}
  void Read (void *Data, size_t Size) override
  {
    if (Size > Left_) throw std::runtime_error ("the simulation's handover is cut short");
    const size_t Got = Pipe_.Take (Data, Size);
    Left_ -= Got;
    if (Got < Size) {
      Ended_ = true;
      throw std::runtime_error ("the simulation's handover is cut short");
    }
  }
  uint64_t Left () const override { return Left_; }
  bool     Ended () const { return Ended_; }  // the pipe ended before the announced bytes

 private:
  PipeReader &Pipe_;
  uint64_t    Left_;
  bool        Ended_ = false;
};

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
  // The string crosses as a streamed result of one piece.
  std::string Result;
  ChildHandover Got = RunInChildStreamed (
      [&] {
        Result = Work ();
        return StreamedResult{Result.size (), [&] (const auto &Out) { Out (Result.data (), Result.size ()); }};
      },
      [&] (ByteSource &In) {
        // In pieces as they arrive: the length is only what the child announced.
        while (In.Left () > 0) {
          const size_t Had = Result.size (), Piece = size_t (std::min<uint64_t> (In.Left (), 1 << 16));
          Result.resize (Had + Piece);
          In.Read (Result.data () + Had, Piece);
        }
      });
  if (Got.What == ChildHandover::Kind::Result) Got.Bytes = std::move (Result);
  return Got;
}

ChildHandover RunInChildStreamed (const std::function<StreamedResult ()> &Work,
                                  const std::function<void (ByteSource &)> &Take,
                                  const std::function<void ()> &InParent)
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
      HandOver (Work ());
    } catch (const BoardError &E) {
      HandOver (TagBadInput, E.what ());
    } catch (const std::exception &E) {
      HandOver (TagFailure, E.what ());
    } catch (...) {
      HandOver (TagFailure, "an exception that is not a std::exception");
    }
  }

  close (Pipe[1]);
  if (InParent) InParent ();
  // The tag and the length, then a result read as it comes (what Take
  // throws waits for the child's end), an exception's text, or an ending
  // line to the end of the pipe.
  PipeReader         In (Pipe[0]);
  char               Tag = 0;
  uint64_t           Size = 0;
  std::string        Text;
  bool               Whole = false, Short = false;
  std::exception_ptr Failed;
  if (In.Take (&Tag, 1) == 1) {
    if (Tag == TagEnded) {
      Text.push_back (Tag);
      In.Drain (&Text, 4096);
    } else if (In.Take (&Size, sizeof (Size)) != sizeof (Size)) {
      Short = true;
    } else if (Tag == TagResult) {
      PipeSource Source (In, Size);
      try {
        Take (Source);
        Whole = Source.Left () == 0;
      } catch (...) {
        if (!Source.Ended ()) Failed = std::current_exception ();
      }
    } else if (Size < (uint64_t (1) << 20)) {
      Text.resize (Size);
      Whole = In.Take (Text.data (), Text.size ()) == Size;
    }
  }
  In.Drain ();
  close (Pipe[0]);
  int Status = 0;
  while (waitpid (Child, &Status, 0) < 0 && errno == EINTR) {
  }

  const auto Died = [] (const std::string &Why) {
    return ChildHandover{ChildHandover::Kind::Died, "the simulation ended without an outcome: " + Why};
  };
  if (!WIFEXITED (Status) || WEXITSTATUS (Status) != kSandboxDoneStatus) return Died (ChildEndText (Status));
  if (In.Total () == 0) return Died (fmt::format ("exit status {} without a handover", kSandboxDoneStatus));
  if (Tag == TagEnded) {
    if (Text.size () < 2 || Text.back () != '\n' || Text.find ('\n') != Text.size () - 1)
      return Died ("a garbled handover (an ending line that is not one line)");
    return {ChildHandover::Kind::Ended, Text.substr (1)};
  }
  if (Short) return Died (fmt::format ("a handover cut short ({} bytes)", In.Total ()));
  if (Tag != TagResult && Tag != TagBadInput && Tag != TagFailure)
    return Died (fmt::format ("a garbled handover (tag byte {:#04x})", static_cast<unsigned char>(Tag)));
  if (Failed && In.Total () - 9 == Size) std::rethrow_exception (Failed);
  if (!Whole || In.Total () - 9 != Size)
    return Died (fmt::format ("a handover of {} bytes where its header announced {}", In.Total () - 9, Size));
  switch (Tag) {
    case TagResult: return {ChildHandover::Kind::Result, {}};
    case TagBadInput: return {ChildHandover::Kind::BadInput, std::move (Text)};
    default: return {ChildHandover::Kind::Failure, std::move (Text)};
  }
}

}  // namespace kelvane::host
