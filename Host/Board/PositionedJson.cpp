#include "Board/PositionedJson.h"

#include "Board/BoardError.h"
#include "Board/BoardLimits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

namespace kelvane::host {

namespace {

using nlohmann::json;

// An input iterator over the text that records how many characters the
// parser has consumed, so that each SAX event can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  CountingIterator () = default;
  CountingIterator (const char *P, const char *Base, size_t *Consumed) : P_ (P), Base_ (Base), Consumed_ (Consumed) {}
  reference operator* () const {
    size_t N = static_cast<size_t> (P_ - Base_) + 1;
    if (Consumed_ && N > *Consumed_) *Consumed_ = N;
    return *P_;
  }
  CountingIterator &operator++ () {
    ++P_;
    return *this;
  }
  CountingIterator operator++ (int) {
    CountingIterator T = *this;
    ++P_;
    return T;
  }
  bool operator== (const CountingIterator &O) const { return P_ == O.P_; }
  bool operator!= (const CountingIterator &O) const { return P_ != O.P_; }

 private:
  const char *P_ = nullptr;
  const char *Base_ = nullptr;
  size_t     *Consumed_ = nullptr;
};

// The tokens of a JSON pointer, unescaped ("/a~1b/0" -> {"a/b", "0"}).
std::vector<std::string> PointerTokens (const std::string &Pointer) {
  std::vector<std::string> Out;
  for (size_t I = 0; I < Pointer.size ();) {
    if (Pointer[I] != '/') break;  // not a pointer: matches nothing but the root
    size_t      End = Pointer.find ('/', I + 1);
    std::string Raw = Pointer.substr (I + 1, End == std::string::npos ? std::string::npos : End - I - 1);
    std::string Token;
    for (size_t K = 0; K < Raw.size (); ++K) {
      if (Raw[K] == '~' && K + 1 < Raw.size () && (Raw[K + 1] == '0' || Raw[K + 1] == '1')) {
        Token += Raw[K + 1] == '0' ? '~' : '/';
        ++K;
      } else {
        Token += Raw[K];
      }
    }
    Out.push_back (std::move (Token));
    if (End == std::string::npos) break;
    I = End;
  }
  return Out;
}

// One SAX handler for both passes over the text:
//   Build   builds the document, refusing duplicate keys and deep nesting;
//   Locate  builds nothing, follows one JSON pointer and stops at its value,
//           noting where the value (and its key) starts.
class PositionSax {
 public:
  enum class Mode { Build, Locate };

  PositionSax (std::string_view Text, const size_t *Consumed, Mode M, nlohmann::json *Out,
               std::vector<std::string> Target = {})
      : Text_ (Text), Consumed_ (Consumed), Mode_ (M), Out_ (Out), Target_ (std::move (Target)) {}

  bool null () { return Value (nullptr, false, false); }
  bool boolean (bool B) { return Value (B, false, false); }
  bool number_integer (json::number_integer_t V) { return Value (V, true, false); }
  bool number_unsigned (json::number_unsigned_t V) { return Value (V, true, false); }
  bool number_float (json::number_float_t V, const std::string &) { return Value (V, true, false); }
  bool string (std::string &S) { return Value (std::move (S), false, true); }
  bool binary (json::binary_t &B) { return Value (json::binary (std::move (B)), false, false); }
  bool start_object (std::size_t) { return Open (false); }
  bool start_array (std::size_t) { return Open (true); }
  bool end_object () { return Close (); }
  bool end_array () { return Close (); }

  bool key (std::string &K) {
    if (Mode_ == Mode::Build) {
      json &Obj = *Stack_.back ().Node;
      if (Obj.contains (K)) {
        Error_ = fmt::format ("duplicate key \"{}\"", K);
        ErrorOffset_ = StringStart (LastConsumed ());
        return false;
      }
    }
    Key_ = std::move (K);
    KeyOffset_ = StringStart (LastConsumed ());
    return true;
  }

  bool parse_error (std::size_t /*Position*/, const std::string &LastToken, const nlohmann::detail::exception &Ex) {
    // The parser's text reads "[json.exception.parse_error.101] parse error
    // at line L, column C: <what>"; keep <what>, the position is ours.
    std::string What = Ex.what ();
    size_t Col = What.find ("column ");
    if (Col != std::string::npos) {
      size_t Colon = What.find (": ", Col);
      if (Colon != std::string::npos) What = What.substr (Colon + 2);
    } else if (size_t Br = What.find ("] "); Br != std::string::npos) {
      What = What.substr (Br + 2);
    }
    // Point at the start of the token the parser could not use: the
    // iterator's count is where the lexer stopped (the position the parser
    // hands over is its own and lags the token after a line break); the
    // token ends there, or one before when the lexer looked ahead.
    const size_t Last = LastConsumed ();
    ErrorOffset_ = Last;
    for (size_t Ahead = 0; Ahead < 2 && !LastToken.empty (); ++Ahead)
      if (Last + 1 >= LastToken.size () + Ahead &&
          Text_.substr (Last + 1 - Ahead - LastToken.size (), LastToken.size ()) == LastToken) {
        ErrorOffset_ = Last + 1 - Ahead - LastToken.size ();
        break;
      }
    Error_ = PlainWords (What, ErrorOffset_);
    return false;
  }

