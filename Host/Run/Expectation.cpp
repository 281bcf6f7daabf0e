/*
 * Reduces a simulation result to the values a team pins, writes them as JSON, reads such JSON back
 * and lists where two sets of values differ. ExpectationOf builds the record that ExpectationJson
 * prints, while LoadExpectationFile and ParseExpectation rebuild the same record from a file.
 * CompareExpectation then takes one record from each source and returns lines of text, so a
 * mismatch is data and only malformed input throws. Reading goes through Value, which carries a
 * JSON value together with its place in the file so that a failed check can point at it. Writer
 * and reader must stay in step: hex text, ID pairs and omitted defaults have to survive the round
 * trip unchanged, or an unchanged run would compare as different.
 */
#include "Run/Expectation.h"

#include "Board/Board.h"
#include "Board/PositionedJson.h"
#include "Run/Findings.h"
#include "Run/JsonStream.h"
#include "Run/Report.h"

#include <Library/S3BootScriptLib.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kelvane::host {

namespace {

// ExpectationJson writes this number and ParseExpectation accepts no other, so raising it makes
// files written before the change unreadable.
constexpr unsigned kFormatVersion = 1;
constexpr const char *kFormatKey = "kelvane_sim_expected";

// Gives two lower-case digits per byte, high nibble first, so the bytes 0a ff become "0aff".
// ReadEntry accepts only this form, and entries are compared as text, so a change of case here
// would break both.
std::string HexText (std::span<const uint8_t> Bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string S;
  for (uint8_t B : Bytes) (S += Digits[B >> 4]) += Digits[B & 0xF];
  return S;
}

// The upper 16 bits come first: 0x20208086 gives "2020:8086", which ReadFunction turns back with
// Hi << 16 | Lo.
std::string IdsText (uint32_t V) { return fmt::format ("{:04x}:{:04x}", V >> 16, V & 0xFFFF); }

std::string FunctionText (const ExpectedFunction &F) {
  return fmt::format ("{} {} {}", IdsText (F.SsidSvid), WriterName (F.WrittenBy),
                      F.Register ? fmt::format ("{:#x}", *F.Register) : std::string ("-"));
}

// Walk 1 goes unmentioned, matching the file, where "walk" is left out for it.
std::string FunctionName (const ExpectedFunction &F) {
  return F.Walk > 1 ? fmt::format ("walk {} {}", F.Walk, F.Location.ToString ()) : F.Location.ToString ();
}

std::string EntryText (const ExpectedEntry &E) {
  std::string S = fmt::format ("offset {:#x} {}", E.Offset, E.OpCode);
  if (E.Address) S += " " + *E.Address;
  if (E.Width) S += fmt::format (" width {}", *E.Width);
  if (E.Count) S += fmt::format (" count {}", *E.Count);
  if (!E.Data.empty ()) S += " data " + E.Data;
  return S;
}

std::string S3Text (const std::optional<ExpectedS3> &S) {
  if (!S) return "no S3 resume";
  return fmt::format ("{}, {} writes replayed", S->Ok ? "ok" : "failed", S->Replayed);
}

// ---- Reading ----------------------------------------------------------------------

using json = nlohmann::json;

// Keeps messages short: text of more than 40 characters is cut to 37 plus three dots, so the
// result never exceeds 40.
std::string Shown (const json &V) {
  std::string S = V.dump ();
  return S.size () > 40 ? S.substr (0, 37) + "..." : S;
}

// A value of the file with where it is: its JSON pointer (for the position)
// and its readable path (for the message), both made only on an error.
struct Value {
  // The references and string views own nothing. A Value must not outlive the parsed document, the
  // source name or the text its Section and Key were taken from.
  const PositionedJson &Doc;
  const std::string    &Source;
  const json           &V;
  std::string_view      Section;  // "functions", "boot_script", "s3", or "" for the top
  std::optional<size_t> Index;
  std::string_view      Key;

