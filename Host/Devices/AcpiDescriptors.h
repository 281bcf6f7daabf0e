// The one walk over an ACPI resource descriptor list that every host reader
// shares (the board check, the S3 resume's root bridges, the reports), so
// that a list the board check lets through is one each reader can walk
// without reading past its bytes.
//
// The walk steps as the driver's scan does: every descriptor other than the
// end tag (0x79) has a 3-byte header (type, 16-bit length of what follows).
// It stops with an error at the first descriptor whose declared length runs
// past the bytes, at a QWORD address space descriptor (0x8A) shorter than
// the 46 bytes its fields take, and when the bytes end before an end tag.
#ifndef KELVANE_HOST_DEVICES_ACPI_DESCRIPTORS_H_
#define KELVANE_HOST_DEVICES_ACPI_DESCRIPTORS_H_

#include <IndustryStandard/Acpi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::host {

struct DescriptorList {
  // Every QWORD address space descriptor before the end tag, in order.
  std::vector<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> Qwords;
  // The type byte (0x87 DWORD, 0x88 WORD) of the first bus number range given
  // in a form other than QWORD, which the driver's scan does not read.
  std::optional<uint8_t> OtherBusRange;
  // Set when the list cannot be walked to its end tag: where and why
  // ("the descriptor at byte 0 runs past the 17 bytes").
  std::optional<std::string> Error;
  size_t ErrorOffset = 0;

  bool Ok () const { return !Error.has_value (); }
};

DescriptorList WalkDescriptors (std::span<const uint8_t> Bytes);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_DEVICES_ACPI_DESCRIPTORS_H_
