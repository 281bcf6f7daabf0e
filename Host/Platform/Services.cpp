// The EFIAPI thunks behind the boot services and DXE services tables. Each
// logs its call, honours an armed fault (the failed call does nothing else)
// and hands the work to the platform's state.
#include "Platform/PlatformImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvane::host {

namespace {

using Impl = Platform::Impl;
using Call = Platform::Impl::Call;

// The thunks build their log text before they validate arguments, so a null GUID pointer has to be
// printable here instead of being dereferenced.
std::string GuidArg (const EFI_GUID *G) { return G == nullptr ? "(null GUID)" : GuidName (*G); }

std::string MemoryTypeName (EFI_MEMORY_TYPE T)
{
  static const char *const Names[] = {
    "EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode", "EfiBootServicesData",
    "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
    "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode",
    "EfiPersistentMemory", "EfiUnacceptedMemoryType"};
  auto V = static_cast<uint32_t>(T);
  // The index is the enum value itself, so the names must stay in enum order. Of the 16 names,
  // value 15 still finds one; value 16 prints as "memory type 0x10". A negative value turns into a
  // large unsigned number and takes the same numeric path.
  return V < std::size (Names) ? Names[V] : fmt::format ("memory type {:#x}", V);
}

// ---- TPL ------------------------------------------------------------------------

EFI_TPL EFIAPI BsRaiseTpl (EFI_TPL NewTpl)
{
  Impl &I = CurrentImpl ();
  Call C (I, "RaiseTPL", TplName (NewTpl));
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    // RaiseTPL has no status to return, so a failed raise hands back the current TPL. A caller
    // that later passes this value to RestoreTPL asks for the level it already has.
    return I.Tpl;
  }
  // UEFI leaves a raise below the current TPL undefined: the TPL stays.
  if (NewTpl < I.Tpl || NewTpl > TPL_HIGH_LEVEL) {
    // The finding carries the return address of this thunk, which is the place in the calling code
    // that made the bad raise. It has to be taken in the thunk itself; one call deeper it would
    // point back into this function.
    I.AddFinding ("RaiseTPL", fmt::format ("{} is {} the current {}; the TPL stays", TplName (NewTpl),
                                           NewTpl < I.Tpl ? "below" : "above TPL_HIGH_LEVEL and", TplName (I.Tpl)),
                  reinterpret_cast<UINT64>(__builtin_return_address (0)));
    C.End (EFI_INVALID_PARAMETER);
    return I.Tpl;
  }
  EFI_TPL Old = I.RaiseTpl (NewTpl);
  C.End (EFI_SUCCESS);
  return Old;
}

VOID EFIAPI BsRestoreTpl (EFI_TPL OldTpl)
{
  Impl &I = CurrentImpl ();
  Call C (I, "RestoreTPL", TplName (OldTpl));
  if (C.Failed ()) {
    // The service returns nothing, so an injected fault shows up in the log alone and the TPL
    // stays raised.
    C.End (C.FaultStatus ());
    return;
  }
  // UEFI leaves a restore above the current TPL undefined: the TPL stays.
  if (OldTpl > I.Tpl) {
    I.AddFinding ("RestoreTPL", fmt::format ("{} is above the current {}; the TPL stays", TplName (OldTpl), TplName (I.Tpl)),
                  reinterpret_cast<UINT64>(__builtin_return_address (0)));
    C.End (EFI_INVALID_PARAMETER);
    return;
  }
  // The record is complete before the dispatch, so notifications follow it.
  C.End (EFI_SUCCESS);
  I.RestoreTpl (OldTpl);
}

// ---- Memory ------------------------------------------------------------------------

EFI_STATUS EFIAPI BsAllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  Impl &I = CurrentImpl ();
  static const char *const Types[] = {"AllocateAnyPages", "AllocateMaxAddress", "AllocateAddress"};
  // The cast to unsigned makes a negative Type fail the bounds test as well, so Types is indexed
  // with 0, 1 or 2 and other values are logged as "bad type".
  std::string Detail = fmt::format ("{} {} {} pages", static_cast<unsigned>(Type) < 3 ? Types[Type] : "bad type",
                                    MemoryTypeName (MemoryType), Pages);
  // Memory is an input for these two types: an upper limit for one, an exact address for the
  // other. For AllocateAnyPages it is purely an output and may hold garbage, so it is left out of
  // the text. The null test is needed because this runs before the allocator has looked at the
  // pointer.
  if ((Type == AllocateMaxAddress || Type == AllocateAddress) && Memory != nullptr) {
    Detail += fmt::format (" {} {:#x}", Type == AllocateMaxAddress ? "below" : "at", *Memory);
  }
  Call C (I, "AllocatePages", Detail);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  EFI_STATUS S = I.AllocatePages (Type, MemoryType, Pages, Memory);
  if (!EFI_ERROR (S)) {
    // The address is read back after a success, when the allocator has filled it in; on an error
    // it may still be the caller's input, or the pointer may be null.
    C.Note (fmt::format ("got {:#x}", *Memory));
  }
  return C.End (S);
}

EFI_STATUS EFIAPI BsFreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  Impl &I = CurrentImpl ();
  Call C (I, "FreePages", fmt::format ("{:#x} {} pages", Memory, Pages));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  return C.End (I.FreePages (Memory, Pages));
}

EFI_STATUS EFIAPI BsAllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  Impl &I = CurrentImpl ();
  Call C (I, "AllocatePool", fmt::format ("{} {} bytes", MemoryTypeName (PoolType), Size));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  EFI_STATUS S = I.AllocatePool (PoolType, Size, Buffer);
  if (!EFI_ERROR (S)) {
    C.Note (fmt::format ("got {}", *Buffer));
  }
  return C.End (S);
}

