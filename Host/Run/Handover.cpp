#include "Run/Handover.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace kelvane::host {

namespace {

// The child is a fork of the parent: one binary, one layout. Plain values go
// over as their bytes, a vector of them in one piece; strings and vectors
// carry an 8-byte count first. Each structure's fields are listed once, in
// Fields, for both directions.

struct Unpacker {
  ByteSource           &In;
  static constexpr bool Reading = true;
  void Bytes (void *Data, size_t Size)
  {
    if (Size > In.Left ()) throw std::runtime_error ("the simulation's handover is cut short");
    if (Size == 0) return;
    In.Read (Data, Size);
  }
  // A count no larger than the bytes left could hold, each item at least Least bytes.
  uint64_t Count (uint64_t, size_t Least = 1)
  {
    uint64_t N = 0;
    Bytes (&N, sizeof (N));
    if (N > In.Left () / (Least ? Least : 1)) throw std::runtime_error ("the simulation's handover is garbled");
    return N;
  }
};

// Writes each piece through Out as it comes.
struct Streamer {
  const std::function<void (const void *, size_t)> &Out;
  static constexpr bool Reading = false;
  void Bytes (const void *Data, size_t Size)
  {
    if (Size != 0) Out (Data, Size);
  }
  uint64_t Count (uint64_t N, size_t = 1)
  {
    Bytes (&N, sizeof (N));
    return N;
  }
};

// A handover held whole, read as a source.
class StringSource : public ByteSource {
 public:
  explicit StringSource (std::string_view Bytes) : Rest_ (Bytes) {}
  void Read (void *Data, size_t Size) override
  {
    if (Size > Rest_.size ()) throw std::runtime_error ("the simulation's handover is cut short");
    std::memcpy (Data, Rest_.data (), Size);
    Rest_.remove_prefix (Size);
  }
  uint64_t Left () const override { return Rest_.size (); }

