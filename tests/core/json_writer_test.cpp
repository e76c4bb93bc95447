#include "vurozivoze/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vurozivoze/core/number_format.hpp"

namespace vz {
namespace {

TEST(NumberFormat, ShortestRoundTripWithPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1.5e-7, "1.5e-07"},
      {1.2345e100, "1.2345e+100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << text;
}

// Each layout at the edges of its digit count and point position, both signs:
// the text is exact and nothing is written past kMaxDoubleChars (the digits
// are moved in fixed-size blocks).
TEST(NumberFormat, LayoutsAtTheirLimitsStayInsideTheBuffer) {
  const std::pair<double, const char*> cases[] = {
      {1234567890123456.7, "1234567890123456.8"},    // 17 digits, 16 before the point
      {-123456789012345.67, "-123456789012345.67"},  // 15 before the point
      {12345678901234.567, "12345678901234.566"},    // 14 before the point
      {-1234567890123456.0, "-1234567890123456.0"},  // 16 digits, no fraction
      {1e15, "1000000000000000.0"},                  // one digit, fifteen zeros
      {-0.00012345678901234567, "-0.00012345678901234567"},
      {0.001, "0.001"},
      {1.2345678901234567e-5, "1.2345678901234568e-05"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {-1e-300, "-1e-300"},
      {7.0, "7.0"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  constexpr char kSentinel = '\x5a';
  auto written = [&](double value, std::string& text) {
    char buffer[kMaxDoubleChars + 16];
    std::memset(buffer, kSentinel, sizeof buffer);
    text.assign(buffer, format_double(value, buffer));
    for (std::size_t i = kMaxDoubleChars; i < sizeof buffer; ++i)
      if (buffer[i] != kSentinel) return false;
    return true;
  };
  std::string text;
  for (const auto& [value, expected] : cases) {
    EXPECT_TRUE(written(value, text)) << expected;
    EXPECT_EQ(text, expected);
  }
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    ASSERT_TRUE(written(d, text)) << text;
  }
}

// Long texts are written eight bytes at a time, short ones byte by byte:
// a long text built of pieces is written as its pieces are one by one, in
// both styles, whatever comes before it in the output and however densely
// it needs escapes (a text of control characters grows sixfold).
TEST(JsonWriter, LongTextsAreWrittenAsTheirPieces) {
  const std::string pieces[] = {"a",        "plain text ",  "\"",
                                "\\",       "\n",           "\x01",
                                "\x1f",     "\x7f",         "/",
                                "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\xFF",     "\x80",         "{\"k\": [1, \"v\"]}"};
  const auto inner = [](const std::string& text, JsonStyle style) {
    std::string out;
    JsonWriter(out, style).string(text);
    return out.substr(1, out.size() - 2);
  };
  std::mt19937 rng(17);
  for (int i = 0; i < 3000; ++i) {
    std::string text, expected_compact, expected_canonical;
    const std::size_t count = i < 20 ? 2000 : rng() % 60;
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& piece = i < 10 ? pieces[5] : pieces[rng() % std::size(pieces)];
      text += piece;
      expected_compact += inner(piece, JsonStyle::Compact);
      expected_canonical += inner(piece, JsonStyle::Canonical);
    }
    for (const JsonStyle style : {JsonStyle::Compact, JsonStyle::Canonical}) {
      std::string out = "{\"key\":";
      JsonWriter w(out, style);
      w.string(text);
      const std::string& expected =
          style == JsonStyle::Compact ? expected_compact : expected_canonical;
      ASSERT_EQ(out, "{\"key\":\"" + expected + '"') << i;
    }
  }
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
  EXPECT_EQ(compact,
            "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \\\"q\\\"\\\\\\n\\t\\u0001\x7f\"");
  EXPECT_EQ(canonical, R"("caf\u00e9 \u20ac \ud83d\ude00 \"q\"\\\n\t\u0001\u007f")");
}

TEST(JsonWriter, IllFormedUtf8IsReplacedAndTheTextStaysValidJson) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string compact;    // between the quotes
    std::string canonical;  // between the quotes
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + fffd + "b", R"(a\ufffdb)"},
      {"\x80", fffd, R"(\ufffd)"},      // a lone continuation byte
      {"\xE2\x82", fffd, R"(\ufffd)"},  // cut short at the end
      {"\xE2\x82"
       "A",
       fffd + "A", R"(\ufffdA)"},                                     // cut short before ASCII
      {"\xC0\x80", fffd + fffd, R"(\ufffd\ufffd)"},                   // overlong NUL
      {"\xE0\x80\xAF", fffd + fffd + fffd, R"(\ufffd\ufffd\ufffd)"},  // overlong '/'
      {"\xED\xA0\x80", fffd + fffd + fffd, R"(\ufffd\ufffd\ufffd)"},  // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, R"(\ufffd\ufffd\ufffd\ufffd)"},  // > U+10FFFF
      {"\xF0\x9F\x98", fffd, R"(\ufffd)"},
      {std::string("a\0b", 3), R"(a\u0000b)", R"(a\u0000b)"},
      {"\xEF\xBF\xBF \xF4\x8F\xBF\xBF", "\xEF\xBF\xBF \xF4\x8F\xBF\xBF", R"(\uffff \udbff\udfff)"},
  };
  for (const auto& c : cases) {
    std::string compact, canonical;
    JsonWriter(compact).string(c.in);
    JsonWriter(canonical, JsonStyle::Canonical).string(c.in);
    EXPECT_EQ(compact, '"' + c.compact + '"') << c.canonical;
    EXPECT_EQ(canonical, '"' + c.canonical + '"') << c.canonical;
  }

