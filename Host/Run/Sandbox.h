// A run in a child process that the module cannot reach out of.
//
// The parent reads every input (board, expectations, the module's files,
// pci.ids) and forks; the child runs the simulation and hands its result
// back over a pipe, and the parent writes every file and prints the report.
// Right before the driver's entry the child fences itself in with a system
// call filter (seccomp, on every thread): from then on it may map and
// protect memory, take and return from the trap signals, let the watchdog
// wait and signal, write to the handover pipe and nothing else, and end with
// kSandboxDoneStatus only. Any other system call traps; the SIGSYS handler
// hands over one line naming the module and the offset of the call (or the
// simulation itself, when the call is not in a module) and ends the child.
//
// So a module that ends its own process (exit_group (0)), opens a file or
// writes anywhere never reaches the tool's verdict: the child ends without
// an outcome and the parent counts the run failed. The module can still lie
// about its own run (it can write into the child's memory): the parent
// judges what the child hands over, it does not trust it.
#ifndef KELVANE_HOST_RUN_SANDBOX_H_
#define KELVANE_HOST_RUN_SANDBOX_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kelvane::host {

// The one exit status a child ends with, whatever it hands over. A child
// that ends any other way (status 0, 1, a signal) did not finish.
inline constexpr int kSandboxDoneStatus = 75;

// The environment variable that turns the system call filter off (any
// value), for debugging a child under strace or gdb.
inline constexpr const char *kNoFilterVariable = "KELVANE_SIM_NO_SECCOMP";

struct ChildHandover {
  enum class Kind {
    Result,    // Bytes: what Work returned
    Ended,     // Bytes: the line the run ended with (a fault, the watchdog, a system call), newline included
    BadInput,  // Bytes: a BoardError's text
    Failure,   // Bytes: another exception's text
    Died,      // Bytes: why there is no handover ("the simulation ended without an outcome: exit status 0")
  };
  Kind        What = Kind::Died;
  std::string Bytes;
};

// Forks; the child runs Work, hands over what it returns (or the exception
// it throws, or the line it ended with) and ends. Waits for the child.
ChildHandover RunInChild (const std::function<std::string ()> &Work);

// A result that crosses in pieces, so neither side holds it whole: its size
// first, then Write puts exactly that many bytes through Out, in pieces.
struct StreamedResult {
  uint64_t Size = 0;
  std::function<void (const std::function<void (const void *, size_t)> &Out)> Write;
};

// Where a streamed result is read from as it comes.
class ByteSource {
 public:
  virtual ~ByteSource () = default;
  // The next Size bytes; std::runtime_error when fewer are left.
  virtual void Read (void *Data, size_t Size) = 0;
  virtual uint64_t Left () const = 0;  // bytes not read yet
};

// As RunInChild, but Work's result is written as it is made and Take reads
// it as it comes (the Result handed back carries no bytes). A Take that
// throws, or leaves bytes unread, is answered once the child has ended: a
// child that did not end with kSandboxDoneStatus, or whose result is not
// as long as it announced, ended without an outcome (Died); otherwise what
// Take threw is thrown from here.
// InParent runs in this process right after the fork, while the child runs.
ChildHandover RunInChildStreamed (const std::function<StreamedResult ()> &Work,
                                  const std::function<void (ByteSource &)> &Take,
                                  const std::function<void ()> &InParent = {});

// In a child of RunInChild: installs the SIGSYS handler and the system call
// filter on every thread, unless SystemCallFilterOn says no. Anywhere else: nothing.
void FenceChild ();

// The filter is on in the optimised build unless kNoFilterVariable is set.
// The sanitizer build's runtime reads files, maps its shadow and prints its
// reports with calls the filter refuses, so it runs without.
bool SystemCallFilterOn ();

// fork (), with nothing this process has buffered written twice, and the
// child set to die with this process (SIGKILL when it goes, an exit at once
// when it is gone already): a child must never outlive the run or fleet
// that waits for it, or a module that spins would run on unwatched.
// Returns as fork () does; throws std::runtime_error when it fails.
pid_t ForkTiedToThisProcess ();

// How a child that handed nothing over ended: "exit status 0", "killed by signal 9".
std::string ChildEndText (int WaitStatus);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_SANDBOX_H_
