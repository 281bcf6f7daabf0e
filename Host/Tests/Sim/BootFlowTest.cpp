// The boot flow reads back what the module left: the boot script table behind
// its private data record and the TSC frequency table. Both addresses come
// from the module, so they are followed only into memory the platform gave
// out; anything else is reported, never read.
#include "Board/BoardPlatform.h"
#include "Devices/PciRootBridge.h"
#include "Platform/Platform.h"
#include "Run/BootFlow.h"

#include <Guid/Guids.h>
#include <Library/S3BootScriptLib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

using ::testing::HasSubstr;

constexpr UINTN kPrivateDataToken = 0x30000;  // PcdBootScriptPrivateDataPtr

BootFlowRecord ReadBack (Platform &P)
{
  BoardPlatform BP;
  BP.Machine = &PciMachine::Create (P);
  return RunBootFlow (P, BP, {BootEvent::DxeSmmReadyToLock}, {});
}

TEST (BootFlowReadBack, ARecordOutsideGivenOutMemoryIsReportedUnread)
{
  Platform P;
  P.SetPcd64 (gMdeModulePkgTokenSpaceGuid, kPrivateDataToken, 0x7FFF00000000ull);
  const BootFlowRecord R = ReadBack (P);
  EXPECT_TRUE (R.BootScript.Present);
  EXPECT_THAT (R.BootScript.Decoded.Error,
               HasSubstr ("the private data record at 0x7fff00000000 lies outside memory the platform gave out"));
}

TEST (BootFlowReadBack, ATableOutsideGivenOutMemoryIsReportedUnread)
{
  Platform P;
  void *Record = nullptr;
  ASSERT_EQ (P.BootServices ()->AllocatePool (EfiBootServicesData, sizeof (BOOT_SCRIPT_PRIVATE_DATA), &Record), EFI_SUCCESS);
  auto *D = static_cast<BOOT_SCRIPT_PRIVATE_DATA *> (Record);
  *D = {};
  // A table base inside the page window but on no allocation, and one whose
  // page count runs past its allocation.
  EFI_PHYSICAL_ADDRESS Pages = Platform::PageWindowEnd - 1;
  ASSERT_EQ (P.BootServices ()->AllocatePages (AllocateMaxAddress, EfiBootServicesData, 1, &Pages), EFI_SUCCESS);
  const std::pair<UINT64, UINT16> Tables[] = {{Platform::PageWindowBase, 1}, {Pages, 2}};
  P.SetPcd64 (gMdeModulePkgTokenSpaceGuid, kPrivateDataToken, reinterpret_cast<uintptr_t> (Record));
  for (const auto &[Base, Count] : Tables) {
    D->ScriptBase = Base;
    D->PageCount = Count;
    const BootFlowRecord R = ReadBack (P);
    EXPECT_TRUE (R.BootScript.Present);
    EXPECT_TRUE (R.BootScript.Table.empty ());
    EXPECT_THAT (R.BootScript.Decoded.Error, HasSubstr ("lies outside memory the platform gave out")) << std::hex << Base;
  }
}

TEST (BootFlowReadBack, ATscTableOutsideGivenOutMemoryIsNotRead)
{
  Platform P;
  P.InstallConfigurationTable (gTscFrequencyGuid, reinterpret_cast<void *> (0x7FFF00000000ull));
  EXPECT_FALSE (ReadBack (P).TscFrequencyHz.has_value ());
  void *Table = nullptr;
  ASSERT_EQ (P.BootServices ()->AllocatePool (EfiBootServicesData, sizeof (UINT64), &Table), EFI_SUCCESS);
  *static_cast<UINT64 *> (Table) = 2400000000u;
  P.InstallConfigurationTable (gTscFrequencyGuid, Table);
  EXPECT_EQ (ReadBack (P).TscFrequencyHz, 2400000000u);
}

}  // namespace
}  // namespace kelvane::host::test
