// The protocol database: handles, interfaces, and registrations for
// installation notifications.
#include "Platform/PlatformImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace kelvane::host {

// The handle value is only a map key here and is not dereferenced, so a null, stale or made-up
// EFI_HANDLE gives nullptr.
Platform::Impl::Handle *Platform::Impl::FindHandle (EFI_HANDLE H) const
{
  auto It = Handles.find (H);
  return It == Handles.end () ? nullptr : It->second.get ();
}

// The result points into the handle's own list, so use it before that list changes. H must not be
// null; callers test what FindHandle gave them first.
Platform::Impl::Interface *Platform::Impl::FindInterface (Handle *H, const EFI_GUID &Guid) const
{
  for (Interface &If : H->Protocols) {
    if (If.Guid == Guid) {
      return &If;
    }
  }
  return nullptr;
}

// The key is the registration's own address. It is compared with the live ones before anything is
// read through it, so an unknown key gives nullptr.
Platform::Impl::Registration *Platform::Impl::FindRegistration (void *Key) const
{
  for (const auto &R : Registrations) {
    if (R.get () == Key) {
      return R.get ();
    }
  }
  return nullptr;
}

// Every registration for the GUID learns of the interface and its event is
// signalled (queued; the caller dispatches).
void Platform::Impl::NotifyInstalled (EFI_HANDLE H, const EFI_GUID &Guid, void *Ptr)
{
  for (const auto &R : Registrations) {
    if (R->Guid == Guid) {
      R->Fresh.emplace_back (H, Ptr);
      if (Event *E = FindEvent (R->Event)) {
        SignalGroupOf (E);
      }
    }
  }
}

