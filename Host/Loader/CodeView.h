// The CodeView debug entry of a PE32+ image: the signature that ties the
// image to its .pdb (GUID and age) and the .pdb's name.
#ifndef KELVANE_HOST_LOADER_CODE_VIEW_H_
#define KELVANE_HOST_LOADER_CODE_VIEW_H_

#include "Loader/PeImage.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvane::host {

struct CodeViewInfo {
  std::array<uint8_t, 16> Guid{};  // as stored: Data1..Data3 little-endian, then 8 bytes
  uint32_t    Age = 0;
  std::string PdbName;

  // "RSDS {8D0C...-...} age 1": what a symbol store matches the .pdb by.
  std::string Signature () const;
};

// The first RSDS entry of the image's debug directory; nullopt when there is
// none or it lies outside the file. Layout comes from ParsePeImage.
std::optional<CodeViewInfo> ReadCodeView (std::span<const uint8_t> File, const PeLayout &Layout);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_LOADER_CODE_VIEW_H_
