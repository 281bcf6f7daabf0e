// Makes rdtsc and rdtscp fault on the calling thread (prctl PR_SET_TSC,
// PR_TSC_SIGSEGV) while at least one TscTrapScope lives on it, so that a
// loaded image reads the platform's clock (Loader/FaultHandler.h) instead of
// the processor's: its TSC calibration then measures virtual time, the same
// time the host build of the module sees, not the cost of emulating its port
// reads. Host code on that thread still reads the real counter (the fault
// handler answers it), only more slowly. The mode ends with the last scope;
// a scope is destroyed on the thread that made it. A child forked or cloned
// meanwhile inherits the mode until it execs (exec clears it).
#ifndef KELVANE_HOST_LOADER_TSC_TRAP_H_
#define KELVANE_HOST_LOADER_TSC_TRAP_H_

namespace kelvane::host {

class TscTrapScope {
 public:
  TscTrapScope ();
  ~TscTrapScope ();
  TscTrapScope (const TscTrapScope &) = delete;
  TscTrapScope &operator= (const TscTrapScope &) = delete;

  // Whether rdtsc faults on this thread now (false where the kernel refuses
  // the mode: then an image reads the processor's TSC).
  static bool Active ();
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_TSC_TRAP_H_
