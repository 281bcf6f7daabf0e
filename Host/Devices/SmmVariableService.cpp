/*
 * Fills an SMM variable protocol table from the platform's runtime services and installs it on
 * request.
 */
#include "Devices/SmmVariableService.h"

#include <memory>

namespace kelvane::host {

SmmVariableService &SmmVariableService::Create (Platform &P)
{
  auto V = std::make_shared<SmmVariableService> (P);
  P.Keep (V);
  return *V;
}

SmmVariableService::SmmVariableService (Platform &P)
{
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices ();
  // The pointers are copied once, here, so replacing a runtime services member later does not
  // change this table.
  Protocol_.SmmGetVariable = Rt->GetVariable;
  Protocol_.SmmGetNextVariableName = Rt->GetNextVariableName;
  Protocol_.SmmSetVariable = Rt->SetVariable;
  Protocol_.SmmQueryVariableInfo = Rt->QueryVariableInfo;
}

EFI_HANDLE SmmVariableService::Install (SmmEnvironment &Smm)
{
  return Smm.InstallProtocol (gEfiSmmVariableProtocolGuid, &Protocol_);
}

}  // namespace kelvane::host
