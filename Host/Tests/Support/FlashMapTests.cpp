// Flash device map lookups against maps built in platform memory.
#include "SupportTest.h"

#include "Devices/FlashMapBuilder.h"
#include "Devices/HashProtocol.h"

#include <Guid/Guids.h>
#include <Library/FlashMapLib.h>
#include <Protocol/Pcd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace kelvane::host::test {
namespace {

// Builds flash device maps in simulated platform memory and calls the module's flash map library
// on them, checking lookups by type and instance, SKU-matched lookups, header and digest checks,
// and the refusal after exit boot services. The fixture installs the hash protocol, loads the
// module and runs the library constructor; a test then builds a map, may alter it in place, and
// looks regions up. Edits to the header are followed by Reseal, except where the checksum itself
// is under test. Results are compared with the addresses the builder recorded, and the hash
// protocol's call log shows which regions were digested.
EFI_GUID TypeA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
EFI_GUID TypeB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

// Leaves Digest unset, and maps built from such regions pass verification; a test that wants a
// mismatch sets Digest itself. IdByte marks an entry, so that a test can tell which of several
// regions of one type was returned.
FlashRegion Region (const EFI_GUID &Type, uint8_t Fill, size_t Size = 0x100, uint8_t IdByte = 0)
{
  FlashRegion R;
  R.Type = Type;
  R.Id[0] = IdByte;
  R.Contents.assign (Size, Fill);
  return R;
}

// All SKU regions share one type GUID. The SKU, selector and flags are packed into the region's
// id, which is where a SKU lookup has to find them.
FlashRegion SkuRegion (uint16_t Sku, uint16_t Selector, uint16_t Flags = 0, uint8_t Fill = 0x5A)
{
  FlashRegion R = Region (gFlashMapSkuRegionTypeGuid, Fill);
  R.Id = SkuRegionId (Sku, Selector, Flags);
  return R;
}

// Gathers the status and the output parameters of one lookup. The outputs start at zero, so one
// the library does not write reads as zero.
struct Found {
  EFI_STATUS    Status = EFI_SUCCESS;
  FlashRegionId Id{};
  UINT64        Offset = 0;
  UINT64        Size = 0;
  UINT32        Attributes = 0;
};

class FlashMapTest : public ::testing::Test {
 protected:
  // The library needs the hash protocol even for unverified regions, so it is installed before
  // anything is looked up. A failed assertion here keeps the test body from running.
  void SetUp () override
  {
    Hash = &HashProtocol::Install (P);
    M = NativeModule::Load (P);
    CaptureServiceTables (*M, P);
    ASSERT_EQ (KV_CALL (*M, FlashMapLibConstructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  }

  // The order of Regions is the order of the map and of Map.RegionAddresses. Digest algorithm 0 is
  // the one whose verified regions pass; the tests pass 1 to have them refused.
  FlashMap Build (std::vector<FlashRegion> Regions, uint8_t DigestAlgorithm = 0)
  {
    FlashMapLayout L;
    L.Regions = std::move (Regions);
    L.DigestAlgorithm = DigestAlgorithm;
    return BuildFlashMap (P, L);
  }

  // Type is taken by value so that the library gets a pointer to a copy. Instance counts from 1.
  Found GetRegion (EFI_GUID Type, UINT8 Instance)
  {
    Found F;
    F.Status = KV_CALL (*M, FlashMapGetRegion, &Type, Instance, F.Id.data (), &F.Offset, &F.Size, &F.Attributes);
    return F;
  }
  // This form has no status to report: it answers 0 for whatever made the lookup fail, as do the
  // size and SKU address forms below.
  UINT64 Address (EFI_GUID Type, UINT8 Instance) { return KV_CALL (*M, FlashMapGetRegionAddress, &Type, Instance); }
  UINT64 Size (EFI_GUID Type, UINT8 Instance) { return KV_CALL (*M, FlashMapGetRegionSize, &Type, Instance); }
  EFI_STATUS EntryCount (UINT8 &Count) { return KV_CALL (*M, FlashMapGetEntryCount, &Count); }
  EFI_STATUS Sku (UINT16 Selector, UINT8 Instance, UINT64 &Address, UINT64 &RegionSize)
  {
    return KV_CALL (*M, FlashMapGetSkuRegionAddressSize, Selector, Instance, &Address, &RegionSize);
  }
  UINT64 SkuAddress (UINT16 Selector, UINT8 Instance) { return KV_CALL (*M, FlashMapGetSkuRegionAddress, Selector, Instance); }

  // Declared before M, so the module is destroyed first, while the platform it was loaded into
  // still exists.
  Platform                      P;
  HashProtocol                 *Hash = nullptr;
  std::unique_ptr<NativeModule> M;
};

// A region given only a size is erased flash: all 0xFF, and its digest is of those bytes.
// libcrypto is opened at run time: a library that cannot be opened is named in
// the error, and leaves the real one loadable; the digests are SHA-256's
// (FIPS 180-2's examples, and an empty message).
TEST (Sha256, AMissingLibraryIsNamedAndTheRealOneStillDigests)
{
  try {
    LoadSha256 ("libcrypto-kelvane-absent.so.3");
    ADD_FAILURE () << "a library that does not exist loaded";
  } catch (const std::runtime_error &E) {
    EXPECT_THAT (E.what (), ::testing::HasSubstr ("cannot load OpenSSL's libcrypto-kelvane-absent.so.3"));
  }
  // Two digits for each byte keep leading zeros: a byte of 0x01 gives "01", without which the text
  // would be shorter than the expected 64 characters.
  auto Hex = [] (std::string_view Message) {
    Sha256Digest D = Sha256 (std::span<const uint8_t> (reinterpret_cast<const uint8_t *> (Message.data ()), Message.size ()));
    std::string Out;
    for (uint8_t B : D) Out += fmt::format ("{:02x}", B);
    return Out;
  };
  EXPECT_EQ (Hex (""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ (Hex ("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ (Hex ("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F (FlashMapTest, ARegionWithoutContentsReadsErasedAndVerifies)
{
  // Only Size is set and Contents stays empty, so the builder has to supply the bytes.
  FlashRegion Erased;
  Erased.Type = TypeB;
  Erased.Size = 0x40;
  FlashMap Map = Build ({Region (TypeA, 0xA1, 0x20), Erased});

  const uint8_t *Bytes = reinterpret_cast<const uint8_t *> (Map.RegionAddresses[1]);
  EXPECT_TRUE (std::all_of (Bytes, Bytes + 0x40, [] (uint8_t B) { return B == 0xFF; }));
  // The region is second in the map but the first of TypeB, hence instance 1. The region is a
  // verified one, so success also means that its digest matches the erased bytes.
  Found F = GetRegion (TypeB, 1);
  EXPECT_EQ (F.Status, EFI_SUCCESS);
  EXPECT_EQ (F.Size, 0x40u);
}

TEST_F (FlashMapTest, InstancesCountInMapOrderWithinTheirType)
{
  // The types run A, B, A with ids 1, 2, 3. Instance 2 of TypeA must therefore skip the B entry
  // and give id 3 at index 2, not the map's second entry.
  FlashMap Map = Build ({Region (TypeA, 0xA1, 0x100, 1), Region (TypeB, 0xB1, 0x80, 2), Region (TypeA, 0xA2, 0x40, 3)});

  Found First = GetRegion (TypeA, 1);
  ASSERT_EQ (First.Status, EFI_SUCCESS);
  EXPECT_EQ (First.Id[0], 1);
  // The library reports an offset from the flash base, while the builder records absolute
  // addresses.
  EXPECT_EQ (Map.FlashBase + First.Offset, Map.RegionAddresses[0]);
  EXPECT_EQ (First.Size, 0x100u);

  Found Second = GetRegion (TypeA, 2);
  ASSERT_EQ (Second.Status, EFI_SUCCESS);
  EXPECT_EQ (Second.Id[0], 3);
  EXPECT_EQ (Map.FlashBase + Second.Offset, Map.RegionAddresses[2]);
  EXPECT_EQ (Second.Size, 0x40u);
  EXPECT_EQ (Address (TypeA, 2), Map.RegionAddresses[2]);
  EXPECT_EQ (Size (TypeA, 2), 0x40u);

  // One past the last instance is merely not found, but instance 0 is an invalid argument, since
  // counting starts at 1.
  EXPECT_EQ (GetRegion (TypeA, 3).Status, EFI_NOT_FOUND);
  EXPECT_EQ (Address (TypeA, 3), 0u);
  EXPECT_EQ (GetRegion (TypeA, 0).Status, EFI_INVALID_PARAMETER);

  UINT8 Count = 0;
  ASSERT_EQ (EntryCount (Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 3);
  // Each successful verified lookup hashed exactly its own region.
  for (const HashCall &C : Hash->Calls ()) {
    // The log also holds calls to other members of the protocol, which carry no region to compare.
    // A digest of the TypeB region at index 1 would fail here.
    if (C.Member == "Hash") {
      EXPECT_TRUE (C.Message == Map.RegionAddresses[0] || C.Message == Map.RegionAddresses[2]);
    }
  }
}

TEST_F (FlashMapTest, UnverifiedRegionSkipsTheHashButStillNeedsTheProtocol)
{
  FlashRegion R = Region (TypeA, 0x11);
  // The additional bit 0x40 shows that the attributes come back whole, not just the flag the
  // library acts on.
  R.Attributes = FLASH_DEVICE_MAP_ATTRIBUTE_NO_VERIFY | 0x40;
  R.Digest = Sha256Digest{};  // wrong on purpose: it must not be looked at
  Build ({R});

  Found F = GetRegion (TypeA, 1);
  ASSERT_EQ (F.Status, EFI_SUCCESS);
  EXPECT_EQ (F.Attributes, FLASH_DEVICE_MAP_ATTRIBUTE_NO_VERIFY | 0x40u);
  EXPECT_EQ (Hash->HashCount (), 0u);

  // The presence of the protocol is checked ahead of the no-verify attribute, so even a region
  // that needs no digest is now refused.
  Hash->Uninstall ();
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_NOT_READY);
  EXPECT_EQ (Address (TypeA, 1), 0u);
}

TEST_F (FlashMapTest, OtherDigestAlgorithmFailsEveryVerifiedRegion)
{
  FlashRegion Unverified = Region (TypeB, 0x22);
  Unverified.Attributes = FLASH_DEVICE_MAP_ATTRIBUTE_NO_VERIFY;
  Build ({Region (TypeA, 0x11), Unverified}, 1);

  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ (GetRegion (TypeB, 1).Status, EFI_SUCCESS);
  // The algorithm is refused before any digest is computed, and the unverified region never needs
  // one.
  EXPECT_EQ (Hash->HashCount (), 0u);
}

TEST_F (FlashMapTest, OneChangedByteOfAVerifiedRegionIsASecurityViolation)
{
  FlashMap Map = Build ({Region (TypeA, 0x11, 0x1000)});
  ASSERT_EQ (Address (TypeA, 1), Map.RegionAddresses[0]);

  // Changes the last byte of the 0x1000, from 0x11 to 0x10, so a digest that stopped short of the
  // region's end would miss it. The lookup before it showed that the region was good.
  Map.Region (0)[0xFFF] ^= 0x01;
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ (Address (TypeA, 1), 0u);
  EXPECT_EQ (Size (TypeA, 1), 0u);
}

// Every way the digest check can fail ends the same: a security violation,
// and the result buffer is given back.
TEST_F (FlashMapTest, DigestCheckFailuresAreSecurityViolations)
{
  FlashMap Map = Build ({Region (TypeA, 0x11)});
  size_t PoolBefore = P.PoolAllocations ().size ();

  // Arrange sets up one failure just before the lookup. The reported size of 64 is twice the 32
  // bytes of a SHA-256 digest.
  struct Case {
    const char *What;
    std::function<void ()> Arrange;
  } Cases[] = {
    {"GetHashSize fails", [&] { Hash->FailNext ("GetHashSize", EFI_DEVICE_ERROR); }},
    {"Hash fails", [&] { Hash->FailNext ("Hash", EFI_DEVICE_ERROR); }},
    {"digest size 0 would match anything", [&] { Hash->SetReportedSize (0); }},
    {"digest size beyond the entry's field", [&] { Hash->SetReportedSize (64); }},
    {"no pool for the result", [&] { P.FailCall ("AllocatePool"); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.What);
    C.Arrange ();
    EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SECURITY_VIOLATION);
    // Both kinds of arrangement are undone whichever one was used. The lookup that follows must
    // then succeed, which shows that a failure leaves nothing behind in the library.
    Hash->SetReportedSize (std::nullopt);
    P.ClearFaults ();
    EXPECT_EQ (P.PoolAllocations ().size (), PoolBefore);
    EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SUCCESS);
  }
  (void) Map;
}

TEST_F (FlashMapTest, HeaderChecksumOffByOneFailsLookupsButNotFlashBase)
{
  FlashMap Map = Build ({Region (TypeA, 0x11), SkuRegion (0, 0xFFFF)});
  // There is no Reseal after this, so the stored checksum no longer fits. Type lookups and the
  // entry count report that as a security violation, SKU lookups as not found, while the flash
  // base is still answered.
  reinterpret_cast<uint8_t *> (Map.Address)[17]++;

  UINT8  Count = 0;
  UINT64 A = 0, S = 0;
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SECURITY_VIOLATION);
  EXPECT_EQ (EntryCount (Count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ (Address (TypeA, 1), 0u);
  EXPECT_EQ (Sku (0xFFFF, 1, A, S), EFI_NOT_FOUND);
  EXPECT_EQ (SkuAddress (0xFFFF, 1), 0u);
  EXPECT_EQ (KV_CALL (*M, FlashMapGetFlashBase), Map.FlashBase);
}

TEST_F (FlashMapTest, MissingMapOrSignature)
{
  // No map has been built yet, so this is the case of a missing map.
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_NOT_FOUND);
  EXPECT_EQ (KV_CALL (*M, FlashMapGetFlashBase), 0u);

  FlashMap Map = Build ({Region (TypeA, 0x11)});
  Map.Header ()->Signature[3] = 'Q';
  // Resealing makes the checksum right again, which leaves the signature as the only reason to
  // refuse. Unlike a bad checksum, a bad signature also withholds the flash base.
  Map.Reseal ();
  UINT8 Count = 0;
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_NOT_FOUND);
  EXPECT_EQ (EntryCount (Count), EFI_NOT_FOUND);
  EXPECT_EQ (KV_CALL (*M, FlashMapGetFlashBase), 0u);
}

// A header whose geometry cannot be walked is refused before any entry is
// read: no division by zero, no endless walk, no read past an entry.
TEST_F (FlashMapTest, MalformedHeadersAreRefused)
{
  FlashMap Map = Build ({Region (TypeA, 0x11), Region (TypeA, 0x12)});
  FLASH_DEVICE_MAP_HEADER Good;
  std::memcpy (&Good, Map.Header (), sizeof Good);

  // In the last case Size is one less than Offset, so an unchecked 32-bit Size - Offset would wrap
  // to 0xFFFFFFFF and look like a huge entry area.
  struct Case {
    const char *What;
    uint32_t    Size, Offset, EntrySize;
  } Cases[] = {
    {"entry size 0", Good.Size, Good.Offset, 0},
    {"entry size below an entry", Good.Size, Good.Offset, 52},
    {"size below offset", Good.Offset - 1, Good.Offset, Good.EntrySize},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.What);
    // Each case starts from the good header, so changes do not add up from one case to the next.
    FLASH_DEVICE_MAP_HEADER H = Good;
    H.Size = C.Size;
    H.Offset = C.Offset;
    H.EntrySize = C.EntrySize;
    std::memcpy (Map.Header (), &H, sizeof H);
    Map.Reseal ();

    // A value no map here would give: finding it unchanged shows that a refused count does not
    // write its output.
    UINT8  Count = 0xEE;
    UINT64 A = 0, S = 0;
    EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_NOT_FOUND);
    EXPECT_EQ (EntryCount (Count), EFI_NOT_FOUND);
    EXPECT_EQ (Count, 0xEE);
    EXPECT_EQ (Address (TypeA, 1), 0u);
    EXPECT_EQ (Sku (0, 1, A, S), EFI_NOT_FOUND);
  }
}

// An entry area that ends inside an entry holds only the whole entries
// before it; the torn one is not read.
TEST_F (FlashMapTest, TornLastEntryIsNotPartOfTheMap)
{
  FlashMap Map = Build ({Region (TypeA, 0x11), Region (TypeA, 0x12)});
  // Covers the header, one whole entry and 40 bytes of the second. The second entry's bytes are
  // still in memory, so only the size keeps it out, and the count drops from 2 to 1.
  Map.Header ()->Size = (UINT32) (sizeof (FLASH_DEVICE_MAP_HEADER) + sizeof (FLASH_DEVICE_MAP_ENTRY) + 40);
  Map.Reseal ();

  UINT8 Count = 0;
  ASSERT_EQ (EntryCount (Count), EFI_SUCCESS);
  EXPECT_EQ (Count, 1);
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SUCCESS);
  EXPECT_EQ (GetRegion (TypeA, 2).Status, EFI_NOT_FOUND);
}

// ---- SKU-matched lookup --------------------------------------------------

struct SkuCase {
  const char              *What;
  // Wider than the 16-bit SKU in a region's id, so that a case can set bits above it.
  UINTN                    CurrentSku;
  // False removes the PCD info protocol, which leaves the library no way to learn the current SKU.
  bool                     PcdInfo;
  std::vector<FlashRegion> Regions;
  UINT16                   Selector;
  UINT8                    Instance;
  int                      Expected;  // index into Regions, -1: EFI_NOT_FOUND
};

// GoogleTest finds this by argument-dependent lookup and prints the case's description in place of
// its raw bytes.
void PrintTo (const SkuCase &C, std::ostream *Os) { *Os << C.What; }

class FlashMapSkuTest : public FlashMapTest, public ::testing::WithParamInterface<SkuCase> {};

TEST_P (FlashMapSkuTest, PicksTheRegionOfTheCurrentSkuOrFallsBackToSku0)
{
  const SkuCase &C = GetParam ();
  // Set after SetUp has run the constructor, so the cases hold only if the current SKU is
  // determined at the time of the lookup.
  P.SetSkuId (C.CurrentSku);
  if (!C.PcdInfo) {
    P.RemoveStandardProtocol (gGetPcdInfoProtocolGuid);
  }
  FlashMap Map = Build (C.Regions);

  UINT64     A = 0, S = 0;
  EFI_STATUS Status = Sku (C.Selector, C.Instance, A, S);
  if (C.Expected < 0) {
    EXPECT_EQ (Status, EFI_NOT_FOUND);
    EXPECT_EQ (SkuAddress (C.Selector, C.Instance), 0u);
  } else {
    ASSERT_EQ (Status, EFI_SUCCESS);
    EXPECT_EQ (A, Map.RegionAddresses[(size_t) C.Expected]);
    // Contents gives the expected size, so each region in the cases needs contents and not just a
    // Size.
    EXPECT_EQ (S, C.Regions[(size_t) C.Expected].Contents.size ());
    EXPECT_EQ (SkuAddress (C.Selector, C.Instance), A);
  }
}

// A lookup tries the current SKU, then SKU 0. With SKU 3 current and regions for SKUs 1 and 0, the
// first pass finds nothing and the second takes index 2. Flag 0x8000 hides a region, while 0x7FFF,
// with that bit clear, does not. SKU 0x10003 is cut to 3. In the last case both passes stop at the
// bad digest at index 0, so neither good region is reached. The descriptions contain spaces and
// punctuation, which test names may not, so the names use the index.
INSTANTIATE_TEST_SUITE_P (
  Cases, FlashMapSkuTest,
  ::testing::Values (
    SkuCase{"current SKU preferred over SKU 0", 3, true, {SkuRegion (0, 7), SkuRegion (3, 7)}, 7, 1, 1},
    SkuCase{"SKU 3 absent: SKU 0 region", 3, true, {Region (TypeA, 1), SkuRegion (1, 7), SkuRegion (0, 7)}, 7, 1, 2},
    SkuCase{"selector must match", 3, true, {SkuRegion (3, 6), SkuRegion (0, 7)}, 7, 1, 1},
    SkuCase{"SkuFlags 0x8000 skipped", 0, true, {SkuRegion (0, 7, 0x8000), SkuRegion (0, 7, 0x7FFF)}, 7, 1, 1},
    SkuCase{"SkuFlags 0xFFFF skipped, nothing left", 0, true, {SkuRegion (0, 7, 0xFFFF)}, 7, 1, -1},
    SkuCase{"second instance of the current SKU", 2, true, {SkuRegion (2, 7), SkuRegion (0, 7), SkuRegion (2, 7)}, 7, 2, 2},
    SkuCase{"without PCD info only SKU 0 matches", 3, false, {SkuRegion (3, 7), SkuRegion (0, 7)}, 7, 1, 1},
    SkuCase{"GetSku's low 16 bits name the SKU", 0x10003, true, {SkuRegion (0, 7), SkuRegion (3, 7)}, 7, 1, 1},
    SkuCase{"instance 0 names no region", 0, true, {SkuRegion (0, 7)}, 7, 0, -1},
    SkuCase{"empty map", 3, true, {}, 7, 1, -1},
    SkuCase{"a region failing its digest check ends the pass, also the fallback's", 3, true,
            {[] { FlashRegion R = SkuRegion (0, 7); R.Digest = Sha256Digest{}; return R; } (), SkuRegion (3, 7),
             SkuRegion (0, 7)}, 7, 1, -1}),
  [] (const ::testing::TestParamInfo<SkuCase> &Info) { return "Case" + std::to_string (Info.index); });

// With every entry a SKU region and none matching, each pass visits every
// entry once (one digest each): the current SKU's pass, then SKU 0's, and no
// third.
TEST_F (FlashMapTest, SkuLookupWithoutMatchEndsAfterTwoPasses)
{
  P.SetSkuId (3);
  // Each entry misses by one property: the first two have selector 7 but another SKU, the last two
  // a SKU that is tried but another selector.
  Build ({SkuRegion (1, 7), SkuRegion (2, 7), SkuRegion (3, 8), SkuRegion (0, 9)});

  UINT64 A = 0, S = 0;
  EXPECT_EQ (Sku (7, 1, A, S), EFI_NOT_FOUND);
  EXPECT_EQ (Hash->HashCount (), 2u * 4u);

  Hash->ClearCalls ();
  // With SKU 0 current, the fallback would repeat the same search, so a single pass of four
  // digests is expected.
  P.SetSkuId (0);
  EXPECT_EQ (Sku (7, 1, A, S), EFI_NOT_FOUND);
  EXPECT_EQ (Hash->HashCount (), 4u);
}

// Every lookup reads the map's address through the PCD protocol, and any of
// those reads may fail. Whichever one fails, an address lookup either fails
// or answers the region's real address: the flash base it adds never comes
// from a read other than the one that found and verified the entry.
TEST_F (FlashMapTest, AFailedReadOfTheMapAddressNeverYieldsAnotherAddress)
{
  FlashMap Map = Build ({Region (TypeA, 0x11), SkuRegion (0, 7)});
  struct Lookup {
    const char *What;
    UINT64      Expected;
    std::function<EFI_STATUS (UINT64 &, UINT64 &)> Run;
  } Lookups[] = {
    {"address and size", Map.RegionAddresses[0],
     [&] (UINT64 &A, UINT64 &S) { return KV_CALL (*M, FlashMapGetRegionAddressSize, &TypeA, (UINT8) 1, &A, &S); }},
    {"SKU region", Map.RegionAddresses[1], [&] (UINT64 &A, UINT64 &S) { return Sku (7, 1, A, S); }},
  };
  for (const Lookup &L : Lookups) {
    UINT64 A = 0, S = 0;
    // Empties the log so that Reads counts this lookup alone. That fault-free run sets how many
    // reads the loop below fails, one in each run.
    P.ClearCalls ();
    ASSERT_EQ (L.Run (A, S), EFI_SUCCESS) << L.What;
    ASSERT_EQ (A, L.Expected) << L.What;
    const size_t Reads = P.CallsTo ("Pcd.Get64").size ();
    ASSERT_GT (Reads, 0u) << L.What;
    for (unsigned Failed = 1; Failed <= Reads; Failed++) {
      SCOPED_TRACE (::testing::Message () << L.What << ", read " << Failed << " of " << Reads << " fails");
      P.FailCall ("Pcd.Get64", Failed);
      // Cleared so that the right address left by an earlier run cannot pass for this run's
      // answer.
      A = 0;
      EFI_STATUS Status = L.Run (A, S);
      P.ClearFaults ();
      if (Status == EFI_SUCCESS) {
        EXPECT_EQ (A, L.Expected);
      } else {
        EXPECT_EQ (Status, EFI_NOT_FOUND);
      }
    }
  }
}

// The map may name a region anywhere; the hash protocol reads only memory
// the platform gave out and refuses the rest, so the lookup fails its digest
// check instead of the tool reading what it does not own.
TEST_F (FlashMapTest, ARegionOutsideTheFlashIsRefusedUnread)
{
  struct Case {
    const char *What;
    UINT64      Offset;  // from the flash base
    UINT64      Size;
  };
  FlashMap Map = Build ({Region (TypeA, 0x11, 0x100)});
  // For a flash of 0x100 bytes, the second size rounds up to 0x1000 and adds 1, giving 0x1001, one
  // byte past the page. In the third, base plus offset is 0xFFFFFFFFFFFFFF80, and adding 0x100
  // wraps the end round to 0x80, which a plain comparison of the end with a limit would accept.
  const Case Cases[] = {
    {"far beyond the flash", 0x100000000ull, 0x100},
    {"running past the flash's last page", 0, ((Map.FlashSize + 0xFFF) & ~UINT64 (0xFFF)) + 1},
    {"a region that wraps the address space", ~UINT64 (0) - 0x7F - Map.FlashBase, 0x100},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.What);
    // The entry is edited without a Reseal, and the lookup still gets past the header check as far
    // as the hash protocol.
    Map.Entry (0)->RegionOffset = C.Offset;
    Map.Entry (0)->RegionSize = C.Size;
    Hash->ClearCalls ();
    EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_SECURITY_VIOLATION);
    EXPECT_EQ (Address (TypeA, 1), 0u);
    ASSERT_FALSE (Hash->Calls ().empty ());
    // The last call logged belongs to the address lookup, the later of the two.
    const HashCall &Refused = Hash->Calls ().back ();
    EXPECT_EQ (Refused.Result, EFI_ACCESS_DENIED);
    EXPECT_THAT (Refused.Refused, ::testing::HasSubstr ("lies outside memory the platform gave out"));
  }
}

// ---- Lifecycle --------------------------------------------------------------

TEST_F (FlashMapTest, AfterExitBootServicesEveryLookupIsRefused)
{
  FlashMap Map = Build ({Region (TypeA, 0x11), SkuRegion (0, 7)});
  ASSERT_EQ (GetRegion (TypeA, 1).Status, EFI_SUCCESS);
  // Includes the event the constructor armed for exit boot services, hence one fewer afterwards.
  size_t OpenEvents = P.OpenEventCount ();

  P.ExitBootServices ();

  UINT8  Count = 0;
  UINT64 A = 0, S = 0;
  EXPECT_EQ (GetRegion (TypeA, 1).Status, EFI_UNSUPPORTED);
  EXPECT_EQ (EntryCount (Count), EFI_UNSUPPORTED);
  EXPECT_EQ (KV_CALL (*M, FlashMapGetRegionAddressSize, &TypeA, (UINT8) 1, &A, &S), EFI_UNSUPPORTED);
  EXPECT_EQ (Sku (7, 1, A, S), EFI_UNSUPPORTED);
  EXPECT_EQ (Address (TypeA, 1), 0u);
  EXPECT_EQ (Size (TypeA, 1), 0u);
  EXPECT_EQ (SkuAddress (7, 1), 0u);
  // The notification closed its own event; the destructor has nothing left.
  EXPECT_EQ (P.OpenEventCount (), OpenEvents - 1);
  // The destructor must still succeed with its event already closed, and must not close another:
  // the count stays the same.
  EXPECT_EQ (KV_CALL (*M, FlashMapLibDestructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (P.OpenEventCount (), OpenEvents - 1);
  (void) Map;
}

TEST_F (FlashMapTest, DestructorClosesTheArmedEvent)
{
  // Taken after SetUp, so the constructor's event is already in the count.
  size_t OpenEvents = P.OpenEventCount ();
  EXPECT_EQ (KV_CALL (*M, FlashMapLibDestructor, M->ImageHandle (), P.SystemTable ()), EFI_SUCCESS);
  EXPECT_EQ (P.OpenEventCount (), OpenEvents - 1);

  // Nothing is armed any more: the exit-boot-services group leaves the
  // library as it was.
  P.SignalEventGroup (gEfiEventExitBootServicesGuid);
  EXPECT_FALSE (Global<BOOLEAN> (*M, "mFlashMapAtRuntime"));
}

}  // namespace
}  // namespace kelvane::host::test
