// Stand-in for the platform's runtime pointer registration service
// (VREL_REGISTRATION_PROTOCOL). RegisterPointer and UnregisterPointer take
// the address of a pointer variable and no This, so the service is found
// through the current platform. Every call is recorded with the module that
// made it; the registered addresses are kept as a set.
//
//   VrelService &V = VrelService::Create (P);  // lives as long as P
//   V.Install ();                              // an instance on a new handle
//   ... V.Calls (), V.Registered ()
#ifndef KELVANE_HOST_DEVICES_VREL_SERVICE_H_
#define KELVANE_HOST_DEVICES_VREL_SERVICE_H_

#include <Protocol/LoadedImage.h>  // ahead of Platform.h, which uses it
#include "Platform/Platform.h"

#include <Protocol/VrelRegistration.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

namespace kelvane::host {

struct VrelCall {
  bool        Register = true;   // false: UnregisterPointer
  void      **Pointer = nullptr;
  EFI_STATUS  Result = EFI_SUCCESS;
  std::string Module;
};

class VrelService {
 public:
  // Creates the service for P, not yet installed. One service per platform
  // (std::logic_error for a second).
  static VrelService &Create (Platform &P);

  explicit VrelService (Platform &P);
  ~VrelService ();
  VrelService (const VrelService &) = delete;
  VrelService &operator= (const VrelService &) = delete;

  // Installs one more protocol instance (its own table, the same service)
  // on a new handle and returns the handle.
  EFI_HANDLE Install ();

  const std::vector<VrelCall> &Calls () const { return Calls_; }
  std::vector<VrelCall> Registrations () const;  // RegisterPointer calls only
  const std::multiset<void **> &Registered () const { return Registered_; }
  // What the next calls return (EFI_SUCCESS unless set). Unregistering an
  // address that is not registered returns EFI_NOT_FOUND.
  void SetResult (EFI_STATUS Status) { Result_ = Status; }

 private:
  static VrelService *Current ();
  static EFI_STATUS EFIAPI RegisterThunk (VOID **Pointer);
  static EFI_STATUS EFIAPI UnregisterThunk (VOID **Pointer);
  EFI_STATUS Handle (bool Register, void **Pointer);

  Platform                               &P_;
  std::deque<VREL_REGISTRATION_PROTOCOL>  Instances_;  // deque: addresses stay put
  std::vector<VrelCall>                   Calls_;
  std::multiset<void **>                  Registered_;
  EFI_STATUS                              Result_ = EFI_SUCCESS;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_VREL_SERVICE_H_
