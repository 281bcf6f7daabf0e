// A module that never returns from its entry ends the run after the
// watchdog's time, naming the image and the offset it spun at, exit 1.
#include "Board/DefaultBoard.h"
#include "Board/TempDir.h"
#include "Loader/TinyImage.h"
#include "Run/Simulation.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane::host::test {
namespace {

TEST (SimulationWatchdogDeathTest, AnEntryThatSpinsEndsTheRunNamingTheImage)
{
  GTEST_FLAG_SET (death_test_style, "threadsafe");
  TinyImage Spin;
  Spin.Sections.push_back (TinySection{".text", SectionCode, {0x90, 0xEB, 0xFE}});  // nop; jmp $
  const std::vector<uint8_t> File = Spin.Build ();
  TempDir Dir;
  SimulationOptions Options;
  Options.Image = Dir.Write ("spin.efi", std::string_view (reinterpret_cast<const char *> (File.data ()), File.size ()));
  Options.Watchdog = std::chrono::milliseconds (300);
  EXPECT_EXIT (RunSimulation (DefaultBoard (), Options), ::testing::ExitedWithCode (1),
               "watchdog: the module's entry did not return within 0\\.3 s; it was running in spin.efi at offset "
               "0x1001");
}

}  // namespace
}  // namespace kelvane::host::test
