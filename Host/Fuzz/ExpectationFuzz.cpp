// The expected-results reader (expected.json) on any text. What it accepts
// is a file the tool could have written: written out again it reads back the
// same, compared with itself or with that copy it shows no difference, and
// it lists each function of a walk once.
#include "Board/BoardError.h"
#include "Fuzz/FuzzSupport.h"
#include "Run/Expectation.h"

#include <set>
#include <string>
#include <string_view>
#include <utility>

using namespace kelvane::host;

namespace {

bool Same (const Expectation &A, const Expectation &B)
{
  return A.BoardName == B.BoardName && A.Functions == B.Functions && A.BootScript == B.BootScript && A.S3 == B.S3 &&
         A.Findings == B.Findings;
}

void NoDifference (const Expectation &A, const Expectation &B, const char *What)
{
  const std::vector<std::string> Lines = CompareExpectation (A, B);
  if (!Lines.empty ()) {
    fuzz::Fail (std::string (What) + " shows a difference: " + Lines.front ());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  const std::string_view Text (reinterpret_cast<const char *> (Data), Size);
  Expectation E;
  try {
    E = ParseExpectation (Text, "fuzz.json");
  } catch (const BoardError &) {
    return 0;
  }

  std::set<std::pair<unsigned, std::string>> Listed;
  for (const ExpectedFunction &F : E.Functions) {
    if (!Listed.emplace (F.Walk, F.Location.ToString ()).second) {
      fuzz::Fail ("a file listing " + F.Location.ToString () + " twice in one walk was accepted");
    }
  }
  NoDifference (E, E, "a file compared with itself");

  const std::string Written = ExpectationJson (E);
  Expectation Again;
  try {
    Again = ParseExpectation (Written, "written.json");
  } catch (const BoardError &Error) {
    fuzz::Fail (std::string ("the file written back is refused: ") + Error.what ());
  }
  if (!Same (E, Again)) {
    fuzz::Fail ("the file written back reads differently");
  }
  NoDifference (E, Again, "a file compared with its copy written back");
  if (ExpectationJson (Again) != Written) {
    fuzz::Fail ("writing the file a second time gives other text");
  }
  return 0;
}
