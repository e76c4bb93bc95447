/*
 * Exercises the record layer, where one struct's record_fields() list drives its JSON schema, its
 * reader and its writer. The small structs here exist to be read, written and described. Input
 * text goes through parse_json into record_from_json, which returns a filled struct or throws a
 * ValidationError listing location, message and type for the fields at fault. A record_check hook
 * gets its say after the fields have been read. Schema and output are mostly compared as exact
 * text, so member order and spacing count.
 */
#include "vurozivoze/core/record.hpp"

#include <gtest/gtest.h>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/nodes/node_config.hpp"

namespace vz {
namespace {

enum class Colour { RED, DARK_BLUE };

}  // namespace

// The unnamed namespace is closed around this because a specialisation has to sit in a namespace
// enclosing its primary template.
template <>
struct EnumTraits<Colour> {
  static constexpr std::string_view name = "Colour";
  // The strings are the JSON spellings. Their order here is the order of the schema's enum list
  // and of the choices named in the error message.
  static constexpr std::array values{std::pair{Colour::RED, std::string_view("red")},
                                     std::pair{Colour::DARK_BLUE, std::string_view("dark_blue")}};
};

namespace {

struct Point {
  double x = 0;
  double y = 0;
  static constexpr std::string_view record_name = "Point";
  static auto record_fields() {
    // Required means the key must be present: the initialiser 0 does not stand in, so {"x": 1} is
    // refused with y missing.
    return std::tuple{required_field(&Point::x, "x"), required_field(&Point::y, "y")};
  }
};

struct PlotConfig : NodeConfig {
  int samples = 10;
  Colour colour = Colour::RED;
  std::vector<Point> points;
  std::optional<Point> origin;
  static constexpr std::string_view record_name = "PlotConfig";
  static auto record_fields() {
    // Concatenating the base list first puts the inherited fields ahead in schema properties,
    // written output and error lists alike. Swapping the two tuples would break the order the
    // tests expect.
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{field(&PlotConfig::samples, "samples", "Sample count"),
                   field(&PlotConfig::colour, "colour"), field(&PlotConfig::points, "points"),
                   field(&PlotConfig::origin, "origin")});
  }
  // Reports by appending to errors rather than throwing; a non-empty list makes the read fail. The
  // location is given by hand and must match the field's JSON key.
  static void record_check(PlotConfig& c, FieldErrors& errors) {
    if (c.samples < 1) errors.push_back({{"samples"}, "samples must be positive", "value_error"});
  }
};

TEST(RecordSchema, NodeConfigMatchesItsPublishedSchema) {
  // Canonical style puts a space after colons and commas, unlike the default style used in the
  // later tests, so the two expected texts are not interchangeable.
  const auto schema = to_json_text(record_schema<NodeConfig>(), JsonStyle::Canonical);
  EXPECT_EQ(
      schema,
      R"({"description": "Base configuration for all workflow nodes.", "properties": {)"
      R"("name": {"description": "Human-readable node name", "title": "Name", "type": "string"}, )"
      R"("description": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, )"
      R"("description": "Node description", "title": "Description"}, )"
      R"("cache_enabled": {"default": true, "description": "Whether caching is enabled", )"
      R"("title": "Cache Enabled", "type": "boolean"}, )"
      R"("auto_execute": {"default": false, "description": "Whether to automatically )"
      R"(execute the node when inputs are available", "title": "Auto Execute", "type": "boolean"}}, )"
      R"("required": ["name"], "title": "NodeConfig", "type": "object"})");
}

