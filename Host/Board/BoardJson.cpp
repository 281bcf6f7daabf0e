/*
 * Turns the JSON text of a board file into a Board and writes a Board back as such text. Reading
 * checks size and encoding, parses the text together with its positions, then walks it through
 * Node, whose failures throw BoardError with line, column and path. An import fills the board
 * first; the file's own keys are then laid over it, and ValidateBoard sees the finished result,
 * its errors being mapped back to a place in the file. Nodes point at their parents, the parsed
 * document and the Context, so these must stay in place during the walk. Writing builds ordered
 * JSON whose declared objects take their keys from the same lists that the reader checks against.
 */
#include "Board/BoardJson.h"

#include "Board/BoardKeys.h"
#include "Board/ConfigBuilder.h"
#include "Board/Import.h"
#include "Board/PositionedJson.h"
#include "Platform/Platform.h"

#include <Guid/Guids.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace kelvane::host {

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- Names --------------------------------------------------------------------

struct StatusEntry {
  EFI_STATUS       Value;
  std::string_view Name;
};
// UEFI marks an error status by the top bit of a 64-bit value, so Err (3) gives
// 0x8000000000000003.
constexpr EFI_STATUS Err (UINT64 N) { return 0x8000000000000000ull | N; }
// Searched by name in ParseBoardStatus and by value in BoardStatusName. A value without an entry
// is written as hex, which Node::Status reads back as a number, so a gap here loses no
// information. EFI_NOT_AVAILABLE_YET has bit 61 set besides the error bit and is therefore spelled
// out in full.
constexpr StatusEntry kStatuses[] = {
    {0, "EFI_SUCCESS"},
    {Err (1), "EFI_LOAD_ERROR"},
    {Err (2), "EFI_INVALID_PARAMETER"},
    {Err (3), "EFI_UNSUPPORTED"},
    {Err (4), "EFI_BAD_BUFFER_SIZE"},
    {Err (5), "EFI_BUFFER_TOO_SMALL"},
    {Err (6), "EFI_NOT_READY"},
    {Err (7), "EFI_DEVICE_ERROR"},
    {Err (8), "EFI_WRITE_PROTECTED"},
    {Err (9), "EFI_OUT_OF_RESOURCES"},
    {Err (10), "EFI_VOLUME_CORRUPTED"},
    {Err (11), "EFI_VOLUME_FULL"},
    {Err (12), "EFI_NO_MEDIA"},
    {Err (13), "EFI_MEDIA_CHANGED"},
    {Err (14), "EFI_NOT_FOUND"},
    {Err (15), "EFI_ACCESS_DENIED"},
    {Err (16), "EFI_NO_RESPONSE"},
    {Err (17), "EFI_NO_MAPPING"},
    {Err (18), "EFI_TIMEOUT"},
    {Err (19), "EFI_NOT_STARTED"},
    {Err (20), "EFI_ALREADY_STARTED"},
    {Err (21), "EFI_ABORTED"},
    {Err (25), "EFI_INCOMPATIBLE_VERSION"},
    {Err (26), "EFI_SECURITY_VIOLATION"},
    {Err (27), "EFI_CRC_ERROR"},
    {0xA000000000000002ull, "EFI_NOT_AVAILABLE_YET"},
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL"},
};

// A GUID as a board file names it: by its name when board files take it.
std::string BoardGuidText (const Guid &G) {
  // The InBoardFiles filter is the one Node::GuidValue applies, so a name written here is a name
  // the reader accepts.
  for (const NamedGuid &E : GuidNames ())
    if (E.InBoardFiles && Guid::FromEfi (*E.Guid) == G) return std::string (E.Name);
  return G.ToString ();
}

// ---- UTF-8 <-> UTF-16 for variable names ----------------------------------------

std::optional<std::u16string> Utf8ToUtf16 (std::string_view S) {
  // Decodes one code point per round and gives nullopt at the first malformed sequence. The bytes
  // C3 A9 give 0x03 from the lead byte, then (0x03 << 6) | 0x29 = 0xE9. An empty input gives an
  // empty string, which the caller has to refuse itself.
  std::u16string Out;
  for (size_t I = 0; I < S.size ();) {
    unsigned char C = static_cast<unsigned char> (S[I]);
    uint32_t CodePoint;
    size_t   N;
    // The top bits of the lead byte tell the sequence length N, and the mask keeps its payload
    // bits. A continuation byte (0x80..0xBF) in this place matches no case and ends in nullopt.
    if (C < 0x80) { CodePoint = C; N = 1; }
    else if ((C & 0xE0) == 0xC0) { CodePoint = C & 0x1F; N = 2; }
    else if ((C & 0xF0) == 0xE0) { CodePoint = C & 0x0F; N = 3; }
    else if ((C & 0xF8) == 0xF0) { CodePoint = C & 0x07; N = 4; }
    else return std::nullopt;
    // A sequence cut off by the end of the text must stop here, or the loop below would read past
    // the view.
    if (I + N > S.size ()) return std::nullopt;
    for (size_t K = 1; K < N; ++K) {
      unsigned char D = static_cast<unsigned char> (S[I + K]);
      if ((D & 0xC0) != 0x80) return std::nullopt;
      CodePoint = (CodePoint << 6) | (D & 0x3F);
    }
    I += N;
    // NUL is refused as part of a name, surrogate values are not characters of their own, and a
    // four-byte sequence can reach 0x1FFFFF, beyond the last code point 0x10FFFF.
    if (CodePoint == 0 || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF) || CodePoint > 0x10FFFF) return std::nullopt;
    if (CodePoint >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
      // upper ten bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
      CodePoint -= 0x10000;
      Out.push_back (static_cast<char16_t> (0xD800 + (CodePoint >> 10)));
      Out.push_back (static_cast<char16_t> (0xDC00 + (CodePoint & 0x3FF)));
    } else {
      Out.push_back (static_cast<char16_t> (CodePoint));
    }
  }
  return Out;
}

