// The report's JSON writer lays out exactly what the library's dump (2)
// lays out for the same tree, whatever the strings hold.
#include "Run/JsonStream.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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
  const std::string Dumped = Tree.dump (2, ' ', false, ojson::error_handler_t::replace);
  std::string Out;
  JsonStream  J (Out);
  Stream (J, Tree);
  EXPECT_EQ (Out, Dumped);

  // Into a sink, with pieces from one byte (every value its own piece) up
  // to more than the whole text (one piece, at Flush): the same bytes, each
  // piece no more than the mark and the value that crossed it.
  for (size_t PieceBytes : {size_t (1), size_t (7), size_t (64), size_t (1) << 20}) {
    SCOPED_TRACE (PieceBytes);
    std::vector<std::string> Pieces;
    JsonStream               Streamed ([&] (std::string_view Piece) { Pieces.emplace_back (Piece); }, PieceBytes);
    Stream (Streamed, Tree);
    const size_t Before = Pieces.size ();
    Streamed.Flush ();
    Streamed.Flush ();
    EXPECT_LE (Pieces.size (), Before + 1) << "a second Flush hands nothing over";
    std::string Joined;
    for (const std::string &P : Pieces) {
      EXPECT_FALSE (P.empty ());
      EXPECT_LE (P.size (), PieceBytes + 200) << "a piece is handed over once it is full";
      Joined += P;
    }
    EXPECT_EQ (Joined, Dumped);
    if (PieceBytes > Dumped.size ()) {
      EXPECT_EQ (Pieces.size (), 1u);
    }
  }
}

// A sink that cannot take a piece ends the writing there: what it took is
// a prefix of the text, and nothing is written after the throw.
TEST (JsonStream, ASinkThatThrowsStopsTheWriting) {
  size_t Calls = 0;
  std::string Taken;
  JsonStream J (
      [&] (std::string_view Piece) {
        if (++Calls == 2) throw std::runtime_error ("disk full");
        Taken += Piece;
      },
      16);
  auto Write = [&] {
    J.BeginArray ();
    for (int I = 0; I < 100; ++I) J.String ("a string of some length");
    J.EndArray ();
    J.Flush ();
  };
  EXPECT_THROW (Write (), std::runtime_error);
  EXPECT_EQ (Calls, 2u);
  EXPECT_EQ (Taken.substr (0, 5), "[\n  \"");
}

}  // namespace
}  // namespace kelvane::host::test