 private:
  std::string_view Rest_;
};

template <typename T>
concept Plain = std::is_trivially_copyable_v<T>;

template <typename Io, Plain T>
void Field (Io &Ar, T &Value) { Ar.Bytes (&Value, sizeof (T)); }

// Read in pieces of this many bytes at most: a streamed handover's counts are
// checked against the length its header announced, not against bytes that
// have arrived, so a garbled count must not size a buffer before the bytes
// are there to fill it.
constexpr size_t kReadPiece = 1 << 16;

template <typename Io>
void Field (Io &Ar, std::string &S)
{
  const uint64_t N = Ar.Count (S.size ());
  if constexpr (Io::Reading) {
    S.clear ();
    for (uint64_t Left = N; Left > 0;) {
      const size_t Piece = static_cast<size_t>(std::min<uint64_t> (Left, kReadPiece)), Had = S.size ();
      S.resize (Had + Piece);
      Ar.Bytes (S.data () + Had, Piece);
      Left -= Piece;
    }
  } else {
    Ar.Bytes (S.data (), N);
  }
}

template <typename Io, typename T>
void Field (Io &Ar, std::vector<T> &V);

template <typename Io, typename T>
  requires (!Plain<std::optional<T>>)
void Field (Io &Ar, std::optional<T> &O)
{
  bool Has = O.has_value ();
  Field (Ar, Has);
  if constexpr (Io::Reading) {
    if (Has) O.emplace ();
    else O.reset ();
  }
  if (Has) Field (Ar, *O);
}

template <typename Io>
void Field (Io &Ar, BootScriptEntry &E)
{
  Field (Ar, E.Offset), Field (Ar, E.OpCode), Field (Ar, E.Length), Field (Ar, E.Width), Field (Ar, E.Count);
  Field (Ar, E.Address), Field (Ar, E.Data);
}
template <typename Io>
void Field (Io &Ar, DecodedBootScript &D)
{
  Field (Ar, D.Entries), Field (Ar, D.Version), Field (Ar, D.TableLength), Field (Ar, D.EndOffset);
  Field (Ar, D.Terminated), Field (Ar, D.Error);
}
template <typename Io>
void Field (Io &Ar, BootScriptSnapshot &S)
{
  Field (Ar, S.Present), Field (Ar, S.Locked), Field (Ar, S.Base), Field (Ar, S.ScriptLength), Field (Ar, S.PageCount);
  Field (Ar, S.Table), Field (Ar, S.Decoded);
}
template <typename Io>
void Field (Io &Ar, UnreachedFunction &U)
{
  Field (Ar, U.Location), Field (Ar, U.VendorId), Field (Ar, U.DeviceId), Field (Ar, U.Reason);
}
template <typename Io>
void Field (Io &Ar, StatusCodeEntry &C)
{
  Field (Ar, C.Type), Field (Ar, C.Value), Field (Ar, C.Kind), Field (Ar, C.Text), Field (Ar, C.Module);
}
template <typename Io>
void Field (Io &Ar, S3Check &C)
{
  Field (Ar, C.Location), Field (Ar, C.Register), Field (Ar, C.Bytes), Field (Ar, C.Expected), Field (Ar, C.Actual);
  Field (Ar, C.Ok), Field (Ar, C.Reason), Field (Ar, C.Verdict), Field (Ar, C.Writer), Field (Ar, C.Programmed);
  Field (Ar, C.EntryOffset);
}
template <typename Io>
void Field (Io &Ar, S3Outcome &S)
{
  Field (Ar, S.Replayed), Field (Ar, S.Programmed), Field (Ar, S.Checks), Field (Ar, S.Mismatches);
  Field (Ar, S.LeftToPlatform), Field (Ar, S.Errors), Field (Ar, S.NothingProgrammed), Field (Ar, S.Strict);
}
template <typename Io>
void Field (Io &Ar, Finding &F)
{
  Field (Ar, F.Service), Field (Ar, F.Module), Field (Ar, F.Tpl), Field (Ar, F.What), Field (Ar, F.ReturnAddress);
  Field (Ar, F.Where);
}

template <typename Io, typename T>
void Field (Io &Ar, std::vector<T> &V)
{
  const uint64_t N = Ar.Count (V.size (), Plain<T> ? sizeof (T) : 1);
  if constexpr (Io::Reading) {
    // Grown as the items arrive (kReadPiece), never sized by the count alone.
    V.clear ();
    if constexpr (Plain<T>) {
      constexpr size_t PerPiece = sizeof (T) >= kReadPiece ? 1 : kReadPiece / sizeof (T);
      for (uint64_t Left = N; Left > 0;) {
        const size_t Piece = static_cast<size_t>(std::min<uint64_t> (Left, PerPiece)), Had = V.size ();
        V.resize (Had + Piece);
        Ar.Bytes (V.data () + Had, Piece * sizeof (T));
        Left -= Piece;
      }
    } else {
      for (uint64_t I = 0; I < N; ++I) Field (Ar, V.emplace_back ());
    }
  } else if constexpr (Plain<T>) {
    Ar.Bytes (V.data (), N * sizeof (T));
  } else {
    for (T &Item : V) Field (Ar, Item);
  }
}

// Every part of the result but the final configuration spaces.
template <typename Io>
void Fields (Io &Ar, SimulationResult &R)
{
  Field (Ar, R.BoardName), Field (Ar, R.BoardSource), Field (Ar, R.Module), Field (Ar, R.EntryStatus);
  Field (Ar, R.SmmCopyEntryStatus), Field (Ar, R.LockOrder), Field (Ar, R.SmmLibraryEntryStatus), Field (Ar, R.Flow);
  Field (Ar, R.Functions), Field (Ar, R.Unreached), Field (Ar, R.ConfigWrites), Field (Ar, R.BootScript);
  Field (Ar, R.StatusCodes), Field (Ar, R.LockBoxes), Field (Ar, R.TscFrequencyHz), Field (Ar, R.TscFailure);
  Field (Ar, R.TscReferenceHz), Field (Ar, R.S3), Field (Ar, R.ResumeWritesIgnored), Field (Ar, R.Findings);
  Field (Ar, R.Notes);
}

uint8_t BoardByte (const BoardFunction *F, size_t At) { return F && At < F->Config.size () ? F->Config[At] : 0; }

// Counts the bytes Fields writes, so the handover is built in one buffer.
struct Sizer {
  uint64_t              Size = 0;
  static constexpr bool Reading = false;
  void     Bytes (const void *, size_t N) { Size += N; }
  uint64_t Count (uint64_t N, size_t = 1)
  {
    Size += sizeof (N);
    return N;
  }
};

}  // namespace

