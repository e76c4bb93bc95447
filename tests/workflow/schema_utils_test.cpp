/*
 * Exercises the schema analyzer through one shared instance: type compatibility, type names, type
 * analysis, list elements, schema summaries and node validation. The compatibility and naming
 * tests walk tables of cases, asking several analyzer methods about each row so that their answers
 * are checked side by side. Summaries and validation results are mostly compared as whole JSON
 * text, which pins key order and nulls as well as values. The nodes to validate are built by
 * make_node from explicit port schemas.
 */
#include "workflow/schema_utils.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "workflow/test_nodes.hpp"

namespace vz {
namespace {

using T = PortType;
using Path = std::vector<std::string>;

// Hands out a const reference, so the tests can only use the analyzer's const interface and none
// can leave it altered for the next.
const SchemaAnalyzer& analyzer() { return get_schema_analyzer(); }

// The three expectations are separate answers about one ordered source and target pair. In this
// table a compatible pair scores between 0.7 and 1.0 and an incompatible one exactly 0.0, but an
// empty path does not tell the two apart: DataSet to Any is compatible at 0.8 with no steps.
struct CompatibilityCase {
  const char* label;
  PortType source;
  PortType target;
  bool compatible;
  double score;
  // Conversion steps in order; bool to int expects two of them, the upcast first and the
  // conversion second.
  Path path;
};

// Direction matters: int to float scores 0.9, float to int scores 0. Conversions do not chain
// either: bool reaches int and int reaches float, yet bool to float is refused. For a union source
// one fitting member is not enough: int or bool goes to int at 0.7, but not to float, because bool
// cannot get there.
TEST(SchemaAnalyzer, CompatibilityScoreAndPathOfTellingCases) {
  // Containers differ in how they treat their arguments. A list or dict follows a convertible
  // element, so list of int to list of float gives 0.7, while optional int to optional float gives
  // 0. Wrapping a value as optional is allowed and unwrapping is not.
  const std::vector<CompatibilityCase> cases = {
      {"same plain", T::dataset(), T::dataset(), true, 1.0, {}},
      {"same list", T::list_of(T::dataset()), T::list_of(T::dataset()), true, 1.0, {}},
      {"same optional", T::optional(T::int_()), T::optional(T::int_()), true, 1.0, {}},
      {"union in another order",
       T::union_of({T::int_(), T::str()}),
       T::union_of({T::str(), T::int_()}),
       true,
       1.0,
       {}},
      {"DataSet to Any", T::dataset(), T::any(), true, 0.8, {}},
      {"Any to DataSet", T::any(), T::dataset(), true, 0.7, {}},
      {"Any to optional", T::any(), T::optional(T::dataset()), true, 0.9, {"Wrap Any as Optional"}},
      {"int to float", T::int_(), T::float_(), true, 0.9, {"Convert int to float"}},
      {"bool to int",
       T::bool_(),
       T::int_(),
       true,
       0.95,
       {"Upcast bool to int", "Convert bool to int"}},
      {"bool to float", T::bool_(), T::float_(), false, 0.0, {}},
      {"float to int", T::float_(), T::int_(), false, 0.0, {}},
      {"int to bool", T::int_(), T::bool_(), false, 0.0, {}},
      {"DataSet to Parameter", T::dataset(), T::parameter(), false, 0.0, {}},
      {"DataSet to optional",
       T::dataset(),
       T::optional(T::dataset()),
       true,
       0.9,
       {"Wrap DataSet as Optional"}},
      {"int to optional float",
       T::int_(),
       T::optional(T::float_()),
       true,
       0.9,
       {"Wrap int as Optional"}},
      {"null to optional",
       T::null(),
       T::optional(T::dataset()),
       true,
       0.9,
       {"Wrap null as Optional"}},
      {"optional to its inner type", T::optional(T::dataset()), T::dataset(), false, 0.0, {}},
      {"optional int to optional float",
       T::optional(T::int_()),
       T::optional(T::float_()),
       false,
       0.0,
       {}},
      {"optional to Any", T::optional(T::dataset()), T::any(), true, 0.8, {}},
      {"DataSet to union",
       T::dataset(),
       T::union_of({T::dataset(), T::parameter()}),
       true,
       0.7,
       {}},
      {"union to int", T::union_of({T::int_(), T::bool_()}), T::int_(), true, 0.7, {}},
      {"union to float", T::union_of({T::int_(), T::bool_()}), T::float_(), false, 0.0, {}},
      {"list of int to list of float",
       T::list_of(T::int_()),
       T::list_of(T::float_()),
       true,
       0.7,
       {}},
      {"list of DataSet to DataSet", T::list_of(T::dataset()), T::dataset(), false, 0.0, {}},
      {"list of DataSet to plain list", T::list_of(T::dataset()), T::list(), false, 0.0, {}},
      {"plain list to list of DataSet", T::list(), T::list_of(T::dataset()), false, 0.0, {}},
      {"dict str-int to dict str-float",
       T::dict_of(T::str(), T::int_()),
       T::dict_of(T::str(), T::float_()),
       true,
       0.7,
       {}},
      {"own type to its base",
       T::plain("SurfaceData", {"DataSet"}),
       T::dataset(),
       true,
       0.95,
       {"Upcast SurfaceData to DataSet"}},
      // The path is computed for incompatible types as well.
      {"str to optional int",
       T::str(),
       T::optional(T::int_()),
       false,
       0.0,
       {"Wrap str as Optional"}},
  };
  for (const auto& c : cases) {
    // Adds the row's label to a failure message; as the checks are EXPECT and not ASSERT, the rows
    // after a failing one still run.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analyzer().are_types_compatible(c.source, c.target), c.compatible);
    // Exact: the score is written into issue details as a number.
    EXPECT_EQ(analyzer().get_compatibility_score(c.source, c.target), c.score);
    // Compared as a whole vector, so a missing, additional or reordered step fails the row.
    EXPECT_EQ(analyzer().find_conversion_path(c.source, c.target), c.path);
  }
}

// The type is optional because having no type at all is a case of its own: std::nullopt reads
// "missing", whereas the null type reads "null".
struct NameCase {
  const char* label;
  std::optional<PortType> type;
  std::string display_name;
  std::string full_name;
  bool is_list;
};

// The display name covers the outermost type alone, while the full name spells out arguments.
// Inside a dict the value type shows by its display name, giving "dict[str, List]", but inside
// Optional it is written in full, as in "Optional[list[DataSet]]". A type counts as a list when it
// is a generic over list, even with no arguments; the plain list type and an optional list do not
// count.
TEST(SchemaAnalyzer, NamesAndListTypes) {
  const std::vector<NameCase> cases = {
      {"list of DataSet", T::list_of(T::dataset()), "List", "list[DataSet]", true},
      {"list without arguments", T::generic("List", T::list(), {}), "List", "list", true},
      {"list generic bearing the origin's name", T::generic("list", T::list(), {T::int_()}), "list",
       "list[int]", true},
      {"plain list", T::list(), "list", "list", false},
      {"optional list", T::optional(T::list_of(T::dataset())), "Optional",
       "Optional[list[DataSet]]", false},
      {"optional DataSet", T::optional(T::dataset()), "Optional", "Optional[DataSet]", false},
      {"union", T::union_of({T::int_(), T::str()}), "Union", "Union[int, str]", false},
      {"union with null", T::union_of({T::int_(), T::str(), T::null()}), "Union",
       "Union[int, str, null]", false},
      {"map", T::dict_of(T::str(), T::list_of(T::int_())), "Dict", "dict[str, List]", false},
      {"any", T::any(), "Any", "Any", false},
      {"null", T::null(), "null", "null", false},
      {"no type", std::nullopt, "missing", "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(analyzer().get_type_name(c.type), c.display_name);
    EXPECT_EQ(analyzer().analyze_type(c.type).name, c.full_name);
    EXPECT_EQ(analyzer().is_list_type(c.type), c.is_list);
  }
}

// Optional and union are exclusive outcomes here. What base_type holds depends on the kind of
// type: the inner type for an optional, the bare origin for a list, and nothing for a union.
TEST(SchemaAnalyzer, AnalysisFlagsAndBaseTypes) {
  const auto optional = analyzer().analyze_type(T::optional(T::dataset()));
  EXPECT_TRUE(optional.is_optional);
  EXPECT_FALSE(optional.is_union);
  EXPECT_EQ(optional.base_type, T::dataset());
  EXPECT_TRUE(optional.union_types.empty());

  // Null among three members does not make the type optional: it stays a union and null is kept as
  // an ordinary member.
  const auto three = analyzer().analyze_type(T::union_of({T::int_(), T::str(), T::null()}));
  EXPECT_TRUE(three.is_union);
  EXPECT_FALSE(three.is_optional);
  // The parentheses around the vector keep the commas inside its braces from being taken as
  // separators of macro arguments.
  EXPECT_EQ(three.union_types, (std::vector{T::int_(), T::str(), T::null()}));
  EXPECT_FALSE(three.base_type.has_value());

  const auto list = analyzer().analyze_type(T::list_of(T::dataset()));
  EXPECT_EQ(list.base_type, T::list());
  EXPECT_FALSE(list.is_optional || list.is_union);

  const auto none = analyzer().analyze_type(std::nullopt);
  // An absent type is analyzed as the null type, although its name stays "missing" and not "null".
  EXPECT_EQ(none.type_obj, T::null());
  EXPECT_FALSE(none.is_optional || none.is_union || none.base_type.has_value());
  EXPECT_TRUE(none.union_types.empty());
}

// A list generic without arguments yields Any as its element, so callers get a usable type and no
// error.
TEST(SchemaAnalyzer, ListElementType) {
  EXPECT_EQ(analyzer().get_list_element_type(T::list_of(T::dataset())), T::dataset());
  EXPECT_EQ(analyzer().get_list_element_type(T::generic("List", T::list(), {})), T::any());

  // Both look like lists by name, yet they are the same two kinds for which is_list_type is
  // expected to answer false, so asking for an element must throw.
  for (const auto& not_list : {T::list(), T::optional(T::list_of(T::int_()))}) {
    try {
      analyzer().get_list_element_type(not_list);
      // Reached only when nothing was thrown; without it a call that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "no error for " << analyzer().analyze_type(not_list).name;
    } catch (const InvalidArgument& e) {
      // The message carries the full name, so the plain list gives "Type list is not a List type".
      EXPECT_EQ(std::string(e.what()),
                "Type " + analyzer().analyze_type(not_list).name + " is not a List type");
    }
  }
}

// The port names are deliberately out of alphabetical order: z_data must still come before a_opt,
// which would fail if the summary sorted its keys.
TEST(SchemaAnalyzer, SchemaSummaryKeepsSchemaOrderAndRecordKeys) {
  const PortSchema schema{{"z_data", T::list_of(T::dataset())},
                          {"a_opt", T::optional(T::float_())},
                          {"choice", T::union_of({T::int_(), T::str()})},
                          {"any", T::any()}};
  // A type that is not a union gets null for union_types, not an empty array, even though
  // analyze_type returns an empty vector for it. Base and member types appear as name strings.
  EXPECT_EQ(to_json_text(analyzer().get_schema_summary(schema)),
            R"({"z_data":{"type":"list[DataSet]","is_optional":false,"is_union":false,)"
            R"("base_type":"list","union_types":null},)"
            R"("a_opt":{"type":"Optional[float]","is_optional":true,"is_union":false,)"
            R"("base_type":"float","union_types":null},)"
            R"("choice":{"type":"Union[int, str]","is_optional":false,"is_union":true,)"
            R"("base_type":null,"union_types":["int","str"]},)"
            R"("any":{"type":"Any","is_optional":false,"is_union":false,)"
            R"("base_type":null,"union_types":null}})");
}

// A node without inputs is reported as a source and one without outputs as a sink; the key lists
// follow the order in which the ports were declared.
TEST(SchemaAnalyzer, ValidateNodeSchemas) {
  auto source = testing::make_node("n1", {}, {{"output", T::dataset()}, {"count", T::int_()}});
  EXPECT_EQ(to_json_text(analyzer().validate_node_schemas(*source)),
            R"({"valid":true,"input_schema":{},)"
            R"("output_schema":{"output":{"type":"DataSet","is_optional":false,"is_union":false,)"
            R"("base_type":null,"union_types":null},)"
            R"("count":{"type":"int","is_optional":false,"is_union":false,)"
            R"("base_type":null,"union_types":null}},)"
            R"("input_keys":[],"output_keys":["output","count"],)"
            R"("is_source_node":true,"is_sink_node":false})");

  // Declared as b, then a, so that sorted keys would be noticed.
  auto sink = testing::make_node("n2", {{"b", T::str()}, {"a", T::str()}}, {});
  const auto sink_result = analyzer().validate_node_schemas(*sink);
  EXPECT_EQ(to_json_text(sink_result.at("input_keys")), R"(["b","a"])");
  EXPECT_FALSE(sink_result.at("is_source_node").as_bool());
  EXPECT_TRUE(sink_result.at("is_sink_node").as_bool());

  // Either getter failing gives the same short answer with the failure's text.
  auto bad_inputs = testing::make_node("n3", {}, {{"output", T::dataset()}});
  // Only the input getter fails, yet the declared output port must be missing from the answer too.
  bad_inputs->input_error = "no inputs today";
  auto bad_outputs = testing::make_node("n4", {{"dataset", T::dataset()}}, {});
  // The reverse case: the input schema can be read, but the expected answer still shows it empty,
  // so no half-filled result gets out.
  bad_outputs->output_error = "no outputs today";
  EXPECT_EQ(to_json_text(analyzer().validate_node_schemas(*bad_inputs)),
            R"({"valid":false,"error":"no inputs today","input_schema":{},"output_schema":{}})");
  EXPECT_EQ(to_json_text(analyzer().validate_node_schemas(*bad_outputs)),
            R"({"valid":false,"error":"no outputs today","input_schema":{},"output_schema":{}})");
}

}  // namespace
}  // namespace vz
