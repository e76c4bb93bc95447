/*
 * Runs check_json_syntax over whole texts and compares the description of the first fault,
 * position included, with the expected one. Lines and columns count from 1 and the char offset
 * from 0. Both tests go through verdict, which turns the result into a string, so valid and faulty
 * texts share one kind of check.
 */
#include "core/json_syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vz {
namespace {

struct Case {
  std::string text;
  std::string fault;  // empty: the text is valid
};

// A valid text yields no fault to describe, so it maps to the empty string that Case uses for
// valid.
std::string verdict(const std::string& text, const JsonSyntaxOptions& options) {
  const auto fault = check_json_syntax(text, options);
  return fault ? fault->describe() : std::string();
}

TEST(JsonSyntax, AcceptsOneValueAndLocatesTheFirstFaultInCharacters) {
  const JsonSyntaxOptions lenient{.allow_non_finite = true};
  const Case cases[] = {
      {"1", ""},
      {" \"text\" ", ""},
      {"null", ""},
      {"[1, -2.5e3, {\"a\": [true, false, {}]}, []]", ""},
      {"NaN", ""},
      {"[Infinity, -Infinity]", ""},
      {"\"\\u00e9\\n\"", ""},
      // Beyond 64-bit integers and beyond a double's range: still JSON.
      {"[18446744073709551616, -9223372036854775809, 1e999, 1e-400]", ""},
      {"[\"\\ud800\\udc00\", \"\\ud800\"]", ""},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[] []", "Extra data: line 1 column 4 (char 3)"},
      {"\"open", "Unterminated string: line 1 column 1 (char 0)"},
      {"\"a\x01\"", "Invalid control character: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\xff\"", "Invalid UTF-8: line 1 column 2 (char 1)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Expecting digits after '.': line 1 column 3 (char 2)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      // Columns and offsets count characters: "é" is two bytes, one character.
      {"{\n  \"\xc3\xa9\": x}", "Expecting value: line 2 column 8 (char 9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text, lenient), c.fault) << c.text;
  // With default options the non-finite names are refused, and for -Infinity the fault sits on the
  // minus sign, not after it.
  EXPECT_EQ(verdict("NaN", {}), "Expecting value: line 1 column 1 (char 0)");
  EXPECT_EQ(verdict("-Infinity", {}), "Expecting value: line 1 column 1 (char 0)");
}

TEST(JsonSyntax, NestingIsBoundedWithoutRecursion) {
  const JsonSyntaxOptions options{.max_depth = 512};
  EXPECT_EQ(verdict(std::string(512, '[') + std::string(512, ']'), options), "");
  // The bracket that exceeds the limit is the 513th, hence column 513 and offset 512.
  EXPECT_EQ(verdict(std::string(513, '[') + std::string(513, ']'), options),
            "Nesting too deep: line 1 column 513 (char 512)");
  // These brackets are never closed, yet the depth fault is the one reported, because it comes
  // before the end of the text.
  EXPECT_EQ(verdict(std::string(100'000, '['), options),
            "Nesting too deep: line 1 column 513 (char 512)");
  // Far deeper than any stack would allow when the limit is lifted.
  EXPECT_EQ(verdict(std::string(1'000'000, '[') + std::string(1'000'000, ']'),
                    {.max_depth = 2'000'000}),
            "");
}

}  // namespace
}  // namespace vz
