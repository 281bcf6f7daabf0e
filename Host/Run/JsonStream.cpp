/*
 * Builds JSON text in one string, either the caller's or a buffer emptied into a sink piece by
 * piece. Keys, values and opening brackets go through Element, which uses the stack of open levels
 * to place commas, newlines and indentation. Calls must nest as the JSON does, and a sink gets the
 * last piece only from Finish or Flush.
 */
#include "Run/JsonStream.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace kelvane::host {

namespace {

template <typename T>
void Number (std::string &Out, T V) {
  // The longest 64-bit values, such as 18446744073709551615, take 20 characters, so to_chars
  // always has room.
  char Buf[24];
  char *End = std::to_chars (Buf, Buf + sizeof Buf, V).ptr;
  Out.append (Buf, End);
}

}  // namespace

JsonStream::JsonStream (TextSink Sink, size_t PieceBytes) : Out_ (Held_), Sink_ (std::move (Sink)), PieceBytes_ (PieceBytes) {
  // Room for a piece and the value that takes it past the mark.
  Held_.reserve (PieceBytes_ + PieceBytes_ / 4);
}

void JsonStream::Flush () {
  if (!Sink_ || Held_.empty ()) return;
  Sink_ (Held_);
  Held_.clear ();
}

void JsonStream::Finish () {
  Out_ += '\n';
  Flush ();
}

void JsonStream::Element () {
  Spill ();
  // Key has already placed the separator and counted the member, so its value stays on the same
  // line.
  if (AfterKey_) {
    AfterKey_ = false;
    return;
  }
  if (Levels_.empty ()) return;
  if (Levels_.back ().Count++ > 0) Out_ += ',';
  Out_ += '\n';
  Out_.append (2 * Levels_.size (), ' ');
}

void JsonStream::Close (char C) {
  Spill ();
  // An empty container closes as {} or [] with no line break; a level must be open here.
  const bool Empty = Levels_.back ().Count == 0;
  Levels_.pop_back ();
  if (!Empty) {
    Out_ += '\n';
    Out_.append (2 * Levels_.size (), ' ');
  }
  Out_ += C;
}

void JsonStream::Open (char C) {
  // Must precede the push, so that the bracket is counted and indented in its parent's level.
  Element ();
  Out_ += C;
  Levels_.push_back ({});
}

JsonStream &JsonStream::BeginObject () {
  Open ('{');
  return *this;
}

JsonStream &JsonStream::EndObject () {
  Close ('}');
  return *this;
}

JsonStream &JsonStream::BeginArray () {
  Open ('[');
  return *this;
}

JsonStream &JsonStream::EndArray () {
  Close (']');
  return *this;
}

JsonStream &JsonStream::Key (std::string_view Name) {
  Element ();
  Quoted (Name);
  Out_ += ": ";
  AfterKey_ = true;
  return *this;
}

JsonStream &JsonStream::Null () {
  Element ();
  Out_ += "null";
  return *this;
}

JsonStream &JsonStream::Bool (bool V) {
  Element ();
  Out_ += V ? "true" : "false";
  return *this;
}

JsonStream &JsonStream::Unsigned (uint64_t V) {
  Element ();
  Number (Out_, V);
  return *this;
}

JsonStream &JsonStream::Signed (int64_t V) {
  Element ();
  Number (Out_, V);
  return *this;
}

JsonStream &JsonStream::Double (double V) {
  // The library chooses the digits, and writes NaN and infinities as null.
  Element ();
  Out_ += nlohmann::ordered_json (V).dump ();
  return *this;
}

JsonStream &JsonStream::String (std::string_view V) {
  Element ();
  Quoted (V);
  return *this;
}

void JsonStream::Quoted (std::string_view V) {
  // Plain printable ASCII is written as it stands; anything else (escapes,
  // control characters, UTF-8, bytes that are not UTF-8) the way the library
  // writes it, so both layouts stay byte for byte the same.
  bool Plain = true;
  // Bytes above 0x7F fail one of the range tests whether char is signed or not.
  for (char C : V)
    if (C < 0x20 || C > 0x7E || C == '"' || C == '\\') {
      Plain = false;
      break;
    }
  if (Plain) {
    Out_ += '"';
    Out_ += V;
    Out_ += '"';
  } else {
    Out_ += nlohmann::ordered_json (std::string (V)).dump (-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace kelvane::host
