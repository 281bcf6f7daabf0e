// Stage: the part of a run a team pins in an expected-results file
// (expected.json), and the comparison of a run with it, for CI:
//   - per function (walk order): its address, SSID:SVID, writer and register;
//   - the boot script entries as closed at ready to lock;
//   - the S3 outcome (null when no resume ran);
//   - the platform findings that fail the run (Findings.h), without
//     addresses; a file without them does not compare findings.
// The file is written by --out and read by --expect; see docs/kelvane-sim.md.
#ifndef KELVANE_HOST_RUN_EXPECTATION_H_
#define KELVANE_HOST_RUN_EXPECTATION_H_

#include "Board/BoardLimits.h"
#include "Io/InputFile.h"
#include "Run/Simulation.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::host {

struct ExpectedFunction {
  unsigned    Walk = 1;
  PciLocation Location;
  uint32_t    SsidSvid = 0;
  Writer      WrittenBy = Writer::None;
  std::optional<uint32_t> Register;
  bool operator== (const ExpectedFunction &) const = default;
};

struct ExpectedEntry {
  uint32_t    Offset = 0;
  std::string OpCode;                 // as the report names it ("PCI_CONFIG_WRITE")
  std::optional<std::string> Address; // configuration writes: "00:1f.3+0x2c"
  std::optional<uint32_t> Width, Count;
  std::string Data;                   // hex
  bool operator== (const ExpectedEntry &) const = default;
};

struct ExpectedS3 {
  bool   Ok = false;
  size_t Replayed = 0;
  bool operator== (const ExpectedS3 &) const = default;
};

// A platform finding that fails the run, as a rebuild leaves it: no return
// address or module offset, its text through StableFindingText.
struct ExpectedFinding {
  std::string Service, Module, What;
  bool operator== (const ExpectedFinding &) const = default;
};

struct Expectation {
  std::string BoardName;  // for people; not compared
  std::vector<ExpectedFunction> Functions;
  std::vector<ExpectedEntry>    BootScript;
  std::optional<ExpectedS3>     S3;
  // In run order; none: not compared (a file written before findings were).
  std::optional<std::vector<ExpectedFinding>> Findings;
};

Expectation ExpectationOf (const SimulationResult &R);

// expected.json's text.
std::string ExpectationJson (const Expectation &E);

// Reads an expected-results file's text (named Source in messages). Throws
// BoardError "Source:line:col: path: what was expected, got what".
Expectation ParseExpectation (std::string_view Text, const std::string &Source);
// Reads the file as an input of its kind (Io/InputFile.h); Label names it in
// the refusal of a file that cannot be read ("--expect: PATH"; empty: the
// path), the parse names it by its path.
inline constexpr InputKind kExpectInput{"an expected-results file", kMaxInputBytes};
Expectation LoadExpectationFile (const std::string &Path, const std::string &Label = {});

// One line per difference ("0000:00:1f.3: expected 2020:8086 generic 0x2c,
// came 2021:8086 generic 0x2c"); empty when the run is as expected.
std::vector<std::string> CompareExpectation (const Expectation &Expected, const Expectation &Came);

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_EXPECTATION_H_
