// ReportStatusCodeEx: the header it puts in front of the data, where the data
// travels (pool or frame) by TPL, the size limit without pool, the class
// filter, and the service lookup.
#include "DiagnosticsFixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace kelvane::host {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

// Differs from the module's default caller and data type GUIDs, so a report that ignored the
// caller's pointers would show up in the comparison.
constexpr EFI_GUID OtherGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};

// Fixture for an already started module whose print level lets every class through, with an empty
// record list at the start of each test.
class ReportStatusCodeTest : public DiagnosticsTest {
 protected:
  void SetUp () override
  {
    Load ();
    // The oversize tests expect a message of level 0x80000000, which the default level 0x08000000
    // would filter out.
    SetLevel (0xFFFFFFFF);
    // Comes last so that records sent by the module's entry don't shift the indices and counts the
    // tests check.
    Listener.Clear ();
  }

  // Value 0x03051001 and instance 5 are fixed, and the header test looks for exactly these. Null
  // GUIDs are passed through as they are, which leaves the module to choose its defaults.
  EFI_STATUS Report (EFI_STATUS_CODE_TYPE Type, const std::vector<uint8_t> &Data,
                     const EFI_GUID *CallerId = nullptr, const EFI_GUID *DataType = nullptr)
  {
    // An empty vector's data () may be non-null, and a non-null pointer with size 0 is one of the
    // pairs the module asserts on, so empty data is sent as null.
    return M->Call<decltype (ReportStatusCodeEx)> ("ReportStatusCodeEx", Type, EFI_STATUS_CODE_VALUE{0x03051001}, UINT32{5},
                                                   CallerId, DataType, Data.empty () ? nullptr : static_cast<const VOID *>(Data.data ()),
                                                   static_cast<UINTN>(Data.size ()));
  }

  // Bytes run 1, 8, 15 and so on, wrapping at 256 (index 37 gives 260, stored as 4). As 7 is odd,
  // values repeat only after 256 bytes, so shifted or truncated data doesn't compare equal by
  // accident.
  static std::vector<uint8_t> Pattern (size_t Size)
  {
    std::vector<uint8_t> Data (Size);
    for (size_t Index = 0; Index < Size; Index++) {
      Data[Index] = static_cast<uint8_t>(Index * 7 + 1);
    }
    return Data;
  }

  // Whether the data the listener received lay in a pool buffer of the
  // platform at the moment of the report.
  void WatchPool ()
  {
    // The check has to happen inside the observer, because a pool buffer is freed again by the
    // time Report returns.
    Listener.SetObserver ([this](const StatusCodeRecord &Record) {
      bool InPool = false;
      for (const PoolAllocation &Pool : P.PoolAllocations ()) {
        uint64_t Base = reinterpret_cast<uint64_t>(Pool.Buffer);
        // The range is half open: an address equal to Base + Size already lies outside the buffer.
        InPool = InPool || (Record.DataAddress >= Base && Record.DataAddress < Base + Pool.Size);
      }
      FromPool.push_back (InPool);
    });
  }

  // One entry per record received since WatchPool, in order. Debug messages count too, since they
  // reach the listener as records.
  std::vector<bool> FromPool;
};

TEST_F (ReportStatusCodeTest, DataTravelsBehindAHeaderWithTheCallersValues)
{
  // An odd length, so that a size rounded up to an alignment would not match.
  std::vector<uint8_t> Data = Pattern (33);
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Data, &OtherGuid, &OtherGuid), EFI_SUCCESS);
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  const StatusCodeRecord &Record = Listener.Records ()[0];
  EXPECT_EQ (Record.Type, EFI_PROGRESS_CODE);
  EXPECT_EQ (Record.Value, 0x03051001u);
  EXPECT_EQ (Record.Instance, 5u);
  EXPECT_TRUE (SameGuid (*Record.CallerId, OtherGuid));
  EXPECT_TRUE (SameGuid (*Record.DataType (), OtherGuid));
  // Two 16-bit fields and a 16-byte GUID make 20 bytes; the size beside it counts the data alone,
  // without the header.
  EXPECT_EQ (Record.HeaderSize (), 20);
  EXPECT_EQ (Record.Size (), 33);
  EXPECT_THAT (std::vector<uint8_t> (Record.ExtendedData ().begin (), Record.ExtendedData ().end ()), testing::ContainerEq (Data));
}

