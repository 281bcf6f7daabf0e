// Events and task priority levels. A signalled notify event is queued at its
// notify TPL and runs when the TPL drops below that level: highest level
// first, first in first out within a level, each at its own notify TPL and
// with the module that created it current.
#include "Platform/PlatformImpl.h"
#include "Module/ModuleCall.h"

#include <Guid/Guids.h>

#include <fmt/format.h>

#include <algorithm>

namespace kelvane::host {

namespace {

constexpr UINT32 KnownEventBits = EVT_TIMER | EVT_RUNTIME | 0x20000000u | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x3u;

// The group EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE events join.
constexpr EFI_GUID VirtualAddressChangeGroup = {0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

}  // namespace

Platform::Impl::Event *Platform::Impl::FindEvent (EFI_EVENT E) const
{
  auto It = Events.find (E);
  return It == Events.end () ? nullptr : It->second.get ();
}

EFI_STATUS Platform::Impl::CreateEvent (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Function, const void *Context,
                                        const EFI_GUID *Group, EFI_EVENT *Out)
{
  if (Out == nullptr || (Type & ~KnownEventBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & EVT_NOTIFY_SIGNAL) != 0 && (Type & EVT_NOTIFY_WAIT) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<GuidKey> G;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    // These two types name their group themselves; a second group is an error.
    if (Group != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    G = KeyOf (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : VirtualAddressChangeGroup);
  } else if ((Type & 0x3u) != 0) {
    return EFI_INVALID_PARAMETER;
  } else if (Group != nullptr) {
    G = KeyOf (*Group);
  }
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0) {
    if (Function == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto E = std::make_unique<Event> ();
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->Function = Function;
  E->Context = const_cast<void *>(Context);
  E->Group = G;
  E->Module = Current;
  E->Seq = EventSeq++;
  EFI_EVENT Handle = E.get ();
  Events[Handle] = std::move (E);
  *Out = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::CloseEvent (EFI_EVENT Handle)
{
  Event *E = FindEvent (Handle);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (E->Queued) {
    std::erase (Queue[E->NotifyTpl], E);
    E->Queued = false;
  }
  // Registrations die with their event.
  for (auto It = Registrations.begin (); It != Registrations.end ();) {
    if ((*It)->Event == Handle) {
      DeadRegistrations.push_back (std::move (*It));
      It = Registrations.erase (It);
    } else {
      ++It;
    }
  }
  E->Closed = true;
  if (E->TimerArmed) {
    E->TimerArmed = false;
    ArmedTimers--;
  }
  auto Node = Events.extract (Handle);
  ClosedEvents.push_back (std::move (Node.mapped ()));
  return EFI_SUCCESS;
}

void Platform::Impl::SignalOne (Event *E)
{
  if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
    // A pending signal is not queued twice: the notification runs once.
    if (!E->Signaled) {
      E->Signaled = true;
      if (!E->Queued) {
        Queue[E->NotifyTpl].push_back (E);
        E->Queued = true;
      }
    }
  } else {
    E->Signaled = true;
  }
}

// Members are signalled in the order they were created, so their
// notifications at one TPL run in that order.
void Platform::Impl::SignalGroup (const GuidKey &G)
{
  std::vector<Event *> Members;
  for (auto &[Key, E] : Events) {
    if (E->Group && *E->Group == G) {
      Members.push_back (E.get ());
    }
  }
  std::sort (Members.begin (), Members.end (), [] (Event *A, Event *B) { return A->Seq < B->Seq; });
  for (Event *E : Members) {
    SignalOne (E);
  }
}

// An event already signalled (for a notify event: its notification not yet
// run) takes a new signal as done: neither it nor its group is signalled again.
void Platform::Impl::SignalGroupOf (Event *E)
{
  if (E->Signaled) {
    return;
  }
  if (E->Group) {
    SignalGroup (*E->Group);
  } else {
    SignalOne (E);
  }
}

void Platform::Impl::FireDueTimers ()
{
  if (ArmedTimers == 0) {
    return;
  }
  const uint64_t Now = ClockNs ();
  std::vector<Event *> Due;
  for (auto &[Handle, E] : Events) {
    if (E->TimerArmed && E->TimerDueNs <= Now) {
      Due.push_back (E.get ());
    }
  }
  std::sort (Due.begin (), Due.end (), [] (Event *A, Event *B) {
    return A->TimerDueNs != B->TimerDueNs ? A->TimerDueNs < B->TimerDueNs : A->Seq < B->Seq;
  });
  for (Event *E : Due) {
    if (E->TimerPeriodNs == 0) {
      E->TimerArmed = false;
      ArmedTimers--;
    } else {
      const uint64_t Missed = (Now - E->TimerDueNs) / E->TimerPeriodNs;
      E->TimerDueNs += (Missed + 1) * E->TimerPeriodNs;
    }
    SignalGroupOf (E);
  }
}

uint64_t Platform::Impl::NextTimerNs () const
{
  uint64_t Next = UINT64_MAX;
  if (ArmedTimers != 0) {
    for (const auto &[Handle, E] : Events) {
      if (E->TimerArmed) {
        Next = std::min (Next, E->TimerDueNs);
      }
    }
  }
  return Next;
}

void Platform::Impl::DispatchAbove (EFI_TPL Floor)
{
  FireDueTimers ();
  // Dropping from TPL_HIGH_LEVEL below it turns interrupts back on, whether
  // the TPL got there through the caller or through a notification that
  // returned with it raised.
  auto DropTo = [this] (EFI_TPL To) {
    if (Tpl >= TPL_HIGH_LEVEL && To < TPL_HIGH_LEVEL) {
      InterruptFlag = true;
    }
    Tpl = To;
  };
  for (;;) {
    EFI_TPL Level = 0;
    for (EFI_TPL T = TPL_HIGH_LEVEL; T > Floor; T--) {
      if (!Queue[T].empty ()) {
        Level = T;
        break;
      }
    }
    if (Level == 0) {
      break;
    }
    DropTo (Level);
    Event *E = Queue[Level].front ();
    Queue[Level].pop_front ();
    E->Queued = false;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      E->Signaled = false;
    }
    CallRecord R;
    R.Service = "Notify";
    R.Function = reinterpret_cast<UINT64>(E->Function);
    R.Event = E;
    R.Detail = Hex (R.Function);
    R.Tpl = Level;
    R.Module = E->Module != nullptr ? E->Module->Name : std::string ();
    // A failed dispatch takes the signal and runs nothing: the notification is lost.
    R.Result = TakeFault (R.Service);
    if (R.Result != EFI_SUCCESS) {
      R.Detail += " [injected fault]";
    }
    Calls.push_back (R);
    if (Observer) {
      Observer (R);
    }
    if (R.Result == EFI_SUCCESS) {
      const ModuleContext *Saved = Current;
      Current = E->Module;
      CallModule ({"the notification function", Current != nullptr ? Current->Name.c_str () : nullptr}, E->Function, E,
                  E->Context);
      if (Tpl != Level) {
        AddFinding ("Notify", fmt::format ("notification 0x{:X} returned at {}, not at its own {}; the TPL is put back to {}",
                                           R.Function, TplName (Tpl), TplName (Level), TplName (Level)),
                    R.Function);
      }
      Current = Saved;
    }
    // A notify function that left the TPL raised must not block the rest,
    // nor leave interrupts off below TPL_HIGH_LEVEL.
    DropTo (Level);
  }
  DropTo (Floor);
}

EFI_TPL Platform::Impl::RaiseTpl (EFI_TPL New)
{
  EFI_TPL Old = Tpl;
  if (New < Old || New > TPL_HIGH_LEVEL) {
    return Old;  // not a raise: the TPL stays
  }
  if (New >= TPL_HIGH_LEVEL && Old < TPL_HIGH_LEVEL) {
    InterruptFlag = false;
  }
  Tpl = New;
  return Old;
}

void Platform::Impl::RestoreTpl (EFI_TPL Old)
{
  if (Old > Tpl) {
    return;  // not a restore: the TPL stays
  }
  DispatchAbove (Old);
}

// The before-exit group runs once, on the first call, while allocation is
// still allowed; a key that is not current leaves boot services as they are
// (the caller gets the map again and retries). With the right key the
// exit-boot-services notifications run with the memory map final, then boot
// services are gone: the system table no longer points at them.
EFI_STATUS Platform::Impl::ExitBootServices (UINTN Key, const void *Caller)
{
  if (Ended) {
    AddFinding ("ExitBootServices", "boot services have already ended", reinterpret_cast<UINT64>(Caller));
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Saved = Tpl;
  if (!BeforeExitSignalled) {
    BeforeExitSignalled = true;
    SignalGroup (KeyOf (gEfiEventBeforeExitBootServicesGuid));
    DispatchAbove (Saved);
  }
  if (Key != MapKey) {
    AddFinding ("ExitBootServices",
                fmt::format ("map key {:#x} is not the current one ({:#x}); refused with EFI_INVALID_PARAMETER", Key, MapKey),
                reinterpret_cast<UINT64>(Caller));
    return EFI_INVALID_PARAMETER;
  }
  MapFinal = true;
  SignalGroup (KeyOf (gEfiEventExitBootServicesGuid));
  DispatchAbove (Saved);
  MapFinal = false;
  Ended = true;
  InterruptFlag = false;
  St.BootServices = nullptr;
  UpdateSystemTable ();
  if (BootServicesEndHook) {
    BootServicesEndHook ();
  }
  RetireBootServicesMemory ();
  return EFI_SUCCESS;
}

// ---- Host API ---------------------------------------------------------------------

EFI_TPL Platform::CurrentTpl () const { return Impl_->Tpl; }
EFI_TPL Platform::RaiseTpl (EFI_TPL NewTpl) { return Impl_->RaiseTpl (NewTpl); }
void Platform::RestoreTpl (EFI_TPL OldTpl) { Impl_->RestoreTpl (OldTpl); }

EFI_STATUS Platform::SignalEvent (EFI_EVENT Event)
{
  Impl &I = *Impl_;
  Impl::Event *E = I.FindEvent (Event);
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Saved = I.Tpl;
  I.SignalGroupOf (E);
  I.DispatchAbove (Saved);
  return EFI_SUCCESS;
}

void Platform::SignalEventGroup (const EFI_GUID &Group)
{
  Impl &I = *Impl_;
  EFI_TPL Saved = I.Tpl;
  I.SignalGroup (KeyOf (Group));
  I.DispatchAbove (Saved);
}

void Platform::ExitBootServices ()
{
  if (!Impl_->Ended) {
    Impl_->ExitBootServices (Impl_->MapKey, nullptr);
  }
}
void Platform::OnBootServicesEnd (std::function<void ()> Hook) { Impl_->BootServicesEndHook = std::move (Hook); }
UINTN Platform::MemoryMapKey () const { return Impl_->MapKey; }
bool Platform::BootServicesEnded () const { return Impl_->Ended; }
size_t Platform::OpenEventCount () const { return Impl_->Events.size (); }

}  // namespace kelvane::host
