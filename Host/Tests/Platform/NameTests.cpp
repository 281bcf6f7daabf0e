// Readable names in logs and reports: every GUID the firmware headers define
// is named by its identifier, statuses by their constants.
#include "Platform/Platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kelvane::host::test {
namespace {

// Reads "inline EFI_GUID gName = {0x..., 0x..., 0x..., {0x.., ...}};" back
// from the headers, so a GUID added there without a name fails here.
TEST (Names, EveryGuidInTheFirmwareHeadersHasItsName)
{
  std::regex Def (R"(inline\s+EFI_GUID\s+(g\w+)\s*=\s*\{\s*([^{}]*)\{([^{}]*)\}\s*\})");
  size_t Seen = 0;
  for (const auto &Entry : std::filesystem::recursive_directory_iterator (std::filesystem::path (KELVANE_SOURCE_DIR) / "Include")) {
    if (Entry.path ().extension () != ".h") {
      continue;
    }
    std::ifstream In (Entry.path ());
    std::stringstream Text;
    Text << In.rdbuf ();
    std::string S = Text.str ();
    for (auto It = std::sregex_iterator (S.begin (), S.end (), Def); It != std::sregex_iterator (); ++It) {
      std::vector<unsigned long long> V;
      std::string Numbers = (*It)[2].str () + "," + (*It)[3].str ();
      std::regex Num (R"(0x[0-9A-Fa-f]+|\d+)");
      for (auto N = std::sregex_iterator (Numbers.begin (), Numbers.end (), Num); N != std::sregex_iterator (); ++N) {
        V.push_back (std::stoull (N->str (), nullptr, 0));
      }
      ASSERT_EQ (V.size (), 11u) << (*It)[1] << " in " << Entry.path ();
      EFI_GUID G = {static_cast<UINT32>(V[0]), static_cast<UINT16>(V[1]), static_cast<UINT16>(V[2]), {}};
      for (int K = 0; K < 8; K++) {
        G.Data4[K] = static_cast<UINT8>(V[3 + K]);
      }
      EXPECT_EQ (GuidName (G), (*It)[1].str ()) << "in " << Entry.path ();
      Seen++;
    }
  }
  EXPECT_GT (Seen, 0u) << "the headers were not found";
}

// Logs and board files take their names from one table: each name gives its
// GUID and each GUID its name, and neither is listed twice.
TEST (Names, EveryGuidNameResolvesBothWays)
{
  std::set<std::string> Names;
  std::set<std::string> Guids;
  for (const NamedGuid &E : GuidNames ()) {
    EXPECT_TRUE (Names.insert (std::string (E.Name)).second) << E.Name << " is listed twice";
    EXPECT_TRUE (Guids.insert (GuidToString (*E.Guid)).second) << E.Name << "'s GUID has another name";
    EXPECT_EQ (GuidName (*E.Guid), E.Name);
    ASSERT_NE (GuidByName (E.Name), nullptr) << E.Name;
    EXPECT_TRUE (*GuidByName (E.Name) == *E.Guid) << E.Name;
  }
  EXPECT_EQ (GuidByName ("gNoSuchGuid"), nullptr);
}

TEST (Names, UnknownValuesFallBackToTheirNumbers)
{
  EFI_GUID G = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  EXPECT_EQ (GuidName (G), "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ (StatusName (EFI_NOT_AVAILABLE_YET), "EFI_NOT_AVAILABLE_YET");
  EXPECT_EQ (StatusName (EFI_INCOMPATIBLE_VERSION), "EFI_INCOMPATIBLE_VERSION");
  EXPECT_EQ (StatusName (0x8000000000000FFFull), "0x8000000000000fff");
}

}  // namespace
}  // namespace kelvane::host::test