TEST_F (ReportStatusCodeTest, MissingGuidsBecomeTheDefaults)
{
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Pattern (4)), EFI_SUCCESS);
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  EXPECT_TRUE (SameGuid (*Listener.Records ()[0].CallerId, gEfiCallerIdGuid));
  EXPECT_TRUE (SameGuid (*Listener.Records ()[0].DataType (), gEfiStatusCodeSpecificDataGuid));
}

TEST_F (ReportStatusCodeTest, NoDataSendsTheHeaderAlone)
{
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, {}), EFI_SUCCESS);
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  // Data here is the whole block, header included, while Size () is the header's field for what
  // follows it.
  EXPECT_EQ (Listener.Records ()[0].Data.size (), 20u);
  EXPECT_EQ (Listener.Records ()[0].Size (), 0);
  EXPECT_THAT (Listener.Assertions (), IsEmpty ());
}

TEST_F (ReportStatusCodeTest, InconsistentDataArgumentsAreAsserted)
{
  // Report can't produce a mismatched pointer and size, so the module is called directly: first
  // null with size 8, then a valid pointer with size 0. An assertion must return to its caller for
  // the second call to be reached.
  uint8_t Byte = 0;
  M->Call<decltype (ReportStatusCodeEx)> ("ReportStatusCodeEx", EFI_PROGRESS_CODE, EFI_STATUS_CODE_VALUE{1}, UINT32{0},
                                          static_cast<const EFI_GUID *>(nullptr), static_cast<const EFI_GUID *>(nullptr),
                                          static_cast<const VOID *>(nullptr), UINTN{8});
  M->Call<decltype (ReportStatusCodeEx)> ("ReportStatusCodeEx", EFI_PROGRESS_CODE, EFI_STATUS_CODE_VALUE{1}, UINT32{0},
                                          static_cast<const EFI_GUID *>(nullptr), static_cast<const EFI_GUID *>(nullptr),
                                          static_cast<const VOID *>(&Byte), UINTN{0});
  std::vector<std::string> Assertions = Listener.Assertions ();
  ASSERT_THAT (Assertions, SizeIs (2));
  // Only the end is compared because the text before it depends on where the assertion stands.
  // NULL appears in its expanded form, so the expected text depends on how the headers define it.
  EXPECT_THAT (Assertions[0], testing::EndsWith ("): !((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))"));
  EXPECT_THAT (Assertions[1], testing::EndsWith ("): !((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))"));
}

// Above TPL_NOTIFY no pool is asked for: the frame holds up to 492 bytes.
TEST_F (ReportStatusCodeTest, AtHighTplUpTo492BytesGoFromTheFrame)
{
  WatchPool ();
  TplGuard High (TPL_HIGH_LEVEL);
  P.ClearCalls ();
  // 492 bytes plus the 20-byte header make 512; one byte more is refused.
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Pattern (492)), EFI_SUCCESS);
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Pattern (493)), EFI_OUT_OF_RESOURCES);
  EXPECT_THAT (P.CallsTo ("AllocatePool"), IsEmpty ());

  // The refused report is not sent itself, but the module prints an error about it, and that
  // message is the second record. Both travel without pool.
  ASSERT_THAT (Listener.Records (), SizeIs (2));
  EXPECT_EQ (Listener.Records ()[0].Size (), 492);
  EXPECT_EQ (Listener.Records ()[0].Tpl, TPL_HIGH_LEVEL);
  EXPECT_THAT (Listener.DebugMessages (), ElementsAre ("Status code extended data is too large to be reported!\n"));
  EXPECT_EQ (Listener.Records ()[1].ErrorLevel, 0x80000000u);
  EXPECT_THAT (FromPool, ElementsAre (false, false));
}

