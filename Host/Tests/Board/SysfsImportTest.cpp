// Importing a sysfs tree laid out like /sys: devices/pci<domain>:<bus>/...
// with bus/pci/devices/DDDD:BB:DD.F symlinks into it, made in a temp dir.
#include "Board/Import.h"
#include "TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace kelvane::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds small sysfs trees in a temp directory and checks what ImportSysfs makes of them: the
// functions, the bus ranges of the root bridges, or the text of the BoardError. Config and
// BridgeConfig supply raw configuration bytes, AddFunction places them in the tree and links to
// them, and ErrorOf turns a failed import into a string. The first two tests cover trees with and
// without host bridge directories. The last one runs a table of broken trees, each in a fresh
// directory.
std::vector<uint8_t> Config (uint16_t Vendor, uint16_t Device, size_t Size = 256) {
  std::vector<uint8_t> C (Size, 0);
  // Configuration space holds the IDs low byte first: vendor 0x8086 becomes 86 80 at offsets 0 and
  // 1. Size must therefore be at least 4.
  C[0] = uint8_t (Vendor), C[1] = uint8_t (Vendor >> 8), C[2] = uint8_t (Device), C[3] = uint8_t (Device >> 8);
  return C;
}
std::vector<uint8_t> BridgeConfig (uint16_t Vendor, uint16_t Device, uint8_t Pri, uint8_t Sec, uint8_t Sub) {
  auto C = Config (Vendor, Device);
  // Class 0x06, sub-class 0x04 (PCI-to-PCI bridge) with header type 1, the layout in which 0x18 to
  // 0x1A hold the primary, secondary and subordinate bus.
  C[0x0A] = 0x04, C[0x0B] = 0x06, C[0x0E] = 0x01, C[0x18] = Pri, C[0x19] = Sec, C[0x1A] = Sub;
  return C;
}

// Adds devices/<DevicePath>/config and the bus/pci/devices/<name> symlink.
void AddFunction (const test::TempDir &Root, const std::string &DevicePath, const std::vector<uint8_t> &Bytes) {
  fs::path Dev = Root.Write (fs::path ("devices") / DevicePath / "config", Bytes).parent_path ();
  fs::create_directories (Root.Path () / "bus/pci/devices");
  // A relative link is resolved from the directory it lies in, so the target is computed from
  // there: ../../../devices/pci0000:00/0000:00:00.0. The link takes the last component of
  // DevicePath as its name, so that must be the function's address.
  fs::create_directory_symlink (fs::relative (Dev, Root.Path () / "bus/pci/devices"),
                                Root.Path () / "bus/pci/devices" / Dev.filename ());
}

std::string ErrorOf (const fs::path &Dir) {
  try {
    ImportSysfs (Dir);
  } catch (const BoardError &E) {
    return E.what ();
  }
  // Returned when the import succeeds. It contains none of the expected texts, so a bad tree that
  // is accepted fails its case.
  return "(no error)";
}

TEST (SysfsImport, RootBridgesComeFromTheHostBridgeDirectories) {
  test::TempDir Root;
  AddFunction (Root, "pci0000:00/0000:00:00.0", Config (0x8086, 0x2020));
  AddFunction (Root, "pci0000:00/0000:00:1c.0", BridgeConfig (0x8086, 0xA190, 0, 1, 1));
  AddFunction (Root, "pci0000:00/0000:00:1c.0/0000:01:00.0", Config (0x1A03, 0x2000, 4096));
  // A host bridge whose first bus holds no function of its own still starts a root bridge.
  AddFunction (Root, "pci0000:17/0000:17:00.0/0000:18:00.0", Config (0x10DE, 0x1DB4));
  AddFunction (Root, "pci0000:80/0000:80:05.0", Config (0x8086, 0x2024));

  Board B = ImportSysfs (Root.Path () / "bus/pci/devices");
  ASSERT_EQ (B.Functions.size (), 5u);
  // The indexes rely on the functions coming back in address order, which directory iteration does
  // not promise: 2 is 01:00.0 and 3 is 18:00.0.
  EXPECT_EQ (B.Functions[2].Location, (PciLocation{0, 0x01, 0x00, 0}));
  EXPECT_EQ (B.Functions[2].Config.size (), 4096u);
  EXPECT_EQ (B.Functions[2].DeviceId (), 0x2000);
  EXPECT_EQ (B.Functions[3].VendorId (), 0x10DE);
  std::vector<std::tuple<uint16_t, uint8_t, uint8_t>> Got;
  for (const BoardRootBridge &R : B.RootBridges) Got.emplace_back (R.Segment, R.BusStart, R.BusEnd);
  // Each range runs up to the bus before the next host bridge, 0x17 - 1 = 0x16 and 0x80 - 1 =
  // 0x7F, and the last one to 0xFF. Buses 0x01 and 0x18 start no range of their own.
  EXPECT_EQ (Got, (std::vector<std::tuple<uint16_t, uint8_t, uint8_t>>{{0, 0x00, 0x16}, {0, 0x17, 0x7F}, {0, 0x80, 0xFF}}));
  EXPECT_FALSE (B.ChipsetServices.has_value ());
}