  // The parser's words as a person reads them; Offset may move to the
  // character at fault (a trailing comma rather than the bracket after it).
  std::string PlainWords (const std::string &What, size_t &Offset) const {
    const bool Closing = Offset < Text_.size () && (Text_[Offset] == '}' || Text_[Offset] == ']');
    size_t     Before = Offset;
    while (Before > 0 && std::string_view (" \t\r\n").find (Text_[Before - 1]) != std::string_view::npos) --Before;
    if (Closing && Before > 0 && Text_[Before - 1] == ',') {
      const char Bracket = Text_[Offset];
      Offset = Before - 1;
      return fmt::format ("a comma before '{}' that no value follows: JSON allows no trailing comma; remove it", Bracket);
    }
    if (What.find ("unexpected end of input") != std::string::npos)
      return "the file ends before the JSON does: a closing '}' or ']' (or a value) is missing";
    if (Closing && (What.find ("expected '}'") != std::string::npos || What.find ("expected ']'") != std::string::npos))
      return fmt::format ("this '{}' does not close what is open here (a '}}' and a ']' mixed up?)", Text_[Offset]);
    if (What.find ("expected '}'") != std::string::npos || What.find ("expected ']'") != std::string::npos)
      return "a comma is missing before this value (or a closing bracket before it)";
    if (What.find ("invalid literal") != std::string::npos) {
      // The lexer stops on the character after the word: point at the word.
      if (Offset < Text_.size () && std::string_view (" \t\r\n,:]}").find (Text_[Offset]) != std::string_view::npos && Offset > 0)
        --Offset;
      while (Offset > 0 && std::string_view (" \t\r\n,:[]{}\"").find (Text_[Offset - 1]) == std::string_view::npos) --Offset;
      return "not a JSON value: text needs double quotes, and true, false and null are written in lower case";
    }
    if (What.find ("invalid string") != std::string::npos)
      return "this string is not closed, or holds a raw control character (write \\n or \\t for one)";
    // "syntax error while parsing object key - unexpected X; expected Y": keep the last part.
    if (size_t Dash = What.find (" - "); Dash != std::string::npos) return What.substr (Dash + 3);
    return What;
  }

  const std::string &Error () const { return Error_; }
  size_t ErrorOffset () const { return ErrorOffset_; }
  bool   Found () const { return Found_; }
  size_t FoundOffset () const { return FoundOffset_; }
  size_t FoundKeyOffset () const { return FoundKeyOffset_; }
  bool   FoundHasKey () const { return FoundHasKey_; }

 private:
  struct Frame {
    json  *Node = nullptr;   // Build: the container being filled
    bool   Array = false;
    size_t NextIndex = 0;
    bool   OnPath = false;   // Locate: this container lies on the target pointer
  };

  size_t LastConsumed () const { return *Consumed_ > 0 ? *Consumed_ - 1 : 0; }

  // The opening quote of the string whose closing quote is at End.
  size_t StringStart (size_t End) const {
    if (End >= Text_.size ()) return End;
    for (size_t I = End; I-- > 0;) {
      if (Text_[I] != '"') continue;
      size_t Backslashes = 0;
      for (size_t K = I; K-- > 0 && Text_[K] == '\\';) ++Backslashes;
      if (Backslashes % 2 == 0) return I;
    }
    return End;
  }

  static bool NumberChar (char C) {
    return std::isdigit (static_cast<unsigned char> (C)) || C == '.' || C == 'e' || C == 'E' || C == '+' || C == '-';
  }

  // Where the token just read starts. A number is known to have ended only
  // when the parser read the character after it.
  size_t TokenStart (bool Number, bool String) const {
    size_t Pos = LastConsumed ();
    if (String) return StringStart (Pos);
    if (Number) {
      if (Pos < Text_.size () && !NumberChar (Text_[Pos])) --Pos;
      while (Pos > 0 && NumberChar (Text_[Pos - 1])) --Pos;
      return Pos;
    }
    // Literals (true, false, null): the parser stops right after them.
    while (Pos > 0 && std::isalpha (static_cast<unsigned char> (Text_[Pos - 1]))) --Pos;
    return Pos;
  }

  // Locate: whether the value about to be placed is on the target pointer,
  // and whether it is the target itself.
  std::pair<bool, bool> Placement (size_t Offset) {
    bool OnPath;
    if (Stack_.empty ()) {
      OnPath = true;
    } else {
      Frame &Top = Stack_.back ();
      const size_t Depth = Stack_.size ();  // tokens of this value's pointer
      std::string  Index = Top.Array ? std::to_string (Top.NextIndex) : std::string ();
      OnPath = Top.OnPath && Depth <= Target_.size () && (Top.Array ? Index : Key_) == Target_[Depth - 1];
    }
    bool Target = OnPath && Stack_.size () == Target_.size ();
    if (Target) {
      Found_ = true;
      FoundOffset_ = Offset;
      FoundHasKey_ = !Stack_.empty () && !Stack_.back ().Array;
      FoundKeyOffset_ = KeyOffset_;
    }
    return {OnPath, Target};
  }

