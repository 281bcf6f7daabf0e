/*
 * Steps through a byte span one resource descriptor at a time, collecting the QWORD address space
 * ones. Both ways out, the end tag and Fail, return the same list, so entries gathered before an
 * error are still in it.
 */
#include "Devices/AcpiDescriptors.h"

#include <cstring>

#include <fmt/format.h>

namespace kelvane::host {

DescriptorList WalkDescriptors (std::span<const uint8_t> Bytes)
{
  DescriptorList Out;
  constexpr size_t HeaderSize = 3;
  const size_t     Size = Bytes.size ();
  size_t           Pos = 0;
  auto Fail = [&] (std::string What) {
    Out.Error = std::move (What);
    Out.ErrorOffset = Pos;
    return Out;
  };
  for (;;) {
    if (Pos >= Size) {
      return Fail (fmt::format ("no end tag (0x79) within the {} bytes; the driver's scan would read past them", Size));
    }
    const uint8_t Type = Bytes[Pos];
    if (Type == ACPI_END_TAG_DESCRIPTOR) {
      return Out;
    }
    if (Pos + HeaderSize > Size) {
      return Fail (fmt::format ("the descriptor at byte {} runs past the {} bytes", Pos, Size));
    }
    // Little-endian, and the header is not counted: bytes 8A 2B 00 declare 43, so the whole
    // descriptor takes 46.
    const size_t Length = size_t (Bytes[Pos + 1]) | (size_t (Bytes[Pos + 2]) << 8);
    if (Pos + HeaderSize + Length > Size) {
      return Fail (fmt::format ("the descriptor at byte {} runs past the {} bytes", Pos, Size));
    }
    if (Type == ACPI_ADDRESS_SPACE_DESCRIPTOR) {
      if (HeaderSize + Length < sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)) {
        return Fail (fmt::format ("the QWORD descriptor at byte {} is cut short: it declares {} bytes behind its header, "
                                  "a QWORD descriptor has {}",
                                  Pos, Length, sizeof (EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - HeaderSize));
      }
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
      // Copied out because a descriptor can start at any byte offset. Bytes declared beyond the
      // structure are left to the step below.
      std::memcpy (&D, Bytes.data () + Pos, sizeof D);
      Out.Qwords.push_back (D);
    }
    // Length >= 1 keeps the read of the resource type byte inside this descriptor.
    if ((Type == 0x87 || Type == 0x88) && Length >= 1 && Bytes[Pos + HeaderSize] == ACPI_ADDRESS_SPACE_TYPE_BUS &&
        !Out.OtherBusRange) {
      Out.OtherBusRange = Type;
    }
    Pos += HeaderSize + Length;
  }
}

}  // namespace kelvane::host