TEST_F (ReportStatusCodeTest, AtApplicationTplLargeDataGoesFromPoolWhichIsFreed)
{
  WatchPool ();
  // Taken before the report, so an equal count afterwards shows the buffer was released; the
  // double free count covers releasing it twice.
  size_t Outstanding = P.PoolAllocations ().size ();
  // Well over the 492 bytes that fit in the frame, so only pool can carry it.
  std::vector<uint8_t> Data = Pattern (1000);
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Data), EFI_SUCCESS);
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  EXPECT_EQ (Listener.Records ()[0].Size (), 1000);
  EXPECT_TRUE (std::equal (Data.begin (), Data.end (), Listener.Records ()[0].ExtendedData ().begin ()));
  EXPECT_THAT (FromPool, ElementsAre (true));
  EXPECT_EQ (P.PoolAllocations ().size (), Outstanding);
  EXPECT_EQ (P.DoubleFreeCount (), 0u);
}

TEST_F (ReportStatusCodeTest, SizeInTheHeaderIsCutTo16Bits)
{
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Pattern (70000)), EFI_SUCCESS);
  ASSERT_THAT (Listener.Records (), SizeIs (1));
  // 70000 - 65536 = 4464. The report still succeeds, so a receiver can't tell from the header that
  // the size was cut.
  EXPECT_EQ (Listener.Records ()[0].Size (), 4464);
}

// A failing pool at a low TPL is no error: the frame serves, under its limit.
TEST_F (ReportStatusCodeTest, FailedPoolFallsBackToTheFrame)
{
  WatchPool ();
  // The failure is armed anew before each report. 100 bytes fit the frame and go out from there;
  // 600 exceed 492 and leave only the error message as the second record.
  P.FailCall ("AllocatePool", 1);
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Pattern (100)), EFI_SUCCESS);
  P.FailCall ("AllocatePool", 1);
  EXPECT_EQ (Report (EFI_PROGRESS_CODE, Pattern (600)), EFI_OUT_OF_RESOURCES);
  ASSERT_THAT (Listener.Records (), SizeIs (2));
  EXPECT_EQ (Listener.Records ()[0].Size (), 100);
  EXPECT_EQ (FromPool.at (0), false);
  EXPECT_EQ (Listener.Records ()[1].Text, "Status code extended data is too large to be reported!\n");
}

TEST_F (ReportStatusCodeTest, ServiceStatusIsPassedOn)
{
  // An error the module doesn't produce for these arguments, so it can only have come from the
  // service.
  Listener.SetResult (EFI_DEVICE_ERROR);
  EXPECT_EQ (Report (EFI_ERROR_CODE, Pattern (8)), EFI_DEVICE_ERROR);
}

// The class is the code type's low byte; severity bits do not matter.
struct FilterCase {
  const char          *Variant;
  EFI_STATUS_CODE_TYPE Type;
  // Decides both expectations: EFI_SUCCESS with one record, or EFI_UNSUPPORTED with none.
  bool                 Sent;
};

std::string FilterCaseName (const testing::TestParamInfo<FilterCase> &Info)
{
  // The variant has to be in the name because types repeat across builds and test names must be
  // unique, as in KelvaneDxeNative_90000002.
  return fmt::format ("{}_{:08X}", Info.param.Variant, Info.param.Type);
}

class ClassFilterTest : public DiagnosticsTest, public testing::WithParamInterface<FilterCase> {};

TEST_P (ClassFilterTest, PassesTheEnabledClassesOnly)
{
  Load (GetParam ().Variant);
  // Drops what the entry sent, so the record count belongs to the one report below.
  Listener.Clear ();
  EFI_STATUS Status = M->Call<decltype (ReportStatusCodeEx)> (
    "ReportStatusCodeEx", GetParam ().Type, EFI_STATUS_CODE_VALUE{1}, UINT32{0}, static_cast<const EFI_GUID *>(nullptr),
    static_cast<const EFI_GUID *>(nullptr), static_cast<const VOID *>(nullptr), UINTN{0});
  EXPECT_EQ (Status, GetParam ().Sent ? EFI_SUCCESS : EFI_UNSUPPORTED);
  EXPECT_EQ (Listener.Records ().size (), GetParam ().Sent ? 1u : 0u);
}

