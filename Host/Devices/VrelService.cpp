/*
 * Serves pointer registration calls that carry no service argument. The constructor enters the
 * service in a map keyed by platform and the destructor removes it; the thunks look up the current
 * platform there and pass the call to Handle, which settles the status, updates the set and logs
 * the call. With no service for the current platform they return EFI_NOT_READY.
 */
#include "Devices/VrelService.h"

#include <map>
#include <memory>
#include <stdexcept>

namespace kelvane::host {

namespace {

std::map<const Platform *, VrelService *> &Services ()
{
  static std::map<const Platform *, VrelService *> M;
  return M;
}

}  // namespace

VrelService &VrelService::Create (Platform &P)
{
  auto V = std::make_shared<VrelService> (P);
  P.Keep (V);
  return *V;
}

VrelService::VrelService (Platform &P) : P_ (P)
{
  // A constructor that throws runs no destructor, so a refused second service leaves the first
  // one's entry in the map.
  if (!Services ().emplace (&P, this).second) {
    throw std::logic_error ("VrelService: the platform has one already");
  }
}

VrelService::~VrelService ()
{
  Services ().erase (&P_);
}

EFI_HANDLE VrelService::Install ()
{
  VREL_REGISTRATION_PROTOCOL &Instance = Instances_.emplace_back ();
  Instance.Reserved0 = nullptr;
  Instance.Reserved1 = nullptr;
  Instance.RegisterPointer = RegisterThunk;
  Instance.UnregisterPointer = UnregisterThunk;
  return P_.InstallProtocol (gVrelRegistrationProtocolGuid, &Instance);
}

std::vector<VrelCall> VrelService::Registrations () const
{
  std::vector<VrelCall> R;
  for (const VrelCall &C : Calls_) {
    if (C.Register) {
      R.push_back (C);
    }
  }
  return R;
}

VrelService *VrelService::Current ()
{
  Platform *P = Platform::CurrentOrNull ();
  auto It = Services ().find (P);
  return It != Services ().end () ? It->second : nullptr;
}

EFI_STATUS VrelService::Handle (bool Register, void **Pointer)
{
  VrelCall Call;
  Call.Register = Register;
  Call.Pointer = Pointer;
  Call.Result = Result_;
  const ModuleContext *M = P_.CurrentModule ();
  Call.Module = M != nullptr ? M->Name : "";
  // A null address is refused even when Result_ is an error; an error in Result_ otherwise leaves
  // the set untouched.
  if (Pointer == nullptr) {
    Call.Result = EFI_INVALID_PARAMETER;
  } else if (!EFI_ERROR (Result_)) {
    if (Register) {
      Registered_.insert (Pointer);
    } else if (auto It = Registered_.find (Pointer); It != Registered_.end ()) {
      // Erasing by iterator drops one entry, where erasing by value would drop all equal ones: an
      // address registered twice takes two calls to remove.
      Registered_.erase (It);
    } else {
      Call.Result = EFI_NOT_FOUND;
    }
  }
  Calls_.push_back (Call);
  return Call.Result;
}

EFI_STATUS EFIAPI VrelService::RegisterThunk (VOID **Pointer)
{
  VrelService *V = Current ();
  return V != nullptr ? V->Handle (true, Pointer) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI VrelService::UnregisterThunk (VOID **Pointer)
{
  VrelService *V = Current ();
  return V != nullptr ? V->Handle (false, Pointer) : EFI_NOT_READY;
}

}  // namespace kelvane::host
