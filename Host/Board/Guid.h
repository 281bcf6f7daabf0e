// The GUID value type of the board model (Board.h).
#ifndef KELVANE_HOST_BOARD_GUID_H_
#define KELVANE_HOST_BOARD_GUID_H_

#include <Uefi.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::host {

// A GUID in the UEFI byte layout (UINT32, UINT16, UINT16, 8 bytes). Boards
// keep their own value type so that the model compares and orders as a value.
struct Guid {
  std::array<uint8_t, 16> Bytes{};

  static Guid FromEfi (const EFI_GUID &G);
  EFI_GUID ToEfi () const;
  // Registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
  std::string ToString () const;
  // Accepts the registry form, with or without braces, in either case.
  static std::optional<Guid> Parse (std::string_view Text);

  auto operator<=> (const Guid &) const = default;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_GUID_H_
