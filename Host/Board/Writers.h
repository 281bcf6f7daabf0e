// Who programs a function's subsystem ID, in the order the driver asks: the
// module's hook table first, then the chipset services (ProgramChipsetSsid),
// and last its own generic write of the register. The one place the host
// models that order: a run's attribution (Run/Attribution.cpp), the walk's
// access count (WalkMinimum.cpp) and the S3 check's names take it from here.
#ifndef KELVANE_HOST_BOARD_WRITERS_H_
#define KELVANE_HOST_BOARD_WRITERS_H_

#include <optional>
#include <string_view>

namespace kelvane::host {

enum class Writer { Hook, Chipset, Generic, None };

// The order the driver offers a function to the writers; None is nobody's.
inline constexpr Writer kWriterOrder[] = {Writer::Hook, Writer::Chipset, Writer::Generic};

std::string_view WriterName (Writer W);    // "hook", "chipset", "generic", "none"
std::string_view WriterPhrase (Writer W);  // in a sentence: "hook", "chipset services", "generic", "none"
std::optional<Writer> ParseWriterName (std::string_view Name);

// Which writers took the function (returned success, or wrote it): the
// first of them in the driver's order is its writer, since the later ones
// are not asked.
struct WriterEvidence {
  bool Hook = false, Chipset = false, Generic = false;
};
Writer WriterOf (const WriterEvidence &E);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_WRITERS_H_
