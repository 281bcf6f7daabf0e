// pci.ids names, and the built-in board: every function reachable by the
// driver's walk, every ID a real one.
#include "Board/DefaultBoard.h"
#include "Board/PciIds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

namespace kelvane::host {
namespace {

TEST (PciIds, ReadsVendorsDevicesSubsystemsAndClasses) {
  std::istringstream In (
      "# comment\n"
      "10de  NVIDIA Corporation\n"
      "\t1db4  GV100GL [Tesla V100 PCIe 16GB]\n"
      "\t\t10de 1214  Tesla V100 PCIe 16GB\n"
      "\tzzzz  not an ID, skipped\n"
      "8086  Intel Corporation\r\n"
      "\t2030  Sky Lake-E PCI Express Root Port A\r\n"
      "garbage line\n"
      "\t1234  device of no vendor: skipped\n"
      "C 06  Bridge\n"
      "\t04  PCI bridge\n"
      "\t\t00  Normal decode\n"
      "C 0c  Serial bus controller\n");
  PciIds Db = PciIds::Parse (In);
  EXPECT_EQ (Db.Vendor (0x10DE), "NVIDIA Corporation");
  EXPECT_EQ (Db.Device (0x10DE, 0x1DB4), "GV100GL [Tesla V100 PCIe 16GB]");
  EXPECT_EQ (Db.Subsystem (0x10DE, 0x1DB4, 0x10DE, 0x1214), "Tesla V100 PCIe 16GB");
  EXPECT_EQ (Db.Device (0x8086, 0x2030), "Sky Lake-E PCI Express Root Port A");
  EXPECT_FALSE (Db.Device (0x8086, 0x1234).has_value ());
  EXPECT_EQ (Db.Class (0x06, 0x04), "PCI bridge");
  EXPECT_EQ (Db.Class (0x0C, 0x05), "Serial bus controller");  // no sub-class entry: the base class
  EXPECT_FALSE (Db.Class (0x12, 0x00).has_value ());
  EXPECT_EQ (Db.Describe (0x10DE, 0x1DB4), "NVIDIA Corporation GV100GL [Tesla V100 PCIe 16GB]");
  EXPECT_EQ (Db.Describe (0x10DE, 0x0001), "NVIDIA Corporation Device 0001");
  EXPECT_EQ (Db.Describe (0x1234, 0x0001), "");
}

// Only the blocks of the vendors asked for are read; the rest of the text is
// only indexed.
TEST (PciIds, ReadsOnlyTheVendorsAskedFor) {
  PciIds Db = PciIds::FromText (
      "1000  Broadcom / LSI\n\t0001  53c810\n"
      "10de  NVIDIA Corporation\n\t1db4  GV100GL\n"
      "8086  Intel Corporation\n\t2030  Root Port A\n"
      "8086  Intel Corporation (again)\n\t2031  Root Port B\n");
  EXPECT_FALSE (Db.Empty ());
  EXPECT_EQ (Db.VendorsRead (), 0u);
  EXPECT_EQ (Db.Device (0x10DE, 0x1DB4), "GV100GL");
  EXPECT_EQ (Db.VendorsRead (), 1u);
  // A vendor listed twice: the later block, as reading the whole file kept.
  EXPECT_EQ (Db.Vendor (0x8086), "Intel Corporation (again)");
  EXPECT_EQ (Db.Device (0x8086, 0x2031), "Root Port B");
  EXPECT_EQ (Db.VendorsRead (), 2u);
}

// Where a name is taken from when a block lists an ID twice, or a line
// between a device and its subsystems is not a device line; the vendors out of
// order.
TEST (PciIds, BlocksListingAnIdTwiceOrOutOfOrder) {
  const PciIds Db = PciIds::FromText (
      "8086  Intel Corporation\n"
      "\t2030  Root Port A\n"
      "\t\t1028 0001  PowerEdge A\n"
      "\t\t\t3-tab line: ignored, the device's subsystems go on\n"
      "# a comment inside a block\n"
      "\n"
      "\t\t1028 0002  PowerEdge B\n"
      "\t2031  Root Port B\n"
      "\t\t1028 0001  PowerEdge under B\n"
      "\tzzzz  not a device\n"
      "\t\t1028 0003  under no device: skipped\n"
      "\t2030  Root Port A, listed again\n"
      "\t\t1028 0002  PowerEdge B, listed again\n"
      "\t\t1028 0004  PowerEdge D\n"
      "1000  Broadcom / LSI\n"
      "\t0001  53c810\n"
      "C 06  Bridge\n"
      "\t04  PCI bridge\n");
  struct Case {
    uint16_t                   Device, SubVendor, SubDevice;
    std::optional<std::string> Name;
  };
  const Case Subsystems[] = {
      {0x2030, 0x1028, 0x0001, "PowerEdge A"},
      {0x2030, 0x1028, 0x0002, "PowerEdge B, listed again"},  // the later line
      {0x2030, 0x1028, 0x0004, "PowerEdge D"},                 // under the second listing
      {0x2031, 0x1028, 0x0001, "PowerEdge under B"},
      {0x2031, 0x1028, 0x0003, std::nullopt},
      {0x2030, 0x1028, 0x0003, std::nullopt},
  };
  for (const Case &C : Subsystems)
    EXPECT_EQ (Db.Subsystem (0x8086, C.Device, C.SubVendor, C.SubDevice), C.Name)
        << fmt::format ("{:04x} {:04x}:{:04x}", C.Device, C.SubVendor, C.SubDevice);
  EXPECT_EQ (Db.Device (0x8086, 0x2030), "Root Port A, listed again");
  EXPECT_EQ (Db.Device (0x8086, 0x2031), "Root Port B");
  EXPECT_EQ (Db.Describe (0x1000, 0x0001), "Broadcom / LSI 53c810");  // after a higher vendor ID
  EXPECT_EQ (Db.Describe (0x1000, 0x0002), "Broadcom / LSI Device 0002");
  EXPECT_EQ (Db.Class (0x06, 0x04), "PCI bridge");
}

// The file is mapped when it is opened: its names stay readable after the
// file is gone, as they must once the process may open nothing.
TEST (PciIds, LookupsNeedTheFileOnlyToOpenIt) {
  const std::string Path = ::testing::TempDir () + "kelvane-pci-ids-mapped";
  {
    std::ofstream Out (Path, std::ios::binary);
    Out << "10de  NVIDIA Corporation\n\t1db4  GV100GL\n\t\t10de 1214  Tesla V100\nC 03  Display controller\n";
  }
  const PciIds Db = PciIds::Load (Path);
  ASSERT_EQ (std::remove (Path.c_str ()), 0);
  EXPECT_EQ (Db.Describe (0x10DE, 0x1DB4), "NVIDIA Corporation GV100GL");
  EXPECT_EQ (Db.Subsystem (0x10DE, 0x1DB4, 0x10DE, 0x1214), "Tesla V100");
  EXPECT_EQ (Db.Class (0x03, 0x00), "Display controller");
  EXPECT_TRUE (PciIds::Load (Path).Empty ());
}

TEST (PciIds, WithoutTheFileThereAreNoNames) {
  ::setenv ("KELVANE_PCI_IDS", "/nonexistent/pci.ids", 1);
  const PciIds &Db = PciIds::System ();
  EXPECT_TRUE (Db.Empty ());
  EXPECT_FALSE (Db.Vendor (0x8086).has_value ());
  EXPECT_EQ (Db.Describe (0x8086, 0x2030), "");
}

// The walk's bus rule: from each root bridge's first bus, up to that bus + 1,
// raised by the subordinate bus of every 0x0604 bridge met on the way; a
// device is found when its function 0 answers, its other functions only when
// function 0 is multi-function.
std::set<PciLocation> Walk (const Board &B) {
  std::set<PciLocation> Found;
  for (const BoardRootBridge &R : B.RootBridges) {
    unsigned End = R.BusStart + 1u;
    for (unsigned Bus = R.BusStart; Bus <= End && Bus <= 0xFF; ++Bus) {
      for (uint8_t Dev = 0; Dev < 32; ++Dev) {
        const BoardFunction *F0 = B.FindFunction ({R.Segment, uint8_t (Bus), Dev, 0});
        if (!F0) continue;
        uint8_t Max = (F0->HeaderType () & 0x80) ? 7 : 0;
        for (uint8_t Fn = 0; Fn <= Max; ++Fn) {
          const BoardFunction *F = B.FindFunction ({R.Segment, uint8_t (Bus), Dev, Fn});
          if (!F) continue;
          if (F->ClassWord () == 0x0604) End = std::max<unsigned> (End, F->Config[0x1A]);
          Found.insert (F->Location);
        }
      }
    }
  }
  return Found;
}

TEST (DefaultBoard, TheDriversWalkReachesEveryFunctionAndEveryIdIsReal) {
  Board B = DefaultBoard ();
  std::set<PciLocation> Found = Walk (B);
  for (const BoardFunction &F : B.Functions)
    EXPECT_TRUE (Found.count (F.Location)) << F.Location.ToString () << " is never walked";

  PciIds Db = PciIds::Load ("/usr/share/hwdata/pci.ids");
  if (Db.Empty ()) Db = PciIds::Load ("/usr/share/misc/pci.ids");
  if (Db.Empty ()) GTEST_SKIP () << "no pci.ids on this machine";
  for (const BoardFunction &F : B.Functions)
    EXPECT_TRUE (Db.Device (F.VendorId (), F.DeviceId ()).has_value ())
        << F.Location.ToString () << fmt::format (" {:04x}:{:04x} is not in pci.ids", F.VendorId (), F.DeviceId ());
}

TEST (DefaultBoard, HoldsEveryCaseTheDriverHandles) {
  Board B = DefaultBoard ();
  auto  Has = [&] (auto Pred) { return std::any_of (B.Functions.begin (), B.Functions.end (), Pred); };
  // Follows a capability list (pointer at 0x34, or 0x14 for CardBus) and
  // reports the IDs met, stopping at 64 entries.
  auto Caps = [] (const BoardFunction &F) {
    std::vector<uint8_t> Ids;
    uint8_t              P = F.Config[(F.HeaderType () & 0x7F) == 2 ? 0x14 : 0x34] & 0xFC;
    while (P && Ids.size () < 64) {
      Ids.push_back (F.Config[P]);
      P = F.Config[P + 1] & 0xFC;
    }
    return Ids;
  };
  EXPECT_GE (B.RootBridges.size (), 4u);
  EXPECT_TRUE (Has ([] (const BoardFunction &F) { return F.VendorId () == 0x10DE && F.DeviceId () == 0x1DB4; }));
  EXPECT_TRUE (Has ([] (const BoardFunction &F) { return F.VendorId () == 0x10DE && F.DeviceId () == 0x10F7; }));
  EXPECT_TRUE (Has ([] (const BoardFunction &F) { return F.ClassWord () == 0x0607 && (F.HeaderType () & 0x7F) == 2; }));
  EXPECT_TRUE (Has ([&] (const BoardFunction &F) {
    auto Ids = Caps (F);
    return (F.HeaderType () & 0x7F) == 1 && std::count (Ids.begin (), Ids.end (), 0x0D) == 1;
  }));
  EXPECT_TRUE (Has ([&] (const BoardFunction &F) { return Caps (F).size () == 64; })) << "no looping capability list";
  EXPECT_TRUE (Has ([] (const BoardFunction &F) { return F.Config.size () == 4096 && F.Config[0xFC] == 0x0D; }))
      << "no subsystem ID capability at 0xFC";
  EXPECT_TRUE (Has ([] (const BoardFunction &F) { return !F.ReadOnly.empty (); }));
  // A switch: an upstream port (PCIe type 5) and downstream ports (type 6) of one device ID.
  std::set<uint32_t> Up, Down;
  for (const BoardFunction &F : B.Functions) {
    for (size_t P = F.Config[0x34]; P && P < 0xFC; P = F.Config[P + 1]) {
      if (F.Config[P] != 0x10) continue;
      uint32_t Id = (uint32_t (F.DeviceId ()) << 16) | F.VendorId ();
      if ((F.Config[P + 2] >> 4) == 5) Up.insert (Id);
      if ((F.Config[P + 2] >> 4) == 6) Down.insert (Id);
      break;
    }
  }
  bool Switch = false;
  for (uint32_t Id : Up) Switch = Switch || Down.count (Id);
  EXPECT_TRUE (Switch);
  // Multi-function devices, and chipset services that program functions on the board.
  EXPECT_TRUE (Has ([] (const BoardFunction &F) { return F.Location.Function == 0 && (F.HeaderType () & 0x80); }));
  ASSERT_TRUE (B.ChipsetServices.has_value ());
  size_t Programmed = 0;
  for (const ChipsetRule &R : B.ChipsetServices->Rules)
    if (R.Result == EFI_SUCCESS && B.FindFunction ({0, *R.Bus, *R.Device, *R.Function})) ++Programmed;
  EXPECT_GE (Programmed, 1u);
}

}  // namespace
}  // namespace kelvane::host
