/*
 * A per-thread count of open scopes switches the TSC mode only on leaving or reaching zero.
 */
#include "Loader/TscTrap.h"

#include <sys/prctl.h>

namespace kelvane::host {

namespace {
thread_local unsigned tScopes = 0;
}  // namespace

TscTrapScope::TscTrapScope ()
{
  if (tScopes++ == 0) {
    prctl (PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
  }
}

TscTrapScope::~TscTrapScope ()
{
  if (--tScopes == 0) {
    prctl (PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
  }
}

bool TscTrapScope::Active ()
{
  int Mode = 0;
  // Asks the kernel, since tScopes counts even when prctl was refused.
  return prctl (PR_GET_TSC, &Mode, 0, 0, 0) == 0 && Mode == PR_TSC_SIGSEGV;
}

}  // namespace kelvane::host
