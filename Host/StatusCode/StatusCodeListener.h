// The platform's status code runtime protocol with a listener behind it: it
// keeps every status code a module reports, with the raw data, and decodes
// debug message and assertion records into the text a console would show.
// Pointer arguments of a message are followed while the report is in
// progress, when the module's strings are still live.
//
//   auto &Listener = StatusCodeListener::Install (P);
//   ... run the module ...
//   EXPECT_THAT (Listener.DebugMessages (), Contains ("Q7X DXE Chipset Services can not be found!\n"));
#ifndef KELVANE_HOST_STATUS_CODE_STATUS_CODE_LISTENER_H_
#define KELVANE_HOST_STATUS_CODE_STATUS_CODE_LISTENER_H_

#include <PiDxe.h>
#include <Protocol/LoadedImage.h>  // Platform.h uses it

#include "Platform/Platform.h"
#include "StatusCode/StatusCodeDecoder.h"

#include <Protocol/StatusCode.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE    Type = 0;
  EFI_STATUS_CODE_VALUE   Value = 0;
  UINT32                  Instance = 0;
  std::optional<EFI_GUID> CallerId;     // none when the caller passed null
  // The status code data as received: the header and Size bytes of extended
  // data behind it. Empty when no data was passed.
  std::vector<uint8_t>    Data;
  uint64_t                DataAddress = 0;  // where the module's buffer was
  std::string             Module;           // the module running when it was reported
  EFI_TPL                 Tpl = TPL_APPLICATION;

  StatusCodeKind          Kind = StatusCodeKind::Other;
  bool                    Malformed = false;
  std::string             Text;             // decoded: message, "ASSERT [...] ...", or a description
  std::optional<uint32_t> ErrorLevel;       // of a debug message
  std::optional<AssertionInfo> Assertion;

  // Views of the header; nullopt/empty when the data is too short for one.
  std::optional<uint16_t> HeaderSize () const;
  std::optional<uint16_t> Size () const;
  std::optional<EFI_GUID> DataType () const;
  std::span<const uint8_t> ExtendedData () const;  // the bytes behind the header
};

class StatusCodeListener {
 public:
  // Installs the status code runtime protocol on P (once: a second call
  // returns the same listener). The listener lives as long as P.
  static StatusCodeListener &Install (Platform &P);
  ~StatusCodeListener ();
  StatusCodeListener (const StatusCodeListener &) = delete;
  StatusCodeListener &operator= (const StatusCodeListener &) = delete;

  const std::vector<StatusCodeRecord> &Records () const;
  // Decoded texts of the debug messages, in order, as the format made them
  // (trailing newlines included).
  std::vector<std::string> DebugMessages () const;
  // "ASSERT [module] file(line): expression", in order.
  std::vector<std::string> Assertions () const;
  void Clear ();

  // What ReportStatusCode returns from now on (EFI_SUCCESS by default).
  void SetResult (EFI_STATUS Status);
  // Called inside each report, after it was recorded: the moment to look at
  // the platform's state (the TPL, the pool) as the reporting module left it.
  void SetObserver (std::function<void (const StatusCodeRecord &)> Observer);

  EFI_STATUS_CODE_PROTOCOL *Protocol ();
  EFI_HANDLE Handle () const;

 private:
  explicit StatusCodeListener (Platform &P);
  std::vector<std::string> TextsOf (StatusCodeKind Kind) const;
  static EFI_STATUS EFIAPI ReportStatusCode (IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                                             IN UINT32 Instance, IN CONST EFI_GUID *CallerId OPTIONAL,
                                             IN EFI_STATUS_CODE_DATA *Data OPTIONAL);
  EFI_STATUS Receive (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                      const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data);

  Platform                                          &P_;
  EFI_STATUS_CODE_PROTOCOL                          Protocol_;
  EFI_HANDLE                                        Handle_ = nullptr;
  EFI_STATUS                                        Result_ = EFI_SUCCESS;
  std::vector<StatusCodeRecord>                     Records_;
  std::function<void (const StatusCodeRecord &)>    Observer_;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_STATUS_CODE_STATUS_CODE_LISTENER_H_
