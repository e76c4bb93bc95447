#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "core/number_format.hpp"

namespace vz {
namespace {

TEST(NumberFormat, ShortestRoundTripWithPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},        {1.0, "1.0"},         {0.0001, "0.0001"},
      {1e-05, "1e-05"},    {1e16, "1e+16"},      {9999999999999998.0, "9999999999999998.0"},
      {0.0, "0.0"},        {-0.0, "-0.0"},       {-2.5, "-2.5"},
      {123456.789, "123456.789"}, {1.5e-7, "1.5e-07"}, {1.2345e100, "1.2345e+100"},
      {0.1 + 0.2, "0.30000000000000004"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {100.0, "100.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << text;
}

TEST(JsonWriter, CompactAndCanonicalForms) {
  auto v = boost::json::parse(R"({"b": [1, 2.5, "x"], "a": {"k": null, "t": true}})");
  EXPECT_EQ(to_json_text(v), R"({"b":[1,2.5,"x"],"a":{"k":null,"t":true}})");
  EXPECT_EQ(to_json_text(v, JsonStyle::Canonical),
            R"({"b": [1, 2.5, "x"], "a": {"k": null, "t": true}})");
  EXPECT_EQ(to_json_text(v, JsonStyle::Canonical, true),
            R"({"a": {"k": null, "t": true}, "b": [1, 2.5, "x"]})");
}

TEST(JsonWriter, EscapesPerStyle) {
  // é, the euro sign and an emoji beyond the basic plane, plus control characters.
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \"q\"\\\n\t\x01\x7f";
  std::string compact, canonical;
  JsonWriter(compact).string(text);
  JsonWriter(canonical, JsonStyle::Canonical).string(text);
  EXPECT_EQ(compact, "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\\"q\\\"\\\\\\n\\t\\u0001\x7f\"");
  EXPECT_EQ(canonical,
            R"("caf\u00e9 \u20ac \ud83d\ude00 \"q\"\\\n\t\u0001\u007f")");
}

TEST(JsonWriter, NonFiniteNumbers) {
  std::string compact, canonical;
  {
    JsonWriter w(compact);
    w.begin_array();
    w.number(std::nan(""));
    w.number(std::numeric_limits<double>::infinity());
    w.end_array();
  }
  {
    JsonWriter w(canonical, JsonStyle::Canonical);
    w.begin_array();
    w.number(std::nan(""));
    w.number(-std::numeric_limits<double>::infinity());
    w.end_array();
  }
  EXPECT_EQ(compact, "[null,null]");
  EXPECT_EQ(canonical, "[NaN, -Infinity]");
}

}  // namespace
}  // namespace vz
