// How much of each thing a board (Board.h) may hold, for every reader of
// board input.
#ifndef KELVANE_HOST_BOARD_BOARD_LIMITS_H_
#define KELVANE_HOST_BOARD_BOARD_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace kelvane::host {

// Caps that keep hostile or runaway inputs from exhausting the host. Anything
// beyond them is refused with a BoardError naming the cap.
inline constexpr size_t kMaxBoardFunctions   = 65536;              // functions on one board
inline constexpr size_t kMaxRootBridges      = 1024;
inline constexpr size_t kMaxInputBytes       = 256u * 1024 * 1024; // a board file (read whole)
// A dump is read a line at a time: a whole segment of 4096-byte functions,
// 65536 of them, is about 900 MB of `lspci -xxxx` text, more with -vvv lines.
inline constexpr uint64_t kMaxDumpBytes      = 2ull * 1024 * 1024 * 1024;
inline constexpr size_t kMaxLineLength       = 64u * 1024;         // one line of a dump
inline constexpr size_t kMaxSysfsEntries     = 65536;              // entries of a sysfs devices directory
inline constexpr size_t kMaxJsonDepth        = 64;
inline constexpr size_t kMaxVariables        = 1024;
inline constexpr size_t kMaxVariableBytes    = 64u * 1024;
inline constexpr size_t kMaxHobs             = 1024;
inline constexpr size_t kHobHeaderBytes      = 24;                 // a GUID HOB's header: type, length, GUID
inline constexpr size_t kMaxHobDataBytes     = 0xFFF8 - kHobHeaderBytes;  // a HOB's length is 16 bits and a multiple of 8
inline constexpr size_t kMaxHobListBytes     = 512u * 1024;        // the board's HOBs together, headers included
inline constexpr size_t kMaxFlashRegions     = 255;                // the map's entry count is read as 8 bits
inline constexpr uint64_t kMaxFlashRegionBytes = 16u * 1024 * 1024;
inline constexpr uint64_t kMaxFlashBytes     = 256u * 1024 * 1024;  // all regions together
inline constexpr size_t kMaxChipsetRules     = 1024;
inline constexpr size_t kMaxBootEvents       = 64;

}  // namespace kelvane::host

#endif  // KELVANE_HOST_BOARD_BOARD_LIMITS_H_
