// JSON written as it goes, laid out exactly as nlohmann's dump (2) lays out
// the same tree: a report of tens of thousands of functions is never held as
// a tree of values first.
#ifndef KELVANE_HOST_RUN_JSON_STREAM_H_
#define KELVANE_HOST_RUN_JSON_STREAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvane::host {

class JsonStream {
 public:
  explicit JsonStream (std::string &Out) : Out_ (Out) {}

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

  std::string &Out_;
  struct Level {
    size_t Count = 0;
  };
  std::vector<Level> Levels_;
  bool AfterKey_ = false;
};

}  // namespace kelvane::host

#endif  // KELVANE_HOST_RUN_JSON_STREAM_H_