EFI_STATUS EFIAPI BsFreePool (VOID *Buffer)
{
  Impl &I = CurrentImpl ();
  Call C (I, "FreePool", fmt::format ("{}", Buffer));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // The return address is taken here, where it names the code that called FreePool, and is handed
  // down with the buffer; inside I.FreePool the same builtin would name this thunk.
  return C.End (I.FreePool (Buffer, reinterpret_cast<UINT64>(__builtin_return_address (0))));
}

// ---- Events -------------------------------------------------------------------------

std::string EventDetail (UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Fn, const EFI_GUID *Group)
{
  // The notify function is logged as a plain number, so a null one prints as 0x0. A group is added
  // to the text when there is one, which for CreateEvent is never the case.
  std::string D = fmt::format ("type {:#x}, {}, notify {:#x}", Type, TplName (Tpl), reinterpret_cast<uint64_t>(Fn));
  if (Group != nullptr) {
    D += ", group " + GuidName (*Group);
  }
  return D;
}

// CreateEvent is CreateEventEx without a group; each keeps its own name in the log.
EFI_STATUS CreateEventLogged (const char *Service, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event, const void *Caller)
{
  // Both create thunks end up here. They pass in their own return address as Caller, since the
  // builtin used in this function would give an address inside the wrapper and not in the code
  // that asked for the event.
  Impl &I = CurrentImpl ();
  Call C (I, Service, EventDetail (Type, NotifyTpl, NotifyFunction, EventGroup), Caller);
  // Set ahead of the fault check, so the record of a call that is made to fail still says which
  // notify function was involved.
  C.SetFunction (reinterpret_cast<const void *>(NotifyFunction));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // The TPL matters just for events that have a notify function; a plain event or a bare timer may
  // pass whatever it likes. With the UEFI values 4, 8, 16 and 31 for application, callback, notify
  // and high level, 8 and 16 pass while 4 and 31 are refused.
  if ((Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 && (NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL)) {
    // Notifications run at TPL_CALLBACK or TPL_NOTIFY (or between): never at
    // TPL_APPLICATION, and never at TPL_HIGH_LEVEL, where nothing may run.
    I.AddFinding (Service, fmt::format ("a notify TPL of {} is not supported; refused with EFI_INVALID_PARAMETER", TplName (NotifyTpl)),
                  reinterpret_cast<UINT64>(Caller));
    return C.End (EFI_INVALID_PARAMETER);
  }
  EFI_STATUS S = I.CreateEvent (Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  if (!EFI_ERROR (S)) {
    // The new event is attached to the record after a success, because before that the caller's
    // Event variable has no defined content.
    C.SetEvent (*Event);
  }
  return C.End (S);
}

EFI_STATUS EFIAPI BsCreateEvent (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext, EFI_EVENT *Event)
{
  return CreateEventLogged ("CreateEvent", Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event,
                            __builtin_return_address (0));
}

EFI_STATUS EFIAPI BsCreateEventEx (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext,
                                   CONST EFI_GUID *EventGroup, EFI_EVENT *Event)
{
  return CreateEventLogged ("CreateEventEx", Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event,
                            __builtin_return_address (0));
}

EFI_STATUS EFIAPI BsSignalEvent (EFI_EVENT Event)
{
  Impl &I = CurrentImpl ();
  Call C (I, "SignalEvent", fmt::format ("{}", Event));
  // The handle goes into the record before it is looked up, so a signal on an unknown or closed
  // event can still be traced to its handle.
  C.SetEvent (Event);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  Impl::Event *E = I.FindEvent (Event);
  if (E == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // The order matters. The caller's TPL is noted first, then the event and its group are
  // signalled, then the record is closed, and the dispatch comes last. Notify functions may call
  // boot services themselves, and their records must follow this one and not fall inside it. E is
  // not touched after the dispatch, as a notify function may have closed the event.
  EFI_TPL Saved = I.Tpl;
  I.SignalGroupOf (E);
  C.End (EFI_SUCCESS);
  I.DispatchAbove (Saved);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCloseEvent (EFI_EVENT Event)
{
  Impl &I = CurrentImpl ();
  Call C (I, "CloseEvent", fmt::format ("{}", Event));
  C.SetEvent (Event);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  return C.End (I.CloseEvent (Event));
}

EFI_STATUS EFIAPI BsCheckEvent (EFI_EVENT Event)
{
  Impl &I = CurrentImpl ();
  Call C (I, "CheckEvent", fmt::format ("{}", Event));
  C.SetEvent (Event);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  Impl::Event *E = I.FindEvent (Event);
  // An event of type EVT_NOTIFY_SIGNAL reports through its notify function, so UEFI does not let
  // it be polled. An unknown handle gets the same answer.
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT) != 0) {
    // A wait event's notify function runs on a check; it may signal the event.
    EFI_TPL Saved = I.Tpl;
    // Queued guards against a second entry for the same event: if an earlier check or signal
    // already put it in the queue of its TPL, the dispatch below finds that entry.
    if (!E->Queued) {
      I.Queue[E->NotifyTpl].push_back (E);
      E->Queued = true;
    }
    I.DispatchAbove (Saved);
  }
  // The notify function may have closed the event, so Closed is tested along with the signal. E is
  // read here after the dispatch without a new lookup, which means a closed event's object has to
  // stay allocated at least until this point.
  if (E->Closed || !E->Signaled) {
    return C.End (EFI_NOT_READY);
  }
  // A successful check uses up the signal: a second CheckEvent straight afterwards gets
  // EFI_NOT_READY unless the event has been signalled again.
  E->Signaled = false;
  return C.End (EFI_SUCCESS);
}

// ---- Protocols -------------------------------------------------------------------------

EFI_STATUS EFIAPI BsInstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  Impl &I = CurrentImpl ();
  Call C (I, "InstallProtocolInterface", GuidArg (Protocol));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // Installing can signal events registered for this protocol. The record is ended with the result
  // first, then the queued notifications run, so whatever they log comes after the install that
  // caused them. Since the record is already ended, the status is returned directly.
  EFI_TPL Saved = I.Tpl;
  EFI_STATUS S = I.Install (Handle, Protocol, Interface);
  C.End (S);
  I.DispatchAbove (Saved);
  return S;
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface)
{
  Impl &I = CurrentImpl ();
  Call C (I, "ReinstallProtocolInterface", GuidArg (Protocol));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // This keeps the same order as InstallProtocolInterface: do the work, end the record, then
  // dispatch against the TPL the caller had on entry.
  EFI_TPL Saved = I.Tpl;
  EFI_STATUS S = I.Reinstall (Handle, Protocol, OldInterface, NewInterface);
  C.End (S);
  I.DispatchAbove (Saved);
  return S;
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  Impl &I = CurrentImpl ();
  Call C (I, "UninstallProtocolInterface", GuidArg (Protocol));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  return C.End (I.Uninstall (Handle, Protocol, Interface));
}

EFI_STATUS HandleProtocolCommon (Impl &I, EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, bool InterfaceOptional)
{
  // HandleProtocol and OpenProtocol share this lookup. It returns a bare status and leaves ending
  // the log record to them. InterfaceOptional is true for a pure test, which may pass no place to
  // store the pointer.
  if (Protocol == nullptr || (Interface == nullptr && !InterfaceOptional)) {
    return EFI_INVALID_PARAMETER;
  }
  Impl::Handle *H = I.FindHandle (Handle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Impl::Interface *If = I.FindInterface (H, *Protocol);
  if (Interface != nullptr) {
    *Interface = If != nullptr ? If->Ptr : nullptr;
  }
  // The two failures differ: an unknown handle gives EFI_INVALID_PARAMETER and leaves *Interface
  // alone, while a known handle without the protocol gives EFI_UNSUPPORTED and sets *Interface to
  // null.
  return If != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsHandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  Impl &I = CurrentImpl ();
  Call C (I, "HandleProtocol", GuidArg (Protocol));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  return C.End (HandleProtocolCommon (I, Handle, Protocol, Interface, false));
}

EFI_STATUS EFIAPI BsOpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle, UINT32 Attributes)
{
  Impl &I = CurrentImpl ();
  Call C (I, "OpenProtocol", fmt::format ("{}, attributes {:#x}", GuidArg (Protocol), Attributes));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  constexpr UINT32 TestProtocol = 0x00000004u;
  // Attributes is compared as a whole value and not bit by bit, so a supported flag combined with
  // another one is refused too.
  if (Attributes != EFI_OPEN_PROTOCOL_GET_PROTOCOL && Attributes != EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL &&
      Attributes != TestProtocol) {
    return C.End (EFI_UNSUPPORTED);  // driver-model opens are not served here
  }
  return C.End (HandleProtocolCommon (I, Handle, Protocol, Interface, Attributes == TestProtocol));
}

// The handle's protocols in the order they were installed on it (a
// reinstalled one last), in a pool buffer the caller frees.
EFI_STATUS EFIAPI BsProtocolsPerHandle (EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount)
{
  Impl &I = CurrentImpl ();
  Call C (I, "ProtocolsPerHandle", fmt::format ("{}", Handle));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  Impl::Handle *H = I.FindHandle (Handle);
  if (H == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  void *Out = nullptr;
  // The array holds one pointer per protocol, so three protocols on a 64-bit build need 24 bytes.
  // The caller's two outputs are written after this has succeeded; a failed allocation leaves them
  // untouched.
  if (EFI_ERROR (I.AllocatePool (EfiBootServicesData, H->Protocols.size () * sizeof (EFI_GUID *), &Out))) {
    return C.End (EFI_OUT_OF_RESOURCES);
  }
  auto *Guids = static_cast<EFI_GUID **>(Out);
  for (size_t K = 0; K < H->Protocols.size (); K++) {
    const EFI_GUID &G = H->Protocols[K].Guid;
    // The caller gets pointers that may outlive the handle's own list, so they point into
    // ProtocolGuids and not at G. try_emplace keeps an existing entry, which gives equal GUIDs the
    // same address on later calls. Entries in that map must not move or be erased while callers
    // may hold such pointers. The caller frees the array, not the GUIDs.
    Guids[K] = &I.ProtocolGuids.try_emplace (KeyOf (G), G).first->second;
  }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = H->Protocols.size ();
  C.Note (fmt::format ("{} protocols", H->Protocols.size ()));
  return C.End (EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify (EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration)
{
  Impl &I = CurrentImpl ();
  Call C (I, "RegisterProtocolNotify", GuidArg (Protocol));
  C.SetEvent (Event);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (Protocol == nullptr || Registration == nullptr || I.FindEvent (Event) == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // The key handed to the caller is the address of the Registration object. Holding it through a
  // unique_ptr keeps that address fixed while the list grows, and it must be read before the move
  // below empties R. LocateProtocol later turns the key back into the object with
  // FindRegistration.
  auto R = std::make_unique<Impl::Registration> ();
  R->Guid = *Protocol;
  R->Event = Event;
  *Registration = R.get ();
  I.Registrations.push_back (std::move (R));
  return C.End (EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  Impl &I = CurrentImpl ();
  Call C (I, "LocateHandle", SearchType == ByProtocol ? GuidArg (Protocol) : SearchType == AllHandles ? "AllHandles" : "ByRegisterNotify");
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (BufferSize == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> Found;
  // The list is first gathered with the last argument false. For a ByRegisterNotify search it is
  // asked for again with true further down, once the buffer is known to be usable, so a call
  // refused over its buffer does not use up what the registration has to report.
  EFI_STATUS S = I.LocateHandleList (SearchType, Protocol, SearchKey, Found, false);
  if (EFI_ERROR (S)) {
    return C.End (S);
  }
  UINTN Need = Found.size () * sizeof (EFI_HANDLE);
  // The size is tested before the null Buffer, which makes the usual two-step query work. With
  // three handles on a 64-bit build, a first call with size 0 and a null Buffer gets
  // EFI_BUFFER_TOO_SMALL and a size of 24; the second call then passes both tests.
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return C.End (EFI_BUFFER_TOO_SMALL);
  }
  if (Buffer == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  if (SearchType == ByRegisterNotify) {
    I.LocateHandleList (SearchType, Protocol, SearchKey, Found, true);
  }
  std::copy (Found.begin (), Found.end (), Buffer);
  *BufferSize = Need;
  return C.End (EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  Impl &I = CurrentImpl ();
  Call C (I, "LocateHandleBuffer", SearchType == ByProtocol ? GuidArg (Protocol) : SearchType == AllHandles ? "AllHandles" : "ByRegisterNotify");
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (NoHandles == nullptr || Buffer == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> Found;
  // There is no caller-supplied size that could be too small here, so the list is fetched once,
  // with true from the start.
  EFI_STATUS S = I.LocateHandleList (SearchType, Protocol, SearchKey, Found, true);
  // A failed search clears both outputs, so a caller that ignores the status sees no handles and a
  // null buffer.
  if (EFI_ERROR (S)) {
    *NoHandles = 0;
    *Buffer = nullptr;
    return C.End (S);
  }
  // From pool, so the caller's FreePool gives it back.
  void *Out = nullptr;
  if (EFI_ERROR (I.AllocatePool (EfiBootServicesData, Found.size () * sizeof (EFI_HANDLE), &Out))) {
    return C.End (EFI_OUT_OF_RESOURCES);
  }
  std::copy (Found.begin (), Found.end (), static_cast<EFI_HANDLE *>(Out));
  *NoHandles = Found.size ();
  *Buffer = static_cast<EFI_HANDLE *>(Out);
  C.Note (fmt::format ("{} handles", Found.size ()));
  return C.End (EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  Impl &I = CurrentImpl ();
  Call C (I, "LocateProtocol", GuidArg (Protocol) + (Registration != nullptr ? ", with registration" : ""));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (Interface == nullptr || Protocol == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  *Interface = nullptr;
  if (Registration != nullptr) {
    // The next interface installed since the registration (or since the
    // last answer with this key).
    Impl::Registration *R = I.FindRegistration (Registration);
    // An unknown key, a key registered for a different GUID and a key with nothing new are all
    // EFI_NOT_FOUND, and *Interface has already been set to null by then.
    if (R == nullptr || !(R->Guid == *Protocol) || R->Fresh.empty ()) {
      return C.End (EFI_NOT_FOUND);
    }
    *Interface = R->Fresh.front ().second;
    // Each answer is taken off the queue. After two installs the first call returns the older
    // interface, the second the newer one, and a third gets EFI_NOT_FOUND.
    R->Fresh.pop_front ();
    return C.End (EFI_SUCCESS);
  }
  // Without a registration the first handle in the list answers. Neither lookup below is tested
  // for null, which relies on HandlesWith listing just live handles that carry this protocol.
  auto Handles = I.HandlesWith (*Protocol);
  if (Handles.empty ()) {
    return C.End (EFI_NOT_FOUND);
  }
  *Interface = I.FindInterface (I.FindHandle (Handles.front ()), *Protocol)->Ptr;
  return C.End (EFI_SUCCESS);
}

// Both variadic services take (GUID *, interface) pairs ended by a null GUID.
// The whole list is checked before anything changes, so a refused call
// leaves the database as it was.
constexpr size_t MaxPairs = 64;

using ProtocolPairs = std::vector<std::pair<EFI_GUID *, VOID *>>;

// Reads pairs until the null GUID, or MaxPairs of them (the caller refuses a
// list that long). EFIAPI because the list is in the Microsoft x64 layout.
EFIAPI void ReadProtocolPairs (VA_LIST *Args, ProtocolPairs &Pairs)
{
  for (;;) {
    // The GUID is tested before its interface is read, because the closing null has no interface
    // after it. With 63 pairs the loop ends on the null; with 64 it ends with a full list whether
    // or not a null follows, so 63 is the largest count the callers accept. Args is passed by
    // pointer so that reading advances the caller's own list.
    EFI_GUID *G = VA_ARG (*Args, EFI_GUID *);
    if (G == nullptr || Pairs.size () == MaxPairs) {
      break;
    }
    VOID *P = VA_ARG (*Args, VOID *);
    Pairs.emplace_back (G, P);
  }
}

std::string PairsDetail (const ProtocolPairs &Pairs)
{
  std::string Detail;
  for (auto &[G, P] : Pairs) {
    // The GUIDs can be dereferenced without a test, as the reader stops at the first null one. The
    // separator depends on Detail being non-empty, so there is none before the first name.
    Detail += (Detail.empty () ? "" : ", ") + GuidName (*G);
  }
  return Detail;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces (EFI_HANDLE *Handle, ...)
{
  Impl &I = CurrentImpl ();
  ProtocolPairs Pairs;
  VA_LIST Args;
  VA_START (Args, Handle);
  // The arguments are read before the log record is opened because the record's text lists the
  // GUIDs. An armed fault therefore still leaves a record of what the call was about to install.
  ReadProtocolPairs (&Args, Pairs);
  VA_END (Args);
  std::string Detail = PairsDetail (Pairs);
  Call C (I, "InstallMultipleProtocolInterfaces", Detail);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (Handle == nullptr || Pairs.empty () || Pairs.size () == MaxPairs) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  Impl::Handle *Existing = nullptr;
  // A null *Handle asks for a new handle, so Existing stays null and there is nothing to compare
  // with. A handle that is given must already be known.
  if (*Handle != nullptr && (Existing = I.FindHandle (*Handle)) == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  for (size_t K = 0; K < Pairs.size (); K++) {
    // Each pair is compared with the handle's protocols and with the pairs before it. For the list
    // A, B, A the third entry (K = 2) finds A at index 0 and the call is refused before the first
    // install.
    if ((Existing != nullptr && I.FindInterface (Existing, *Pairs[K].first) != nullptr) ||
        std::any_of (Pairs.begin (), Pairs.begin () + K, [&] (auto &Q) { return *Q.first == *Pairs[K].first; })) {
      return C.End (EFI_INVALID_PARAMETER);  // already on the handle, or twice in the list
    }
  }
  // All installed before any notification runs, as under the protocol lock.
  EFI_TPL Saved = I.RaiseTpl (TPL_NOTIFY);
  for (auto &[G, P] : Pairs) {
    // The same Handle pointer is passed each time, so a handle created for the first pair is the
    // one the remaining pairs are installed on.
    I.Install (Handle, G, P);
  }
  // The record is ended before the TPL is restored, since restoring is what lets the held-back
  // notifications run and write their own records.
  C.End (EFI_SUCCESS);
  I.RestoreTpl (Saved);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces (EFI_HANDLE Handle, ...)
{
  Impl &I = CurrentImpl ();
  ProtocolPairs Pairs;
  VA_LIST Args;
  VA_START (Args, Handle);
  ReadProtocolPairs (&Args, Pairs);
  VA_END (Args);
  std::string Detail = PairsDetail (Pairs);
  Call C (I, "UninstallMultipleProtocolInterfaces", Detail);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // A pair that cannot be uninstalled fails the whole call, which puts back
  // what it had removed: the handle is left exactly as it was. The pairs are
  // checked first, so nothing is removed and no notification runs again. A
  // pair given twice fails on its second uninstall: the handle carries each
  // protocol once.
  const auto Ret = reinterpret_cast<UINT64>(__builtin_return_address (0));
  auto Refuse = [&] (const std::string &What) {
    I.AddFinding ("UninstallMultipleProtocolInterfaces", What + "; refused with EFI_INVALID_PARAMETER, nothing uninstalled", Ret);
    return C.End (EFI_INVALID_PARAMETER);
  };
  // The handle is checked before the list, so a call with both wrong is reported for its handle.
  Impl::Handle *H = I.FindHandle (Handle);
  if (H == nullptr) {
    return Refuse (fmt::format ("{} is not a handle", Handle));
  }
  if (Pairs.empty () || Pairs.size () == MaxPairs) {
    return Refuse (Pairs.empty () ? "no protocol named" : fmt::format ("{} or more pairs, or a list with no end", MaxPairs));
  }
  for (size_t K = 0; K < Pairs.size (); K++) {
    const EFI_GUID *G = Pairs[K].first;
    const void     *P = Pairs[K].second;
    if (std::any_of (Pairs.begin (), Pairs.begin () + K, [G] (auto &Q) { return *Q.first == *G; })) {
      return Refuse (fmt::format ("{} is given twice", GuidName (*G)));
    }
    Impl::Interface *If = I.FindInterface (H, *G);
    // The interface pointer has to match too. If the protocol was installed with one structure and
    // the call names another, the pair is refused even though the GUID is on the handle.
    if (If == nullptr || If->Ptr != P) {
      return Refuse (fmt::format ("{} with interface {} is not on the handle", GuidName (*G), P));
    }
  }
  for (auto &[G, P] : Pairs) {
    I.Uninstall (Handle, G, P);
  }
  return C.End (EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable (EFI_GUID *Guid, VOID *Table)
{
  Impl &I = CurrentImpl ();
  Call C (I, "InstallConfigurationTable", fmt::format ("{} {}", GuidArg (Guid), Table));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  return C.End (I.InstallConfigurationTable (Guid, Table));
}

// ---- Miscellaneous ------------------------------------------------------------------

EFI_STATUS EFIAPI BsExitBootServices (EFI_HANDLE ImageHandle, UINTN MapKey)
{
  Impl &I = CurrentImpl ();
  Call C (I, "ExitBootServices", fmt::format ("map key {:#x}", MapKey));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // MapKey is the key from GetMemoryMap. The return address is passed on because it can be taken
  // here and not further down.
  return C.End (I.ExitBootServices (MapKey, __builtin_return_address (0)));
}

// The map lists the page allocations (pool lies inside pages a board never
// shows separately); its key is what ExitBootServices checks.
EFI_STATUS EFIAPI BsGetMemoryMap (UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey, UINTN *DescriptorSize,
                                  UINT32 *DescriptorVersion)
{
  Impl &I = CurrentImpl ();
  Call C (I, "GetMemoryMap", "");
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (MemoryMapSize == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // One descriptor per page allocation: at 40 bytes each on a 64-bit build, three allocations need
  // 120 bytes.
  const UINTN Need = I.Pages.size () * sizeof (EFI_MEMORY_DESCRIPTOR);
  // A buffer that is too small gets the needed size and nothing else; the key and descriptor size
  // are not written. This test comes before the null checks, so a size query may pass null for the
  // other pointers.
  if (*MemoryMapSize < Need) {
    *MemoryMapSize = Need;
    return C.End (EFI_BUFFER_TOO_SMALL);
  }
  // A null MemoryMap is accepted when there are no allocations, as nothing would be copied to it.
  if ((MemoryMap == nullptr && Need != 0) || MapKey == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  size_t K = 0;
  for (const auto &[Base, A] : I.Pages) {
    EFI_MEMORY_DESCRIPTOR D{};
    D.Type = static_cast<UINT32>(A.Type);
    D.PhysicalStart = A.Base;
    D.VirtualStart = 0;
    D.NumberOfPages = A.Pages;
    D.Attribute = 0x8;  // EFI_MEMORY_WB
    // Each descriptor is built locally and copied by byte offset (0, 40, 80 and so on), so the
    // caller's buffer need not be aligned for the structure.
    std::memcpy (reinterpret_cast<uint8_t *>(MemoryMap) + K++ * sizeof D, &D, sizeof D);
  }
  *MemoryMapSize = Need;
  *MapKey = I.MapKey;
  *DescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR);
  *DescriptorVersion = 1;
  C.Note (fmt::format ("{} descriptors, map key {:#x}", I.Pages.size (), I.MapKey));
  return C.End (EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount (UINT64 *Count)
{
  Impl &I = CurrentImpl ();
  Call C (I, "GetNextMonotonicCount", "");
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // Tested before the counter moves, so neither a refused call nor an injected fault uses up a
  // count. A valid call returns the present value and then increments it.
  if (Count == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  *Count = I.MonotonicCount++;
  return C.End (EFI_SUCCESS);
}

// Waiting moves the platform clock; nothing really sleeps. Timers that
// expire meanwhile are signalled, and their notifications run when the
// caller's TPL lets them.
EFI_STATUS EFIAPI BsStall (UINTN Microseconds)
{
  Impl &I = CurrentImpl ();
  Call C (I, "Stall", fmt::format ("{} us", Microseconds));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // Microseconds become nanoseconds here: a stall of 50 us moves the clock by 50,000 ns. The
  // record is ended before the dispatch, so notifications of timers that expired during the stall
  // are logged after it.
  I.Self.AdvanceClockNs (static_cast<uint64_t>(Microseconds) * 1000);
  C.End (EFI_SUCCESS);
  I.DispatchAbove (I.Tpl);
  return EFI_SUCCESS;
}

// Timers run on the platform clock: TriggerTime is in 100 ns units from now;
// a relative 0 fires at the next check, a periodic 0 once a tick.
EFI_STATUS EFIAPI BsSetTimer (EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime)
{
  Impl &I = CurrentImpl ();
  Call C (I, "SetTimer", fmt::format ("{}, type {}, {} x 100 ns", Event, static_cast<int>(Type), TriggerTime));
  C.SetEvent (Event);
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  Impl::Event *E = I.FindEvent (Event);
  // The event must have been created with EVT_TIMER. TimerRelative is the highest delay type, and
  // the unsigned cast rejects negative values with the same comparison.
  if (E == nullptr || (E->Type & EVT_TIMER) == 0 || static_cast<unsigned> (Type) > TimerRelative) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  // An armed timer is first disarmed, whatever the request, which keeps ArmedTimers equal to the
  // number of events with TimerArmed set. Setting an armed timer again takes the count down and
  // back up; cancelling one that is not armed changes nothing.
  if (E->TimerArmed) {
    E->TimerArmed = false;
    I.ArmedTimers--;
  }
  if (Type != TimerCancel) {
    // A TriggerTime of 10,000 becomes 1,000,000 ns, or 1 ms. Above UINT64_MAX / 100 the product
    // would wrap round and could give a very short delay, so such a value is replaced by
    // UINT64_MAX / 2 ns, roughly 292 years.
    const uint64_t Delay = TriggerTime > UINT64_MAX / 100 ? UINT64_MAX / 2 : TriggerTime * 100;
    // A period of 0 is what a one-shot timer carries, so a periodic timer asked for 0 must get a
    // real period, the tick. Its first expiry is one full period from now.
    E->TimerPeriodNs = Type == TimerPeriodic ? (Delay == 0 ? Impl::TimerTickNs : Delay) : 0;
    const uint64_t Now = I.ClockNs ();
    E->TimerDueNs = Type == TimerPeriodic ? Now + E->TimerPeriodNs : Now + Delay;
    E->TimerArmed = true;
    I.ArmedTimers++;
  }
  return C.End (EFI_SUCCESS);
}

// Only at TPL_APPLICATION. Each round runs the wait events' notify
// functions and takes the first event signalled; with none, the clock moves
// to the next timer's expiry. Events no timer can ever signal would wait
// forever on a board: after a second of the platform clock with nothing
// armed, the wait ends with a finding and EFI_NOT_READY.
EFI_STATUS EFIAPI BsWaitForEvent (UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index)
{
  Impl &I = CurrentImpl ();
  Call C (I, "WaitForEvent", fmt::format ("{} events", NumberOfEvents));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  if (I.Tpl != TPL_APPLICATION) {
    return C.End (EFI_UNSUPPORTED);
  }
  // The whole list is checked before the wait starts, and *Index tells the caller which entry was
  // bad. Events with EVT_NOTIFY_SIGNAL cannot be waited on, just as they cannot be checked.
  for (UINTN N = 0; N < NumberOfEvents; N++) {
    Impl::Event *E = I.FindEvent (Event[N]);
    if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      *Index = N;
      return C.End (EFI_INVALID_PARAMETER);
    }
  }
  // Counts the clock time spent with no timer armed. It is not reset when a timer shows up in
  // between, so the limit applies to the sum over the whole wait.
  uint64_t IdleNs = 0;
  for (;;) {
    I.DispatchAbove (I.Tpl);
    for (UINTN N = 0; N < NumberOfEvents; N++) {
      // The handle is looked up afresh in each round, because notifications that ran since the
      // last one may have closed the event.
      Impl::Event *E = I.FindEvent (Event[N]);
      if (E == nullptr) {  // closed by a notification meanwhile
        *Index = N;
        return C.End (EFI_INVALID_PARAMETER);
      }
      // As in CheckEvent, a wait event's notify function gets a chance to signal the event before
      // its state is read, and Queued prevents a double entry.
      if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT) != 0 && !E->Queued) {
        I.Queue[E->NotifyTpl].push_back (E);
        E->Queued = true;
        I.DispatchAbove (I.Tpl);
      }
      if (E->Signaled) {
        // The lowest index wins when several events are signalled. That one signal is consumed;
        // the others stay set for the next wait.
        E->Signaled = false;
        *Index = N;
        return C.End (EFI_SUCCESS);
      }
    }
    const uint64_t Now = I.ClockNs ();
    const uint64_t Next = I.NextTimerNs ();
    if (Next == UINT64_MAX) {
      // UINT64_MAX from NextTimerNs means no timer is armed. The clock then moves on by single
      // ticks until a second has been added up; if a tick were 10 ms, the wait would end after 100
      // such rounds.
      if (IdleNs >= 1'000'000'000u) {
        I.AddFinding ("WaitForEvent", fmt::format ("waits on {} event{} that no timer signals; a board waits forever; "
                                                   "ended with EFI_NOT_READY", NumberOfEvents, NumberOfEvents == 1 ? "" : "s"),
                      reinterpret_cast<UINT64>(__builtin_return_address (0)));
        return C.End (EFI_NOT_READY);
      }
      IdleNs += Impl::TimerTickNs;
      I.Self.AdvanceClockNs (Impl::TimerTickNs);
    } else if (Next > Now) {
      // Nothing can expire before Next, so the clock jumps straight there: with Now at 5,000,000
      // and Next at 7,000,000 it moves 2,000,000 ns. A timer already due needs no move, and the
      // loop simply goes round again.
      I.Self.AdvanceClockNs (Next - Now);
    }
  }
}

EFI_STATUS EFIAPI BsCalculateCrc32 (VOID *Data, UINTN DataSize, UINT32 *Crc32)
{
  Impl &I = CurrentImpl ();
  Call C (I, "CalculateCrc32", fmt::format ("{} bytes", DataSize));
  if (C.Failed ()) {
    return C.End (C.FaultStatus ());
  }
  // An empty buffer is an error under UEFI, not a checksum of nothing, so the output is left
  // unwritten.
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return C.End (EFI_INVALID_PARAMETER);
  }
  *Crc32 = PlatformCrc32 (Data, DataSize);
  return C.End (EFI_SUCCESS);
}

VOID EFIAPI BsCopyMem (VOID *Destination, VOID *Source, UINTN Length)
{
  Impl &I = CurrentImpl ();
  Call C (I, "CopyMem", fmt::format ("{} bytes", Length));
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    return;
  }
  // A zero length may come with null pointers, which the C library functions do not permit even
  // for zero bytes. memmove is used because UEFI allows the two buffers of CopyMem to overlap.
  if (Length != 0) {
    std::memmove (Destination, Source, Length);
  }
  C.End (EFI_SUCCESS);
}

VOID EFIAPI BsSetMem (VOID *Buffer, UINTN Size, UINT8 Value)
{
  Impl &I = CurrentImpl ();
  Call C (I, "SetMem", fmt::format ("{} bytes of {:#04x}", Size, Value));
  if (C.Failed ()) {
    C.End (C.FaultStatus ());
    return;
  }
  // As in CopyMem, a zero size skips the library call so that a null Buffer is harmless.
  if (Size != 0) {
    std::memset (Buffer, Value, Size);
  }
  C.End (EFI_SUCCESS);
}

// Members nothing in this system calls: logged, and EFI_UNSUPPORTED.
#define KELVANE_UNSUPPORTED(Table, Member, ...)                                       \
  EFI_STATUS EFIAPI Table##Member (__VA_ARGS__)                                       \
  {                                                                                   \
    Impl &I = CurrentImpl ();                                                         \
    Call C (I, #Member, "not provided by this platform");                             \
    return C.End (C.Failed () ? C.FaultStatus () : EFI_UNSUPPORTED);                  \
  }

// Each use defines one complete thunk, such as BsLocateDevicePath, whose log name comes from the
// member's name. The parameters are listed by type alone, because they have to match the table
// member although the body reads none of them. An armed fault takes precedence over
// EFI_UNSUPPORTED.
KELVANE_UNSUPPORTED (Bs, LocateDevicePath, EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *)
KELVANE_UNSUPPORTED (Bs, LoadImage, BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *)
KELVANE_UNSUPPORTED (Bs, StartImage, EFI_HANDLE, UINTN *, CHAR16 **)
KELVANE_UNSUPPORTED (Bs, Exit, EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *)
KELVANE_UNSUPPORTED (Bs, UnloadImage, EFI_HANDLE)
KELVANE_UNSUPPORTED (Bs, SetWatchdogTimer, UINTN, UINT64, UINTN, CHAR16 *)
KELVANE_UNSUPPORTED (Bs, ConnectController, EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN)
KELVANE_UNSUPPORTED (Bs, DisconnectController, EFI_HANDLE, EFI_HANDLE, EFI_HANDLE)
KELVANE_UNSUPPORTED (Bs, CloseProtocol, EFI_HANDLE, EFI_GUID *, EFI_HANDLE, EFI_HANDLE)
KELVANE_UNSUPPORTED (Bs, OpenProtocolInformation, EFI_HANDLE, EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *)

// ---- DXE services: only captured by this system, every member unsupported ----

const char *const DxeMemberNames[] = {
  "Dxe.AddMemorySpace", "Dxe.AllocateMemorySpace", "Dxe.FreeMemorySpace", "Dxe.RemoveMemorySpace",
  "Dxe.GetMemorySpaceDescriptor", "Dxe.SetMemorySpaceAttributes", "Dxe.GetMemorySpaceMap", "Dxe.AddIoSpace",
  "Dxe.AllocateIoSpace", "Dxe.FreeIoSpace", "Dxe.RemoveIoSpace", "Dxe.GetIoSpaceDescriptor", "Dxe.GetIoSpaceMap",
  "Dxe.Dispatch", "Dxe.Schedule", "Dxe.Trust", "Dxe.ProcessFirmwareVolume", "Dxe.SetMemorySpaceCapabilities"};
// Compares the number of names with the number of pointer-sized slots after the table header, so a
// table with a different member count stops the build. It cannot see the order: the names must be
// kept in table order by hand, since the same index selects both name and slot.
static_assert (std::size (DxeMemberNames) == (sizeof (EFI_DXE_SERVICES) - sizeof (EFI_TABLE_HEADER)) / sizeof (VOID *));

// The callee ignores its arguments; under the UEFI convention the caller
// owns the stack, so one parameterless stub serves every signature.
template <size_t N>
EFI_STATUS EFIAPI DxeStub ()
{
  Impl &I = CurrentImpl ();
  // N is a template parameter so that each slot gets a function of its own. With a shared function
  // the log could not tell which member was called.
  Call C (I, DxeMemberNames[N], "not provided by this platform");
  return C.End (C.Failed () ? C.FaultStatus () : EFI_UNSUPPORTED);
}

// The index sequence supplies 0 up to the last name, and the fold expression stores one stub per
// index.
template <size_t... N>
void FillDxe (EFI_DXE_SERVICES &Ds, std::index_sequence<N...>)
{
  // The members after the header are treated as an array of VOID * starting at AddMemorySpace, so
  // index 0 is AddMemorySpace and index 13 is Dispatch. This depends on the members being
  // contiguous and pointer-sized.
  VOID **Members = &Ds.AddMemorySpace;
  ((Members[N] = reinterpret_cast<VOID *>(&DxeStub<N>)), ...);
}

}  // namespace

// Puts the thunks above into the Bs table. The members are typed function pointers, so a thunk
// whose signature or calling convention does not fit fails to compile here. The table header is
// not set in this method.
void Platform::Impl::FillBootServices ()
{
  Bs.RaiseTPL = BsRaiseTpl;
  Bs.RestoreTPL = BsRestoreTpl;
  Bs.AllocatePages = BsAllocatePages;
  Bs.FreePages = BsFreePages;
  Bs.GetMemoryMap = BsGetMemoryMap;
  Bs.AllocatePool = BsAllocatePool;
  Bs.FreePool = BsFreePool;
  Bs.CreateEvent = BsCreateEvent;
  Bs.SetTimer = BsSetTimer;
  Bs.WaitForEvent = BsWaitForEvent;
  Bs.SignalEvent = BsSignalEvent;
  Bs.CloseEvent = BsCloseEvent;
  Bs.CheckEvent = BsCheckEvent;
  Bs.InstallProtocolInterface = BsInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  Bs.HandleProtocol = BsHandleProtocol;
  // This slot has no service behind it, and UEFI requires it to be null.
  Bs.Reserved = nullptr;
  Bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  Bs.LocateHandle = BsLocateHandle;
  Bs.LocateDevicePath = BsLocateDevicePath;
  Bs.InstallConfigurationTable = BsInstallConfigurationTable;
  Bs.LoadImage = BsLoadImage;
  Bs.StartImage = BsStartImage;
  Bs.Exit = BsExit;
  Bs.UnloadImage = BsUnloadImage;
  Bs.ExitBootServices = BsExitBootServices;
  Bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  Bs.Stall = BsStall;
  Bs.SetWatchdogTimer = BsSetWatchdogTimer;
  Bs.ConnectController = BsConnectController;
  Bs.DisconnectController = BsDisconnectController;
  Bs.OpenProtocol = BsOpenProtocol;
  Bs.CloseProtocol = BsCloseProtocol;
  Bs.OpenProtocolInformation = BsOpenProtocolInformation;
  Bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  Bs.LocateHandleBuffer = BsLocateHandleBuffer;
  Bs.LocateProtocol = BsLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32 = BsCalculateCrc32;
  Bs.CopyMem = BsCopyMem;
  Bs.SetMem = BsSetMem;
  Bs.CreateEventEx = BsCreateEventEx;
}

// The sequence length comes from the name list, which the static_assert ties to the table size, so
// the stubs cover the slots exactly.
void Platform::Impl::FillDxeServices ()
{
  FillDxe (Ds, std::make_index_sequence<std::size (DxeMemberNames)> ());
}

}  // namespace kelvane::host
