// Importers that turn what a real machine shows into a board:
//  - `lspci -xxx` or `lspci -xxxx` text, with or without the domain prefix,
//    with or without the verbose lines `lspci -vvv` prints between dumps;
//  - a sysfs tree laid out like /sys/bus/pci/devices (DDDD:BB:DD.F entries,
//    each with a `config` file), whose resolved paths may lead through
//    pci<domain>:<bus> root bridge directories.
// Root bridges come from those pci<domain>:<bus> directories when every
// function has one, else from the root buses (Board.h, DeriveRootBridges).
// The rest of the board keeps its defaults: no chipset services, every
// standard protocol present, the default boot flow.
#ifndef KELVANE_HOST_BOARD_IMPORT_H_
#define KELVANE_HOST_BOARD_IMPORT_H_

#include "Board/Board.h"

#include <filesystem>
#include <istream>
#include <string>

namespace kelvane::host {

// Source names the input in messages ("dump.txt:12: ...").
Board ImportLspci (std::istream &In, const std::string &Source);
Board ImportLspciFile (const std::filesystem::path &Path);
// A dump on standard input ("--lspci -"), named "stdin", read with a dump's
// limit.
Board ImportLspciStandardInput ();

Board ImportSysfs (const std::filesystem::path &DevicesDir);

// The final config space of every function in `lspci -xxx` form (all 256 or
// 4096 bytes), which `lspci -F FILE` reads back. Functions are written with
// their domain ("0000:00:1f.0").
std::string FormatLspciDump (const std::vector<BoardFunction> &Functions);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_IMPORT_H_
