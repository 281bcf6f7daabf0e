// A notify function for tests: every run appends its name, the TPL it ran at
// and the module that was current to a shared list.
#ifndef KELVANE_TESTS_PLATFORM_PROBE_H_
#define KELVANE_TESTS_PLATFORM_PROBE_H_

#include "Platform/Platform.h"

#include <string>
#include <vector>

namespace kelvane::host::test {

struct NotifyRun {
  std::string Name;
  EFI_TPL     Tpl;
  std::string Module;
  bool operator== (const NotifyRun &) const = default;
};

struct Probe {
  std::vector<NotifyRun> *Runs;
  std::string       Name;
  // Optional action taken inside the notification.
  void (*Then) (Probe &) = nullptr;
  EFI_EVENT Other = nullptr;
};

inline VOID EFIAPI ProbeNotify (EFI_EVENT Event, VOID *Context)
{
  auto *P = static_cast<Probe *>(Context);
  const ModuleContext *M = Platform::Current ().CurrentModule ();
  P->Runs->push_back ({P->Name, Platform::Current ().CurrentTpl (), M != nullptr ? M->Name : ""});
  if (P->Then != nullptr) {
    P->Then (*P);
  }
}

inline std::vector<std::string> Names (const std::vector<NotifyRun> &Runs)
{
  std::vector<std::string> Out;
  for (const NotifyRun &R : Runs) {
    Out.push_back (R.Name);
  }
  return Out;
}

}  // namespace kelvane::host::test

#endif
