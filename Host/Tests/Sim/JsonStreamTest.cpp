// The report's JSON writer lays out exactly what the library's dump (2)
// lays out for the same tree, whatever the strings hold.
#include "Run/JsonStream.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace kelvane::host::test {
namespace {

using ojson = nlohmann::ordered_json;

void Stream (JsonStream &J, const ojson &V) {
  switch (V.type ()) {
    case ojson::value_t::object:
      J.BeginObject ();
      for (const auto &[K, X] : V.items ()) {
        J.Key (K);
        Stream (J, X);
      }
      J.EndObject ();
      break;
    case ojson::value_t::array:
      J.BeginArray ();
      for (const ojson &X : V) Stream (J, X);
      J.EndArray ();
      break;
    case ojson::value_t::string: J.String (V.get_ref<const std::string &> ()); break;
    case ojson::value_t::boolean: J.Bool (V.get<bool> ()); break;
    case ojson::value_t::number_unsigned: J.Unsigned (V.get<uint64_t> ()); break;
    case ojson::value_t::number_integer: J.Signed (V.get<int64_t> ()); break;
    case ojson::value_t::number_float: J.Double (V.get<double> ()); break;
    default: J.Null (); break;
  }
}

TEST (JsonStream, LaysOutTheSameBytesAsTheLibrary) {
  ojson Tree;
  Tree["empty_object"] = ojson::object ();
  Tree["empty_array"] = ojson::array ();
  Tree["nested"] = {{"a", ojson::array ({ojson::object (), ojson::array (), 1, -2, nullptr, true})},
                    {"b", {{"c", {{"d", ojson::array ({ojson::array ({0u})})}}}}}};
  Tree["numbers"] = ojson::array ({0u, 18446744073709551615ull, -9223372036854775807ll - 1, 0.5, 2.0, 1e300});
  Tree["escapes"] = "quote \" backslash \\ tab \t newline \n cr \r bell \a nul " + std::string (1, '\0') + " del \x7f";
  Tree["utf8"] = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80";
  Tree["not utf8 \xFF key"] = "cut \xE2\x82 short, lone \x80, overlong \xC0\xAF, surrogate \xED\xA0\x80 end";
  Tree["plain"] = "abc ~ {}";
  std::string Out;
  JsonStream  J (Out);
  Stream (J, Tree);
  EXPECT_EQ (Out, Tree.dump (2, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace
}  // namespace kelvane::host::test
