/*
 * Feeds text to parse_json and checks what comes back: the kind of a number, its exact bits, the
 * order of keys, or the JsonParseError thrown for malformed text. The tests share no state, and
 * the random one has a fixed seed, so a failure repeats on the next run.
 */
#include "vurozivoze/core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "vurozivoze/core/json_writer.hpp"

namespace vz {
namespace {

TEST(JsonReader, RandomSeventeenDigitDoublesRoundTripBitForBit) {
  std::mt19937_64 rng(42);
  std::string text = "[";
  std::vector<double> expected;
  for (int i = 0; i < 20000; ++i) {
    double d;
    // Random bit patterns reach every magnitude, subnormals included; infinities and NaN have no
    // JSON spelling, so they are drawn again.
    do {
      std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    expected.push_back(d);
    char buf[40];
    // Seventeen significant digits identify a double uniquely, and the longest such text has 24
    // characters, so it fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    if (i) text += ',';
    text += buf;
  }
  text += "]";
  const auto v = parse_json(text);
  const auto& arr = v.as_array();
  ASSERT_EQ(arr.size(), expected.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    // "%.17g" writes 1e16 as 10000000000000000, which reads as an integer; to_number converts it
    // where as_double would throw.
    const double got = arr[i].to_number<double>();
    ASSERT_EQ(std::memcmp(&got, &expected[i], sizeof got), 0) << i;
  }
}

TEST(JsonReader, RejectsMalformedTextWithPosition) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}"}) {
    EXPECT_THROW(parse_json(bad), JsonParseError) << bad;
  }
  try {
    parse_json("[1, 2,, 3]");
    FAIL();
  } catch (const JsonParseError& e) {
    // Offsets count from 0, so the second of the two adjacent commas is byte 6.
    EXPECT_NE(std::string(e.what()).find("byte 6"), std::string::npos) << e.what();
  }
}

// Short texts are read by a fast parser first and fall back to the exact
// one; either way a text gives the same value, including at the edges
// where the two parsers differ in what they take.
TEST(JsonReader, NumbersStringsAndNestingReadTheSameOnEveryPath) {
  using json = boost::json::value;
  const auto one = [](const std::string& text) { return parse_json("[" + text + "]").as_array()[0]; };
  EXPECT_TRUE(one("-0").is_int64());
  EXPECT_EQ(one("-0").as_int64(), 0);
  EXPECT_TRUE(one("-0.0").is_double());
  EXPECT_TRUE(std::signbit(one("-0.0").as_double()));
  EXPECT_EQ(one("-9223372036854775808"), json(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(one("18446744073709551615"), json(std::numeric_limits<std::uint64_t>::max()));
  // One step past the unsigned or signed limit, an integer becomes a double instead of failing.
  EXPECT_EQ(one("18446744073709551616"), json(18446744073709551616.0));
  EXPECT_EQ(one("-9223372036854775809"), json(-9223372036854775809.0));
  EXPECT_EQ(one("1e999"), json(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(one("1e-400"), json(0.0));
  EXPECT_EQ(one("0.1"), json(0.1));
  // The explicit length of 8 keeps the NUL inside the string: four single bytes, then four for the
  // emoji.
  EXPECT_EQ(one("\"a\\u0000b\\\"\\ud83d\\ude00\""), json(std::string("a\0b\"\xF0\x9F\x98\x80", 8)));
  // The last of two equal keys wins; object equality ignores key order.
  EXPECT_EQ(parse_json(R"({"a": 1, "b": 2, "a": 3})"), parse_json(R"({"b": 2, "a": 3})"));
  for (const char* bad : {"[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\xC3\x28\"]", "[1e]"})
    EXPECT_THROW(parse_json(bad), JsonParseError) << bad;
  // Boost.JSON's nesting bound of 32 holds on both paths.
  for (const int depth : {30, 31, 32, 33}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    if (depth <= 32)
      EXPECT_NO_THROW(parse_json(text)) << depth;
    else
      EXPECT_THROW(parse_json(text), JsonParseError) << depth;
  }
}

// The point in 4.0 keeps it a double, so it is written back as 4.0 and not 4.
TEST(JsonReader, KeepsIntegersAndOrder) {
  const auto v = parse_json(R"( {"z": 3, "a": -4, "big": 18446744073709551615, "f": 4.0} )");
  const auto& o = v.as_object();
  EXPECT_EQ(o.begin()->key(), "z");
  EXPECT_TRUE(o.at("z").is_int64());
  EXPECT_TRUE(o.at("big").is_uint64());
  EXPECT_TRUE(o.at("f").is_double());
  EXPECT_EQ(to_json_text(v), R"({"z":3,"a":-4,"big":18446744073709551615,"f":4.0})");
}

}  // namespace
}  // namespace vz