namespace {

// Everything, the configuration spaces last: a location, a size and an end
// each, and what changed. Release: each space's bytes go as they are written
// (the second pass; the first only counts).
template <typename Io>
void Encode (Io &Out, SimulationResult &R, const Board &B, bool Release)
{
  Fields (Out, R);
  const bool AsChanges = !R.Changes.Functions.empty ();
  uint32_t   Count = static_cast<uint32_t>(AsChanges ? R.Changes.Functions.size () : R.FinalConfig.size ());
  Field (Out, Count);
  // Runs of changed bytes: offset, length, the bytes; an empty run ends them.
  auto Run = [&] (uint32_t Offset, uint32_t Length, const uint8_t *Bytes) {
    Field (Out, Offset), Field (Out, Length);
    Out.Bytes (Bytes, Length);
  };
  std::vector<uint8_t> Padded;
  for (uint32_t N = 0; N < Count; ++N) {
    if (AsChanges) {
      // The board's bytes are the base the parent puts these on; a function
      // given whole goes as one run that covers it.
      FinalChanges::Function &F = R.Changes.Functions[N];
      const PciConfigSpace::ConfigByte *C = R.Changes.Bytes.data () + F.Begin;
      Field (Out, F.Location), Field (Out, F.Size);
      for (uint32_t I = 0; I < F.Count;) {
        uint32_t End = I + 1;
        while (End < F.Count && C[End].Offset == C[End - 1].Offset + 1) ++End;
        Padded.resize (End - I);
        for (uint32_t K = I; K < End; ++K) Padded[K - I] = C[K].Value;
        Run (C[I].Offset, End - I, Padded.data ());
        I = End;
      }
    } else {
      BoardFunction       &F = R.FinalConfig[N];
      const BoardFunction *Was = B.FindFunction (F.Location);
      uint32_t             Size = static_cast<uint32_t>(F.Config.size ());
      Field (Out, F.Location), Field (Out, Size);
      const uint8_t *Now = F.Config.data ();
      const uint8_t *Old = Was && Was->Config.size () >= Size ? Was->Config.data () : nullptr;
      if (!Old) {
        Padded.assign (Size, 0);
        for (uint32_t I = 0; I < Size; ++I) Padded[I] = BoardByte (Was, I);
        Old = Padded.data ();
      }
      for (uint32_t I = 0; I < Size;) {
        I = static_cast<uint32_t>(std::mismatch (Now + I, Now + Size, Old + I).first - Now);
        if (I == Size) break;
        uint32_t End = I;
        while (End < Size && Now[End] != Old[End]) ++End;
        Run (I, End - I, Now + I);
        I = End;
      }
      if (Release) std::vector<uint8_t> ().swap (F.Config);
    }
    uint32_t None = 0;
    Field (Out, None), Field (Out, None);
  }
  if (Release) {
    R.FinalConfig.clear ();
    R.Changes = {};
  }
}

}  // namespace

StreamedResult StreamHandover (SimulationResult &R, const Board &B)
{
  Sizer Size;
  Encode (Size, R, B, false);
  return {Size.Size, [&R, &B] (const std::function<void (const void *, size_t)> &Pieces) {
            Streamer Out{Pieces};
            Encode (Out, R, B, true);
          }};
}

std::string EncodeHandover (SimulationResult &R, const Board &B)
{
  const StreamedResult Streamed = StreamHandover (R, B);
  std::string          All;
  All.reserve (Streamed.Size);
  Streamed.Write ([&] (const void *Data, size_t N) { All.append (static_cast<const char *>(Data), N); });
  return All;
}

