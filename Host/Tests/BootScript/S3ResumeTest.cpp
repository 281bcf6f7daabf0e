// The boot script decoder and the S3 resume executor, on hand-built tables
// and a root bridge stand-in that records the writes it receives.
#include "BootScriptFixture.h"

#include "Devices/PciRootBridge.h"

#include <IndustryStandard/Acpi.h>

#include <gmock/gmock.h>

namespace kelvane::host::test {
namespace {

using testing::HasSubstr;

// Table builder: the header, then entries, then optionally a terminator.
struct Script {
  // The header is 13 bytes: opcode 0x00AA, Length 13, version 1, then four bytes of table length
  // and four reserved. The first entry therefore lies at offset 0xD. The table length stays zero
  // here, even after End.
  std::vector<uint8_t> Bytes = {0xAA, 0x00, 0x0D, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};

  // LengthAdjust makes the entry's Length disagree with its contents.
  Script &Pci (UINT32 Width, UINT64 Address, std::vector<uint8_t> Data, int LengthAdjust = 0) {
    // Entry holds three header bytes, then width, count and address, then Data: 3 + 4 + 4 + 8 = 19
    // bytes before the data.
    std::vector<uint8_t> Entry = EncodePciConfigWrite (Width, Address, Data);
    // Only the stored Length byte changes; the bytes appended stay the same. A 4-byte write has
    // Length 23, so an adjustment of 8 claims 31 and -1 claims 22.
    Entry[2] = uint8_t (Entry[2] + LengthAdjust);
    Bytes.insert (Bytes.end (), Entry.begin (), Entry.end ());
    return *this;
  }
  // Appends N bytes as they are, with no check that they form an entry, so a test can place broken
  // ones.
  Script &Raw (const void *P, size_t N) {
    const auto *B = static_cast<const uint8_t *> (P);
    Bytes.insert (Bytes.end (), B, B + N);
    return *this;
  }
  Script &Raw (std::initializer_list<uint8_t> B) {
    Bytes.insert (Bytes.end (), B);
    return *this;
  }
  // Opcode 0x00FF with a length of 3, which is the terminator's whole size.
  Script &End () { return Raw ({0xFF, 0x00, 0x03}); }
};

// Lowest byte first, as the table stores it: 0x121410DE becomes DE 10 14 12.
std::vector<uint8_t> Le32 (UINT32 V) { return {uint8_t (V), uint8_t (V >> 8), uint8_t (V >> 16), uint8_t (V >> 24)}; }

TEST (BootScriptDecoder, GivesEveryEntryWithItsFields)
{
  // The chain returns references to a temporary. Plain auto copies the Script before that
  // temporary dies; a reference here would dangle.
  const auto T = Script{}.Pci (2, kLpcSsid, Le32 (0x121410DE)).Pci (0, EFI_PCI_ADDRESS (2, 3, 4, 5), {1, 2, 3}).End ();
  const DecodedBootScript D = DecodeBootScript (T.Bytes);
  ASSERT_TRUE (D.Ok ()) << D.Error;
  EXPECT_TRUE (D.Terminated);
  EXPECT_EQ (D.Version, 1u);
  // The end is the first byte behind the terminator: 13 + 23 + 22 + 3 = 61.
  EXPECT_EQ (D.EndOffset, T.Bytes.size ());
  // The table header counts as entry 0 and the terminator as the last one, so the two writes are
  // entries 1 and 2.
  ASSERT_EQ (D.Entries.size (), 4u);
  const auto &E = D.Entries[1];
  EXPECT_EQ (E.Offset, 13u);
  // 19 fixed bytes and 4 bytes of data.
  EXPECT_EQ (E.Length, 23u);
  EXPECT_EQ (E.Width, 2u);
  EXPECT_EQ (E.Count, 1u);
  EXPECT_EQ (E.Bus (), 0u);
  EXPECT_EQ (E.Device (), 0x1Fu);
  EXPECT_EQ (E.Function (), 3u);
  EXPECT_EQ (E.Register (), 0x2Cu);
  EXPECT_EQ (E.Value (), 0x121410DEu);
  EXPECT_EQ (D.Entries[2].Count, 3u);
  EXPECT_EQ (D.Entries[2].Data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ (D.Entries[3].OpCode, BOOT_SCRIPT_TERMINATE_OPCODE);
  // Registers above 0xFF travel in the upper 32 bits of the address with the low register byte
  // zero, and Register has to combine the two.
  const auto Ext = DecodeBootScript (Script{}.Pci (2, UINT64 (0x100) << 32, Le32 (1)).End ().Bytes);
  EXPECT_EQ (Ext.Entries[1].Register (), 0x100u);
}

TEST (BootScriptDecoder, EntriesWithoutDataHaveTheValueZero)
{
  // The table header, a PCI write of count 0 and the terminator carry no data.
  const DecodedBootScript D = DecodeBootScript (Script{}.Pci (2, kLpcSsid, {}).End ().Bytes);
  ASSERT_TRUE (D.Ok ()) << D.Error;
  ASSERT_EQ (D.Entries.size (), 3u);
  // A count of 0 is a well-formed entry of 19 bytes, not a fault.
  EXPECT_EQ (D.Entries[1].Count, 0u);
  for (const auto &E : D.Entries) {
    EXPECT_TRUE (E.Data.empty ()) << BootScriptOpCodeName (E.OpCode);
    EXPECT_EQ (E.Value (), 0u) << BootScriptOpCodeName (E.OpCode);
  }
}

// One broken table and the message it must cause.
struct BadTable {
  const char *What;
  std::vector<uint8_t> Bytes;
  const char *Error;  // part of the message, with the offset
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo (const BadTable &C, std::ostream *Os) { *Os << C.What; }

class MalformedScript : public testing::TestWithParam<BadTable> {};

TEST_P (MalformedScript, IsRefusedNamingTheFaultAndItsOffset)
{
  const DecodedBootScript D = DecodeBootScript (GetParam ().Bytes);
  EXPECT_FALSE (D.Ok ());
  // Decoding stops at the fault, so a good terminator further on is not reached, and one of the
  // wrong length does not count as a terminator.
  EXPECT_FALSE (D.Terminated);
  EXPECT_THAT (D.Error, HasSubstr (GetParam ().Error));
}

// Offsets in the messages follow from the sizes: 0xD is the first entry behind the header, and
// 0x24 is 13 + 23, the end of one 4-byte write. The lambdas run at once and patch a single header
// byte. In the length 31 case just 26 bytes remain after the header. The extra zero byte in the
// length 22 case keeps a full table behind the entry, so its size is the sole complaint.
INSTANTIATE_TEST_SUITE_P (
    Faults, MalformedScript,
    testing::Values (
        BadTable{"empty", {}, "offset 0x0: 0 bytes"},
        BadTable{"no table header", [] { auto S = Script{}.End (); S.Bytes[0] = 0x04; return S.Bytes; }(),
                 "offset 0x0: expected the table header (opcode 0x00AA, length 13), found opcode 0x0004"},
        BadTable{"header of the wrong length", [] { auto S = Script{}.End (); S.Bytes[2] = 12; return S.Bytes; }(),
                 "offset 0x0: expected the table header"},
        BadTable{"unknown opcode", Script{}.Raw ({0x07, 0x00, 0x05, 0, 0}).End ().Bytes, "offset 0xD: unknown opcode 0x0007"},
        BadTable{"entry past the table", Script{}.Pci (2, 0, Le32 (1), 8).End ().Bytes, "offset 0xD: entry of length 31 runs past"},
        BadTable{"entry length zero", Script{}.Raw ({0x04, 0x00, 0x00}).End ().Bytes, "offset 0xD: entry length 0 is shorter"},
        BadTable{"length disagrees with width and count", Script{}.Pci (2, 0, Le32 (1), -1).Raw ({0}).End ().Bytes,
                 "offset 0xD: PCI configuration write of length 22 does not match"},
        BadTable{"PCI entry shorter than its header", Script{}.Raw ({0x04, 0x00, 0x05, 0, 0}).End ().Bytes,
                 "offset 0xD: PCI configuration write of length 5 is shorter"},
        BadTable{"missing terminator", Script{}.Pci (2, 0, Le32 (1)).Bytes, "offset 0x24: no terminator"},
        BadTable{"truncated entry header", Script{}.Raw ({0x04, 0x00}).Bytes, "offset 0xD: entry header runs past"},
        BadTable{"terminator of the wrong length", Script{}.Raw ({0xFF, 0x00, 0x04, 0}).Bytes,
                 "offset 0xD: terminator has length 4"}));

// A root bridge stand-in: a bus range descriptor and a log of Pci.Write.
struct FakeRootBridge {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol{};  // first: the thunks find the fake from This
  // Packed, so that the end tag follows the bus descriptor without padding; a reader steps from
  // one descriptor to the next by their byte lengths.
  struct {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Bus;
    EFI_ACPI_END_TAG_DESCRIPTOR       End;
  } __attribute__ ((packed)) Resources{};
  struct Write {
    UINT32               Width;
    UINT64               Address;
    UINTN                Count;
    std::vector<uint8_t> Data;
  };
  // Filled by PciWrite in the order of the calls, which lets tests check both what arrived and
  // that nothing did.
  std::vector<Write> Writes;

  // The list handed out is a member of the fake, so it is valid as long as the fake is and is not
  // the caller's to free.
  static EFI_STATUS EFIAPI Configuration (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Res) {
    *Res = &reinterpret_cast<FakeRootBridge *> (This)->Resources;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI PciWrite (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                     UINT64 Address, UINTN Count, VOID *Buffer) {
    // The low two bits of the width give the element size: width 2 means 4 bytes, so a count of 1
    // logs 4 bytes. The data is copied because the log outlives the call.
    const size_t Size = (size_t (1) << (Width & 3)) * Count;
    const auto *B = static_cast<const uint8_t *> (Buffer);
    reinterpret_cast<FakeRootBridge *> (This)->Writes.push_back ({UINT32 (Width), Address, Count, {B, B + Size}});
    return EFI_SUCCESS;
  }

  FakeRootBridge (UINT32 Segment, UINT64 BusMin, UINT64 BusMax) {
    Protocol.SegmentNumber = Segment;
    Protocol.Configuration = Configuration;
    Protocol.Pci.Write = PciWrite;
    Resources.Bus.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    // Len leaves out the descriptor's first three bytes, the tag and Len itself: 46 - 3 = 43.
    Resources.Bus.Len = sizeof (Resources.Bus) - 3;
    Resources.Bus.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
    Resources.Bus.AddrRangeMin = BusMin;
    Resources.Bus.AddrRangeMax = BusMax;
    // Both ends are inclusive: buses 0x00 to 0x7F make a length of 0x80.
    Resources.Bus.AddrLen = BusMax - BusMin + 1;
    Resources.End.Desc = ACPI_END_TAG_DESCRIPTOR;
  }
};

// Lock boxes set up as the ready-to-lock point leaves them: the table (whole
// allocation) and its base, both restore in place, from memory the test owns.
struct Resume : testing::Test {
  // Members are initialised in this order, so the platform exists before the SMM environment is
  // installed on it.
  Platform        P;
  SmmEnvironment &Smm = SmmEnvironment::Install (P);
  // Together the two bridges cover all 256 buses of segment 0, split at bus 0x80.
  FakeRootBridge  Low{0, 0x00, 0x7F};
  FakeRootBridge  High{0, 0x80, 0xFF};
  // The size is fixed for the whole test. Resizing could move the buffer and leave Base and the
  // lock box pointing at the old address.
  std::vector<uint8_t> Table = std::vector<uint8_t> (4096, 0);
  UINT64 Base = 0;

  void SetUp () override {
    // Low goes in before High; a later test takes the last handle to be High's.
    P.InstallProtocol (gEfiPciRootBridgeIoProtocolGuid, &Low.Protocol);
    P.InstallProtocol (gEfiPciRootBridgeIoProtocolGuid, &High.Protocol);
    Smm.AllowMemory (Table.data (), Table.size ());
    Smm.AllowMemory (&Base, sizeof (Base));
  }

  // Puts the script at the front of the table, so Bytes may hold at most 4096 bytes, and saves
  // both lock boxes. A failed ASSERT leaves just this function, not the calling test.
  void Save (const std::vector<uint8_t> &Bytes) {
    std::copy (Bytes.begin (), Bytes.end (), Table.begin ());
    Base = uintptr_t (Table.data ());
    ASSERT_EQ (Smm.LockBoxes ().Save (gBootScriptDataLockBoxGuid, Base, Table.size ()), EFI_SUCCESS);
    // Attributes are set on an existing lock box, so this has to follow its Save.
    ASSERT_EQ (Smm.LockBoxes ().SetAttributes (gBootScriptDataLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE), EFI_SUCCESS);
    // This box saves the variable Base itself, all 8 bytes of it, so restoring in place brings the
    // pointer back.
    ASSERT_EQ (Smm.LockBoxes ().Save (gBootScriptTableBaseLockBoxGuid, uintptr_t (&Base), 8), EFI_SUCCESS);
    ASSERT_EQ (Smm.LockBoxes ().SetAttributes (gBootScriptTableBaseLockBoxGuid, LOCK_BOX_RESTORE_IN_PLACE), EFI_SUCCESS);
  }
};

TEST_F (Resume, PowerCyclesThenRestoresInPlaceThenReplaysThroughTheBridgeOfEachBus)
{
  // Bus 0 belongs to Low and bus 0x85 to High, so each bridge should see one write, of different
  // widths.
  Save (Script{}.Pci (2, kLpcSsid, Le32 (0x121410DE)).Pci (1, EFI_PCI_ADDRESS (0x85, 0, 0, 0x2E), {0x34, 0x12}).End ().Bytes);
  // Reserved memory outside SMRAM may have been overwritten while asleep.
  std::fill (Table.begin (), Table.end (), 0xCC);
  // With both the table and the pointer destroyed, a replay can succeed only from the lock boxes'
  // own copies.
  Base = 0;
  bool PowerCycled = false;

  const S3ResumeReport R = Smm.SimulateS3Resume ([&] {
    EXPECT_TRUE (Low.Writes.empty ()) << "devices are reset before anything is replayed";
    PowerCycled = true;
  });

  // The streamed text is evaluated on failure alone, so front is not called on an empty list.
  ASSERT_TRUE (R.Ok ()) << R.Errors.front ();
  EXPECT_TRUE (PowerCycled);
  // The boxes come back in the order they were saved.
  ASSERT_EQ (R.RestoredInPlace.size (), 2u);
  EXPECT_EQ (GuidName (R.RestoredInPlace[0]), GuidName (gBootScriptDataLockBoxGuid));
  EXPECT_EQ (GuidName (R.RestoredInPlace[1]), GuidName (gBootScriptTableBaseLockBoxGuid));
  EXPECT_EQ (Base, uintptr_t (Table.data ()));
  EXPECT_EQ (Table[0], 0xAA);
  EXPECT_EQ (R.ScriptBase, Base);

  ASSERT_EQ (Low.Writes.size (), 1u);
  EXPECT_EQ (Low.Writes[0].Width, UINT32 (EfiPciWidthUint32));
  EXPECT_EQ (Low.Writes[0].Address, kLpcSsid);
  EXPECT_EQ (Low.Writes[0].Count, 1u);
  EXPECT_EQ (Low.Writes[0].Data, Le32 (0x121410DE));
  ASSERT_EQ (High.Writes.size (), 1u);
  EXPECT_EQ (High.Writes[0].Data, (std::vector<uint8_t>{0x34, 0x12}));
  ASSERT_EQ (R.Writes.size (), 2u);
  EXPECT_EQ (R.Writes[0].Segment, 0u);
  EXPECT_EQ (R.Writes[1].Segment, 0u);
  EXPECT_EQ (R.Writes[1].Status, EFI_SUCCESS);
}

TEST_F (Resume, MalformedSavedScriptIsRefusedWholeAndNothingIsWritten)
{
  // The first entry is valid and the second is not. The whole table is decoded before replay
  // starts, so even the valid write must stay unsent.
  Save (Script{}.Pci (2, kLpcSsid, Le32 (1)).Raw ({0x09, 0x00, 0x03}).End ().Bytes);
  const S3ResumeReport R = Smm.SimulateS3Resume ();
  EXPECT_FALSE (R.Ok ());
  ASSERT_EQ (R.Errors.size (), 1u);
  EXPECT_THAT (R.Errors[0], HasSubstr ("unknown opcode 0x0009"));
  EXPECT_TRUE (R.Writes.empty ());
  EXPECT_TRUE (Low.Writes.empty ());
}

TEST_F (Resume, ReportsWritesNoBridgeDecodesAndReplaysTheRest)
{
  // The last handle is High's, since SetUp installs it second. Buses from 0x80 up now have no
  // bridge.
  P.UninstallProtocol (P.HandlesWith (gEfiPciRootBridgeIoProtocolGuid).back (), gEfiPciRootBridgeIoProtocolGuid, &High.Protocol);
  Save (Script{}.Pci (2, EFI_PCI_ADDRESS (0x90, 0, 0, 0x2C), Le32 (1)).Pci (2, kLpcSsid, Le32 (2)).End ().Bytes);
  const S3ResumeReport R = Smm.SimulateS3Resume ();
  ASSERT_EQ (R.Errors.size (), 1u);
  EXPECT_THAT (R.Errors[0], HasSubstr ("offset 0xD: no root bridge of segment 0 decodes bus 144"));
  // The report lists the failed write too, with its status, while the bridge log holds just the
  // one that got through.
  ASSERT_EQ (R.Writes.size (), 2u);
  EXPECT_EQ (R.Writes[0].Status, EFI_NOT_FOUND);
  EXPECT_EQ (Low.Writes.size (), 1u);
}

// The entry has no segment and a board executes it on segment 0. A segment 1
// root bridge that comes first and decodes every bus takes nothing: bus 0x1F
// goes to segment 0's bridge, and bus 0x90, which only segment 1 decodes once
// segment 0's upper bridge is gone, reaches no function at all.
TEST_F (Resume, EntriesGoToSegmentZeroAloneWhateverAnotherSegmentDecodes)
{
  FakeRootBridge Other{1, 0x00, 0xFF};
  // Both bridges from SetUp are removed so that Other can be installed ahead of Low. High is not
  // put back.
  for (EFI_HANDLE H : P.HandlesWith (gEfiPciRootBridgeIoProtocolGuid)) {
    P.UninstallProtocol (H, gEfiPciRootBridgeIoProtocolGuid, P.HandleInterface (H, gEfiPciRootBridgeIoProtocolGuid));
  }
  P.InstallProtocol (gEfiPciRootBridgeIoProtocolGuid, &Other.Protocol);
  P.InstallProtocol (gEfiPciRootBridgeIoProtocolGuid, &Low.Protocol);
  Save (Script{}.Pci (2, kLpcSsid, Le32 (0x121410DE)).Pci (2, EFI_PCI_ADDRESS (0x90, 3, 0, 0x2C), Le32 (0xA80B144D)).End ().Bytes);

  const S3ResumeReport R = Smm.SimulateS3Resume ();

  EXPECT_TRUE (Other.Writes.empty ());
  ASSERT_EQ (Low.Writes.size (), 1u);
  EXPECT_EQ (Low.Writes[0].Address, kLpcSsid);
  EXPECT_EQ (Low.Writes[0].Data, Le32 (0x121410DE));
  ASSERT_EQ (R.Writes.size (), 2u);
  EXPECT_EQ (R.Writes[0].Status, EFI_SUCCESS);
  EXPECT_EQ (R.Writes[0].Segment, 0u);
  EXPECT_EQ (R.Writes[1].Status, EFI_NOT_FOUND);
  EXPECT_EQ (R.Writes[1].Segment, 0u);
  // Offset 0x24 is the second entry, 13 + 23 bytes in, and 144 is bus 0x90.
  EXPECT_EQ (R.Errors, (std::vector<std::string>{"offset 0x24: no root bridge of segment 0 decodes bus 144"}));
}

// A platform root bridge whose list holds a QWORD descriptor cut short (its
// length says 12 bytes follow the header, its fields need 43): the resume
// path walks the 17 bytes it holds and no further, and names the fault.
TEST_F (Resume, ADescriptorListCutShortIsWalkedWithinItsBytes)
{
  PciRootBridge Short (2, 0x00, 0xFF);
  // Tag 0x8A with a length of 12, then the resource type 2 for a bus range. Resizing to 15 gives
  // the 3 header bytes and the 12 claimed; the end tag makes 17.
  std::vector<uint8_t> Bytes = {0x8A, 0x0C, 0x00, 0x02};
  Bytes.resize (15, 0);
  Bytes.insert (Bytes.end (), {0x79, 0x00});
  Short.SetDescriptors (Bytes);
  Short.Install (P);
  Save (Script{}.Pci (2, kLpcSsid, Le32 (1)).End ().Bytes);
  const S3ResumeReport R = Smm.SimulateS3Resume ();
  EXPECT_FALSE (R.Ok ());
  EXPECT_THAT (R.Errors.front (), HasSubstr ("the QWORD descriptor at byte 0 is cut short"));
  // The fault is reported, yet the replay still goes through the intact bridge.
  EXPECT_EQ (Low.Writes.size (), 1u);
}

TEST_F (Resume, WithoutTheScriptLockBoxThereIsNothingToReplay)
{
  // Save was not called. The missing lock box is an error and not an empty, successful replay.
  const S3ResumeReport R = Smm.SimulateS3Resume ();
  EXPECT_FALSE (R.Ok ());
  EXPECT_THAT (R.Errors.back (), HasSubstr ("no boot script lock box"));
  EXPECT_TRUE (Low.Writes.empty ());
}

}  // namespace
}  // namespace kelvane::host::test