  // Each token escaped as JSON pointers write them: "~" as "~0", "/" as "~1".
  static std::string Token (std::string_view T) {
    // Built in one pass over the input, so the "~" of an escape just written is not escaped again:
    // "a/b~c" becomes "a~1b~0c".
    std::string Out;
    for (char C : T) Out += C == '~' ? std::string ("~0") : C == '/' ? std::string ("~1") : std::string (1, C);
    return Out;
  }
  // With Section "functions", Index 2 and Key "register" this gives "/functions/2/register", where
  // Path gives "functions[2].register". For the top value both are empty.
  std::string Pointer () const {
    std::string P;
    if (!Section.empty ()) P += "/" + Token (Section);
    if (Index) P += "/" + std::to_string (*Index);
    if (!Key.empty ()) P += "/" + Token (Key);
    return P;
  }
  std::string Path () const {
    std::string P (Section);
    if (Index) P += fmt::format ("[{}]", *Index);
    if (!Key.empty ()) P += (P.empty () ? "" : ".") + std::string (Key);
    return P;
  }
  // AtKey asks for the position of the member's name instead of its value. A position whose Line
  // is 0 counts as unknown: the lookup then falls back to the value's position, and if that is
  // unknown too the message names the source alone.
  [[noreturn]] void Fail (const std::string &What, bool AtKey = false) const {
    JsonPosition At = AtKey ? Doc.KeyAt (Pointer ()) : Doc.At (Pointer ());
    if (!At.Line) At = Doc.At (Pointer ());
    const std::string Where = At.Line ? fmt::format ("{}:{}:{}", Source, At.Line, At.Column) : Source;
    const std::string Path = this->Path ();
    throw BoardError (Path.empty () ? fmt::format ("{}: {}", Where, What) : fmt::format ("{}: {}: {}", Where, Path, What));
  }

