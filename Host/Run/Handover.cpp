#include "Run/Handover.h"

#include "Board/PciIds.h"
#include "Run/Outcome.h"
#include "Run/Report.h"

#include <cstring>
#include <stdexcept>

namespace kelvane::host {

namespace {

template <typename T>
void Put (std::string &Out, T Value) { Out.append (reinterpret_cast<const char *>(&Value), sizeof (Value)); }

struct Reader {
  std::string_view Rest;
  template <typename T>
  T Take ()
  {
    T Value;
    std::memcpy (&Value, Bytes (sizeof (T)).data (), sizeof (T));
    return Value;
  }
  std::string_view Bytes (uint64_t N)
  {
    if (N > Rest.size ()) throw std::runtime_error ("the simulation's handover is cut short");
    std::string_view Out = Rest.substr (0, N);
    Rest.remove_prefix (N);
    return Out;
  }
};

uint8_t BoardByte (const BoardFunction *F, size_t At) { return F && At < F->Config.size () ? F->Config[At] : 0; }

}  // namespace

std::string EncodeHandover (SimulationResult &R, const Board &B)
{
  std::vector<BoardFunction> Final = std::move (R.FinalConfig);
  R.FinalConfig.clear ();
  const std::string Json = JsonReportText (OutcomeOf (std::move (R)), PciIds ());
  std::string       Out;
  Put<uint64_t> (Out, Json.size ());
  Out += Json;
  Put<uint32_t> (Out, static_cast<uint32_t>(Final.size ()));
  for (BoardFunction &F : Final) {
    const BoardFunction *Was = B.FindFunction (F.Location);
    Put<uint16_t> (Out, F.Location.Segment);
    Put<uint8_t> (Out, F.Location.Bus);
    Put<uint8_t> (Out, F.Location.Device);
    Put<uint8_t> (Out, F.Location.Function);
    Put<uint32_t> (Out, static_cast<uint32_t>(F.Config.size ()));
    // Runs of changed bytes: offset, length, the bytes; an empty run ends them.
    for (size_t I = 0; I < F.Config.size ();) {
      if (F.Config[I] == BoardByte (Was, I)) {
        ++I;
        continue;
      }
      size_t End = I;
      while (End < F.Config.size () && F.Config[End] != BoardByte (Was, End)) ++End;
      Put<uint32_t> (Out, static_cast<uint32_t>(I));
      Put<uint32_t> (Out, static_cast<uint32_t>(End - I));
      Out.append (reinterpret_cast<const char *>(F.Config.data () + I), End - I);
      I = End;
    }
    Put<uint32_t> (Out, 0);
    Put<uint32_t> (Out, 0);
    std::vector<uint8_t> ().swap (F.Config);
  }
  return Out;
}

SimulationResult DecodeHandover (std::string_view Bytes, const Board &B)
{
  Reader           In{Bytes};
  const uint64_t   JsonSize = In.Take<uint64_t> ();
  SimulationResult R = ParseOutcomeJson (In.Bytes (JsonSize)).Run;
  R.FinalConfig.clear ();
  const uint32_t Count = In.Take<uint32_t> ();
  R.FinalConfig.reserve (Count);
  for (uint32_t N = 0; N < Count; ++N) {
    BoardFunction F;
    F.Location.Segment = In.Take<uint16_t> ();
    F.Location.Bus = In.Take<uint8_t> ();
    F.Location.Device = In.Take<uint8_t> ();
    F.Location.Function = In.Take<uint8_t> ();
    const uint32_t Size = In.Take<uint32_t> ();
    if (Size > 4096) throw std::runtime_error ("the simulation's handover holds a configuration space over 4 KiB");
    const BoardFunction *Was = B.FindFunction (F.Location);
    F.Config.resize (Size);
    for (uint32_t I = 0; I < Size; ++I) F.Config[I] = BoardByte (Was, I);
    for (;;) {
      const uint32_t Offset = In.Take<uint32_t> ();
      const uint32_t Length = In.Take<uint32_t> ();
      if (Length == 0) break;
      if (uint64_t (Offset) + Length > Size) throw std::runtime_error ("the simulation's handover writes past a configuration space");
      const std::string_view Run = In.Bytes (Length);
      std::memcpy (F.Config.data () + Offset, Run.data (), Length);
    }
    if (Was) F.Label = Was->Label;
    R.FinalConfig.push_back (std::move (F));
  }
  if (!In.Rest.empty ()) throw std::runtime_error ("the simulation's handover has bytes after its end");
  return R;
}

}  // namespace kelvane::host