TEST (SysfsImport, WithoutHostBridgeDirectoriesTheRootBusesDecide) {
  test::TempDir Root;
  // This bridge leads to buses 1 to 4, so 03:00.0 lies behind it and bus 3 is no root bus. Nothing
  // leads to bus 0x40, so it starts the second root bridge and the first ends at 0x3F.
  Root.Write ("devices/0000:00:00.0/config", BridgeConfig (0x8086, 0x2030, 0, 1, 4));
  Root.Write ("devices/0000:03:00.0/config", Config (0x144D, 0xA822));
  Root.Write ("devices/0000:40:00.0/config", Config (0x15B3, 0x1017));
  Board B = ImportSysfs (Root.Path () / "devices");
  ASSERT_EQ (B.RootBridges.size (), 2u);
  EXPECT_EQ (B.RootBridges[0].BusEnd, 0x3F);
  EXPECT_EQ (B.RootBridges[1].BusStart, 0x40);
}

TEST (SysfsImport, BadTreesEndInAClearErrorWithoutHanging) {
  struct Case {
    const char *Name;
    std::function<void (const test::TempDir &)> Make;
    const char *Error;
  };
  const std::vector<Case> Cases = {
      {"config as a non-root user reads it",
       [] (const test::TempDir &R) { R.Write ("d/0000:00:00.0/config", std::vector<uint8_t> (64, 0)); },
       "0000:00:00.0/config: 64 bytes; expected 256 or 4096 (without root, sysfs shows only the first 64)"},
      {"oversized config",
       [] (const test::TempDir &R) { R.Write ("d/0000:00:00.0/config", std::vector<uint8_t> (1 << 20, 0)); },
       "0000:00:00.0/config: is 1048576 bytes; the most a sysfs config file can be is 8192 bytes"},
      {"no config", [] (const test::TempDir &R) { fs::create_directories (R.Path () / "d/0000:00:00.0"); },
       "0000:00:00.0/config: cannot read: No such file or directory"},
      {"config is a FIFO",
       [] (const test::TempDir &R) {
         fs::create_directories (R.Path () / "d/0000:00:00.0");
         ::mkfifo ((R.Path () / "d/0000:00:00.0/config").c_str (), 0600);
       },
       "0000:00:00.0/config: is a FIFO, not a regular file"},
      {"symlink loop",
       [] (const test::TempDir &R) {
         fs::create_directories (R.Path () / "d");
         // The relative target is the link's own name, so resolving it never reaches a directory.
         fs::create_symlink ("0000:00:00.0", R.Path () / "d/0000:00:00.0");
       },
       "0000:00:00.0: cannot resolve"},
      {"not a function", [] (const test::TempDir &R) { R.Write ("d/uevent", "x"); },
       "entry \"uevent\" is not a PCI function \"DDDD:BB:DD.F\""},
      {"no domain", [] (const test::TempDir &R) { R.Write ("d/00:00.0/config", Config (1, 2)); },
       "entry \"00:00.0\" is not a PCI function"},
      {"empty", [] (const test::TempDir &R) { fs::create_directories (R.Path () / "d"); }, "no PCI functions"},
      {"not a directory", [] (const test::TempDir &R) { R.Write ("d", "x"); }, "d: not a directory"},
      {"host bridge of another domain",
       [] (const test::TempDir &R) { R.Write ("d/pci0001:00/0000:00:00.0/config", Config (1, 2)); },
       "lies below pci0001:00 of another domain"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.Name);
    test::TempDir Root;
    C.Make (Root);
    fs::path Dir = Root.Path () / "d";
    // Only the other-domain case creates this directory. Its import runs on devs instead, where
    // the entry's name says domain 0 but its target lies below pci0001:00.
    if (fs::exists (Dir / "pci0001:00")) {
      // Point a devices-style entry at the nested function.
      fs::create_directories (Root.Path () / "devs");
      fs::create_directory_symlink (Dir / "pci0001:00/0000:00:00.0", Root.Path () / "devs/0000:00:00.0");
      Dir = Root.Path () / "devs";
    }
    // A hang would fail the test by its deadline instead of blocking ctest.
    auto Result = std::async (std::launch::async, [&] { return ErrorOf (Dir); });
    ASSERT_EQ (Result.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    // An exception other than BoardError passes through ErrorOf and is rethrown by get, failing
    // the test.
    EXPECT_THAT (Result.get (), HasSubstr (C.Error));
  }
}

}  // namespace
}  // namespace kelvane::host
