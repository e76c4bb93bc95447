#include "vurozivoze/core/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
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
    do {
      std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    expected.push_back(d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    if (i) text += ',';
    text += buf;
  }
  text += "]";
  const auto v = parse_json(text);
  const auto& arr = v.as_array();
  ASSERT_EQ(arr.size(), expected.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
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
    EXPECT_NE(std::string(e.what()).find("byte 6"), std::string::npos) << e.what();
  }
}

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