  // The name must exist, because indexing a const JSON object with an absent key is undefined.
  // Callers therefore run Keys first for required members and test contains for optional ones.
  Value Member (std::string_view Name) const {
    // Only one level below an array element or a section is ever read.
    Value Out{Doc, Source, V[std::string (Name)], Section.empty () ? Name : Section, Index, Section.empty () ? "" : Name};
    return Out;
  }
  // Checks V is an object with the Required keys and no other than Optional.
  void Keys (std::initializer_list<std::string_view> Required, std::initializer_list<std::string_view> Optional = {}) const {
    if (!V.is_object ()) Fail ("expected an object {...}, got " + Shown (V));
    // Unknown keys are looked for before missing ones, so a misspelled required key is reported at
    // the misspelling and not as an absence somewhere in the object.
    for (const auto &[K, Unused] : V.items ()) {
      bool Known = false;
      for (std::string_view A : Required) Known = Known || A == K;
      for (std::string_view A : Optional) Known = Known || A == K;
      if (!Known) {
        std::string List;
        for (std::string_view A : Required) List += (List.empty () ? "" : ", ") + std::string (A);
        for (std::string_view A : Optional) List += (List.empty () ? "" : ", ") + std::string (A);
        Member (K).Fail ("unknown key (expected one of: " + List + ")", true);
      }
    }
    for (std::string_view K : Required)
      if (!V.contains (K)) Fail (fmt::format ("missing key \"{}\"", K));
  }
  uint64_t Uint (uint64_t Max) const {
    // The type test has to come first, since get would convert or throw on another type. The
    // parser stores only non-negative integers as unsigned, so -1 and 1.0 are refused along with
    // numbers above Max.
    if (!V.is_number_unsigned () || V.get<uint64_t> () > Max) Fail (fmt::format ("expected a number 0..{}, got {}", Max, Shown (V)));
    return V.get<uint64_t> ();
  }
  // The reference points into the parsed document, so copy the string if it must outlast it.
  const std::string &String () const {
    if (!V.is_string ()) Fail ("expected a string, got " + Shown (V));
    return V.get_ref<const std::string &> ();
  }
  bool Bool () const {
    if (!V.is_boolean ()) Fail ("expected true or false, got " + Shown (V));
    return V.get<bool> ();
  }
  // "0x2c" (lower- or upper-case hex digits after 0x).
  uint32_t HexNumber () const {
    if (!V.is_string ()) Fail ("expected a register \"0x...\" or null, got " + Shown (V));
    const std::string &S = V.get_ref<const std::string &> ();
    uint32_t N = 0;
    // Between one and eight digits after "0x", so the sum below cannot overflow 32 bits. A bare
    // "0x" fails on the length.
    bool Ok = S.size () > 2 && S.size () <= 10 && S[0] == '0' && S[1] == 'x';
    for (size_t I = 2; Ok && I < S.size (); ++I) {
      const char C = char (std::tolower (static_cast<unsigned char> (S[I])));
      Ok = std::isxdigit (static_cast<unsigned char> (C)) != 0;
      // For "0x2c" N goes 0, 2, 2 * 16 + 12 = 44. A character that is no hex digit also leaves a
      // meaningless N, but Ok is then false and Fail throws before N is returned.
      N = N * 16 + uint32_t (C <= '9' ? C - '0' : C - 'a' + 10);
    }
    if (!Ok) Fail ("expected a register \"0x...\" or null, got " + Shown (V));
    return N;
  }
};

ExpectedFunction ReadFunction (const Value &F) {
  F.Keys ({"function", "ssid_svid", "writer", "register"}, {"walk"});
  ExpectedFunction Out;
  const Value Loc = F.Member ("function");
  const auto  L = PciLocation::Parse (Loc.String ());
  if (!L) Loc.Fail ("expected a PCI address \"SSSS:BB:DD.F\", got " + Shown (Loc.V));
  Out.Location = *L;
  if (F.V.contains ("walk")) {
    const Value W = F.Member ("walk");
    // The limit of 1048576 keeps the cast to unsigned lossless. Zero passes Uint and needs its own
    // refusal below, as walks count from 1.
    Out.Walk = unsigned (W.Uint (1u << 20));
    if (Out.Walk == 0) W.Fail ("expected a walk number from 1, got 0");
  }
  const Value Ids = F.Member ("ssid_svid");
  const std::string &T = Ids.String ();
  // Four hex digits each, nothing else: a scanf %x would also take a sign
  // or a 0x prefix.
  bool Ok = T.size () == 9 && T[4] == ':';
  for (size_t I = 0; Ok && I < T.size (); ++I) Ok = I == 4 || std::isxdigit (static_cast<unsigned char> (T[I])) != 0;
  // The conversion runs only on text already checked, because stoul throws its own exception on
  // text without digits, and that would carry no file position.
  const unsigned Hi = Ok ? unsigned (std::stoul (T.substr (0, 4), nullptr, 16)) : 0;
  const unsigned Lo = Ok ? unsigned (std::stoul (T.substr (5), nullptr, 16)) : 0;
  if (!Ok)
    Ids.Fail ("expected \"SSID:SVID\" as 4 + 4 hex digits (\"2020:8086\"), got " + Shown (Ids.V));
  Out.SsidSvid = Hi << 16 | Lo;
  const Value Who = F.Member ("writer");
  const std::string &Name = Who.String ();
  bool Known = false;
  // Matches against WriterName, the function that also produces the name in ExpectationJson, so
  // both directions share one spelling. A new Writer value must be added to this list, or files
  // that contain it will be refused.
  for (Writer W : {Writer::Hook, Writer::Chipset, Writer::Generic, Writer::None})
    if (WriterName (W) == Name) Out.WrittenBy = W, Known = true;
  if (!Known) Who.Fail ("expected one of hook, chipset, generic, none, got " + Shown (Who.V));
  const Value Reg = F.Member ("register");
  // The key is required but may be null, which leaves Register empty: no register, as distinct
  // from register 0.
  if (!Reg.V.is_null ()) Out.Register = Reg.HexNumber ();
  return Out;
}

ExpectedEntry ReadEntry (const Value &E) {
  E.Keys ({"offset", "opcode", "data"}, {"address", "width", "count"});
  ExpectedEntry Out;
  Out.Offset = uint32_t (E.Member ("offset").Uint (UINT32_MAX));
  // Any string is accepted as opcode or address; one that the run does not produce shows up later
  // as a difference, not as a parse error.
  Out.OpCode = E.Member ("opcode").String ();
  if (E.V.contains ("address")) Out.Address = E.Member ("address").String ();
  if (E.V.contains ("width")) Out.Width = uint32_t (E.Member ("width").Uint (UINT32_MAX));
  if (E.V.contains ("count")) Out.Count = uint32_t (E.Member ("count").Uint (UINT32_MAX));
  const Value Data = E.Member ("data");
  Out.Data = Data.String ();
  // Upper-case digits are refused because the comparison is textual: "0A" would never equal the
  // "0a" that HexText makes of the same byte.
  for (char C : Out.Data)
    if (!std::isxdigit (static_cast<unsigned char> (C)) || std::isupper (static_cast<unsigned char> (C)))
      Data.Fail ("expected lower-case hex digits, got " + Shown (Data.V));
  if (Out.Data.size () % 2) Data.Fail ("expected whole bytes (an even number of hex digits), got " + Shown (Data.V));
  return Out;
}

// {"service": ..., "module": ..., "what": ...}, with "count" for that many in a row.
void ReadFindings (const Value &List, std::vector<ExpectedFinding> &Out) {
  if (!List.V.is_array ()) List.Fail ("expected an array [...], got " + Shown (List.V));
  for (size_t I = 0; I < List.V.size (); ++I) {
    // Array elements are built directly, with an Index and an empty Key, as Member only steps into
    // objects.
    const Value F{List.Doc, List.Source, List.V[I], "findings", I, ""};
    F.Keys ({"service", "module", "what"}, {"count"});
    ExpectedFinding X{F.Member ("service").String (), F.Member ("module").String (), F.Member ("what").String ()};
    size_t Count = 1;
    if (F.V.contains ("count")) {
      const Value C = F.Member ("count");
      Count = size_t (C.Uint (1u << 20));
      if (Count == 0) C.Fail ("expected a count from 1, got 0");
    }
    // A count of 3 becomes three equal elements, so a parsed list has the same shape as the one
    // ExpectationOf builds and can be counted the same way.
    Out.insert (Out.end (), Count, X);
  }
}

std::string FindingLine (const ExpectedFinding &F) {
  return fmt::format ("{} from {}: {}", F.Service, F.Module.empty () ? "the platform" : F.Module, F.What);
}

}  // namespace

