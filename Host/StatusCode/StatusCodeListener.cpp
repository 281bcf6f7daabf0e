/*
 * Receives status code reports from firmware modules, copies and decodes them, and keeps them as
 * records a test can query. Install enters a listener in a process-wide map under its platform,
 * hands ownership to that platform and then publishes the protocol. A report enters through the
 * static ReportStatusCode, which finds the current platform's listener in the map; Receive then
 * copies the data, decodes it, appends the record, calls the observer and returns the configured
 * result. The mutex guards the map alone, not the records, result or observer.
 */
#include "StatusCode/StatusCodeListener.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace kelvane::host {
namespace {

// ReportStatusCode carries no context: the listener is found through the
// platform that is current when a module reports.
std::mutex &RegistryLock ()
{
  static std::mutex Lock;
  return Lock;
}

// Holds plain pointers that own nothing: the platform keeps the listener alive through Keep, and
// the destructor takes the entry out again.
std::map<Platform *, StatusCodeListener *> &Registry ()
{
  static std::map<Platform *, StatusCodeListener *> Listeners;
  return Listeners;
}

}  // namespace

std::optional<uint16_t> StatusCodeRecord::HeaderSize () const
{
  // Four bytes are asked for although two are used, so HeaderSize and Size are either both present
  // or both absent. The value is little-endian: bytes 14 00 give 20.
  if (Data.size () < 4) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(Data[0] | (Data[1] << 8));
}

std::optional<uint16_t> StatusCodeRecord::Size () const
{
  if (Data.size () < 4) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(Data[2] | (Data[3] << 8));
}

std::optional<EFI_GUID> StatusCodeRecord::DataType () const
{
  if (Data.size () < sizeof (EFI_STATUS_CODE_DATA)) {
    return std::nullopt;
  }
  EFI_GUID Guid;
  // Copied rather than cast, so the read does not depend on the alignment of the byte buffer.
  std::memcpy (&Guid, Data.data () + OFFSET_OF (EFI_STATUS_CODE_DATA, Type), sizeof (Guid));
  return Guid;
}

std::span<const uint8_t> StatusCodeRecord::ExtendedData () const
{
  std::optional<uint16_t> Header = HeaderSize ();
  // The header size comes from the module and may exceed what was captured; subspan past the end
  // would be undefined behaviour.
  if (!Header || *Header > Data.size ()) {
    return {};
  }
  return std::span<const uint8_t> (Data).subspan (*Header);
}

StatusCodeListener &StatusCodeListener::Install (Platform &P)
{
  {
    std::lock_guard<std::mutex> Guard (RegistryLock ());
    auto Found = Registry ().find (&P);
    if (Found != Registry ().end ()) {
      return *Found->second;
    }
  }
  std::shared_ptr<StatusCodeListener> Listener (new StatusCodeListener (P));
  {
    std::lock_guard<std::mutex> Guard (RegistryLock ());
    // Registered before InstallProtocol, so a report made as soon as the protocol is visible finds
    // its listener. The lock is released first because such a report takes the same non-recursive
    // mutex.
    Registry ()[&P] = Listener.get ();
  }
  P.Keep (Listener);
  Listener->Handle_ = P.InstallProtocol (gEfiStatusCodeRuntimeProtocolGuid, &Listener->Protocol_);
  return *Listener;
}

StatusCodeListener::StatusCodeListener (Platform &P) : P_ (P)
{
  Protocol_.ReportStatusCode = &StatusCodeListener::ReportStatusCode;
}

StatusCodeListener::~StatusCodeListener ()
{
  std::lock_guard<std::mutex> Guard (RegistryLock ());
  auto Found = Registry ().find (&P_);
  // Erases the entry only if it is this object's own, not one that another listener has put under
  // the same platform.
  if (Found != Registry ().end () && Found->second == this) {
    Registry ().erase (Found);
  }
}

const std::vector<StatusCodeRecord> &StatusCodeListener::Records () const
{
  return Records_;
}

std::vector<std::string> StatusCodeListener::TextsOf (StatusCodeKind Kind) const
{
  std::vector<std::string> Texts;
  for (const StatusCodeRecord &Record : Records_) {
    if (Record.Kind == Kind) {
      Texts.push_back (Record.Text);
    }
  }
  return Texts;
}

std::vector<std::string> StatusCodeListener::DebugMessages () const
{
  return TextsOf (StatusCodeKind::DebugMessage);
}