// The way back from Utf8ToUtf16, but without a failure result: a surrogate that has no partner
// goes through the three-byte branch. Those bytes are not valid UTF-8, and the dump at the end of
// BoardToJson replaces them rather than throwing.
std::string Utf16ToUtf8 (const std::u16string &S) {
  std::string Out;
  for (size_t I = 0; I < S.size (); ++I) {
    uint32_t C = S[I];
    // The bound on I + 1 comes before the look at the next unit, so a high surrogate at the very
    // end is not paired with anything. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < S.size () && S[I + 1] >= 0xDC00 && S[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (S[I + 1] - 0xDC00);
      // The low surrogate has been used up; without this step it would be encoded a second time on
      // its own.
      ++I;
    }
    if (C < 0x80) {
      Out += static_cast<char> (C);
    } else if (C < 0x800) {
      Out += static_cast<char> (0xC0 | (C >> 6));
      Out += static_cast<char> (0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += static_cast<char> (0xE0 | (C >> 12));
      Out += static_cast<char> (0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char> (0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char> (0xF0 | (C >> 18));
      Out += static_cast<char> (0x80 | ((C >> 12) & 0x3F));
      Out += static_cast<char> (0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char> (0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// ---- Reading ----------------------------------------------------------------------

struct Context {
  // A reference, not a copy: ParseBoardJson keeps the document on its stack until the whole board
  // has been read.
  const PositionedJson &Doc;
  std::string           Source;
};

// The value as JSON text for the "got ..." part of a message. Long values are cut to 37 characters
// plus "...", 40 in all, so that a large array does not fill the error.
std::string Shown (const json &V) {
  std::string S = V.dump ();
  if (S.size () > 40) S = S.substr (0, 37) + "...";
  return S;
}

// Gives -1 for a character that is no hex digit; callers test for a negative result before they
// use the value.
int HexValue (char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Decimal, or hex with a 0x prefix; nullopt when malformed or above 64 bits.
std::optional<uint64_t> ParseNumberText (std::string_view S) {
  // Hex needs at least one digit after the prefix. A bare "0x" is thus taken as decimal and fails
  // at the 'x'. Signs, spaces and digit separators fail in the same way.
  bool Hex = S.size () > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X');
  std::string_view Digits = Hex ? S.substr (2) : S;
  if (Digits.empty ()) return std::nullopt;
  uint64_t V = 0;
  const uint64_t Base = Hex ? 16 : 10;
  for (char C : Digits) {
    int D = Hex ? HexValue (C) : (C >= '0' && C <= '9' ? C - '0' : -1);
    // Tests for overflow before multiplying, since V * Base + D fits exactly when V <= (UINT64_MAX
    // - D) / Base. For 18446744073709551615 the last step has V = 1844674407370955161 and D = 5,
    // which just passes; with a last digit of 6 the bound drops by one and the text is refused. D
    // < 0 is tested first because the cast would turn it into a huge number.
    if (D < 0 || V > (UINT64_MAX - uint64_t (D)) / Base) return std::nullopt;
    V = V * Base + uint64_t (D);
  }
  return V;
}

// A value of the document. It knows its parent and its key or index, and
// makes its JSON pointer (for its position) and its readable path (for
// messages: "functions[3].capabilities[0].id") only when a message needs
// them, so reading a large board builds no string per value. A node must not
// outlive the node it was reached from.
class Node {
 public:
  // Makes the root, which has no parent and so an empty path and pointer. The nodes below it come
  // from Child and At, which set the parent.
  Node (const Context &Ctx, const json &V) : Ctx_ (&Ctx), V_ (&V) {}

  const json &Raw () const { return *V_; }

  // Built from the root down by recursion: "functions", then "[3]", then ".vendor_id". The root's
  // empty path is why a top-level key gets no leading dot.
  std::string Path () const {
    if (!Parent_) return "";
    std::string P = Parent_->Path ();
    if (IsIndex_) return P + fmt::format ("[{}]", Index_);
    return P.empty () ? std::string (Key_) : P + "." + std::string (Key_);
  }
  // The same walk as Path, but in JSON pointer form, such as "/functions/3/vendor_id", which is
  // what the document's position lookups take.
  std::string Pointer () const {
    if (!Parent_) return "";
    std::string P = Parent_->Pointer () + "/";
    if (IsIndex_) return P + std::to_string (Index_);
    // '~' and '/' are special in a JSON pointer and must be escaped: a key "a/b" becomes "a~1b".
    // Unescaped, it would read as two steps and miss the value.
    for (char C : Key_) P += C == '~' ? "~0" : C == '/' ? "~1" : std::string (1, C);
    return P;
  }

  [[noreturn]] void Fail (const std::string &What) const { FailAt (Ctx_->Doc.At (Pointer ()), What); }
  // For messages about the key itself (an unknown key points at the key).
  [[noreturn]] void FailKey (const std::string &What) const {
    JsonPosition P = Ctx_->Doc.KeyAt (Pointer ());
    FailAt (P.Line ? P : Ctx_->Doc.At (Pointer ()), What);
  }
  [[noreturn]] void FailAt (JsonPosition P, const std::string &What) const {
    // Without a known line the message starts with the source name alone instead of a misleading
    // "0:0".
    std::string Where = P.Line ? fmt::format ("{}:{}:{}", Ctx_->Source, P.Line, P.Column) : Ctx_->Source;
    std::string Path = this->Path ();
    // The root's path is empty, so it is left out rather than leaving an empty field between two
    // colons.
    throw BoardError (Path.empty () ? fmt::format ("{}: {}", Where, What) : fmt::format ("{}: {}: {}", Where, Path, What));
  }

  bool IsNull () const { return V_->is_null (); }

  // An object whose keys are all declared at P (BoardKeys.h).
  void ExpectObject (KeyPlace P) const {
    // Refusing unknown keys makes a misspelt optional key an error; otherwise it would be ignored
    // and the default would quietly stand. The allowed list comes from the declaration the writer
    // also uses.
    const std::vector<std::string_view> Allowed = KeysAt (P);
    if (!V_->is_object ()) Fail ("expected an object {...}, got " + Shown (*V_));
    for (const auto &[Key, Unused] : V_->items ()) {
      bool Ok = false;
      for (std::string_view A : Allowed) Ok = Ok || A == Key;
      if (!Ok) {
        std::string List;
        for (std::string_view A : Allowed) List += (List.empty () ? "" : ", ") + std::string (A);
        // Key was just taken from this object, so Get cannot come back empty here.
        Get (Key)->FailKey ("unknown key (expected one of: " + List + ")");
      }
    }
  }

  // Gives nullopt for an absent key and also when this value is not an object. A key whose value
  // is null does give a node, which lets ReadBoard tell "null" from "not given".
  std::optional<Node> Get (std::string_view Key) const {
    if (!V_->is_object ()) return std::nullopt;
    auto It = V_->find (Key);
    if (It == V_->end ()) return std::nullopt;
    // Passes the key string held by the document, not the caller's Key: Key_ is a view, and the
    // caller's text may be a temporary that is gone before the node is.
    return Child (It.key (), *It);
  }
  // The element at Index of an array.
  Node At (size_t Index) const {
    // Does not check Index, and indexing a const JSON array past its end is undefined. Items stays
    // below the size, and FailAtSubject compares with it first.
    Node N (*Ctx_, (*V_)[Index]);
    N.Parent_ = this;
    N.IsIndex_ = true;
    N.Index_ = Index;
    return N;
  }

  // An absent key has no position of its own, so the error is placed at the object that lacks it.
  Node Need (std::string_view Key) const {
    auto N = Get (Key);
    if (!N) Fail (fmt::format ("missing key \"{}\"", Key));
    return *N;
  }

  // The limit is tested before nodes are made, so an oversized array costs no memory here. The
  // returned nodes point at this node, which has to outlive the vector.
  std::vector<Node> Items (size_t Max) const {
    if (!V_->is_array ()) Fail ("expected an array [...], got " + Shown (*V_));
    if (V_->size () > Max) Fail (fmt::format ("{} entries; at most {}", V_->size (), Max));
    std::vector<Node> Out;
    Out.reserve (V_->size ());
    for (size_t I = 0; I < V_->size (); ++I) Out.push_back (At (I));
    return Out;
  }

  // A number: a JSON integer, or a string in decimal or 0x-prefixed hex.
  uint64_t Uint (uint64_t Max) const {
    const std::string Expected = fmt::format ("expected a number 0..{:#x}", Max);
    std::optional<uint64_t> V;
    // Holds for values stored as unsigned integers. Negative numbers, fractions and booleans leave
    // V empty and fail below together with malformed text and values above Max.
    if (V_->is_number_unsigned ()) V = V_->get<uint64_t> ();
    else if (V_->is_string ()) V = ParseNumberText (V_->get_ref<const std::string &> ());
    if (!V || *V > Max) Fail (Expected + ", got " + Shown (*V_));
    return *V;
  }
  // The narrowing casts here and in the two methods below lose nothing, because Uint has already
  // refused what lies above its limit.
  uint8_t  U8 () const { return static_cast<uint8_t> (Uint (0xFF)); }
  uint16_t U16 () const { return static_cast<uint16_t> (Uint (0xFFFF)); }
  uint32_t U32 () const { return static_cast<uint32_t> (Uint (0xFFFFFFFF)); }

  bool Bool () const {
    if (!V_->is_boolean ()) Fail ("expected true or false, got " + Shown (*V_));
    return V_->get<bool> ();
  }

  std::string Str () const {
    if (!V_->is_string ()) Fail ("expected a string, got " + Shown (*V_));
    return V_->get<std::string> ();
  }

  // Known names are tried first and must match exactly, including case; other text must parse as a
  // GUID.
  Guid GuidValue () const {
    std::string S = Str ();
    for (const NamedGuid &E : GuidNames ())
      if (E.InBoardFiles && E.Name == S) return Guid::FromEfi (*E.Guid);
    auto G = Guid::Parse (S);
    if (!G) Fail ("expected a GUID \"XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\" or a known name, got " + Shown (*V_));
    return *G;
  }

  // Accepts a name from kStatuses, an unsigned JSON number, or a number as text, so the hex that
  // BoardStatusName writes for an unnamed status can be read again.
  EFI_STATUS Status () const {
    if (V_->is_string ()) {
      const std::string &S = V_->get_ref<const std::string &> ();
      if (auto St = ParseBoardStatus (S)) return *St;
      // Text that starts with "EFI_" cannot be a number, so it is reported as an unknown name
      // instead of falling through to the less helpful number message.
      if (S.rfind ("EFI_", 0) == 0) Fail ("unknown status name " + Shown (*V_));
    }
    if (!V_->is_string () && !V_->is_number_unsigned ())
      Fail ("expected a status name such as \"EFI_UNSUPPORTED\" or a number, got " + Shown (*V_));
    return Uint (UINT64_MAX);
  }

  // Hex bytes: a string of hex digit pairs (spaces allowed between bytes), or
  // an array of such strings. A string may begin with "XX:", the offset of its
  // first byte, as lspci prints its rows; the offset must be the count of
  // bytes before it.
  std::vector<uint8_t> Hex (size_t MaxBytes) const {
    // Shared by the rows of an array: the offset check and the byte limit both count over the rows
    // read so far, not per row.
    std::vector<uint8_t> Out;
    auto AddString = [&] (const Node &N) {
      // T below is a view into this copy, so S has to live until the row is done.
      const std::string S = N.Str ();
      std::string_view  T = S;
      size_t Colon = T.find (':');
      if (Colon != std::string_view::npos) {
        uint64_t Off = 0;
        std::string_view Prefix = T.substr (0, Colon);
        // At most four hex digits, without a "0x" prefix, as 'x' is not a hex digit. An empty
        // prefix, as in \": 86\", is refused too.
        bool Ok = !Prefix.empty () && Prefix.size () <= 4;
        for (char C : Prefix) {
          int D = HexValue (C);
          Ok = Ok && D >= 0;
          Off = Off * 16 + uint64_t (D < 0 ? 0 : D);
        }
        if (!Ok) N.Fail ("expected an offset \"XX:\" before the bytes, got " + Shown (N.Raw ()));
        // Catches a lost, doubled or misplaced row. After a first row of 16 bytes the next offset
        // must read "10:", since 0x10 is 16.
        if (Off != Out.size ())
          N.Fail (fmt::format ("row offset {:#x} does not follow the {:#x} bytes before it", Off, Out.size ()));
        T = T.substr (Colon + 1);
      }
      for (size_t I = 0; I < T.size ();) {
        if (T[I] == ' ' || T[I] == '\t' || T[I] == '\n') {
          ++I;
          continue;
        }
        int Hi = HexValue (T[I]);
        // A single digit at the end of the text has no partner and gets -1, which fails just
        // below.
        int Lo = I + 1 < T.size () ? HexValue (T[I + 1]) : -1;
        // The message counts characters from 1 in the text as given, so the length of the removed
        // prefix is added back. In "10: 8g" the bad pair is at I = 1 of " 8g"; 1 + 1 + 3 gives
        // character 5. The two digits must stand together: "8680" is fine, "8 6" is not.
        if (Hi < 0 || Lo < 0)
          N.Fail (fmt::format ("character {} ('{}') is not part of a hex byte", I + 1 + (S.size () - T.size ()),
                               T.substr (I, 2)));
        // Tested before the push, so exactly MaxBytes bytes still pass.
        if (Out.size () >= MaxBytes) N.Fail (fmt::format ("more than {} bytes", MaxBytes));
        Out.push_back (static_cast<uint8_t> (Hi * 16 + Lo));
        I += 2;
      }
    };
    if (V_->is_array ()) {
      // MaxBytes also bounds the number of rows. A row that is itself an array is refused by Str
      // inside AddString.
      for (const Node &Row : Items (MaxBytes)) AddString (Row);
    } else if (V_->is_string ()) {
      AddString (*this);
    } else {
      Fail ("expected hex bytes (a string like \"86 80 ...\" or an array of such rows), got " + Shown (*V_));
    }
    return Out;
  }

 private:
  Node Child (std::string_view Key, const json &V) const {
    Node N (*Ctx_, V);
    N.Parent_ = this;
    N.Key_ = Key;
    return N;
  }

  const Context   *Ctx_;
  const json      *V_;
  // Not owned, and null for the root alone. Copies of a node share the parent, which must neither
  // end nor move in memory while a message may still need the path.
  const Node      *Parent_ = nullptr;
  std::string_view Key_;          // in the document, which outlives every node
  size_t           Index_ = 0;
  // Tells which of Key_ and Index_ counts: set by At for array elements, left false by Child. The
  // root uses neither.
  bool             IsIndex_ = false;
};

PciLocation ReadLocation (const Node &N) {
  auto L = PciLocation::Parse (N.Str ());
  if (!L) N.Fail ("expected a PCI address \"BB:DD.F\" or \"SSSS:BB:DD.F\" (device 00..1f, function 0..7), got " +
                  Shown (N.Raw ()));
  return *L;
}

// Bytes at offsets: an object offset -> hex bytes ({"0x40": "01 02"}), in
// the object's order, each with its node for messages. The nodes refer to N.
std::vector<std::pair<ConfigBytes, Node>> ReadBytesAt (const Node &N) {
  if (!N.Raw ().is_object ()) N.Fail ("expected an object {\"0x40\": \"01 02\", ...}, got " + Shown (N.Raw ()));
  std::vector<std::pair<ConfigBytes, Node>> Out;
  // Objects in nlohmann::json are sorted by key text, not kept in file order, so "0x100" comes
  // before "0x40". ReadReset therefore sorts by number.
  for (const auto &[Key, Unused] : N.Raw ().items ()) {
    Node Item = *N.Get (Key);
    // Keys may be decimal or hex, so "64" and "0x40" are two different JSON keys for one offset
    // and both are returned here. For reset bytes ReadReset then reports them as overlapping.
    auto Off = ParseNumberText (Key);
    if (!Off || *Off > 4095) Item.Fail ("expected an offset 0..0xfff as the key");
    // Bounds the length by itself, not offset plus length: the size of the function's space is not
    // known at this point, and ReadReset checks against it later.
    Out.push_back ({ConfigBytes{static_cast<uint16_t> (*Off), Item.Hex (4096)}, Item});
  }
  return Out;
}

// Sets the fields whose keys are present and leaves the others as the caller had them.
// ReadFunction relies on this when it puts an imported configuration into F beforehand.
void ReadFunctionFields (const Node &N, FunctionFields &F) {
  if (auto V = N.Get ("config")) F.Config = V->Hex (4096);
  if (auto V = N.Get ("size")) {
    F.Size = static_cast<uint16_t> (V->Uint (4096));
    if (F.Size != 256 && F.Size != 4096) V->Fail ("expected 256 or 4096");
    // "config" has to be read before this test. F.Config may also have come from an imported
    // function, so an entry that replaces one cannot give "size" either; the configuration already
    // fixes it.
    if (F.Config) V->Fail ("give either \"config\" or \"size\", not both");
  }
  if (auto V = N.Get ("vendor_id")) F.VendorId = V->U16 ();
  if (auto V = N.Get ("device_id")) F.DeviceId = V->U16 ();
  if (auto V = N.Get ("command")) F.Command = V->U16 ();
  if (auto V = N.Get ("status")) F.Status = V->U16 ();
  if (auto V = N.Get ("revision")) F.Revision = V->U8 ();
  // The class code is three bytes: base class, sub-class and programming interface, such as
  // 0x010601 for an AHCI controller.
  if (auto V = N.Get ("class")) F.ClassCode = static_cast<uint32_t> (V->Uint (0xFFFFFF));
  if (auto V = N.Get ("header_type")) F.HeaderType = V->U8 ();
  if (auto B = N.Get ("bridge")) {
    B->ExpectObject (KeyPlace::Bridge);
    if (auto V = B->Get ("primary")) F.PrimaryBus = V->U8 ();
    if (auto V = B->Get ("secondary")) F.SecondaryBus = V->U8 ();
    if (auto V = B->Get ("subordinate")) F.SubordinateBus = V->U8 ();
  }
  if (auto V = N.Get ("subsystem_vendor_id")) F.SubsystemVendorId = V->U16 ();
  if (auto V = N.Get ("subsystem_id")) F.SubsystemId = V->U16 ();
  if (auto Caps = N.Get ("capabilities")) {
    for (const Node &C : Caps->Items (64)) {
      C.ExpectObject (KeyPlace::Capability);
      CapabilityEntry S;
      S.Offset = C.Need ("offset").U8 ();
      S.Id = C.Need ("id").U8 ();
      // Left unset when the key is absent, so that BuildConfig can tell "not given" from an
      // explicit 0.
      if (auto V = C.Get ("next")) S.Next = V->U8 ();
      if (auto V = C.Get ("data")) S.Data = V->Hex (4096);
      F.Capabilities.push_back (std::move (S));
    }
  }
  if (auto V = N.Get ("capability_pointer")) F.CapabilityPointer = V->U8 ();
  // Each entry becomes a patch, in the order ReadBytesAt returns them. The temporary vector lives
  // until the loop ends, so its bytes can be moved out.
  if (auto Bytes = N.Get ("bytes"))
    for (auto &[At, Unused] : ReadBytesAt (*Bytes)) F.Patches.emplace_back (At.Offset, std::move (At.Bytes));
}

// The reset bytes of a function whose space is Size bytes: each entry
// inside it, none overlapping another.
std::vector<ConfigBytes> ReadReset (const Node &N, size_t Size) {
  std::vector<std::pair<ConfigBytes, Node>> Entries = ReadBytesAt (N);
  // Ascending order lets the overlap test look at the previous entry alone and gives the order
  // that BoardFunction::Reset requires.
  std::stable_sort (Entries.begin (), Entries.end (),
                    [] (const auto &A, const auto &B) { return A.first.Offset < B.first.Offset; });
  std::vector<ConfigBytes> Out;
  for (auto &[At, Item] : Entries) {
    if (At.Bytes.empty ()) Item.Fail ("expected at least one byte");
    // The sum is made in size_t, so an offset near 4095 with a long run of bytes cannot wrap round
    // in 16 bits.
    if (At.Offset + At.Bytes.size () > Size)
      Item.Fail (fmt::format ("{} bytes at 0x{:x} run past the {}-byte config space", At.Bytes.size (), At.Offset, Size));
    // Entries that touch are allowed: four bytes at 0x40 end before 0x44, so a next entry at 0x44
    // passes and one at 0x43 fails.
    if (!Out.empty () && At.Offset < Out.back ().Offset + Out.back ().Bytes.size ())
      Item.Fail (fmt::format ("0x{:x}+{} overlaps the bytes given at 0x{:x}", At.Offset, At.Bytes.size (),
                              Out.back ().Offset));
    Out.push_back (std::move (At));
  }
  return Out;
}

// The write-once ranges of a function whose space is Size bytes: each inside
// it, none overlapping another; in ascending order.
std::vector<WriteOnceRange> ReadWriteOnce (const Node &N, size_t Size) {
  std::vector<Node> Items = N.Items (4096);
  // The second member is the entry's index in the file, kept because sorting loses it and the
  // overlap message needs it.
  std::vector<std::pair<WriteOnceRange, size_t>> Ranges;
  for (size_t I = 0; I < Items.size (); ++I) {
    const Node &R = Items[I];
    R.ExpectObject (KeyPlace::WriteOnce);
    WriteOnceRange W;
    W.Offset = static_cast<uint16_t> (R.Need ("offset").Uint (4095));
    W.Length = static_cast<uint16_t> (R.Need ("length").Uint (4096));
    // A range may end exactly at the end of the space: 0xFFC + 4 is 4096 and fits a 4096-byte
    // function. An empty range is refused as well.
    if (W.Length == 0 || size_t (W.Offset) + W.Length > Size)
      R.Fail (fmt::format ("range 0x{:x}+{} lies outside the {}-byte config space", W.Offset, W.Length, Size));
    if (auto V = R.Get ("written_before_boot")) W.WrittenBeforeBoot = V->Bool ();
    Ranges.emplace_back (W, I);
  }
  std::stable_sort (Ranges.begin (), Ranges.end (),
                    [] (const auto &A, const auto &B) { return A.first.Offset < B.first.Offset; });
  std::vector<WriteOnceRange> Out;
  for (size_t K = 0; K < Ranges.size (); ++K) {
    if (K > 0) {
      const auto &[Previous, PreviousIndex] = Ranges[K - 1];
      const auto &[Range, Index] = Ranges[K];
      // Comparing neighbours is enough: the first overlap throws, so the ranges before this one
      // are disjoint and the previous one reaches furthest.
      if (Range.Offset < Previous.Offset + Previous.Length) {
        // Placed at the later of the two in the file, naming the other.
        const bool Later = Index > PreviousIndex;
        // Say the file lists 0x44+4 first and 0x40+8 second. After sorting, Previous is 0x40+8
        // with the greater file index, so Later is false, Here is 0x40+8, and the error is placed
        // at the second entry and names the first.
        const WriteOnceRange &Here = Later ? Range : Previous, &There = Later ? Previous : Range;
        Items[std::max (Index, PreviousIndex)].Fail (fmt::format ("range 0x{:x}+{} overlaps {} (0x{:x}+{})", Here.Offset,
                                                                  Here.Length, Items[std::min (Index, PreviousIndex)].Path (),
                                                                  There.Offset, There.Length));
      }
    }
    Out.push_back (Ranges[K].first);
  }
  return Out;
}

// Imported is the function an import found at the same address, or null. Its values are copied as
// a starting point and the keys of N are laid over them; the import itself is not changed here.
BoardFunction ReadFunction (const Node &N, const BoardFunction *Imported) {
  N.ExpectObject (KeyPlace::Function);
  BoardFunction Fn;
  Fn.Location = ReadLocation (N.Need ("address"));
  FunctionFields F;
  if (Imported) {
    // Makes the imported space the base for the single fields of the file, so an entry can change
    // just "vendor_id" and keep the other bytes. A "config" key replaces it as a whole.
    F.Config = Imported->Config;
    Fn.ReadOnly = Imported->ReadOnly;
    Fn.Reset = Imported->Reset;
    Fn.WriteOnce = Imported->WriteOnce;
    Fn.Label = Imported->Label;
  }
  ReadFunctionFields (N, F);
  // An imported configuration counts as "config" here, so such an entry needs neither ID.
  if (!F.Config && (!F.VendorId || !F.DeviceId))
    N.Fail ("a function without \"config\" needs \"vendor_id\" and \"device_id\"");
  // BuildConfig knows nothing of the file; its invalid_argument is turned into a BoardError placed
  // at this function.
  try {
    Fn.Config = BuildConfig (F);
  } catch (const std::invalid_argument &E) {
    N.Fail (E.what ());
  }
  if (auto V = N.Get ("label")) Fn.Label = V->Str ();
  if (auto Ro = N.Get ("read_only")) {
    // The list in the file replaces the imported one instead of adding to it, so an empty array
    // removes the imported ranges.
    Fn.ReadOnly.clear ();
    for (const Node &R : Ro->Items (4096)) {
      R.ExpectObject (KeyPlace::ReadOnly);
      ReadOnlyRange Range;
      Range.Offset = static_cast<uint16_t> (R.Need ("offset").Uint (4095));
      // A missing length means one byte.
      Range.Length = static_cast<uint16_t> (R.Get ("length") ? R.Need ("length").Uint (4096) : 1);
      // Checked against the finished configuration, which is why BuildConfig must have run before
      // the ranges are read. The same goes for "reset" and "write_once" below.
      if (Range.Length == 0 || size_t (Range.Offset) + Range.Length > Fn.Config.size ())
        R.Fail (fmt::format ("range 0x{:x}+{} lies outside the {}-byte config space", Range.Offset, Range.Length,
                             Fn.Config.size ()));
      Fn.ReadOnly.push_back (Range);
    }
  }
  if (auto R = N.Get ("reset")) Fn.Reset = ReadReset (*R, Fn.Config.size ());
  if (auto W = N.Get ("write_once")) Fn.WriteOnce = ReadWriteOnce (*W, Fn.Config.size ());
  return Fn;
}

BoardRootBridge ReadRootBridge (const Node &N) {
  N.ExpectObject (KeyPlace::RootBridge);
  BoardRootBridge R;
  if (auto V = N.Get ("segment")) R.Segment = V->U16 ();
  R.BusStart = N.Need ("bus_start").U8 ();
  if (auto V = N.Get ("bus_end")) R.BusEnd = V->U8 ();
  // Tested even when "bus_end" is absent, because the default of BoardRootBridge then has to fit
  // the given start.
  if (R.BusEnd < R.BusStart) N.Fail (fmt::format ("bus_end {:#x} lies below bus_start {:#x}", R.BusEnd, R.BusStart));
  if (auto Res = N.Get ("resources")) {
    for (const Node &D : Res->Items (64)) {
      D.ExpectObject (KeyPlace::Resource);
      AddressSpace A;
      std::string Type = D.Need ("type").Str ();
      // The codes are those of ACPI address space descriptors: 0 memory, 1 I/O, 2 bus numbers.
      // BoardToJson maps them back to the same words.
      if (Type == "mem") A.ResType = 0;
      else if (Type == "io") A.ResType = 1;
      else if (Type == "bus") A.ResType = 2;
      else D.Need ("type").Fail ("expected \"mem\", \"io\" or \"bus\", got " + Shown (json (Type)));
      A.Min = D.Need ("min").Uint (UINT64_MAX);
      A.Max = D.Need ("max").Uint (UINT64_MAX);
      if (auto V = D.Get ("granularity")) A.Granularity = V->Uint (UINT64_MAX);
      if (auto V = D.Get ("translation")) A.Translation = V->Uint (UINT64_MAX);
      if (auto V = D.Get ("general_flags")) A.GeneralFlags = V->U8 ();
      if (auto V = D.Get ("type_flags")) A.TypeSpecificFlags = V->U8 ();
      R.Resources.push_back (A);
    }
  }
  if (auto V = N.Get ("descriptors")) {
    // The two keys are alternative forms of one thing, and BoardToJson likewise writes just one of
    // them.
    if (N.Get ("resources")) V->Fail ("give either \"resources\" or raw \"descriptors\", not both");
    R.RawDescriptors = V->Hex (65536);
  }
  if (auto V = N.Get ("label")) R.Label = V->Str ();
  return R;
}

// Keys that are absent leave the defaults of ChipsetServicesDesc in place; the rules keep their
// order in the file.
ChipsetServicesDesc ReadChipsetServices (const Node &N) {
  N.ExpectObject (KeyPlace::ChipsetServices);
  ChipsetServicesDesc C;
  if (auto V = N.Get ("size")) C.Size = V->U32 ();
  if (auto V = N.Get ("program_chipset_ssid")) C.HasProgramChipsetSsid = V->Bool ();
  if (auto V = N.Get ("default_result")) C.DefaultResult = V->Status ();
  if (auto V = N.Get ("default_write")) C.DefaultWrite = V->Bool ();
  if (auto V = N.Get ("default_boot_script")) C.DefaultBootScript = V->Bool ();
  if (auto Rules = N.Get ("rules")) {
    for (const Node &R : Rules->Items (kMaxChipsetRules)) {
      R.ExpectObject (KeyPlace::Rule);
      ChipsetRule Rule;
      if (auto A = R.Get ("address")) {
        if (R.Get ("bus") || R.Get ("device") || R.Get ("function"))
          A->Fail ("give either \"address\" or \"bus\"/\"device\"/\"function\", not both");
        PciLocation L = ReadLocation (*A);
        // A rule has no field for a segment, so a non-zero one is refused rather than dropped
        // without notice.
        if (L.Segment != 0) A->Fail ("the chipset services see no segment: give \"BB:DD.F\"");
        Rule.Bus = L.Bus;
        Rule.Device = L.Device;
        Rule.Function = L.Function;
      }
      if (auto V = R.Get ("bus")) Rule.Bus = V->U8 ();
      // PCI has five bits for the device and three for the function, hence 31 and 7.
      if (auto V = R.Get ("device")) Rule.Device = static_cast<uint8_t> (V->Uint (31));
      if (auto V = R.Get ("function")) Rule.Function = static_cast<uint8_t> (V->Uint (7));
      if (auto V = R.Get ("vendor_id")) Rule.VendorId = V->U16 ();
      if (auto V = R.Get ("device_id")) Rule.DeviceId = V->U16 ();
      if (auto V = R.Get ("result")) Rule.Result = V->Status ();
      if (auto V = R.Get ("write")) Rule.Write = V->Bool ();
      if (auto V = R.Get ("boot_script")) Rule.BootScript = V->Bool ();
      C.Rules.push_back (Rule);
    }
  }
  return C;
}

FlashMapDesc ReadFlashMap (const Node &N) {
  N.ExpectObject (KeyPlace::FlashMap);
  FlashMapDesc M;
  if (auto V = N.Get ("digest_algorithm")) M.DigestAlgorithm = V->U8 ();
  if (auto V = N.Get ("corrupt_checksum")) M.CorruptChecksum = V->Bool ();
  if (auto V = N.Get ("current_sku")) M.CurrentSku = V->U16 ();
  if (auto Regions = N.Get ("regions")) {
    for (const Node &R : Regions->Items (kMaxFlashRegions)) {
      R.ExpectObject (KeyPlace::Region);
      FlashRegionDesc D;
      D.Type = R.Need ("type").GuidValue ();
      if (auto V = R.Get ("id")) {
        if (R.Get ("sku")) V->Fail ("give either \"id\" or \"sku\", not both");
        auto Bytes = V->Hex (16);
        // The limit of 16 in the call above bounds this copy. Fewer bytes fill the front of the ID
        // and leave the rest at its initial value.
        std::copy (Bytes.begin (), Bytes.end (), D.Id.begin ());
      }
      if (auto S = R.Get ("sku")) {
        S->ExpectObject (KeyPlace::Sku);
        // "sku" is a readable way to give the first six ID bytes: sku_id, selector and flags as
        // 16-bit words, low byte first. A sku_id of 0x1234 puts 0x34 in Id[0] and 0x12 in Id[1];
        // missing flags count as 0.
        uint16_t Words[3] = {S->Need ("sku_id").U16 (), S->Need ("selector").U16 (),
                             S->Get ("flags") ? S->Need ("flags").U16 () : uint16_t (0)};
        for (size_t I = 0; I < 3; ++I) {
          D.Id[2 * I] = static_cast<uint8_t> (Words[I]);
          D.Id[2 * I + 1] = static_cast<uint8_t> (Words[I] >> 8);
        }
      }
      // Has to be read before "contents", whose length is compared with it.
      D.Size = R.Need ("size").Uint (kMaxFlashRegionBytes);
      if (auto V = R.Get ("attributes")) D.Attributes = V->U32 ();
      if (auto V = R.Get ("contents")) {
        D.Contents = V->Hex (kMaxFlashRegionBytes);
        if (D.Contents.size () > D.Size)
          V->Fail (fmt::format ("{} bytes of contents exceed the region's size {}", D.Contents.size (), D.Size));
      }
      if (auto V = R.Get ("fill")) D.Fill = V->U8 ();
      if (auto V = R.Get ("corrupt_digest")) D.CorruptDigest = V->Bool ();
      M.Regions.push_back (std::move (D));
    }
  }
  return M;
}

// A board check error, placed at what it is about in the file: a function at
// its address, a root bridge, variable, HOB or flash region by its index,
// else the member of the board it concerns. What came from an import (an
// imported function, derived root bridges) is placed at the import.
[[noreturn]] void FailAtSubject (const Node &Root, const BoardCheckError &E,
                                 const std::unordered_map<PciLocation, size_t, PciLocationHash> &FileIndex,
                                 bool RootBridgesGiven) {
  using Kind = BoardErrorSubject::Kind;
  // Tries places from the most exact to the least: the item, its member of the board, the import,
  // then the whole file. Each Fail throws, so reaching the next step means the file has no such
  // place.
  const BoardErrorSubject &S = E.Subject;
  // The item (and its field) of a list, when the file has it.
  auto FailIn = [&] (const Node &List, size_t Index, const std::string &Field) {
    // Returning without a throw lets the caller go on to a wider place.
    if (!List.Raw ().is_array () || Index >= List.Raw ().size ()) return;
    Node Item = List.At (Index);
    // A field that is named but not written in the file falls back to the item. E.What is enough
    // here because the path already names the item; the wider places below use Named (), as their
    // path does not.
    if (auto F = Field.empty () ? std::nullopt : Item.Get (Field)) F->Fail (E.What);
    Item.Fail (E.What);
  };
  auto FailInMember = [&] (std::string_view Member, size_t Index, const std::string &Field) {
    if (auto L = Root.Get (Member)) FailIn (*L, Index, Field);
  };
  switch (S.Subject) {
    case Kind::Function:
      // FileIndex knows just the functions written in the file, so an error about an imported one
      // falls through to the import.
      if (auto It = FileIndex.find (S.Location); It != FileIndex.end ())
        FailInMember ("functions", It->second, S.Field.empty () ? std::string ("address") : S.Field);
      break;
    case Kind::RootBridge:
      // S.Index counts in the board. It matches the file only if the list came from there and was
      // not imported or derived.
      if (RootBridgesGiven) FailInMember ("root_bridges", S.Index, S.Field);
      break;
    case Kind::Variable: FailInMember ("variables", S.Index, S.Field); break;
    case Kind::Hob: FailInMember ("hobs", S.Index, S.Field); break;
    case Kind::FlashRegion:
      if (auto M = Root.Get ("flash_map"))
        if (auto R = M->Get ("regions")) FailIn (*R, S.Index, S.Field);
      break;
    default: break;
  }
  // A flash region gets here when its entry could not be found; it is then placed at the flash map
  // as a whole.
  std::string Member = S.Subject == Kind::FlashMap || S.Subject == Kind::FlashRegion ? std::string ("flash_map")
                       : S.Subject == Kind::Member                                   ? S.Member
                                                                                     : std::string ();
  if (!Member.empty ())
    if (auto M = Root.Get (Member)) M->Fail (E.Named ());
  if (auto Imp = Root.Get ("import")) Imp->Fail (E.Named ());
  Root.Fail (E.Named ());
}

// The order matters: the import fills the board, the file's keys replace or extend it, root
// bridges are derived once the functions are complete, and validation comes last.
Board ReadBoard (const Node &Root, const std::string &Source, const std::filesystem::path &BaseDir) {
  Root.ExpectObject (KeyPlace::TopLevel);
  Board B;
  bool  RootBridgesGiven = false;

  if (auto Imp = Root.Get ("import")) {
    Imp->ExpectObject (KeyPlace::Import);
    auto L = Imp->Get ("lspci");
    auto S = Imp->Get ("sysfs");
    // Equal truth values mean that both keys or neither were given.
    if (!!L == !!S) Imp->Fail ("expected exactly one of \"lspci\" and \"sysfs\"");
    std::filesystem::path P = (L ? *L : *S).Str ();
    // A relative path counts from BaseDir, the board file's folder when called through
    // LoadBoardFile, so it does not depend on where the program is started.
    if (P.is_relative ()) P = BaseDir / P;
    // The import's message speaks of its own file; rethrowing it through the node adds where in
    // the board file that import was asked for.
    try {
      B = L ? ImportLspciFile (P) : ImportSysfs (P);
    } catch (const BoardError &E) {
      (L ? *L : *S).Fail (std::string ("cannot import: ") + E.what ());
    }
  }
  // Set after the import, which assigns the whole board and would overwrite it.
  B.Source = Source;
  if (auto V = Root.Get ("name")) B.Name = V->Str ();

  // Where each function of the file stands in it, for messages about it.
  std::unordered_map<PciLocation, size_t, PciLocationHash> FileIndex;
  if (auto Fns = Root.Get ("functions")) {
    // Imported functions by location: a function of the file replaces the
    // imported one at its address, or is added.
    std::unordered_map<PciLocation, size_t, PciLocationHash> Imported;
    Imported.reserve (B.Functions.size ());
    // Holds indexes rather than pointers, because B.Functions grows in the loop below and may move
    // its elements.
    for (size_t I = 0; I < B.Functions.size (); ++I) Imported.emplace (B.Functions[I].Location, I);
    std::vector<Node> Items = Fns->Items (kMaxBoardFunctions);
    FileIndex.reserve (Items.size ());
    for (size_t I = 0; I < Items.size (); ++I) {
      const Node &N = Items[I];
      Node        Address = N.Need ("address");
      PciLocation L = ReadLocation (Address);
      // emplace leaves an existing entry alone, so It->second is still the first listing, which
      // the message names. It also means that an imported function is replaced at most once.
      if (auto [It, New] = FileIndex.emplace (L, I); !New)
        Address.Fail ("function " + L.ToString () + " is listed twice (first as " + Items[It->second].Path () + ")");
      auto           Existing = Imported.find (L);
      // Looked up afresh for each entry and not used after a push_back, which could leave it
      // pointing at freed memory.
      BoardFunction *Base = Existing != Imported.end () ? &B.Functions[Existing->second] : nullptr;
      BoardFunction  Fn = ReadFunction (N, Base);
      if (Base) *Base = std::move (Fn);
      else B.Functions.push_back (std::move (Fn));
    }
    // Items limited the functions of the file alone; together with the imported ones there may
    // still be too many.
    if (B.Functions.size () > kMaxBoardFunctions)
      Fns->Fail (fmt::format ("more than {} functions with the imported ones", kMaxBoardFunctions));
  }

  if (auto Rbs = Root.Get ("root_bridges")) {
    RootBridgesGiven = true;
    // Root bridges of the file replace the imported ones as a whole, and an empty array leaves the
    // board with none. Without the key an import keeps its own, and a board without import has
    // them derived from its functions.
    B.RootBridges.clear ();
    for (const Node &N : Rbs->Items (kMaxRootBridges)) B.RootBridges.push_back (ReadRootBridge (N));
  } else if (!Root.Get ("import")) {
    B.RootBridges = DeriveRootBridges (B.Functions);
  }

  // An absent key keeps what the board holds so far, while an explicit null removes it.
  // "flash_map" below works the same way.
  if (auto Cs = Root.Get ("chipset_services"))
    B.ChipsetServices = Cs->IsNull () ? std::nullopt : std::optional (ReadChipsetServices (*Cs));

  if (auto Vars = Root.Get ("variables")) {
    for (const Node &N : Vars->Items (kMaxVariables)) {
      N.ExpectObject (KeyPlace::Variable);
      BoardVariable V;
      Node NameNode = N.Need ("name");
      std::string Name = NameNode.Str ();
      auto Wide = Utf8ToUtf16 (Name);
      // Utf8ToUtf16 accepts an empty name, so that case is tested here.
      if (!Wide || Wide->empty ()) NameNode.Fail ("expected a non-empty UTF-8 name without NUL characters");
      V.Name = *Wide;
      if (auto G = N.Get ("guid")) V.Vendor = G->GuidValue ();
      else if (Name == "DebugMessageConfig") V.Vendor = Guid::FromEfi (gDebugMessageConfigGuid);
      else N.Fail ("missing key \"guid\" (only \"DebugMessageConfig\" has a default)");
      if (auto A = N.Get ("attributes")) V.Attributes = A->U32 ();
      V.Data = N.Need ("data").Hex (kMaxVariableBytes);
      B.Variables.push_back (std::move (V));
    }
  }

  if (auto Hobs = Root.Get ("hobs")) {
    for (const Node &N : Hobs->Items (kMaxHobs)) {
      N.ExpectObject (KeyPlace::Hob);
      BoardHob H;
      H.Name = N.Need ("guid").GuidValue ();
      H.Data = N.Need ("data").Hex (kMaxHobDataBytes);
      B.Hobs.push_back (std::move (H));
    }
  }

  if (auto Fm = Root.Get ("flash_map")) B.FlashMap = Fm->IsNull () ? std::nullopt : std::optional (ReadFlashMap (*Fm));

  // The allowed keys come from StandardProtocols () rather than the key declarations, so
  // ExpectObject cannot be used and the check is made by hand.
  if (auto P = Root.Get ("protocols")) {
    if (!P->Raw ().is_object ()) P->Fail ("expected an object {\"hii_font\": false, ...}");
    for (const auto &[Key, Unused] : P->Raw ().items ()) {
      Node V = *P->Get (Key);
      bool Known = false;
      for (const auto &S : StandardProtocols ()) Known = Known || S.Name == Key;
      if (!Known) {
        std::string List;
        for (const auto &S : StandardProtocols ()) List += (List.empty () ? "" : ", ") + std::string (S.Name);
        V.FailKey ("unknown standard protocol (expected one of: " + List + ")");
      }
      // Sets one entry at a time: protocols the file does not name keep their present state in the
      // map.
      B.Protocols[Key] = V.Bool ();
    }
  }

  if (auto Flow = Root.Get ("boot_flow")) {
    // The file's flow replaces the existing one as a whole, so an empty array gives a boot without
    // events. Without the key the board's own flow stays.
    B.BootFlow.clear ();
    for (const Node &N : Flow->Items (kMaxBootEvents)) {
      auto E = ParseBootEvent (N.Str ());
      if (!E)
        N.Fail ("expected one of \"pci_enumeration_complete\", \"dxe_smm_ready_to_lock\", \"exit_boot_services\", "
                "\"s3_resume\", got " + Shown (N.Raw ()));
      B.BootFlow.push_back (*E);
    }
  }

  if (auto Cpu = Root.Get ("cpu")) {
    Cpu->ExpectObject (KeyPlace::Cpu);
    if (auto V = Cpu->Get ("tsc_frequency_hz")) {
      B.TscFrequencyHz = V->Uint (UINT64_MAX);
      if (B.TscFrequencyHz == 0) V->Fail ("expected a frequency above 0");
    }
    if (auto V = Cpu->Get ("pm_timer_bits")) {
      // These are the two widths an ACPI power management timer can have. The limit of 32 makes
      // the cast harmless.
      B.PmTimerBits = static_cast<unsigned> (V->Uint (32));
      if (B.PmTimerBits != 24 && B.PmTimerBits != 32) V->Fail ("expected 24 or 32");
    }
  }

  // Runs on the complete board, since imported and written parts have to agree. FailAtSubject does
  // not return, so a board that failed the check never reaches the return below.
  try {
    ValidateBoard (B, Source);
  } catch (const BoardCheckError &E) {
    FailAtSubject (Root, E, FileIndex, RootBridgesGiven);
  }
  return B;
}

// ---- Writing ----------------------------------------------------------------------

std::string HexString (const std::vector<uint8_t> &Bytes) {
  std::string S;
  for (size_t I = 0; I < Bytes.size (); ++I) S += fmt::format ("{}{:02x}", I ? " " : "", Bytes[I]);
  return S;
}

// Up to 16 bytes become one plain string, more become rows of 16 with their offset in front: 17
// bytes give a row "00: ..." and a row "10: ..." with a single byte. Node::Hex reads both forms
// and checks the offsets.
ojson HexRows (const std::vector<uint8_t> &Bytes) {
  if (Bytes.size () <= 16) return HexString (Bytes);
  ojson Rows = ojson::array ();
  for (size_t Off = 0; Off < Bytes.size (); Off += 16) {
    std::string Row = fmt::format ("{:02x}:", Off);
    for (size_t I = Off; I < Off + 16 && I < Bytes.size (); ++I) Row += fmt::format (" {:02x}", Bytes[I]);
    Rows.push_back (Row);
  }
  return Rows;
}

// JSON has no hex numbers, so the value is written as text such as "0x1f", which Node::Uint
// accepts.
std::string Number (uint64_t V) { return fmt::format ("{:#x}", V); }

// O's keys in the order declared at P. A key the writer makes but the
// declaration lacks would make a file the reader refuses: that is a fault
// of this program, not of the board.
ojson InDeclaredOrder (KeyPlace P, const ojson &O) {
  ojson Out = ojson::object ();
  for (std::string_view K : KeysAt (P))
    if (auto It = O.find (K); It != O.end ()) Out[std::string (K)] = *It;
  // Out holds a subset of O's keys, so different sizes mean that at least one key is undeclared. A
  // logic_error is not a BoardError, which keeps it apart from errors in a board.
  if (Out.size () != O.size ())
    for (const auto &[Key, Unused] : O.items ())
      if (!Out.contains (Key))
        throw std::logic_error (fmt::format ("the board writer makes key \"{}\" not declared at {}", Key,
                                             KeyPlaceName (P)));
  return Out;
}

}  // namespace

std::optional<EFI_STATUS> ParseBoardStatus (std::string_view Name) {
  for (const StatusEntry &E : kStatuses)
    if (E.Name == Name) return E.Value;
  return std::nullopt;
}

// Falls back to hex for a status without a name; see kStatuses.
std::string BoardStatusName (EFI_STATUS Status) {
  for (const StatusEntry &E : kStatuses)
    if (E.Value == Status) return std::string (E.Name);
  return fmt::format ("{:#x}", Status);
}

std::string ReadBoundedFile (const std::filesystem::path &Path, const InputKind &Kind) {
  return AsBoardInput ([&] { return ReadInputFile (Path, Kind); });
}

Board ParseBoardJson (std::string_view Text, const std::string &Source, const std::filesystem::path &BaseDir) {
  // Comes before the parse, so an oversized text is not turned into a document first.
  if (Text.size () > kMaxInputBytes)
    throw BoardError (fmt::format ("{}: larger than {} MiB", Source, kMaxInputBytes >> 20));
  // Besides the two byte-order marks, a zero second byte gives away UTF-16: a leading '{' in
  // little-endian form is 7B 00. Without this the parser would complain about a stray character
  // and hide the real cause.
  if (Text.substr (0, 2) == "\xFF\xFE" || Text.substr (0, 2) == "\xFE\xFF" || (Text.size () > 1 && Text[1] == '\0'))
    throw BoardError (Source + ":1:1: the file is UTF-16 text; board files are UTF-8: convert it, e.g. iconv -f UTF-16 "
                               "-t UTF-8");
  if (Text.substr (0, 3) == "\xEF\xBB\xBF")
    throw BoardError (Source + ":1:1: the file begins with a UTF-8 byte-order mark; board files are UTF-8 without one: "
                               "remove its first 3 bytes");
  PositionedJson Doc = ParsePositionedJson (Text, Source);
  // Doc and Ctx stay alive until ReadBoard returns, as the nodes, their keys and their positions
  // refer to them.
  Context        Ctx{Doc, Source};
  return ReadBoard (Node (Ctx, Doc.Value), Source, BaseDir);
}

Board LoadBoardFile (const std::filesystem::path &Path) {
  std::string Text = ReadBoundedFile (Path);
  // A bare file name such as "board.json" has no parent path, so "." stands in as the base for
  // relative imports.
  return ParseBoardJson (Text, Path.string (), Path.parent_path ().empty () ? "." : Path.parent_path ());
}

// Writes the board in full with no "import" key: imported functions and derived root bridges
// appear as plain entries, so the text does not depend on other files.
std::string BoardToJson (const Board &B) {
  ojson J = ojson::object ();
  if (!B.Name.empty ()) J["name"] = B.Name;

  ojson Rbs = ojson::array ();
  for (const BoardRootBridge &R : B.RootBridges) {
    ojson O;
    O["segment"] = R.Segment;
    O["bus_start"] = Number (R.BusStart);
    O["bus_end"] = Number (R.BusEnd);
    // Raw descriptors win over resources, as ReadRootBridge refuses an entry that has both.
    if (R.RawDescriptors) {
      O["descriptors"] = HexRows (*R.RawDescriptors);
    } else if (!R.Resources.empty ()) {
      ojson Res = ojson::array ();
      for (const AddressSpace &A : R.Resources) {
        ojson D;
        D["type"] = A.ResType == 0 ? "mem" : A.ResType == 1 ? "io" : "bus";
        D["min"] = Number (A.Min);
        D["max"] = Number (A.Max);
        // Zero values here and below are left out, and the reader then keeps the defaults of
        // AddressSpace.
        if (A.Granularity) D["granularity"] = A.Granularity;
        if (A.Translation) D["translation"] = Number (A.Translation);
        if (A.GeneralFlags) D["general_flags"] = Number (A.GeneralFlags);
        if (A.TypeSpecificFlags) D["type_flags"] = Number (A.TypeSpecificFlags);
        Res.push_back (InDeclaredOrder (KeyPlace::Resource, D));
      }
      O["resources"] = Res;
    }
    if (!R.Label.empty ()) O["label"] = R.Label;
    Rbs.push_back (InDeclaredOrder (KeyPlace::RootBridge, O));
  }
  // Written even when empty: a missing key would make the reader derive root bridges from the
  // functions.
  J["root_bridges"] = Rbs;

  ojson Fns = ojson::array ();
  for (const BoardFunction &F : B.Functions) {
    ojson O;
    O["address"] = F.Location.ToString ();
    if (!F.Label.empty ()) O["label"] = F.Label;
    // The whole space is written, so the entry needs no "vendor_id", "device_id" or other single
    // fields to be read again.
    O["config"] = HexRows (F.Config);
    if (!F.ReadOnly.empty ()) {
      ojson Ro = ojson::array ();
      for (const ReadOnlyRange &R : F.ReadOnly)
        Ro.push_back (InDeclaredOrder (KeyPlace::ReadOnly, {{"offset", Number (R.Offset)}, {"length", R.Length}}));
      O["read_only"] = Ro;
    }
    if (!F.Reset.empty ()) {
      ojson Reset = ojson::object ();
      // Offsets serve as object keys, so two entries at one offset would collapse into one; this
      // relies on BoardFunction::Reset not overlapping.
      for (const ConfigBytes &R : F.Reset) Reset[Number (R.Offset)] = HexRows (R.Bytes);
      O["reset"] = Reset;
    }
    if (!F.WriteOnce.empty ()) {
      ojson Wo = ojson::array ();
      for (const WriteOnceRange &W : F.WriteOnce) {
        ojson X = {{"offset", Number (W.Offset)}, {"length", W.Length}};
        if (W.WrittenBeforeBoot) X["written_before_boot"] = true;
        Wo.push_back (InDeclaredOrder (KeyPlace::WriteOnce, X));
      }
      O["write_once"] = Wo;
    }
    Fns.push_back (InDeclaredOrder (KeyPlace::Function, O));
  }
  J["functions"] = Fns;

  if (B.ChipsetServices) {
    const ChipsetServicesDesc &C = *B.ChipsetServices;
    ojson O;
    O["size"] = C.Size;
    O["program_chipset_ssid"] = C.HasProgramChipsetSsid;
    O["default_result"] = BoardStatusName (C.DefaultResult);
    O["default_write"] = C.DefaultWrite;
    O["default_boot_script"] = C.DefaultBootScript;
    ojson Rules = ojson::array ();
    for (const ChipsetRule &R : C.Rules) {
      ojson X;
      // The short form needs all three parts. A rule with just some of them, such as a bus alone,
      // is written with separate keys, and the reader refuses a mix of the two forms.
      if (R.Bus && R.Device && R.Function) {
        X["address"] = fmt::format ("{:02x}:{:02x}.{:x}", *R.Bus, *R.Device, *R.Function);
      } else {
        if (R.Bus) X["bus"] = Number (*R.Bus);
        if (R.Device) X["device"] = Number (*R.Device);
        if (R.Function) X["function"] = *R.Function;
      }
      // The width of 6 includes the "0x", so 0x10 is written as 0x0010.
      if (R.VendorId) X["vendor_id"] = fmt::format ("{:#06x}", *R.VendorId);
      if (R.DeviceId) X["device_id"] = fmt::format ("{:#06x}", *R.DeviceId);
      X["result"] = BoardStatusName (R.Result);
      X["write"] = R.Write;
      X["boot_script"] = R.BootScript;
      Rules.push_back (InDeclaredOrder (KeyPlace::Rule, X));
    }
    O["rules"] = Rules;
    J["chipset_services"] = InDeclaredOrder (KeyPlace::ChipsetServices, O);
  }

  if (!B.Variables.empty ()) {
    ojson Vars = ojson::array ();
    // A brace list made up of pairs that start with a string becomes a JSON object, not an array
    // of arrays.
    for (const BoardVariable &V : B.Variables)
      Vars.push_back (InDeclaredOrder (KeyPlace::Variable, {{"name", Utf16ToUtf8 (V.Name)},
                                                            {"guid", BoardGuidText (V.Vendor)},
                                                            {"attributes", Number (V.Attributes)},
                                                            {"data", HexRows (V.Data)}}));
    J["variables"] = Vars;
  }

  if (!B.Hobs.empty ()) {
    ojson Hobs = ojson::array ();
    for (const BoardHob &H : B.Hobs)
      Hobs.push_back (InDeclaredOrder (KeyPlace::Hob, {{"guid", BoardGuidText (H.Name)}, {"data", HexRows (H.Data)}}));
    J["hobs"] = Hobs;
  }

  if (B.FlashMap) {
    const FlashMapDesc &M = *B.FlashMap;
    ojson O;
    O["digest_algorithm"] = M.DigestAlgorithm;
    O["corrupt_checksum"] = M.CorruptChecksum;
    O["current_sku"] = M.CurrentSku;
    ojson Regions = ojson::array ();
    for (const FlashRegionDesc &R : M.Regions) {
      ojson X;
      X["type"] = BoardGuidText (R.Type);
      // A "sku" of the file was turned into ID bytes when it was read, so it is written as "id";
      // giving both would be refused.
      X["id"] = HexString (std::vector<uint8_t> (R.Id.begin (), R.Id.end ()));
      X["size"] = Number (R.Size);
      X["attributes"] = Number (R.Attributes);
      if (!R.Contents.empty ()) X["contents"] = HexRows (R.Contents);
      X["fill"] = Number (R.Fill);
      X["corrupt_digest"] = R.CorruptDigest;
      Regions.push_back (InDeclaredOrder (KeyPlace::Region, X));
    }
    O["regions"] = Regions;
    J["flash_map"] = InDeclaredOrder (KeyPlace::FlashMap, O);
  }

  if (!B.Protocols.empty ()) {
    ojson P = ojson::object ();
    for (const auto &[Name, Present] : B.Protocols) P[Name] = Present;
    J["protocols"] = P;
  }

  // Written even when empty, because without the key the reader would leave the default flow of
  // Board in place.
  ojson Flow = ojson::array ();
  for (BootEvent E : B.BootFlow) Flow.push_back (std::string (BootEventName (E)));
  J["boot_flow"] = Flow;
  J["cpu"] = InDeclaredOrder (KeyPlace::Cpu, {{"tsc_frequency_hz", B.TscFrequencyHz}, {"pm_timer_bits", B.PmTimerBits}});
  return InDeclaredOrder (KeyPlace::TopLevel, J).dump (2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kelvane::host