  // Any bytes at all give text that a strict parser reads, and well-formed
  // text comes back unchanged.
  ASSERT_THROW(boost::json::parse("\"\xFF\""), std::exception);  // the parser is strict
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(rng() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() % 4 == 0 ? rng() % 128 : 0x80 + rng() % 128);
    for (const JsonStyle style : {JsonStyle::Compact, JsonStyle::Canonical}) {
      std::string text;
      JsonWriter(text, style).string(bytes);
      boost::json::error_code ec;
      const auto parsed = boost::json::parse(text, ec);
      ASSERT_FALSE(ec) << text;
      if (boost::json::parse(boost::json::serialize(boost::json::string(bytes)), ec); !ec) {
        ASSERT_EQ(std::string_view(parsed.as_string()), bytes);
      }
    }
  }
}

// Texts long enough for the block-wise paths, dense with escapes and
// multi-byte characters at every offset: the same text as a plain
// byte-by-byte writer gives.
TEST(JsonWriter, LongTextsDenseWithEscapesAreWrittenAsByteByByte) {
  const std::string pieces[] = {"a",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\xC3\xA9",
                                "\xF0\x9F\x98\x80",
                                "bcdefgh",
                                "\x7f",
                                "{\"k\": [\"v\"]}"};
  // Short texts of any pieces, and texts of several kilobytes made mostly
  // of the printable ASCII pieces, so that whole blocks of it, buffer
  // refills and the odd other byte between them all occur.
  struct Mix {
    int texts;
    unsigned max_pieces;
    unsigned other_in;  // one piece in this many may be any piece
  };
  std::vector<std::string> printable;
  for (const auto& piece : pieces)
    if (std::ranges::all_of(piece, [](char c) { return c >= 0x20 && c < 0x7f; }))
      printable.push_back(piece);
  std::mt19937 rng(5);
  for (const Mix mix : {Mix{5000, 80, 1}, Mix{300, 4000, 200}}) {
    for (int i = 0; i < mix.texts; ++i) {
      std::string text;
      for (unsigned j = rng() % mix.max_pieces; j > 0; --j) {
        const bool any = rng() % mix.other_in == 0;
        text += any ? pieces[rng() % std::size(pieces)] : printable[rng() % printable.size()];
      }
      std::string compact;
      JsonWriter(compact).string(text);
      ASSERT_EQ(compact, boost::json::serialize(boost::json::string(text))) << text;
    }
  }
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

TEST(JsonWriter, BuildsTheTreeItWouldWriteKeepingNonFiniteNumbers) {
  const auto nested =
      boost::json::parse(R"({"b": [1, 2.5, "x", [], {}], "a": {"k": null, "t": true}})");
  const boost::json::value built = build_json_value([&](JsonWriter& w) {
    w.begin_object();
    w.key("nested");
    w.value(nested);
    w.key("raw");
    w.raw_value(R"([18446744073709551615, -3])");
    w.key("odd");
    w.begin_array();
    w.number(std::nan(""));
    w.number(-std::numeric_limits<double>::infinity());
    w.null();
    w.end_array();
    w.end_object();
  });
  EXPECT_EQ(to_json_text(built), R"({"nested":{"b":[1,2.5,"x",[],{}],"a":{"k":null,"t":true}},)"
                                 R"("raw":[18446744073709551615,-3],"odd":[null,null,null]})");
  const auto& odd = built.at("odd").as_array();
  EXPECT_TRUE(std::isnan(odd[0].as_double()));
  EXPECT_EQ(odd[1].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(odd[2].is_null());
  EXPECT_THROW(build_json_value([](JsonWriter& w) { w.buffer(); }), std::logic_error);
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

// Random doubles of every magnitude: the text reads back to the same bits and
// carries the same shortest digits as the standard library's formatter.
TEST(NumberFormat, RandomDoublesRoundTripWithShortestDigits) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    double d;
    do {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    if (i % 2)
      d = std::ldexp(static_cast<double>(rng() % 100000000), -static_cast<int>(rng() % 40));
    const std::string text = format_double(d);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    char reference[64];
    auto r =
        std::to_chars(reference, reference + sizeof reference, d, std::chars_format::scientific);
    std::string ref_digits;
    for (const char* c = reference; c < r.ptr && *c != 'e'; ++c)
      if (*c >= '0' && *c <= '9') ref_digits += *c;
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
      digits += (c >= '0' && c <= '9') ? std::string(1, c) : "";
    // Leading and trailing zeros of the fixed form are padding, not digits.
    auto strip = [](std::string s) {
      s.erase(0, s.find_first_not_of('0'));
      s.erase(s.find_last_not_of('0') + 1);
      return s;
    };
    ASSERT_EQ(strip(digits), strip(ref_digits)) << text;
  }
}

}  // namespace
}  // namespace vz
