/*
 * Turns writers into names and back through one switch, and settles which writer a function
 * belongs to from the evidence of who took it.
 */
#include "Board/Writers.h"

namespace kelvane::host {

std::string_view WriterName (Writer W) {
  switch (W) {
    case Writer::Hook: return "hook";
    case Writer::Chipset: return "chipset";
    case Writer::Generic: return "generic";
    case Writer::None: return "none";
  }
  // Reached only by a value cast from outside the four enumerators.
  return "?";
}

std::string_view WriterPhrase (Writer W) { return W == Writer::Chipset ? "chipset services" : WriterName (W); }

std::optional<Writer> ParseWriterName (std::string_view Name) {
  // Matches WriterName exactly, so the phrase "chipset services" gives nullopt.
  for (Writer W : {Writer::Hook, Writer::Chipset, Writer::Generic, Writer::None})
    if (WriterName (W) == Name) return W;
  return std::nullopt;
}

Writer WriterOf (const WriterEvidence &E) {
  // The first match in kWriterOrder wins: {false, true, true} gives Chipset, not Generic.
  for (Writer W : kWriterOrder)
    if ((W == Writer::Hook && E.Hook) || (W == Writer::Chipset && E.Chipset) || (W == Writer::Generic && E.Generic)) return W;
  return Writer::None;
}

}  // namespace kelvane::host
