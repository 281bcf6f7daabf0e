// A watchdog for calls from the host into module code that may never come
// back: an image spinning at its entry (jmp $), a calibration loop whose
// bound stretches on a loaded machine, a walk that loops.
//
//   {
//     WatchdogScope Watch ("the module's entry", std::chrono::seconds (30));
//     Status = Image->Start ();
//   }
//
// While a scope is open on a thread, a helper thread waits for its deadline.
// If the scope is still open then, the thread is interrupted (SIGALRM) to
// see where it is, and the process ends with exit status 1 and one line on
// standard error:
//
//   kelvane-sim: watchdog: the module's entry did not return within 30 s;
//   it was running in KelvaneDxe.efi at offset 0x1A2B
//
// naming the image and the offset of the instruction it was at; when the
// thread was in host code called from an image, the nearest return address
// into an image on its stack ("called from KelvaneDxe.efi at offset ...");
// in the native module, the library and symbol. Scopes nest: an inner scope
// leaves the outer deadline in force. A timeout of 0 opens no watch. One
// thread at a time is watched (the one that opened the outermost scope).
#ifndef KELVANE_HOST_LOADER_WATCHDOG_H_
#define KELVANE_HOST_LOADER_WATCHDOG_H_

#include <chrono>
#include <string>

namespace kelvane::host {

// What kelvane-sim and the loader allow a call into module code by default.
inline constexpr std::chrono::milliseconds DefaultWatchdogTimeout{30000};

class WatchdogScope {
 public:
  WatchdogScope (std::string What, std::chrono::milliseconds Timeout);
  ~WatchdogScope ();
  WatchdogScope (const WatchdogScope &) = delete;
  WatchdogScope &operator= (const WatchdogScope &) = delete;

 private:
  bool Open_ = false;   // this scope counts (its timeout was not 0)
  bool Armed_ = false;  // this scope opened the watch (the outermost one)
};

// "30 s", "0.2 s": how the watchdog names a timeout.
std::string WatchdogTimeoutText (std::chrono::milliseconds Timeout);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_WATCHDOG_H_
