/*
 * Reduces a finished simulation result to counters and verdicts, and carries them through JSON
 * text and back. The writer and the parser share their key names, so a field added to one must be
 * added to the other.
 */
#include "Run/Summary.h"

#include "Run/Findings.h"

#include <nlohmann/json.hpp>

namespace kelvane::host {

RunSummary SummaryOf (const SimulationResult &R) {
  RunSummary S;
  S.Functions = R.Functions.size ();
  for (const FunctionOutcome &F : R.Functions) {
    // Any writer other than the three named counts as None, so the four counts add up to
    // Functions.
    ++(F.WrittenBy == Writer::Generic ? S.Generic : F.WrittenBy == Writer::Chipset ? S.Chipset
                                                  : F.WrittenBy == Writer::Hook    ? S.Hook
                                                                                   : S.None);
    S.Changed += ChangeOf (F) == SsidChange::Changes;
  }
  if (R.S3) S.S3Ok = R.S3->Ok ();
  S.Findings = FailingFindingCount (R);
  // The rest of the findings: with 5 in all and 2 failing, 3 are known.
  S.KnownFindings = R.Findings.size () - S.Findings;
  // ExpectOk is still null and ExitCode 0 here, since nothing above sets them.
  return S;
}

std::string SummaryJson (const RunSummary &S) {
  // An unset verdict is written as null, not left out, because ParseSummary throws on a missing
  // key.
  auto Opt = [] (const std::optional<bool> &B) { return B ? nlohmann::json (*B) : nlohmann::json (nullptr); };
  nlohmann::json J = {{"functions", S.Functions}, {"generic", S.Generic}, {"chipset", S.Chipset}, {"hook", S.Hook},
                      {"none", S.None},           {"changed", S.Changed}, {"findings", S.Findings},
                      {"known_findings", S.KnownFindings}, {"s3_ok", Opt (S.S3Ok)},
                      {"expect_ok", Opt (S.ExpectOk)}, {"exit_code", S.ExitCode}};
  return J.dump () + "\n";
}

RunSummary ParseSummary (std::string_view Text) {
  try {
    const nlohmann::json J = nlohmann::json::parse (Text);
    auto Opt = [&] (const char *K) { return J.at (K).is_null () ? std::nullopt : std::optional<bool> (J.at (K).get<bool> ()); };
    RunSummary S;
    S.Functions = J.at ("functions").get<size_t> ();
    S.Generic = J.at ("generic").get<size_t> ();
    S.Chipset = J.at ("chipset").get<size_t> ();
    S.Hook = J.at ("hook").get<size_t> ();
    S.None = J.at ("none").get<size_t> ();
    S.Changed = J.at ("changed").get<size_t> ();
    S.Findings = J.at ("findings").get<size_t> ();
    S.KnownFindings = J.at ("known_findings").get<size_t> ();
    S.S3Ok = Opt ("s3_ok");
    S.ExpectOk = Opt ("expect_ok");
    S.ExitCode = J.at ("exit_code").get<int> ();
    return S;
  } catch (const nlohmann::json::exception &E) {
    // Malformed text, a missing key and a mistyped value all end here.
    throw std::runtime_error (std::string ("a board's summary does not read back: ") + E.what ());
  }
}

}  // namespace kelvane::host