namespace {

// Reads one function's runs onto Config, its base already in place, cut or
// padded with zeros to Size bytes first.
void ReadRuns (Unpacker &In, std::vector<uint8_t> &Config, uint32_t Size)
{
  Config.resize (Size, 0);
  for (;;) {
    uint32_t Offset = 0, Length = 0;
    Field (In, Offset), Field (In, Length);
    if (Length == 0) break;
    if (uint64_t (Offset) + Length > Size) throw std::runtime_error ("the simulation's handover writes past a configuration space");
    In.Bytes (Config.data () + Offset, Length);
  }
}

// The result, each space's runs put on what Base gives the function (its
// bytes and label as the board held them, for a function the board holds).
SimulationResult Decode (ByteSource &Source, const std::function<void (BoardFunction &)> &Base)
{
  Unpacker         In{Source};
  SimulationResult R;
  Fields (In, R);
  DecodeSnapshotIfUndecoded (R.BootScript);
  uint32_t Count = 0;
  Field (In, Count);
  if (Count > kMaxBoardFunctions) throw std::runtime_error ("the simulation's handover holds more functions than a board");
  R.FinalConfig.reserve (Count);
  for (uint32_t N = 0; N < Count; ++N) {
    BoardFunction F;
    uint32_t      Size = 0;
    Field (In, F.Location), Field (In, Size);
    if (Size > 4096) throw std::runtime_error ("the simulation's handover holds a configuration space over 4 KiB");
    Base (F);
    ReadRuns (In, F.Config, Size);
    R.FinalConfig.push_back (std::move (F));
  }
  if (Source.Left () != 0) throw std::runtime_error ("the simulation's handover has bytes after its end");
  return R;
}

// Copies of the board's bytes.
SimulationResult Decode (ByteSource &Source, const Board &B)
{
  return Decode (Source, [&] (BoardFunction &F) {
    if (const BoardFunction *Was = B.FindFunction (F.Location)) {
      F.Config = Was->Config;
      F.Label = Was->Label;
    }
  });
}

// The kept functions' bytes and labels, taken over (the caller has no more
// use for them), so the parent holds one copy of each space, not two.
SimulationResult DecodeTaking (ByteSource &Source, std::vector<KeptFunction> &&Kept)
{
  std::vector<bool> Used (Kept.size ());
  return Decode (Source, [&] (BoardFunction &F) {
    auto It = std::lower_bound (Kept.begin (), Kept.end (), F.Location,
                                [] (const KeptFunction &K, const PciLocation &L) { return K.Location < L; });
    if (It == Kept.end () || It->Location != F.Location || Used[size_t (It - Kept.begin ())]) return;
    Used[size_t (It - Kept.begin ())] = true;
    F.Config = std::move (It->Config);
    if (It->Label) F.Label = std::move (*It->Label);
  });
}

}  // namespace

SimulationResult DecodeHandover (std::string_view Bytes, const Board &B)
{
  StringSource Source (Bytes);
  return Decode (Source, B);
}

SimulationResult DecodeHandover (std::string_view Bytes, Board &&B)
{
  StringSource Source (Bytes);
  return DecodeTaking (Source, KeepFunctions (B));
}

SimulationResult DecodeHandover (ByteSource &Source, std::vector<KeptFunction> &&Kept)
{
  return DecodeTaking (Source, std::move (Kept));
}

std::vector<KeptFunction> KeepFunctions (Board &B)
{
  std::vector<KeptFunction> Kept;
  Kept.reserve (B.Functions.size ());
  for (BoardFunction &F : B.Functions)
    Kept.push_back ({F.Location, std::move (F.Config),
                     F.Label.empty () ? nullptr : std::make_unique<std::string> (std::move (F.Label))});
  std::vector<BoardFunction> ().swap (B.Functions);
  // A board read from a file is in location order already; one built by hand may not be.
  std::stable_sort (Kept.begin (), Kept.end (), [] (const KeptFunction &A, const KeptFunction &K) { return A.Location < K.Location; });
  return Kept;
}

}  // namespace kelvane::host
