#include "Board/PositionedJson.h"

#include "Board/Board.h"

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

std::string EscapePointerToken (const std::string &Key) {
  std::string Out;
  for (char C : Key) {
    if (C == '~') Out += "~0";
    else if (C == '/') Out += "~1";
    else Out += C;
  }
  return Out;
}

class PositionSax {
 public:
  PositionSax (std::string_view Text, const size_t *Consumed, PositionedJson &Out)
      : Text_ (Text), Consumed_ (Consumed), Out_ (Out) {}

  bool null () { return Value (json (nullptr), false); }
  bool boolean (bool B) { return Value (json (B), false); }
  bool number_integer (json::number_integer_t V) { return Value (json (V), true); }
  bool number_unsigned (json::number_unsigned_t V) { return Value (json (V), true); }
  bool number_float (json::number_float_t V, const std::string &) { return Value (json (V), true); }
  bool string (std::string &S) { return Value (json (std::move (S)), false, true); }
  bool binary (json::binary_t &B) { return Value (json::binary (std::move (B)), false); }
  bool start_object (std::size_t) { return Open (json::object ()); }
  bool start_array (std::size_t) { return Open (json::array ()); }
  bool end_object () { return Close (); }
  bool end_array () { return Close (); }

  bool key (std::string &K) {
    json &Obj = *Stack_.back ().Node;
    if (Obj.contains (K)) {
      Error_ = fmt::format ("duplicate key \"{}\"", K);
      ErrorOffset_ = StringStart (LastConsumed ());
      return false;
    }
    Key_ = K;
    KeyOffset_ = StringStart (LastConsumed ());
    return true;
  }

  bool parse_error (std::size_t Position, const std::string &LastToken, const nlohmann::detail::exception &Ex) {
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
    Error_ = What;
    // Point at the start of the token the parser could not use.
    ErrorOffset_ = Position >= LastToken.size () && !LastToken.empty () ? Position - LastToken.size ()
                   : Position > 0                                     ? Position - 1
                                                                      : 0;
    return false;
  }

  const std::string &Error () const { return Error_; }
  size_t ErrorOffset () const { return ErrorOffset_; }

 private:
  struct Frame {
    json       *Node;
    std::string Pointer;
    size_t      NextIndex = 0;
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

  // Where the token just read starts. A number is known to have ended only
  // when the parser read the character after it.
  size_t TokenStart (bool Number, bool String) const {
    size_t Pos = LastConsumed ();
    if (String) return StringStart (Pos);
    if (Number) {
      if (Pos < Text_.size () && !(std::isdigit (static_cast<unsigned char> (Text_[Pos])) ||
                                   Text_[Pos] == '.' || Text_[Pos] == 'e' || Text_[Pos] == 'E' || Text_[Pos] == '+' ||
                                   Text_[Pos] == '-'))
        --Pos;
      while (Pos > 0 && (std::isdigit (static_cast<unsigned char> (Text_[Pos - 1])) || Text_[Pos - 1] == '.' ||
                         Text_[Pos - 1] == 'e' || Text_[Pos - 1] == 'E' || Text_[Pos - 1] == '+' ||
                         Text_[Pos - 1] == '-'))
        --Pos;
      return Pos;
    }
    // Literals (true, false, null): the parser stops right after them.
    while (Pos > 0 && std::isalpha (static_cast<unsigned char> (Text_[Pos - 1]))) --Pos;
    return Pos;
  }

  json *Insert (json V, size_t Offset) {
    std::string Pointer;
    json       *Slot;
    if (Stack_.empty ()) {
      Out_.Value = std::move (V);
      Slot = &Out_.Value;
    } else {
      Frame &Top = Stack_.back ();
      if (Top.Node->is_array ()) {
        Pointer = Top.Pointer + "/" + std::to_string (Top.NextIndex++);
        Top.Node->push_back (std::move (V));
        Slot = &Top.Node->back ();
      } else {
        Pointer = Top.Pointer + "/" + EscapePointerToken (Key_);
        Slot = &((*Top.Node)[Key_] = std::move (V));
        Out_.KeyOffsets[Pointer] = KeyOffset_;
      }
    }
    Out_.Offsets[Pointer] = Offset;
    LastPointer_ = std::move (Pointer);
    return Slot;
  }

  bool Value (json V, bool Number, bool String = false) {
    Insert (std::move (V), TokenStart (Number, String));
    return true;
  }

  bool Open (json V) {
    if (Stack_.size () >= kMaxJsonDepth) {
      Error_ = fmt::format ("nesting deeper than {} levels", kMaxJsonDepth);
      ErrorOffset_ = LastConsumed ();
      return false;
    }
    json *Slot = Insert (std::move (V), LastConsumed ());
    Stack_.push_back (Frame{Slot, LastPointer_});
    return true;
  }

  bool Close () {
    Stack_.pop_back ();
    return true;
  }

  std::string_view   Text_;
  const size_t      *Consumed_;
  PositionedJson    &Out_;
  std::vector<Frame> Stack_;
  std::string        Key_;
  size_t             KeyOffset_ = 0;
  std::string        LastPointer_;
  std::string        Error_;
  size_t             ErrorOffset_ = 0;
};

}  // namespace

JsonPosition PositionOf (std::string_view Text, size_t Offset) {
  Offset = std::min (Offset, Text.size ());
  JsonPosition P{1, 1};
  for (size_t I = 0; I < Offset; ++I) {
    if (Text[I] == '\n') {
      ++P.Line;
      P.Column = 1;
    } else {
      ++P.Column;
    }
  }
  return P;
}

namespace {
JsonPosition Locate (const std::vector<size_t> &LineStarts, const std::unordered_map<std::string, size_t> &Map,
                     const std::string &Pointer) {
  auto It = Map.find (Pointer);
  if (It == Map.end () || LineStarts.empty ()) return JsonPosition{};
  auto   Line = std::upper_bound (LineStarts.begin (), LineStarts.end (), It->second);
  size_t Index = static_cast<size_t> (Line - LineStarts.begin ());  // >= 1: LineStarts[0] is 0
  return JsonPosition{Index, It->second - LineStarts[Index - 1] + 1};
}
}  // namespace

JsonPosition PositionedJson::At (const std::string &Pointer) const { return Locate (LineStarts, Offsets, Pointer); }
JsonPosition PositionedJson::KeyAt (const std::string &Pointer) const {
  return Locate (LineStarts, KeyOffsets, Pointer);
}

PositionedJson ParsePositionedJson (std::string_view Text, const std::string &Source) {
  PositionedJson Out;
  Out.LineStarts.push_back (0);
  for (size_t I = 0; I < Text.size (); ++I)
    if (Text[I] == '\n') Out.LineStarts.push_back (I + 1);
  size_t         Consumed = 0;
  PositionSax    Sax (Text, &Consumed, Out);
  CountingIterator First (Text.data (), Text.data (), &Consumed);
  CountingIterator Last (Text.data () + Text.size (), Text.data (), &Consumed);
  bool Ok = json::sax_parse (First, Last, &Sax, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/true);
  if (!Ok) {
    JsonPosition P = PositionOf (Text, Sax.ErrorOffset ());
    throw BoardError (fmt::format ("{}:{}:{}: {}", Source, P.Line, P.Column,
                                   Sax.Error ().empty () ? std::string ("malformed JSON") : Sax.Error ()));
  }
  return Out;
}

}  // namespace kelvane::host