// Puts a run into the form a parsed file has, so that CompareExpectation can treat both sides
// alike.
Expectation ExpectationOf (const SimulationResult &R) {
  Expectation E;
  E.BoardName = R.BoardName;
  E.Functions.reserve (R.Functions.size ());
  for (const FunctionOutcome &F : R.Functions) E.Functions.push_back ({F.Walk, F.Location, F.SsidSvid, F.WrittenBy, F.Register});
  for (const BootScriptEntry &En : R.BootScript.Decoded.Entries) {
    ExpectedEntry X{En.Offset, BootScriptOpCodeName (En.OpCode), std::nullopt, std::nullopt, std::nullopt, HexText (En.Data)};
    // Only PCI configuration writes get an address, width and count. Other opcodes leave them
    // empty, and ExpectationJson then omits the keys.
    if (En.OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE) X.Address = ScriptAddress (En), X.Width = En.Width, X.Count = En.Count;
    E.BootScript.push_back (std::move (X));
  }
  if (R.S3) E.S3 = ExpectedS3{R.S3->Ok (), R.S3->Replayed};
  // Creates the list even when nothing failed. An empty list expects no findings, whereas an
  // absent one switches their comparison off.
  E.Findings.emplace ();
  for (const Finding &F : FailingFindings (R.Findings)) E.Findings->push_back ({F.Service, F.Module, StableFindingText (F.What)});
  return E;
}

