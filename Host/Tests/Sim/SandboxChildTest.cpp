// The child a run's simulation runs in: what it hands over comes back as it
// was sent, and a child that ends any other way (exit 0, a signal, its done
// status without a handover) is reported as a run without an outcome. And
// the handover of a whole result: everything the report prints and the
// final configuration spaces come back as the simulation left them.
#include "Board/BoardJson.h"
#include "Board/Import.h"
#include "Board/PciIds.h"
#include "Loader/RunEnd.h"
#include "Run/Handover.h"
#include "Run/Outcome.h"
#include "Run/Report.h"
#include "Run/Sandbox.h"

#include <algorithm>
#include <tuple>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace kelvane::host::test {
namespace {

using Kind = ChildHandover::Kind;

struct ChildCase {
  const char                    *Name;
  std::function<std::string ()> Work;
  Kind                           What;
  std::string_view               Bytes;  // a view: gtest copies each case several times in every process
};

const std::string Big (3 << 20, 'k');  // more than a pipe holds at once

const ChildCase Children[] = {
  {"HandsOverWhatWorkReturns", [] { return std::string ("a\0b\n", 4); }, Kind::Result, std::string_view ("a\0b\n", 4)},
  {"HandsOverAnEmptyResult", [] { return std::string (); }, Kind::Result, ""},
  {"HandsOverMoreThanAPipeHolds", [] { return Big; }, Kind::Result, Big},
  {"HandsOverBadInput", []() -> std::string { throw BoardError ("b.json:1:2: x: expected a number, got \"a\""); },
   Kind::BadInput, "b.json:1:2: x: expected a number, got \"a\""},
  {"HandsOverAFailure", []() -> std::string { throw std::runtime_error ("cannot map"); }, Kind::Failure, "cannot map"},
  {"HandsOverTheLineItEndedWith",
   []() -> std::string {
     const std::string Line = "kelvane-sim: image A.efi: illegal instruction, at offset 0x1000\n";
     EndRunWithLine (Line.data (), Line.size ());
   },
   Kind::Ended, "kelvane-sim: image A.efi: illegal instruction, at offset 0x1000\n"},
  {"ExitsZero", []() -> std::string { _exit (0); }, Kind::Died, "the simulation ended without an outcome: exit status 0"},
  {"ExitsOne", []() -> std::string { _exit (1); }, Kind::Died, "the simulation ended without an outcome: exit status 1"},
  {"EndsWithTheDoneStatusAndNoHandover", []() -> std::string { _exit (kSandboxDoneStatus); }, Kind::Died,
   "the simulation ended without an outcome: exit status 75 without a handover"},
  {"IsKilled", []() -> std::string { raise (SIGKILL); return "never"; }, Kind::Died,
   "the simulation ended without an outcome: killed by signal 9"},
};

void PrintTo (const ChildCase &C, std::ostream *Os) { *Os << C.Name; }
class SandboxChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P (SandboxChild, HandsOverItsResultOrSaysHowItEnded)
{
  const ChildHandover Got = RunInChild (GetParam ().Work);
  EXPECT_EQ (Got.What, GetParam ().What);
  EXPECT_EQ (Got.Bytes.size (), GetParam ().Bytes.size ());
  EXPECT_TRUE (Got.Bytes == GetParam ().Bytes) << Got.Bytes.substr (0, 200);
}

INSTANTIATE_TEST_SUITE_P (Cases, SandboxChild, ::testing::ValuesIn (Children),
                          [] (const auto &Info) { return std::string (Info.param.Name); });

// A streamed result crosses in the pieces it is written in, and is read as
// it comes; one shorter than it announced is no outcome, and what the reader
// throws reaches the caller once the child has ended.
TEST (SandboxChildStreamed, ReadsTheResultAsItComesAndSaysWhenItIsNotWhole)
{
  const std::string Piece (4096, 'p');
  auto Streamed = [&] (uint64_t Announced, size_t Pieces) {
    return [=] {
      return StreamedResult{Announced, [=] (const auto &Out) {
                              for (size_t I = 0; I < Pieces; ++I) Out (Piece.data (), Piece.size ());
                            }};
    };
  };
  std::string Read;
  auto        ReadAll = [&] (ByteSource &In) {
    while (In.Left () > 0) {
      char Some[1000];
      const size_t N = std::min<uint64_t> (sizeof (Some), In.Left ());
      In.Read (Some, N);
      Read.append (Some, N);
    }
  };
  ChildHandover Got = RunInChildStreamed (Streamed (768 * Piece.size (), 768), ReadAll);
  EXPECT_EQ (Got.What, Kind::Result);
  EXPECT_EQ (Read.size (), 768 * Piece.size ());
  EXPECT_EQ (Read.find_first_not_of ('p'), std::string::npos);

  Read.clear ();
  Got = RunInChildStreamed (Streamed (3 * Piece.size (), 2), ReadAll);
  EXPECT_EQ (Got.What, Kind::Died);
  EXPECT_EQ (Got.Bytes, "the simulation ended without an outcome: a handover of 8192 bytes where its header announced 12288");

  EXPECT_THROW (RunInChildStreamed (Streamed (Piece.size (), 1),
                                    [] (ByteSource &) { throw std::runtime_error ("the handover is garbled"); }),
                std::runtime_error);

  // A child that announces 4 TiB and a board name of 2 TiB, then ends: the
  // reader grows the name only as bytes arrive (sized by the count, the
  // sanitizer build stops at the allocation), and the run has no outcome.
  const ChildHandover Garbled = RunInChildStreamed (
      [] {
        return StreamedResult{uint64_t (1) << 42, [] (const auto &Out) {
                                const uint64_t Count = uint64_t (1) << 41;
                                Out (&Count, sizeof (Count));
                                const std::string Some (1 << 16, 'x');
                                Out (Some.data (), Some.size ());
                              }};
      },
      [] (ByteSource &In) { DecodeHandover (In, std::vector<KeptFunction> ()); });
  EXPECT_EQ (Garbled.What, Kind::Died);
  EXPECT_EQ (Garbled.Bytes,
             "the simulation ended without an outcome: a handover of 65544 bytes where its header announced 4398046511104");
}

const std::filesystem::path kExamples = std::filesystem::path (KELVANE_SOURCE_DIR) / "examples";

// The JSON report and the final configuration as lspci prints it: between
// them every part of a result the report, the page and the files show.
std::string Printed (const SimulationResult &R)
{
  return JsonReportText (OutcomeOf (R), PciIds ()) + FormatLspciDump (R.FinalConfig);
}

TEST (SandboxHandover, GivesBackTheResultAsTheSimulationLeftIt)
{
  const Board       B = LoadBoardFile (kExamples / "two-segment-board.json");
  SimulationOptions O;
  O.Native = true;
  O.S3 = true;
  SimulationResult  R = RunSimulation (B, O);
  ASSERT_FALSE (R.FinalConfig.empty ());
  const std::string Before = Printed (R), FinalBefore = FormatLspciDump (R.FinalConfig);
  const std::string Bytes = EncodeHandover (R, B);
  EXPECT_TRUE (R.FinalConfig.empty ());
  const SimulationResult Back = DecodeHandover (Bytes, B);
  EXPECT_EQ (Printed (Back), Before);
  for (const BoardFunction &F : Back.FinalConfig) {
    const BoardFunction *Was = B.FindFunction (F.Location);
    EXPECT_EQ (F.Label, Was ? Was->Label : "") << F.Location.ToString ();
  }

  // Cut short anywhere, or with a byte too many, it does not read back.
  for (size_t Cut : {size_t (0), size_t (1), Bytes.size () / 2, Bytes.size () - 1})
    EXPECT_THROW (DecodeHandover (std::string_view (Bytes).substr (0, Cut), B), std::runtime_error) << Cut;
  EXPECT_THROW (DecodeHandover (Bytes + "x", B), std::runtime_error);

  // As the sandbox's child runs it: the run takes a copy of the board over
  // and hands over what the boot changed, which reads back onto the board
  // as the whole bytes did (a second run in this process differs only in
  // the addresses its report names, so the spaces are compared).
  Board Taken = B;
  O.FinalConfigAsChanges = true;
  O.LeaveBootScriptUndecoded = true;
  SimulationResult AsChanges = RunSimulation (std::move (Taken), O);
  EXPECT_TRUE (Taken.Functions.empty ());
  EXPECT_TRUE (AsChanges.BootScript.Decoded.Entries.empty ());
  EXPECT_FALSE (AsChanges.BootScript.Table.empty ());
  EXPECT_TRUE (AsChanges.FinalConfig.empty ());
  EXPECT_EQ (AsChanges.Changes.Functions.size (), B.Functions.size ());
  const std::string Changes = EncodeHandover (AsChanges, Taken);
  const SimulationResult FromChanges = DecodeHandover (Changes, B);
  EXPECT_EQ (FormatLspciDump (FromChanges.FinalConfig), FinalBefore);
  // The parent's way: its board's list becomes the final one, labels kept.
  Board                  Parent = B;
  const SimulationResult Taking = DecodeHandover (Changes, std::move (Parent));
  EXPECT_EQ (FormatLspciDump (Taking.FinalConfig), FinalBefore);
  EXPECT_EQ (Taking.FinalConfig, FromChanges.FinalConfig);
  // The script the child left undecoded is decoded on this side, as the run
  // in one process decoded it.
  const auto Fields = [] (const DecodedBootScript &D) {
    std::vector<std::tuple<uint32_t, uint16_t, uint64_t, std::vector<uint8_t>>> Out;
    for (const BootScriptEntry &E : D.Entries) Out.emplace_back (E.Offset, E.OpCode, E.Address, E.Data);
    return Out;
  };
  EXPECT_FALSE (Back.BootScript.Decoded.Entries.empty ());
  EXPECT_EQ (Fields (Taking.BootScript.Decoded), Fields (Back.BootScript.Decoded));
  EXPECT_EQ (Taking.BootScript.Decoded.Error, Back.BootScript.Decoded.Error);
  EXPECT_LT (Changes.size (), Bytes.size () + 64);
}

}  // namespace
}  // namespace kelvane::host::test