TEST(RecordSchema, DerivedConfigHasBaseFieldsFirstAndDefs) {
  const auto schema = record_schema<PlotConfig>();
  const auto& props = schema.at("properties").as_object();
  std::vector<std::string> names;
  for (const auto& p : props) names.emplace_back(p.key());
  EXPECT_EQ(names, (std::vector<std::string>{"name", "description", "cache_enabled", "auto_execute",
                                             "samples", "colour", "points", "origin"}));
  // The enum and the nested record appear as references into $defs, while default and title stay
  // beside the reference on the property itself.
  EXPECT_EQ(to_json_text(props.at("colour")),
            R"({"$ref":"#/$defs/Colour","default":"red","title":"Colour"})");
  EXPECT_EQ(to_json_text(props.at("points")),
            R"({"default":[],"items":{"$ref":"#/$defs/Point"},"title":"Points","type":"array"})");
  EXPECT_EQ(to_json_text(schema.at("$defs").at("Colour")),
            R"({"enum":["red","dark_blue"],"title":"Colour","type":"string"})");
  EXPECT_EQ(to_json_text(schema.at("$defs").at("Point").at("required")), R"(["x","y"])");
}

TEST(RecordRead, DefaultsLaxNumbersAndDroppedUnknownKeys) {
  // Three leniencies in one input: the string "12" becomes the integer 12, the unknown key junk is
  // ignored, and the integer 1 is accepted for a double, to be written back as 1.0.
  auto c = record_from_json<PlotConfig>(
      parse_json(R"({"name": "p", "samples": "12", "colour": "dark_blue", "junk": 1,
                    "points": [{"x": 1, "y": 2.5}]})"));
  EXPECT_EQ(c.name, "p");
  EXPECT_EQ(c.samples, 12);
  EXPECT_EQ(c.colour, Colour::DARK_BLUE);
  EXPECT_TRUE(c.cache_enabled);
  ASSERT_EQ(c.points.size(), 1u);
  EXPECT_EQ(record_to_json(c),
            R"({"name":"p","description":null,"cache_enabled":true,"auto_execute":false,)"
            R"("samples":12,"colour":"dark_blue","points":[{"x":1.0,"y":2.5}],"origin":null})");
}

TEST(RecordRead, CollectsEveryFieldErrorWithItsPath) {
  try {
    record_from_json<PlotConfig>(parse_json(
        R"({"samples": 1.5, "colour": "green", "cache_enabled": "maybe", "points": [{"x": 1}]})"));
    // Reached if nothing was thrown; without it the test would pass when bad input is accepted.
    FAIL();
  } catch (const ValidationError& e) {
    std::vector<std::string> seen;
    for (const auto& fe : e.errors()) seen.push_back(location_text(fe.loc) + ":" + fe.type);
    // Errors follow the declared field order, not the input's: samples comes first in the text but
    // third here. Reading goes on after a failure, and an array index becomes part of the path, as
    // in points.0.y.
    EXPECT_EQ(seen, (std::vector<std::string>{"name:missing", "cache_enabled:bool_parsing",
                                              "samples:int_from_float", "colour:enum",
                                              "points.0.y:missing"}));
    EXPECT_EQ(e.errors()[3].msg, "Input should be 'red' or 'dark_blue'");
  }
}

struct Numbers {
  bool flag = false;
  int count = 0;
  std::uint8_t small = 0;
  double ratio = 0;
  static constexpr std::string_view record_name = "Numbers";
  static auto record_fields() {
    return std::tuple{field(&Numbers::flag, "flag"), field(&Numbers::count, "count"),
                      field(&Numbers::small, "small"), field(&Numbers::ratio, "ratio")};
  }
};

// Any JSON number, however large, is read or answered with a field error;
// nothing else escapes.
TEST(RecordRead, NumbersOfAnySizeGiveAValueOrAFieldError) {
  // The third column holds either the value as written back or the expected error type. Quoting
  // matters: an oversized bare integer gives int_parsing_size, an oversized one inside a string
  // gives int_parsing. For the bool, the numbers 1 and 0 are accepted and the others listed are
  // refused.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"flag", "18446744073709551615", "bool_type"},
      {"flag", "9223372036854775807", "bool_type"},
      {"flag", "-1", "bool_type"},
      {"flag", "1", "true"},
      {"flag", "0", "false"},
      {"flag", "1e300", "bool_type"},
      {"count", "18446744073709551615", "int_parsing_size"},
      {"count", "-9223372036854775808", "int_parsing_size"},
      {"count", "2147483647", "2147483647"},
      {"count", "1e300", "int_from_float"},
      {"count", "\"99999999999999999999\"", "int_parsing"},
      {"small", "256", "int_parsing_size"},
      {"small", "-1", "int_parsing_size"},
      {"small", "255", "255"},
      {"ratio", "18446744073709551615", "1.8446744073709552e+19"},
      {"ratio", "-9223372036854775808", "-9.223372036854776e+18"},
  };
  for (const auto& [name, number, outcome] : cases) {
    // Pieces together an object such as {"small": 256}; a number that carries its own quotes
    // arrives as a JSON string.
    const std::string input = std::string(R"({")") + name + R"(": )" + number + "}";
    std::string got;
    try {
      const Numbers n = record_from_json<Numbers>(parse_json(input));
      // Writing the record and parsing it again isolates the one member under test, since the
      // output also holds the other three at their defaults.
      got = to_json_text(parse_json(record_to_json(n)).at(name));
    } catch (const ValidationError& e) {
      ASSERT_EQ(e.errors().size(), 1u) << input;
      EXPECT_EQ(location_text(e.errors()[0].loc), name);
      got = e.errors()[0].type;
    } catch (const std::exception& e) {
      // Turns a stray exception into text that matches no outcome, so the case fails with its
      // input shown and the loop carries on.
      got = std::string("escaped: ") + e.what();
    }
    EXPECT_EQ(got, outcome) << input;
  }
}

struct Tagged {
  std::vector<std::string> tags{"default"};
  static constexpr std::string_view record_name = "Tagged";
  // With this kind of field an explicit null yields the member's initialiser, here one "default"
  // entry, not an empty list.
  static auto record_fields() { return std::tuple{field_null_as_default(&Tagged::tags, "tags")}; }
};

TEST(RecordRead, ExplicitNullCanMeanTheDefault) {
  EXPECT_EQ(record_from_json<Tagged>(parse_json(R"({"tags": null})")).tags,
            std::vector<std::string>{"default"});
  EXPECT_EQ(record_from_json<Tagged>(parse_json(R"({"tags": ["a"]})")).tags,
            std::vector<std::string>{"a"});
  // The fallback covers null alone; a value of the wrong type is still an error.
  EXPECT_THROW(record_from_json<Tagged>(parse_json(R"({"tags": 3})")), ValidationError);
  EXPECT_EQ(to_json_text(record_schema<Tagged>().at("properties").at("tags").at("anyOf").at(1)),
            R"({"type":"null"})");
}

TEST(RecordRead, WholeRecordCheckRunsAfterValidFields) {
  try {
    // 0 is a valid int, so field reading succeeds and the refusal comes from record_check.
    // Supplying name keeps a missing-field error out of the count.
    record_from_json<PlotConfig>(parse_json(R"({"name": "p", "samples": 0})"));
    FAIL();
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    EXPECT_EQ(e.errors()[0].msg, "samples must be positive");
  }
  // A top-level value that is not an object is reported by the same exception type.
  EXPECT_THROW(record_from_json<PlotConfig>(parse_json("[1]")), ValidationError);
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

struct Bounded {
  int degree = 2;
  double fraction = 0.5;
  std::optional<double> limit;
  static constexpr std::string_view record_name = "Bounded";
  static auto record_fields() {
    // at_least and at_most include the bound, greater_than and less_than exclude it: degree 1 and
    // 3 are in range, fraction 0 and 1 are not. On the optional field the bound applies to a
    // present value, and null passes.
    return std::tuple{field(&Bounded::degree, "degree").at_least(1).at_most(3),
                      field(&Bounded::fraction, "fraction").greater_than(0).less_than(1),
                      field(&Bounded::limit, "limit").at_least(-1)};
  }
};

// Bounds are checked on reading (the default itself is not re-checked) and
// published in the schema.
TEST(RecordRead, BoundedFieldsRefuseValuesOutsideWithTheBoundNamed) {
  struct Case {
    const char* json;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {R"({"degree":1,"fraction":0.25,"limit":-1})", ""},
      {R"({"limit":null})", ""},
      {R"({"degree":4})", "degree: Input should be less than or equal to 3"},
      {R"({"degree":0})", "degree: Input should be greater than or equal to 1"},
      {R"({"fraction":0})", "fraction: Input should be greater than 0"},
      {R"({"fraction":1})", "fraction: Input should be less than 1"},
      {R"({"fraction":"nan"})", "fraction: Input should be greater than 0"},
      {R"({"limit":-1.5})", "limit: Input should be greater than or equal to -1"},
  };
  for (const auto& c : cases) {
    // Stays empty when the read succeeds, which is what the "" rows compare against.
    std::string error;
    try {
      record_from_json<Bounded>(parse_json(c.json));
    } catch (const ValidationError& e) {
      // Location parts are variants; the first one holds the field name as a string here because
      // these fields sit at the top level.
      error = std::get<std::string>(e.errors().at(0).loc.at(0)) + ": " + e.errors().at(0).msg;
    }
    EXPECT_EQ(error, c.error) << c.json;
  }
  const auto schema = record_schema<Bounded>();
  const auto& props = schema.at("properties").as_object();
  // The bounds were given as integers, so converting to double keeps the check independent of how
  // the schema stores the number.
  EXPECT_EQ(props.at("degree").at("minimum").to_number<double>(), 1.0);
  EXPECT_EQ(props.at("degree").at("maximum").to_number<double>(), 3.0);
  EXPECT_EQ(props.at("fraction").at("exclusiveMinimum").to_number<double>(), 0.0);
  EXPECT_EQ(props.at("fraction").at("exclusiveMaximum").to_number<double>(), 1.0);
}

}  // namespace
}  // namespace vz
