// An output file written as it is made: the pieces its producer hands over
// end up in the file in order, and a producer that fails half-way leaves
// the old file (or none) and no temporary one.
#include "Board/TempDir.h"
#include "Run/OutputFolder.h"
#include "SimTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelvane::host::test {
namespace {

std::vector<std::string> Names (const std::filesystem::path &Dir) {
  std::vector<std::string> Out;
  for (const auto &E : std::filesystem::directory_iterator (Dir)) Out.push_back (E.path ().filename ().string ());
  std::sort (Out.begin (), Out.end ());
  return Out;
}

TEST (OutputFolder, AFileWrittenAsItGoesIsWholeOrNotThere) {
  TempDir      Dir;
  OutputFolder Out (Dir.Path (), "--out", {"report.json"});
  Out.Write ("report.json", [] (const TextSink &Sink) {
    Sink ("{\n");
    Sink ("");
    for (int I = 0; I < 1000; ++I) Sink ("  \"a piece\",\n");
    Sink ("}\n");
  });
  std::string Expected = "{\n";
  for (int I = 0; I < 1000; ++I) Expected += "  \"a piece\",\n";
  Expected += "}\n";
  EXPECT_EQ (ReadFile (Dir.Path () / "report.json"), Expected);

  // A producer that fails after handing over part of a new file: the old
  // one stays, and the same for a file that was not there.
  auto Failing = [] (const TextSink &Sink) {
    Sink ("the first half of a new file");
    throw std::runtime_error ("the report could not be made");
  };
  EXPECT_THROW (Out.Write ("report.json", Failing), std::runtime_error);
  EXPECT_THROW (Out.Write ("config-after.txt", Failing), std::runtime_error);
  EXPECT_THROW (WriteFileWhole (Dir.Path () / "outcome.json", Failing), std::runtime_error);
  EXPECT_EQ (ReadFile (Dir.Path () / "report.json"), Expected);
  EXPECT_EQ (Names (Dir.Path ()), (std::vector<std::string>{".kelvane-sim.lock", "report.json"}))
      << "no temporary file stays behind";

  WriteFileWhole (Dir.Path () / "outcome.json", [] (const TextSink &Sink) {
    Sink ("[");
    Sink ("]");
  });
  EXPECT_EQ (ReadFile (Dir.Path () / "outcome.json"), "[]");
}

}  // namespace
}  // namespace kelvane::host::test