std::string ExpectationJson (const Expectation &E) {
  std::string Out;
  JsonStream  J (Out);
  J.BeginObject ().Member (kFormatKey, kFormatVersion).Member ("board", E.BoardName);
  J.Key ("functions").BeginArray ();
  for (const ExpectedFunction &F : E.Functions) {
    J.BeginObject ();
    // Omitted for walk 1, which is the default ReadFunction leaves in place when the key is
    // missing.
    if (F.Walk > 1) J.Member ("walk", F.Walk);
    J.Member ("function", F.Location.ToString ()).Member ("ssid_svid", IdsText (F.SsidSvid));
    J.Member ("writer", WriterName (F.WrittenBy)).Key ("register");
    if (F.Register) J.String (fmt::format ("{:#x}", *F.Register));
    else J.Null ();
    J.EndObject ();
  }
  J.EndArray ();
  J.Key ("boot_script").BeginArray ();
  for (const ExpectedEntry &En : E.BootScript) {
    J.BeginObject ().Member ("offset", En.Offset).Member ("opcode", En.OpCode);
    if (En.Address) J.Member ("address", *En.Address);
    if (En.Width) J.Member ("width", *En.Width);
    if (En.Count) J.Member ("count", *En.Count);
    J.Member ("data", En.Data).EndObject ();
  }
  J.EndArray ();
  J.Key ("s3");
  if (E.S3) J.BeginObject ().Member ("ok", E.S3->Ok).Member ("replayed", E.S3->Replayed).EndObject ();
  else J.Null ();
  if (E.Findings) {
    J.Key ("findings").BeginArray ();
    // Folds only neighbouring equal findings: A A B A is written as A with count 2, B, A. Reading
    // it back restores the same list in the same order.
    for (size_t I = 0; I < E.Findings->size ();) {
      const ExpectedFinding &F = (*E.Findings)[I];
      size_t End = I + 1;
      while (End < E.Findings->size () && (*E.Findings)[End] == F) ++End;
      J.BeginObject ().Member ("service", F.Service).Member ("module", F.Module).Member ("what", F.What);
      if (End - I > 1) J.Member ("count", End - I);
      J.EndObject ();
      I = End;
    }
    J.EndArray ();
  }
  J.EndObject ();
  return Out + "\n";
}

Expectation ParseExpectation (std::string_view Text, const std::string &Source) {
  const PositionedJson Doc = ParsePositionedJson (Text, Source);
  const Value Top{Doc, Source, Doc.Value, "", std::nullopt, ""};
  Top.Keys ({kFormatKey, "functions", "boot_script", "s3"}, {"board", "findings"});
  const Value Version = Top.Member (kFormatKey);
  if (Version.Uint (UINT32_MAX) != kFormatVersion) Version.Fail (fmt::format ("expected {}, got {}", kFormatVersion, Shown (Version.V)));
  Expectation E;
  if (Doc.Value.contains ("board")) E.BoardName = Top.Member ("board").String ();

  const Value Fns = Top.Member ("functions");
  if (!Fns.V.is_array ()) Fns.Fail ("expected an array [...], got " + Shown (Fns.V));
  E.Functions.reserve (Fns.V.size ());
  // A walk visits a function once: a second entry for it could not be
  // compared (the comparison matches functions by walk and address).
  std::set<std::pair<unsigned, PciLocation>> Listed;
  for (size_t I = 0; I < Fns.V.size (); ++I) {
    const Value F{Doc, Source, Fns.V[I], "functions", I, ""};
    E.Functions.push_back (ReadFunction (F));
    const ExpectedFunction &Read = E.Functions.back ();
    // The same address in walks 1 and 2 is accepted; a repeat within one walk is refused at the
    // later entry.
    if (!Listed.emplace (Read.Walk, Read.Location).second)
      F.Member ("function").Fail (fmt::format ("expected each function once per walk, got {} again", Read.Location.ToString ()));
  }

  const Value Script = Top.Member ("boot_script");
  if (!Script.V.is_array ()) Script.Fail ("expected an array [...], got " + Shown (Script.V));
  for (size_t I = 0; I < Script.V.size (); ++I) E.BootScript.push_back (ReadEntry ({Doc, Source, Script.V[I], "boot_script", I, ""}));

  const Value S3 = Top.Member ("s3");
  if (!S3.V.is_null ()) {
    S3.Keys ({"ok", "replayed"});
    E.S3 = ExpectedS3{S3.Member ("ok").Bool (), size_t (S3.Member ("replayed").Uint (UINT32_MAX))};
  }
  // emplace makes the list present before it is filled, so "findings": [] is read as an empty list
  // and not as an absent one.
  if (Doc.Value.contains ("findings")) ReadFindings (Top.Member ("findings"), E.Findings.emplace ());
  return E;
}