// Low byte 1, 2 or 3 selects progress, error or debug codes; 0 and 4 belong to none of them and
// are refused. 0x90000002 has low byte 2 and 0x00000103 has 3, so both pass in the full build.
// Each reduced build is tried with the class it lacks and with one it keeps.
INSTANTIATE_TEST_SUITE_P (Types, ClassFilterTest, testing::Values (
  FilterCase{"KelvaneDxeNative", 0x00000001, true},
  FilterCase{"KelvaneDxeNative", 0x90000002, true},
  FilterCase{"KelvaneDxeNative", 0x00000003, true},
  FilterCase{"KelvaneDxeNative", 0x00000000, false},
  FilterCase{"KelvaneDxeNative", 0x80000004, false},
  FilterCase{"KelvaneDxeNative", 0x00000103, true},     // 0x100 is not part of the class
  FilterCase{"KelvaneDxeDiagNoDebugCodes", 0x00000003, false},
  FilterCase{"KelvaneDxeDiagNoDebugCodes", 0x90000002, true},
  FilterCase{"KelvaneDxeDiagNoErrorCodes", 0x90000002, false},
  FilterCase{"KelvaneDxeDiagNoErrorCodes", 0x00000001, true}
), FilterCaseName);

// Without a service every report fails and the next one looks again; once
// found, the service is kept and not looked up any more.
TEST (ReportStatusCodeLookupTest, ServiceIsLookedForUntilFoundThenKept)
{
  // Built by hand because the fixture would install the listener, and with it the service, before
  // the module starts.
  Platform P;
  test::InstallRunningPmTimer (P);
  auto M = NativeModule::Load (P);
  ASSERT_EQ (M->Start (), EFI_SUCCESS);
  auto Report = [&] {
    return M->Call<decltype (ReportStatusCodeEx)> ("ReportStatusCodeEx", EFI_PROGRESS_CODE, EFI_STATUS_CODE_VALUE{1}, UINT32{0},
                                                   static_cast<const EFI_GUID *>(nullptr), static_cast<const EFI_GUID *>(nullptr),
                                                   static_cast<const VOID *>(nullptr), UINTN{0});
  };
  // Forgets lookups made during start-up, so the counts below belong to the reports alone.
  P.ClearCalls ();
  EXPECT_EQ (Report (), EFI_UNSUPPORTED);
  EXPECT_EQ (Report (), EFI_UNSUPPORTED);
  EXPECT_EQ (P.CallsTo ("LocateProtocol").size (), 2u);

  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  EXPECT_EQ (Report (), EFI_SUCCESS);
  EXPECT_EQ (Report (), EFI_SUCCESS);
  // Two failed lookups and the successful third; the fourth report uses the kept service without
  // asking.
  EXPECT_EQ (P.CallsTo ("LocateProtocol").size (), 3u);
  EXPECT_THAT (Listener.Records (), SizeIs (2));
}

TEST (ReportStatusCodeLookupTest, BeforeBootServicesAreKnownNothingIsBuilt)
{
  Platform P;
  StatusCodeListener &Listener = StatusCodeListener::Install (P);
  NativeModuleOptions Options;
  // Start is not called, so no constructor has run and the module can't reach the service,
  // although it is installed.
  auto M = NativeModule::Load (P, Options);
  P.ClearCalls ();
  EFI_STATUS Status = M->Call<decltype (ReportStatusCodeEx)> (
    "ReportStatusCodeEx", EFI_PROGRESS_CODE, EFI_STATUS_CODE_VALUE{1}, UINT32{0}, static_cast<const EFI_GUID *>(nullptr),
    static_cast<const EFI_GUID *>(nullptr), static_cast<const VOID *>(nullptr), UINTN{0});
  EXPECT_EQ (Status, EFI_UNSUPPORTED);
  // The report must give up before calling any platform service, pool allocation and protocol
  // lookup included.
  EXPECT_THAT (P.Calls (), IsEmpty ());
  EXPECT_THAT (Listener.Records (), IsEmpty ());
}

}  // namespace
}  // namespace kelvane::host