std::vector<std::string> StatusCodeListener::Assertions () const
{
  return TextsOf (StatusCodeKind::Assertion);
}

void StatusCodeListener::Clear ()
{
  Records_.clear ();
}

void StatusCodeListener::SetResult (EFI_STATUS Status)
{
  Result_ = Status;
}

void StatusCodeListener::SetObserver (std::function<void (const StatusCodeRecord &)> Observer)
{
  Observer_ = std::move (Observer);
}

EFI_STATUS_CODE_PROTOCOL *StatusCodeListener::Protocol ()
{
  return &Protocol_;
}

EFI_HANDLE StatusCodeListener::Handle () const
{
  return Handle_;
}

EFI_STATUS EFIAPI StatusCodeListener::ReportStatusCode (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                                        IN UINT32 Instance, IN CONST EFI_GUID *CallerId,
                                                        IN EFI_STATUS_CODE_DATA *Data)
{
  StatusCodeListener *Listener = nullptr;
  {
    std::lock_guard<std::mutex> Guard (RegistryLock ());
    // With no current platform the key is null, which Install never registers, so the lookup fails
    // and the caller gets EFI_DEVICE_ERROR.
    auto Found = Registry ().find (Platform::CurrentOrNull ());
    if (Found != Registry ().end ()) {
      Listener = Found->second;
    }
  }
  if (Listener == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  // The return address has to be taken here, in the function the module calls; inside Receive it
  // would point back into this file.
  Listener->P_.CheckNotFromSmm ("ReportStatusCode", "", "the DXE status code protocol",
                                reinterpret_cast<UINT64> (__builtin_return_address (0)));
  return Listener->Receive (Type, Value, Instance, CallerId, Data);
}

EFI_STATUS StatusCodeListener::Receive (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                        const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data)
{
  // The module's pointers are read through a reader that cannot fault, so a
  // bad pointer gives a short record, not a crash.
  MemoryReader Memory = ProcessMemoryReader ();
  StatusCodeRecord Record;
  Record.Type = Type;
  Record.Value = Value;
  Record.Instance = Instance;
  Record.Tpl = P_.CurrentTpl ();
  if (const ModuleContext *Module = P_.CurrentModule ()) {
    Record.Module = Module->Name;
  }
  if (CallerId != nullptr) {
    EFI_GUID Guid;
    if (Memory (reinterpret_cast<uint64_t>(CallerId), {reinterpret_cast<uint8_t *>(&Guid), sizeof (Guid)}) == sizeof (Guid)) {
      Record.CallerId = Guid;
    }
  }
  if (Data != nullptr) {
    Record.DataAddress = reinterpret_cast<uint64_t>(Data);
    uint8_t Header[4] = {};
    if (Memory (Record.DataAddress, Header) == sizeof (Header)) {
      // Header size plus extended size, added as size_t so two 16-bit values cannot wrap: 14 00 08
      // 00 gives 20 + 8 = 28. The minimum of 4 keeps the bytes already read when the fields claim
      // less.
      size_t Length = std::max<size_t>(sizeof (Header), static_cast<size_t>(Header[0] | (Header[1] << 8)) +
                                                          static_cast<size_t>(Header[2] | (Header[3] << 8)));
      Record.Data.resize (Length);
      // Shrinks the copy to the bytes that were readable, so a wrong size leaves a short record.
      Record.Data.resize (Memory (Record.DataAddress, Record.Data));
    }
  }

  std::string ModuleName = Record.Module;
  if (ModuleName.empty () && Record.CallerId) {
    ModuleName = GuidText (*Record.CallerId);
  }
  DecodedStatusCode Decoded = DecodeStatusCode (Type, Value, Record.Data, ModuleName, Memory);
  Record.Kind = Decoded.Kind;
  Record.Malformed = Decoded.Malformed;
  Record.Text = std::move (Decoded.Text);
  Record.ErrorLevel = Decoded.ErrorLevel;
  Record.Assertion = std::move (Decoded.Assertion);

  Records_.push_back (std::move (Record));
  if (Observer_) {
    // The reference points into Records_ and lasts only until that vector changes.
    Observer_ (Records_.back ());
  }
  // Read after the observer ran, so an observer that calls SetResult decides the answer to this
  // very report.
  return Result_;
}

}  // namespace kelvane::host
