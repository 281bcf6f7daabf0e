// EFI_SMM_VARIABLE_PROTOCOL for the SMM protocol database: the platform's
// variable store seen from SMM. Its members are the runtime services'
// variable members, so SMM and DXE read and write one store.
//
//   SmmEnvironment &Smm = SmmEnvironment::Install (P);
//   SmmVariableService &V = SmmVariableService::Create (P);
//   V.Install (Smm);          // now, or later to exercise a notification
#ifndef KELVANE_HOST_DEVICES_SMM_VARIABLE_SERVICE_H_
#define KELVANE_HOST_DEVICES_SMM_VARIABLE_SERVICE_H_

#include <PiDxe.h>
#include <Protocol/LoadedImage.h>  // Platform.h uses it

#include "Platform/Platform.h"
#include "Smm/SmmEnvironment.h"

#include <Protocol/SmmVariable.h>

namespace kelvane::host {

class SmmVariableService {
 public:
  // The protocol table for P (not installed yet); P keeps it alive.
  static SmmVariableService &Create (Platform &P);

  explicit SmmVariableService (Platform &P);

  EFI_SMM_VARIABLE_PROTOCOL *Protocol () { return &Protocol_; }
  // Installs the protocol on a new SMM handle; SMM notifications registered
  // for it run before this returns.
  EFI_HANDLE Install (SmmEnvironment &Smm);

 private:
  EFI_SMM_VARIABLE_PROTOCOL Protocol_{};
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_SMM_VARIABLE_SERVICE_H_