// A null *H asks for a new handle; any other value must already be in the database. Refusals come
// before the first change, so a failed call leaves both the database and *H as they were.
EFI_STATUS Platform::Impl::Install (EFI_HANDLE *H, const EFI_GUID *Guid, void *Ptr)
{
  if (H == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *Target = nullptr;
  if (*H != nullptr) {
    Target = FindHandle (*H);
    if (Target == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (FindInterface (Target, *Guid) != nullptr) {
      return EFI_INVALID_PARAMETER;  // a handle carries each protocol once
    }
  } else {
    auto New = std::make_unique<Handle> ();
    New->Seq = HandleSeq++;
    // Taken before the move below, which leaves New empty. The object's address doubles as the
    // handle value.
    Target = New.get ();
    Handles[static_cast<EFI_HANDLE>(Target)] = std::move (New);
    *H = Target;
  }
  Target->Protocols.push_back ({*Guid, Ptr, InstallSeq++});
  // Runs after the interface is in the list, so a notified module that looks it up finds it.
  NotifyInstalled (*H, *Guid, Ptr);
  return EFI_SUCCESS;
}

// The GUID and the pointer must both match. Removing the last protocol also ends the handle.
EFI_STATUS Platform::Impl::Uninstall (EFI_HANDLE H, const EFI_GUID *Guid, void *Ptr)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *Target = FindHandle (H);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if (Target->Protocols.begin (), Target->Protocols.end (),
                          [&] (const Interface &If) { return If.Guid == *Guid && If.Ptr == Ptr; });
  if (It == Target->Protocols.end ()) {
    return EFI_NOT_FOUND;
  }
  Target->Protocols.erase (It);
  // Drops installations a registration has not yet been told of, so that ByRegisterNotify does not
  // hand out an interface that is gone.
  for (const auto &R : Registrations) {
    std::erase_if (R->Fresh, [&] (const auto &F) { return F.first == H && F.second == Ptr && R->Guid == *Guid; });
  }
  if (Target->Protocols.empty ()) {
    // The object is moved aside, not destroyed. While it is kept its address stays taken, so no
    // new handle can get the value of this dead one.
    auto Node = Handles.extract (H);
    DeadHandles.push_back (std::move (Node.mapped ()));
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::Reinstall (EFI_HANDLE H, const EFI_GUID *Guid, void *Old, void *New)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *Target = FindHandle (H);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The GUID alone is enough to search by, since Install allows it once per handle. Old is then
  // checked against that single entry.
  auto It = std::find_if (Target->Protocols.begin (), Target->Protocols.end (), [&] (const Interface &If) { return If.Guid == *Guid; });
  if (It == Target->Protocols.end () || It->Ptr != Old) {
    return EFI_NOT_FOUND;
  }
  for (const auto &R : Registrations) {
    std::erase_if (R->Fresh, [&] (const auto &F) { return F.first == H && F.second == Old && R->Guid == *Guid; });
  }
  // An uninstall then an install: the interface becomes the handle's last
  // protocol and the protocol's newest installation. The handle is not given
  // up in between, even when this is its only protocol.
  Target->Protocols.erase (It);
  Target->Protocols.push_back ({*Guid, New, InstallSeq++});
  NotifyInstalled (H, *Guid, New);
  return EFI_SUCCESS;
}

// Oldest installation first. If A got the protocol with Seq 0 and B with Seq 1, the order is A, B;
// a Reinstall on A gives it Seq 2 and the order becomes B, A.
std::vector<EFI_HANDLE> Platform::Impl::HandlesWith (const EFI_GUID &Guid) const
{
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Found;
  for (const auto &[Key, H] : Handles) {
    for (const Interface &If : H->Protocols) {
      if (If.Guid == Guid) {
        Found.emplace_back (If.Seq, Key);
      }
    }
  }
  std::sort (Found.begin (), Found.end ());
  std::vector<EFI_HANDLE> Out;
  for (auto &[Seq, H] : Found) {
    Out.push_back (H);
  }
  return Out;
}

// Sorted by creation number, because the map's own order depends on the key and not on age.
std::vector<EFI_HANDLE> Platform::Impl::AllHandleList () const
{
  std::vector<std::pair<uint64_t, EFI_HANDLE>> Found;
  for (const auto &[Key, H] : Handles) {
    Found.emplace_back (H->Seq, Key);
  }
  std::sort (Found.begin (), Found.end ());
  std::vector<EFI_HANDLE> Out;
  for (auto &[Seq, H] : Found) {
    Out.push_back (H);
  }
  return Out;
}

// The handles a LocateHandle search finds. ByRegisterNotify yields one handle,
// the next one new to the registration; Consume takes it off the key.
EFI_STATUS Platform::Impl::LocateHandleList (EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                                             std::vector<EFI_HANDLE> &Out, bool Consume)
{
  Out.clear ();
  switch (SearchType) {
    case AllHandles:
      Out = AllHandleList ();
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      Out = HandlesWith (*Protocol);
      break;
    case ByRegisterNotify: {
      Registration *R = FindRegistration (SearchKey);
      if (R == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // Nothing pending leaves Out empty, which becomes EFI_NOT_FOUND below. Without Consume the
      // same entry is found again by the next search.
      if (!R->Fresh.empty ()) {
        Out.push_back (R->Fresh.front ().first);
        if (Consume) {
          R->Fresh.pop_front ();
        }
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Out.empty () ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// ---- Host API ------------------------------------------------------------------

EFI_HANDLE Platform::InstallProtocol (const EFI_GUID &Protocol, void *Interface, EFI_HANDLE Handle)
{
  Impl &I = *Impl_;
  EFI_HANDLE H = Handle;
  EFI_STATUS Status = I.Install (&H, &Protocol, Interface);
  if (EFI_ERROR (Status)) {
    throw std::invalid_argument (fmt::format ("InstallProtocol {}: {} (the handle is not valid or already has it)",
                                              GuidName (Protocol), StatusName (Status)));
  }
  // Install only queues the notification events; this lets those above the current TPL run before
  // the host gets its handle back.
  I.DispatchAbove (I.Tpl);
  return H;
}

EFI_STATUS Platform::UninstallProtocol (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface)
{
  return Impl_->Uninstall (Handle, &Protocol, Interface);
}

// With several handles carrying the protocol, the oldest installation wins.
void *Platform::FindProtocol (const EFI_GUID &Protocol) const
{
  auto Handles = Impl_->HandlesWith (Protocol);
  return Handles.empty () ? nullptr : HandleInterface (Handles.front (), Protocol);
}

std::vector<EFI_HANDLE> Platform::HandlesWith (const EFI_GUID &Protocol) const { return Impl_->HandlesWith (Protocol); }

// A null result can mean an unknown handle, a missing protocol, or an interface that was installed
// with a null pointer.
void *Platform::HandleInterface (EFI_HANDLE Handle, const EFI_GUID &Protocol) const
{
  Impl::Handle *H = Impl_->FindHandle (Handle);
  if (H == nullptr) {
    return nullptr;
  }
  Impl::Interface *If = Impl_->FindInterface (H, Protocol);
  return If == nullptr ? nullptr : If->Ptr;
}

}  // namespace kelvane::host
