// JSON written as it goes, laid out exactly as nlohmann's dump (2) lays out
// the same tree: a report of tens of thousands of functions is never held as
// a tree of values first, and, written into a sink, never as one string
// either.
#ifndef KELVANE_HOST_RUN_JSON_STREAM_H_
#define KELVANE_HOST_RUN_JSON_STREAM_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvane::host {

// Where text written as it goes ends up: called with each piece in order
// (a file being written, standard output, a pipe to another process). A
// piece is only valid during the call. A sink that cannot take a piece
// throws; the writer then stops where it was.
using TextSink = std::function<void (std::string_view Piece)>;

class JsonStream {
 public:
  // Appended to Out as it is written.
  explicit JsonStream (std::string &Out) : Out_ (Out) {}
  // Handed to Sink in pieces of about PieceBytes (and the rest at Flush),
  // so the text is never held whole.
  explicit JsonStream (TextSink Sink, size_t PieceBytes = 64 * 1024);
  JsonStream (const JsonStream &) = delete;
  JsonStream &operator= (const JsonStream &) = delete;

  // Hands what is still held to the sink (nothing to do for a string). Call
  // it once the text is complete: the destructor does not, as a sink may
  // throw.
  void Flush ();
  // Ends the text with a newline, as a file of JSON ends, then flushes.
  void Finish ();

  JsonStream &BeginObject ();
  JsonStream &EndObject ();
  JsonStream &BeginArray ();
  JsonStream &EndArray ();
  // The next value (or Begin*) is this member's.
  JsonStream &Key (std::string_view Name);

  JsonStream &Null ();
  JsonStream &Bool (bool V);
  JsonStream &Unsigned (uint64_t V);
  JsonStream &Signed (int64_t V);
  JsonStream &Double (double V);
  // Bytes that are not UTF-8 are replaced (U+FFFD), not refused: message
  // texts come from the module.
  JsonStream &String (std::string_view V);

  // Shorthands: Member ("k", v) is Key ("k") then the value.
  template <typename T>
  JsonStream &Member (std::string_view Name, const T &V) {
    Key (Name);
    return Put (V);
  }
  JsonStream &Put (std::nullptr_t) { return Null (); }
  JsonStream &Put (bool V) { return Bool (V); }
  JsonStream &Put (std::string_view V) { return String (V); }
  JsonStream &Put (const std::string &V) { return String (V); }
  JsonStream &Put (const char *V) { return String (V); }
  JsonStream &Put (double V) { return Double (V); }
  template <typename T>
    requires std::is_integral_v<T>
  JsonStream &Put (T V) {
    if constexpr (std::is_signed_v<T>) return Signed (V);
    else return Unsigned (V);
  }
  template <typename T>
  JsonStream &Put (const std::optional<T> &V) {
    return V ? Put (*V) : Null ();
  }
  template <typename T>
  JsonStream &Put (const std::vector<T> &V) {
    BeginArray ();
    for (const T &X : V) Put (X);
    return EndArray ();
  }

 private:
  void Element ();  // the separator and indentation before a value
  void Open (char C);
  void Close (char C);
  void Quoted (std::string_view V);
  // A full piece goes to the sink.
  void Spill () {
    if (Sink_ && Out_.size () >= PieceBytes_) Flush ();
  }

  std::string  Held_;  // the sink's pieces as they are written
  std::string &Out_;
  TextSink     Sink_;
  size_t       PieceBytes_ = 0;
  struct Level {
    size_t Count = 0;
  };
  std::vector<Level> Levels_;
  bool AfterKey_ = false;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_JSON_STREAM_H_
