// Turns status code data into the text a firmware console would show: debug
// message records (a format string with its packed argument slots) and
// assertion records. Decoding is a pure function over the bytes; pointer
// arguments (%a %s %S %g %t) are followed only through the MemoryReader the
// caller supplies, so a record from a dump or a fuzzer decodes safely.
// A record that does not decode is reported as such and never read past its end.
#ifndef KELVANE_HOST_STATUS_CODE_STATUS_CODE_DECODER_H_
#define KELVANE_HOST_STATUS_CODE_STATUS_CODE_DECODER_H_

#include <Uefi.h>
#include <Protocol/StatusCode.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::host {

// Copies up to Buffer.size () bytes from Address; returns how many bytes were
// readable from its start (0: none). Empty: pointers are shown, not followed.
using MemoryReader = std::function<size_t (uint64_t Address, std::span<uint8_t> Buffer)>;

// Reads this process's memory without ever faulting: unmapped memory reads as
// nothing. What the listener uses while the reporting module is live.
MemoryReader ProcessMemoryReader ();

enum class StatusCodeKind { DebugMessage, Assertion, Other };

struct AssertionInfo {
  std::string FileName;
  uint32_t    LineNumber = 0;
  std::string Description;
};

struct DecodedStatusCode {
  StatusCodeKind Kind = StatusCodeKind::Other;
  bool           Malformed = false;  // the record is of its kind but does not decode
  std::string    Text;               // the message, the assertion line, or a description
  std::optional<uint32_t>      ErrorLevel;  // debug messages
  std::optional<AssertionInfo> Assertion;
};

// Data: the status code data as handed to ReportStatusCode (the 20-byte
// header and the extended data behind it); empty when none was passed.
// Module: the reporting module's name, shown in assertion lines.
DecodedStatusCode DecodeStatusCode (EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                    std::span<const uint8_t> Data, std::string_view Module,
                                    const MemoryReader &Memory = {});

// The same for the extended data alone (the record behind the header).
DecodedStatusCode DecodeDebugMessageRecord (std::span<const uint8_t> Record, const MemoryReader &Memory = {});
DecodedStatusCode DecodeAssertionRecord (std::span<const uint8_t> Record, std::string_view Module);

// What %r prints for a status: "Success", "Invalid Parameter", ...; unknown
// values as hexadecimal.
std::string StatusText (EFI_STATUS Status);

// Registry format, upper case: 9A4E9246-D553-11D5-87E2-00062945C3B9.
std::string GuidText (const EFI_GUID &Guid);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_STATUS_CODE_STATUS_CODE_DECODER_H_