  // Build: places V in the open container (or as the root); returns its slot.
  json *Insert (json V) {
    if (Stack_.empty ()) {
      *Out_ = std::move (V);
      return Out_;
    }
    Frame &Top = Stack_.back ();
    if (Top.Array) {
      Top.Node->push_back (std::move (V));
      return &Top.Node->back ();
    }
    return &((*Top.Node)[Key_] = std::move (V));
  }

  template <typename T>
  bool Value (T &&V, bool Number, bool String) {
    if (Mode_ == Mode::Locate) {
      auto [OnPath, Target] = Placement (TokenStart (Number, String));
      if (!Stack_.empty ()) ++Stack_.back ().NextIndex;
      return !Target;
    }
    Insert (json (std::forward<T> (V)));
    return true;
  }

  bool Open (bool Array) {
    if (Stack_.size () >= kMaxJsonDepth) {
      Error_ = fmt::format ("nesting deeper than {} levels", kMaxJsonDepth);
      ErrorOffset_ = LastConsumed ();
      return false;
    }
    Frame F;
    F.Array = Array;
    if (Mode_ == Mode::Locate) {
      auto [OnPath, Target] = Placement (LastConsumed ());
      if (Target) return false;
      if (!Stack_.empty ()) ++Stack_.back ().NextIndex;
      F.OnPath = OnPath;
    } else {
      F.Node = Insert (Array ? json::array () : json::object ());
    }
    Stack_.push_back (F);
    return true;
  }

  bool Close () {
    Stack_.pop_back ();
    return true;
  }

  std::string_view         Text_;
  const size_t            *Consumed_;
  Mode                     Mode_;
  json                    *Out_;
  std::vector<std::string> Target_;
  std::vector<Frame>       Stack_;
  std::string              Key_;
  size_t                   KeyOffset_ = 0;
  std::string              Error_;
  size_t                   ErrorOffset_ = 0;
  bool                     Found_ = false, FoundHasKey_ = false;
  size_t                   FoundOffset_ = 0, FoundKeyOffset_ = 0;
};

// Runs the parser over Text with Sax; false when the parse stopped early.
bool RunSax (std::string_view Text, PositionSax &Sax, size_t &Consumed) {
  CountingIterator First (Text.data (), Text.data (), &Consumed);
  CountingIterator Last (Text.data () + Text.size (), Text.data (), &Consumed);
  return json::sax_parse (First, Last, &Sax, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/true);
}

JsonPosition Locate (std::string_view Text, const std::string &Pointer, bool Key) {
  if (Text.empty ()) return JsonPosition{};
  size_t      Consumed = 0;
  PositionSax Sax (Text, &Consumed, PositionSax::Mode::Locate, nullptr, PointerTokens (Pointer));
  RunSax (Text, Sax, Consumed);
  if (!Sax.Found ()) return JsonPosition{};
  if (Key && !Sax.FoundHasKey ()) return JsonPosition{};
  return PositionOf (Text, Key ? Sax.FoundKeyOffset () : Sax.FoundOffset ());
}

}  // namespace

JsonPosition PositionOf (std::string_view Text, size_t Offset) {
  Offset = std::min (Offset, Text.size ());
  JsonPosition P{1, 1};
  for (size_t I = 0; I < Offset; ++I) {
    // A line ends with LF, CRLF or (in an old Mac file) CR alone.
    if (Text[I] == '\n' || (Text[I] == '\r' && (I + 1 >= Text.size () || Text[I + 1] != '\n'))) {
      ++P.Line;
      P.Column = 1;
    } else {
      ++P.Column;
    }
  }
  return P;
}

JsonPosition PositionedJson::At (const std::string &Pointer) const { return Locate (Text, Pointer, false); }
JsonPosition PositionedJson::KeyAt (const std::string &Pointer) const { return Locate (Text, Pointer, true); }

PositionedJson ParsePositionedJson (std::string_view Text, const std::string &Source) {
  PositionedJson Out;
  Out.Text = Text;
  size_t      Consumed = 0;
  PositionSax Sax (Text, &Consumed, PositionSax::Mode::Build, &Out.Value);
  if (!RunSax (Text, Sax, Consumed)) {
    JsonPosition P = PositionOf (Text, Sax.ErrorOffset ());
    throw BoardError (fmt::format ("{}:{}:{}: {}", Source, P.Line, P.Column,
                                   Sax.Error ().empty () ? std::string ("malformed JSON") : Sax.Error ()));
  }
  return Out;
}

}  // namespace kelvane::host