Expectation LoadExpectationFile (const std::string &Path, const std::string &Label) {
  return ParseExpectation (AsBoardInput ([&] { return ReadInputFile (Path, kExpectInput, Label); }), Path);
}

std::vector<std::string> CompareExpectation (const Expectation &Expected, const Expectation &Came) {
  std::vector<std::string> Out;
  using Key = std::pair<unsigned, PciLocation>;
  // Points into Came, which outlives the map. Functions are looked up by walk and address, so a
  // different order alone is no difference.
  std::map<Key, const ExpectedFunction *> Seen;
  for (const ExpectedFunction &F : Came.Functions) Seen.emplace (Key{F.Walk, F.Location}, &F);
  std::map<Key, bool> Wanted;
  for (const ExpectedFunction &F : Expected.Functions) {
    Wanted[{F.Walk, F.Location}] = true;
    auto It = Seen.find ({F.Walk, F.Location});
    if (It == Seen.end ())
      Out.push_back (fmt::format ("{}: expected {}, came nothing (not walked)", FunctionName (F), FunctionText (F)));
    else if (!(*It->second == F))
      Out.push_back (fmt::format ("{}: expected {}, came {}", FunctionName (F), FunctionText (F), FunctionText (*It->second)));
  }
  // Second pass for functions the run walked but the file lacks; their lines follow those of the
  // expected functions.
  for (const ExpectedFunction &F : Came.Functions)
    if (!Wanted.count ({F.Walk, F.Location}))
      Out.push_back (fmt::format ("{}: expected nothing (not walked), came {}", FunctionName (F), FunctionText (F)));

  // Entries are paired by index, not by content, so one entry inserted early shifts the later ones
  // and can produce a line for each of them. Where one list is shorter, its side reads "no entry".
  for (size_t I = 0; I < std::max (Expected.BootScript.size (), Came.BootScript.size ()); ++I) {
    const ExpectedEntry *X = I < Expected.BootScript.size () ? &Expected.BootScript[I] : nullptr;
    const ExpectedEntry *Y = I < Came.BootScript.size () ? &Came.BootScript[I] : nullptr;
    if (X && Y && *X == *Y) continue;
    Out.push_back (fmt::format ("boot script entry {}: expected {}, came {}", I, X ? EntryText (*X) : "no entry",
                                Y ? EntryText (*Y) : "no entry"));
  }
  // Two absent outcomes are equal; an absent one differs from any present one, even a failed
  // resume with nothing replayed.
  if (Expected.S3 != Came.S3) Out.push_back (fmt::format ("S3: expected {}, came {}", S3Text (Expected.S3), S3Text (Came.S3)));
  if (Expected.Findings && Came.Findings) {
    // By kind, in the order each first appears: how many were expected, how many came.
    std::vector<std::pair<ExpectedFinding, std::pair<size_t, size_t>>> Kinds;
    // Both lists are tallied into the same Kinds, expected in first and came in second. Expected A
    // A B against came A B B gives A 2 and 1, B 1 and 2, hence two lines. The order of findings
    // has no effect on whether they match.
    auto Count = [&] (const std::vector<ExpectedFinding> &List, bool Expecting) {
      for (const ExpectedFinding &F : List) {
        auto It = std::find_if (Kinds.begin (), Kinds.end (), [&] (const auto &K) { return K.first == F; });
        // insert may move the vector's elements, so It is taken anew from its result before the
        // count goes up.
        if (It == Kinds.end ()) It = Kinds.insert (Kinds.end (), {F, {0, 0}});
        ++(Expecting ? It->second.first : It->second.second);
      }
    };
    Count (*Expected.Findings, true);
    Count (*Came.Findings, false);
    for (const auto &[F, N] : Kinds)
      if (N.first != N.second)
        Out.push_back (fmt::format ("platform finding {}: expected {}, came {}", FindingLine (F), N.first, N.second));
  }
  return Out;
}

}  // namespace kelvane::host
