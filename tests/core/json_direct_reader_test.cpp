// The direct reader against the exact one: on every text it takes it must
// give the exact reader's value, kind for kind and bit for bit, and it must
// take no text the exact reader refuses. Strings are read 64 bytes at a
// time, so their escapes are tried at every place around a block's end.

#include "core/json_direct_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/json_identical.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz {
namespace {

namespace json = boost::json;

constexpr std::size_t kDepth = 31;

// Fails unless the direct reader agrees with the exact one on `text`.
// Returns whether the direct reader took it.
bool agrees(const std::string& text) {
  const std::optional<json::value> direct = read_json_directly(text, kDepth);
  std::optional<json::value> exact;
  try {
    exact = read_json_exactly(text);
  } catch (const JsonParseError&) {
  }
  if (direct) {
    EXPECT_TRUE(exact) << "taken, though the exact reader refuses it: " << text;
    if (exact) {
      EXPECT_TRUE(testing::identical(*direct, *exact))
          << text << "\n direct: " << to_json_text(*direct) << "\n exact: " << to_json_text(*exact);
    }
  }
  return direct.has_value();
}

TEST(JsonDirectReader, TakesWhatIsPlainAndLeavesTheEdgesToTheExactReader) {
  struct Case {
    const char* text;
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, -2, 3.5, -0.0, 0, -0, true, false, null], "b": {}, "c": []})", true},
      {R"(  "text"  )", true},
      {"\"\\u00e9\\u20ac\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {R"({"a": 1, "b": 2, "a": 3})", true},
      {"1e22", true},
      {"1e23", true},
      {"123456789012345.6", true},
      {"0.1e-22", true},
      {"1.7976931348623157e308", true},
      {"5e-324", true},
      {"2.2250738585072014e-308", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {"9007199254740993.0", true},
      {"0.30000000000000004", true},
      {"1E+2", true},
      {"-1e-2", true},
      // Left to the exact reader: integers near the edges of int64 and
      // uint64, numbers out of a double's range, surrogates, bad text.
      {"1234567890123456789", false},
      {"18446744073709551615", false},
      {"-9223372036854775808", false},
      {"1e999", false},
      {"1e-400", false},
      {"-0e28888888888888888888", false},
      {"1e00001", false},
      {R"("\ud800")", false},
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {"\"\xC3\x28\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"a\x01\"", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("abc)", false},
      {R"("abc\)", false},
      {"", false},
      {"  ", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":1,}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"[1] 2", false},
      {"tru", false},
      {"nulll", false},
      {"NaN", false},
      {"{'a': 1}", false},
      {"[1, 2", false},
      {"{\"a\": 1", false},
      {"[\"a\" \"b\"]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agrees(c.text), c.taken) << c.text;

  // Nesting: 31 levels are read directly, deeper ones by the exact reader.
  EXPECT_TRUE(agrees(std::string(31, '[') + std::string(31, ']')));
  EXPECT_FALSE(agrees(std::string(32, '[') + std::string(32, ']')));
  EXPECT_FALSE(agrees(std::string(100000, '[')));
}

// Blocks start at a string's first escape. Every escape, lone and in
// runs, at every offset of the first blocks after it, and cut short at each
// point: the content read is the content written, and a cut string is never
// taken.
TEST(JsonDirectReader, StringsReadTheSameAtEveryPlaceAroundABlock) {
  const std::vector<std::string> pieces = {"\\\"",
                                           "\\\\",
                                           "\\/",
                                           "\\n",
                                           "\\t",
                                           "\\u00e9",
                                           "\\ud83d\\ude00",
                                           "\\\\\\\"",
                                           "\\\\\\\\",
                                           "\xC3\xA9",
                                           "\xF0\x9F\x98\x80",
                                           "\"",
                                           "\x01"};
  for (const std::string& piece : pieces) {
    for (std::size_t gap = 0; gap < 140; ++gap) {
      const std::string text =
          "\"ab\\\"" + std::string(gap, 'a') + piece + std::string(70, 'b') + piece + "c\"";
      const bool valid = piece != "\"" && piece != "\x01";
      ASSERT_EQ(agrees(text), valid) << text;
      if (valid && gap % 7 == 0) {
        for (std::size_t cut = 1; cut < text.size(); cut += 5)
          EXPECT_FALSE(agrees(text.substr(0, cut)));
      }
    }
  }
}

// Random strings dense in characters that must be escaped, written by the
// service's own writer and by hand with every optional escape, then broken
// one byte at a time.
TEST(JsonDirectReader, RandomEscapeDenseStringsAgreeWithTheExactReader) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {
      "a", "\"", "\\", "/", "\n", "\t", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      " ", "{",  ":"};
  for (int round = 0; round < 400; ++round) {
    // Half the rounds only with characters whose escapes blocks take whole.
    const std::size_t letters = round % 2 ? alphabet.size() : 4;
    std::string content;
    const int length = static_cast<int>(rng() % 300);
    for (int i = 0; i < length; ++i) content += alphabet[rng() % letters];
    std::string written;
    JsonWriter(written).string(content);
    const auto value = read_json_directly(written, kDepth);
    ASSERT_TRUE(value) << written;
    ASSERT_EQ(value->as_string(), content);

    // Every character escaped, the way another client may write it.
    std::string escaped = "\"";
    for (const unsigned char c : content) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      escaped += c < 0x80 ? std::string(buf) : std::string(1, static_cast<char>(c));
    }
    escaped += "\"";
    ASSERT_TRUE(agrees(escaped)) << escaped;

    std::string broken = written;
    for (int k = 0; k < 4 && !broken.empty(); ++k) {
      broken[rng() % broken.size()] = "\"\\u\x1F\xC3x"[rng() % 6];
      agrees(broken);
    }
  }
}

TEST(JsonDirectReader, RandomNumbersAgreeWithTheExactReader) {
  std::mt19937_64 rng(11);
  const char* const forms[] = {"%.17g", "%.15g", "%.6g", "%.3e", "%.0f", "%.20f"};
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    double d;
    if (i % 3 == 0) {
      const std::uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) d = 1.5;
    } else {
      d = std::uniform_real_distribution<>(-1e6, 1e6)(rng) *
          std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, forms[rng() % 6], d);
    if (i) text += ',';
    text += buf;
    // Now and then an integer of any length up to 20 digits.
    if (i % 5 == 0) text += "," + std::to_string(rng() >> (rng() % 64));
  }
  text += "]";
  // Out-of-range numbers make the whole text the exact reader's: read the
  // numbers one by one as well, so that each is held to the exact value.
  agrees(text);
  std::size_t taken = 0, start = 1;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != ',' && text[i] != ']') continue;
    taken += agrees(text.substr(start, i - start));
    start = i + 1;
  }
  EXPECT_GT(taken, 20000u);
}

}  // namespace
}  // namespace vz
