#include "Loader/Watchdog.h"

#include "Loader/FaultHandler.h"
#include "Loader/RunEnd.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

namespace kelvane::host {

namespace {

using Clock = std::chrono::steady_clock;

// The open watch. Written under Lock by the watched thread; read by the
// helper thread under Lock and, for the stack bounds, by the signal handler
// (atomics, set before the watch is armed).
struct Watch {
  std::mutex              Lock;
  std::condition_variable Changed;
  bool                    Armed = false;
  unsigned                Depth = 0;  // open scopes on the watched thread
  Clock::time_point       Deadline;
  std::chrono::milliseconds Timeout{0};
  std::string             What;
  pthread_t               Thread{};
};
// Never destroyed: the helper thread waits on it until the process ends.
Watch &gWatch = *new Watch;

std::atomic<uint64_t> gStackLow{0};
std::atomic<uint64_t> gStackHigh{0};
// What the handler saw on the watched thread.
std::atomic<uint64_t> gSampledRip{0};
std::atomic<uint64_t> gSampledCaller{0};  // nearest image address on its stack, or 0
std::atomic<bool>     gSampled{false};

// How often the thread is interrupted to find it in or below an image.
constexpr int MaxSamples = 100;
// How far up the stack the handler looks for a return address into an image.
constexpr uint64_t MaxStackScan = 256 * 1024;

// Reads the interrupted thread's stack, which holds sanitizer redzones: the
// reads must not be instrumented.
__attribute__ ((no_sanitize ("address", "undefined"))) uint64_t NearestImageAddress (uint64_t Rsp)
{
  const uint64_t High = gStackHigh.load (std::memory_order_acquire);
  const uint64_t Low = gStackLow.load (std::memory_order_acquire);
  if (Rsp < Low || Rsp >= High) {
    return 0;
  }
  const uint64_t End = High - Rsp > MaxStackScan ? Rsp + MaxStackScan : High;
  for (uint64_t At = Rsp & ~uint64_t{7}; At + 8 <= End; At += 8) {
    const uint64_t Value = *reinterpret_cast<const volatile uint64_t *>(At);
    if (InImageCode (Value)) {
      return Value;
    }
  }
  return 0;
}

// Async-signal context: reads registers and the stack, stores atomics.
void OnSample (int, siginfo_t *, void *Context)
{
  const auto *Uc = static_cast<const ucontext_t *>(Context);
  const uint64_t Rip = static_cast<uint64_t>(Uc->uc_mcontext.gregs[REG_RIP]);
  gSampledRip.store (Rip, std::memory_order_relaxed);
  // In the emulation trampoline the image's saved registers lie above the
  // stack pointer, unframed (one may look like a return address): the
  // caller is where the emulated instruction returns to.
  uint64_t Caller = 0;
  if (!InImageCode (Rip)) {
    Caller = EmulationResumeAt (Rip);
    if (Caller == 0) Caller = NearestImageAddress (static_cast<uint64_t>(Uc->uc_mcontext.gregs[REG_RSP]));
  }
  gSampledCaller.store (Caller, std::memory_order_relaxed);
  gSampled.store (true, std::memory_order_release);
}

std::string InImage (const char *Lead, uint64_t Address)
{
  if (const std::optional<ImagePlace> Place = FindImagePlace (Address)) {
    return fmt::format ("{} {} at offset 0x{:X}", Lead, Place->Image, Place->Offset);
  }
  return {};
}

// Where the sampled thread was, as the message's tail.
std::string DescribeSample (bool Sampled, uint64_t Rip, uint64_t Caller)
{
  if (!Sampled) {
    return "it could not be interrupted to see where it was";
  }
  if (std::string Text = InImage ("it was running in", Rip); !Text.empty ()) {
    return Text;
  }
  std::string Where = fmt::format ("it was in host code (0x{:X})", Rip);
  Dl_info Info{};
  if (dladdr (reinterpret_cast<void *>(Rip), &Info) != 0 && Info.dli_fname != nullptr) {
    const char *File = std::strrchr (Info.dli_fname, '/');
    Where = fmt::format ("it was in host code ({}+0x{:X}", File != nullptr ? File + 1 : Info.dli_fname,
                         Rip - reinterpret_cast<uint64_t>(Info.dli_fbase));
    if (Info.dli_sname != nullptr) {
      Where += fmt::format (", {}+0x{:X}", Info.dli_sname, Rip - reinterpret_cast<uint64_t>(Info.dli_saddr));
    }
    Where += ")";
  }
  if (std::string Text = InImage ("called from", Caller); !Text.empty ()) {
    Where += ", " + Text;
  }
  return Where;
}

// The deadline passed with the scope still open: find out where the thread
// is, say so and end the process. Runs on the helper thread with Lock held.
[[noreturn]] void Expire (std::unique_lock<std::mutex> &Held)
{
  const std::string What = gWatch.What;
  const std::chrono::milliseconds Timeout = gWatch.Timeout;
  const pthread_t Thread = gWatch.Thread;
  Held.unlock ();
  // A sample may land where nothing tells of the image (the fault handler
  // emulating a port read runs on the signal stack): look a few times, and
  // keep the first sample that names an image.
  bool Sampled = false;
  for (int Try = 0; Try < MaxSamples; ++Try) {
    gSampled.store (false, std::memory_order_relaxed);
    bool This = false;
    if (pthread_kill (Thread, SIGALRM) != 0) {
      break;
    }
    for (int Wait = 0; Wait < 200 && !This; ++Wait) {
      std::this_thread::sleep_for (std::chrono::microseconds (500));
      This = gSampled.load (std::memory_order_acquire);
    }
    Sampled = Sampled || This;
    if (This && (InImageCode (gSampledRip.load ()) || gSampledCaller.load () != 0)) {
      break;
    }
  }
  const std::string Line = fmt::format ("{}: watchdog: {} did not return within {}; {}\n", program_invocation_short_name,
                                        What, WatchdogTimeoutText (Timeout),
                                        DescribeSample (Sampled, gSampledRip.load (), gSampledCaller.load ()));
  std::fflush (stderr);
  EndRunWithLine (Line.data (), Line.size ());
}

void Run (std::promise<void> &Up)
{
  // Made from a thread that may run a loaded image, whose TSC is trapped
  // (Loader/TscTrap.h): this thread reads the clock all the time, directly.
  prctl (PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  std::unique_lock<std::mutex> Held (gWatch.Lock);
  Up.set_value ();
  for (;;) {
    if (!gWatch.Armed) {
      gWatch.Changed.wait (Held);
      continue;
    }
    const Clock::time_point Deadline = gWatch.Deadline;
    if (gWatch.Changed.wait_until (Held, Deadline) == std::cv_status::timeout && gWatch.Armed &&
        gWatch.Deadline == Deadline) {
      Expire (Held);
    }
  }
}

void StartOnce ()
{
  static std::once_flag Once;
  std::call_once (Once, [] {
    struct sigaction Action;
    std::memset (&Action, 0, sizeof (Action));
    Action.sa_sigaction = OnSample;
    Action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset (&Action.sa_mask);
    sigaction (SIGALRM, &Action, nullptr);
    // Lives as long as the process; it only ever waits or ends the process.
    // The scope returns once the thread runs its loop: a thread still
    // starting makes calls of its own, which a system call filter installed
    // from here on (Run/Sandbox.h) would refuse with every signal blocked.
    auto              Up = std::make_shared<std::promise<void>> ();
    std::future<void> Running = Up->get_future ();
    std::thread ([Up] { Run (*Up); }).detach ();
    Running.wait ();
  });
}

}  // namespace

std::string WatchdogTimeoutText (std::chrono::milliseconds Timeout)
{
  const auto Ms = Timeout.count ();
  return Ms % 1000 == 0 ? fmt::format ("{} s", Ms / 1000) : fmt::format ("{:g} s", double (Ms) / 1000.0);
}

WatchdogScope::WatchdogScope (std::string What, std::chrono::milliseconds Timeout)
{
  if (Timeout.count () <= 0) {
    return;
  }
  StartOnce ();
  std::lock_guard<std::mutex> Held (gWatch.Lock);
  Open_ = true;
  if (gWatch.Depth++ != 0) {
    return;  // the outer scope's deadline stands
  }
  // A thread's stack stays where it is: read it once per thread (for the
  // main thread glibc reads /proc/self/maps, which a sandboxed run may not
  // open once the module runs, Run/Sandbox.h).
  thread_local uint64_t StackLow = 0, StackHigh = 0;
  pthread_attr_t        Attributes;
  if (StackHigh == 0 && pthread_getattr_np (pthread_self (), &Attributes) == 0) {
    void  *Base = nullptr;
    size_t Size = 0;
    if (pthread_attr_getstack (&Attributes, &Base, &Size) == 0) {
      StackLow = reinterpret_cast<uint64_t>(Base);
      StackHigh = StackLow + Size;
    }
    pthread_attr_destroy (&Attributes);
  }
  if (StackHigh != 0) {
    gStackLow.store (StackLow, std::memory_order_relaxed);
    gStackHigh.store (StackHigh, std::memory_order_release);
  }
  gWatch.What = std::move (What);
  gWatch.Timeout = Timeout;
  gWatch.Thread = pthread_self ();
  gWatch.Deadline = Clock::now () + Timeout;
  gWatch.Armed = true;
  Armed_ = true;
  gWatch.Changed.notify_all ();
}

WatchdogScope::~WatchdogScope ()
{
  if (!Open_) {
    return;
  }
  std::lock_guard<std::mutex> Held (gWatch.Lock);
  gWatch.Depth--;
  if (Armed_) {
    gWatch.Armed = false;
    gWatch.Changed.notify_all ();
  }
}

}  // namespace kelvane::host
