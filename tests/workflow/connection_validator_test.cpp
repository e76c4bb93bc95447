/*
 * Checks which connections between two nodes ConnectionValidator accepts, using bare nodes with an
 * ID and port schemas and no graph. A test notes existing connections on the target with
 * add_input, runs the validator and compares the complete JSON text or just the issue codes. The
 * rules apply in sequence: same node, reading the schemas, key lookup, type rules, connections
 * already present. A failure in the first three ends the check, while a type issue and a
 * connection issue can come out together. The last two tests cover the batch check and the search
 * for possible partners.
 */
#include "workflow/connection_validator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vurozivoze/core/json_writer.hpp"
#include "workflow/test_nodes.hpp"

namespace vz {
namespace {

using T = PortType;
using testing::make_node;

// Has a record write itself into a string, so that a test compares the exact text. This also pins
// the order of keys, null for absent values and the form of numbers such as 0.9.
template <class Record>
std::string json_of(const Record& record) {
  std::string out;
  JsonWriter w(out);
  record.write_json(w);
  return out;
}

// Keeps the codes in the order they were reported. Comparing the whole vector thus checks the
// order and number of issues too, and an unexpected extra issue fails the test.
std::vector<std::string> codes_of(const ConnectionValidationResult& result) {
  std::vector<std::string> codes;
  for (const auto& issue : result.issues) codes.push_back(issue.code);
  return codes;
}

// One row of the type table. The expected text takes in messages and details, so rewording an
// issue or adding a detail key means changing the rows that show it.
struct TypeCase {
  const char* label;
  PortType output;
  PortType input;
  std::string expected;  // the whole result as JSON
};

// One output "output" into one input "dataset", the default keys.
TEST(ConnectionValidator, TypeRulesGiveMismatchOrConversionIssues) {
  // A list input is compared by its element type. DataSet into List of DataSet therefore passes
  // without an issue and int into List of float is noted as int to float, but List of DataSet into
  // the identical List type is an error, since List is held against DataSet. Scores from 0.7 to
  // 0.9 leave the result valid with an info note; 0.0 goes with an error, even when a conversion
  // path is given. Messages with a parenthesis right before the closing quote need the j
  // delimiter, as a plain raw string would end there.
  const std::vector<TypeCase> cases = {
      {"equal types", T::dataset(), T::dataset(), R"({"is_valid":true,"issues":[]})"},
      {"element of a list input", T::dataset(), T::list_of(T::dataset()),
       R"({"is_valid":true,"issues":[]})"},
      {"int into float", T::int_(), T::float_(),
       R"({"is_valid":true,"issues":[{"severity":"info","code":"TYPE_CONVERSION",)"
       R"("message":"Type conversion may be needed: int → float",)"
       R"("details":{"source_type":"int","target_type":"float","target_element_type":null,)"
       R"("compatibility_score":0.9,"conversion_path":["Convert int to float"]}}]})"},
      {"DataSet into optional", T::dataset(), T::optional(T::dataset()),
       R"({"is_valid":true,"issues":[{"severity":"info","code":"TYPE_CONVERSION",)"
       R"("message":"Type conversion may be needed: DataSet → Optional",)"
       R"("details":{"source_type":"DataSet","target_type":"Optional","target_element_type":null,)"
       R"("compatibility_score":0.9,"conversion_path":["Wrap DataSet as Optional"]}}]})"},
      {"Any into DataSet", T::any(), T::dataset(),
       R"({"is_valid":true,"issues":[{"severity":"info","code":"TYPE_CONVERSION",)"
       R"("message":"Type conversion may be needed: Any → DataSet",)"
       R"("details":{"source_type":"Any","target_type":"DataSet","target_element_type":null,)"
       R"("compatibility_score":0.7,"conversion_path":[]}}]})"},
      {"int into a list of float", T::int_(), T::list_of(T::float_()),
       R"({"is_valid":true,"issues":[{"severity":"info","code":"TYPE_CONVERSION",)"
       R"j("message":"Type conversion may be needed: int → float(element type of List)",)j"
       R"("details":{"source_type":"int","target_type":"List","target_element_type":"float",)"
       R"("compatibility_score":0.9,"conversion_path":["Convert int to float"]}}]})"},
      {"into a list without arguments", T::dataset(), T::generic("List", T::list(), {}),
       R"({"is_valid":true,"issues":[{"severity":"info","code":"TYPE_CONVERSION",)"
       R"j("message":"Type conversion may be needed: DataSet → Any(element type of List)",)j"
       R"("details":{"source_type":"DataSet","target_type":"List","target_element_type":"Any",)"
       R"("compatibility_score":0.8,"conversion_path":[]}}]})"},
      {"DataSet into Parameter", T::dataset(), T::parameter(),
       R"({"is_valid":false,"issues":[{"severity":"error","code":"TYPE_MISMATCH",)"
       R"("message":"Type mismatch: source outputs DataSet but target expects Parameter",)"
       R"("details":{"source_type":"DataSet","target_type":"Parameter",)"
       R"("target_element_type":null,"source_output_key":"output","target_input_key":"dataset",)"
       R"("compatibility_score":0.0,"conversion_path":[]}}]})"},
      {"list into a list input of the same type", T::list_of(T::dataset()),
       T::list_of(T::dataset()),
       R"({"is_valid":false,"issues":[{"severity":"error","code":"TYPE_MISMATCH",)"
       R"j("message":"Type mismatch: source outputs List but target expects DataSet(element type of List)",)j"
       R"("details":{"source_type":"List","target_type":"List","target_element_type":"DataSet",)"
       R"("source_output_key":"output","target_input_key":"dataset",)"
       R"("compatibility_score":0.0,"conversion_path":[]}}]})"},
      {"mismatch that still has a path", T::str(), T::optional(T::int_()),
       R"({"is_valid":false,"issues":[{"severity":"error","code":"TYPE_MISMATCH",)"
       R"("message":"Type mismatch: source outputs str but target expects Optional",)"
       R"("details":{"source_type":"str","target_type":"Optional","target_element_type":null,)"
       R"("source_output_key":"output","target_input_key":"dataset",)"
       R"("compatibility_score":0.0,"conversion_path":["Wrap str as Optional"]}}]})"},
  };
  const ConnectionValidator validator;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The port names must equal the default keys, because the call below passes none. With other
    // names the result would be missing key issues and the types would not be compared.
    auto source = make_node("src", {}, {{"output", c.output}});
    auto target = make_node("dst", {{"dataset", c.input}}, {});
    EXPECT_EQ(json_of(validator.validate_connection(*source, *target)), c.expected);
  }
}

// The keys nope and nada exist on neither node and the twin has no ports at all, yet no missing
// key is reported: the IDs are compared before the keys are looked up.
TEST(ConnectionValidator, SelfConnectionIsTheOnlyIssue) {
  auto node = make_node("n1", {{"dataset", T::dataset()}}, {{"output", T::dataset()}});
  // Another object with the same ID is the same node to the validator.
  auto twin = make_node("n1", {}, {});
  const ConnectionValidator validator;
  for (const auto* target : {node.get(), twin.get()}) {
    EXPECT_EQ(json_of(validator.validate_connection(*node, *target, "nope", "nada")),
              R"({"is_valid":false,"issues":[{"severity":"error","code":"SELF_CONNECTION",)"
              R"("message":"Cannot connect a node to itself","details":{"node_id":"n1"}}]})");
  }
}

// Setting an error text on a test node makes the matching schema getter throw it.
// validate_connection catches the exception and puts the text at the end of an issue's message, so
// the caller still gets a result.
TEST(ConnectionValidator, FailingSchemaGettersBecomeIssues) {
  auto source = make_node("src", {}, {{"output", T::dataset()}});
  auto target = make_node("dst", {{"dataset", T::dataset()}}, {});
  const ConnectionValidator validator;

  target->input_error = "input schema broke";
  EXPECT_EQ(json_of(validator.validate_connection(*source, *target)),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"TARGET_SCHEMA_ERROR",)"
            R"("message":"Failed to get input schema from target node: input schema broke",)"
            R"("details":{"node_id":"dst","node_type":"SchemaNode"}}]})");

  // The source is read first; its failure alone is reported.
  source->output_error = "output schema broke";
  // input_error is still set from the step above, so both getters would fail now. This is what
  // makes the order of the two reads visible.
  EXPECT_EQ(json_of(validator.validate_connection(*source, *target)),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"SOURCE_SCHEMA_ERROR",)"
            R"("message":"Failed to get output schema from source node: output schema broke",)"
            R"("details":{"node_id":"src","node_type":"SchemaNode"}}]})");
}

// Both keys are looked up before the check gives up, so two wrong keys give two errors in one
// call. The details list the keys that do exist, in the order in which the schema declares them.
TEST(ConnectionValidator, MissingKeysAreReportedSourceFirstWithoutTypeCheck) {
  auto source = make_node("src", {}, {{"result", T::dataset()}, {"stats", T::dict()}});
  auto target = make_node("dst", {{"data", T::parameter()}, {"extra", T::int_()}}, {});
  const ConnectionValidator validator;

  EXPECT_EQ(json_of(validator.validate_connection(*source, *target)),
            R"({"is_valid":false,"issues":[)"
            R"({"severity":"error","code":"SOURCE_OUTPUT_NOT_FOUND",)"
            R"("message":"Source node does not have output key 'output'",)"
            R"("details":{"source_node_id":"src","requested_output":"output",)"
            R"("available_outputs":["result","stats"]}},)"
            R"({"severity":"error","code":"TARGET_INPUT_NOT_FOUND",)"
            R"("message":"Target node does not require input key 'dataset'",)"
            R"("details":{"target_node_id":"dst","requested_input":"dataset",)"
            R"("required_inputs":["data","extra"]}}]})");

  // One wrong key alone; the other pair would mismatch, but no type check runs.
  EXPECT_EQ(codes_of(validator.validate_connection(*source, *target, "result", "dataset")),
            std::vector<std::string>{"TARGET_INPUT_NOT_FOUND"});
  EXPECT_EQ(codes_of(validator.validate_connection(*source, *target, "output", "data")),
            std::vector<std::string>{"SOURCE_OUTPUT_NOT_FOUND"});
}

TEST(ConnectionValidator, SecondSourceOnSingleInputVersusDuplicate) {
  auto first = make_node("first", {}, {{"output", T::dataset()}, {"primary", T::dataset()}});
  auto second = make_node("second", {}, {{"output", T::dataset()}});
  auto target = make_node("dst", {{"dataset", T::dataset()}}, {});
  // The order of these two entries matters. The first is the one named when a newcomer finds the
  // input taken. The second is the one that the later duplicate check must match, which shows that
  // the search goes through the entries beyond the first before it calls the input taken. A
  // duplicate needs the same source and the same output key.
  target->add_input("dataset", "first", "primary");
  target->add_input("dataset", "second", "output");
  const ConnectionValidator validator;

  // A newcomer is told about the first existing connection.
  auto third = make_node("third", {}, {{"output", T::dataset()}});
  EXPECT_EQ(json_of(validator.validate_connection(*third, *target)),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"INPUT_ALREADY_CONNECTED",)"
            R"("message":"Target input 'dataset' is already connected and does not accept )"
            R"(multiple connections. It is connected to node 'first'",)"
            R"("details":{"target_input_key":"dataset","existing_source":"first",)"
            R"("existing_output_key":"primary","target_type":"DataSet","is_list_input":false}}]})");

  // The same source and output as any existing entry is a duplicate instead.
  EXPECT_EQ(json_of(validator.validate_connection(*second, *target)),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"DUPLICATE_CONNECTION",)"
            R"("message":"Connection from node 'second' output 'output' to input 'dataset' )"
            R"(already exists",)"
            R"("details":{"source_node_id":"second","target_node_id":"dst",)"
            R"("source_output_key":"output","target_input_key":"dataset"}}]})");

  // A connected source with another of its outputs is not a duplicate.
  EXPECT_EQ(codes_of(validator.validate_connection(*first, *target)),
            std::vector<std::string>{"INPUT_ALREADY_CONNECTED"});
  // Connections on other inputs of the target do not count.
  auto other = make_node("other", {{"dataset", T::dataset()}, {"aux", T::dataset()}}, {});
  other->add_input("aux", "first", "primary");
  EXPECT_TRUE(validator.validate_connection(*third, *other).issues.empty());
}

// The limit of one connection does not apply to a list input, but the duplicate rule does. b is
// accepted although its output key is the same as that of a, because the source ID differs.
TEST(ConnectionValidator, ListInputTakesManySourcesButNoDuplicate) {
  auto a = make_node("a", {}, {{"output", T::dataset()}});
  auto b = make_node("b", {}, {{"output", T::dataset()}});
  auto target = make_node("dst", {{"dataset", T::list_of(T::dataset())}}, {});
  target->add_input("dataset", "a", "output");
  const ConnectionValidator validator;

  const auto second_source = validator.validate_connection(*b, *target);
  EXPECT_TRUE(second_source.is_valid);
  EXPECT_TRUE(second_source.issues.empty());
  EXPECT_EQ(codes_of(validator.validate_connection(*a, *target)),
            std::vector<std::string>{"DUPLICATE_CONNECTION"});
}

// The connection check runs even after the types have failed, so both problems show in one call.
// No node named number is built: the check needs only the entry stored on the target. str into
// float gives the first error, that entry the second.
TEST(ConnectionValidator, TypeMismatchAndAlreadyConnectedTogetherInOrder) {
  auto text = make_node("text", {}, {{"output", T::str()}});
  auto target = make_node("dst", {{"dataset", T::float_()}}, {});
  target->add_input("dataset", "number", "output");
  const auto result = ConnectionValidator{}.validate_connection(*text, *target);
  EXPECT_FALSE(result.is_valid);
  EXPECT_EQ(codes_of(result),
            (std::vector<std::string>{"TYPE_MISMATCH", "INPUT_ALREADY_CONNECTED"}));
  EXPECT_EQ(result.errors().size(), 2u);
  // A conversion note is kept beside a connection error too.
  auto integer = make_node("integer", {}, {{"output", T::int_()}});
  EXPECT_EQ(codes_of(ConnectionValidator{}.validate_connection(*integer, *target)),
            (std::vector<std::string>{"TYPE_CONVERSION", "INPUT_ALREADY_CONNECTED"}));
}

// errors() and warnings() pick issues by severity and keep their order, so E1 stays before E2
// although a warning lies between them, and the info issue is in neither. They are wrapped in new
// results only so that codes_of can read them.
TEST(ConnectionValidationResult, ViewsAndIssueWithoutDetails) {
  ConnectionValidationResult result;
  result.issues = {{ValidationSeverity::INFO, "I1", "info one", std::nullopt},
                   {ValidationSeverity::ERROR, "E1", "error one", std::nullopt},
                   {ValidationSeverity::WARNING, "W1", "warning one", std::nullopt},
                   {ValidationSeverity::ERROR, "E2", "error two", std::nullopt}};
  ConnectionValidationResult errors_only{false, result.errors()};
  ConnectionValidationResult warnings_only{true, result.warnings()};
  EXPECT_EQ(codes_of(errors_only), (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(codes_of(warnings_only), std::vector<std::string>{"W1"});
  EXPECT_EQ(json_of(result.issues[2]),
            R"({"severity":"warning","code":"W1","message":"warning one","details":null})");
}

// Seven proposals give six results, keyed source->target[output:input]. Absent port keys become
// output and dataset before that key is formed, which is why the first and the last proposal meet
// on a->b[output:dataset]. An unknown node ends a proposal: for ghost to nobody only the source is
// reported. A proposal without a source ID is looked up under an empty name, which the details
// show as null.
TEST(ConnectionValidator, ValidateMultipleConnections) {
  auto a = make_node("a", {}, {{"output", T::dataset()}, {"count", T::int_()}});
  auto b = make_node("b", {{"dataset", T::dataset()}, {"n", T::float_()}}, {});
  auto c = make_node("c", {}, {{"output", T::dataset()}});
  const std::map<std::string, std::shared_ptr<WorkflowNode>> nodes{{"a", a}, {"b", b}, {"c", c}};
  const std::vector<std::map<std::string, std::string>> proposals = {
      {{"source_node_id", "a"}, {"target_node_id", "b"}},
      {{"source_node_id", "a"},
       {"target_node_id", "b"},
       {"source_output_key", "count"},
       {"target_input_key", "n"}},
      {{"source_node_id", "ghost"}, {"target_node_id", "nobody"}},
      {{"source_node_id", "a"}, {"target_node_id", "nobody"}, {"source_output_key", "count"}},
      {{"target_node_id", "b"}},
      // Proposals do not see one another: a second source on the same
      // single input is still fine.
      {{"source_node_id", "c"}, {"target_node_id", "b"}},
      // The same key again replaces the first result in its place.
      {{"source_node_id", "a"},
       {"target_node_id", "b"},
       {"source_output_key", "output"},
       {"target_input_key", "dataset"}},
  };
  // The entry is on n and not on dataset, so it neither blocks c->b[output:dataset] nor makes it a
  // duplicate. For count into n the int to float note comes first, then this error.
  b->add_input("n", "c", "output");  // makes a->b[count:n] fail on the existing connection

  const auto results = ConnectionValidator{}.validate_multiple_connections(proposals, nodes);
  // Results stand in the order in which their keys first appeared, not sorted. The repeated
  // proposal stays in front, where its first occurrence was.
  EXPECT_EQ(results.keys(),
            (std::vector<std::string>{"a->b[output:dataset]", "a->b[count:n]",
                                      "ghost->nobody[output:dataset]", "a->nobody[count:dataset]",
                                      "->b[output:dataset]", "c->b[output:dataset]"}));
  EXPECT_TRUE(results.at("a->b[output:dataset]").is_valid);
  EXPECT_EQ(codes_of(results.at("a->b[count:n]")),
            (std::vector<std::string>{"TYPE_CONVERSION", "INPUT_ALREADY_CONNECTED"}));
  EXPECT_EQ(json_of(results.at("ghost->nobody[output:dataset]")),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"SOURCE_NODE_NOT_FOUND",)"
            R"("message":"Source node 'ghost' not found","details":{"node_id":"ghost"}}]})");
  EXPECT_EQ(json_of(results.at("a->nobody[count:dataset]")),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"TARGET_NODE_NOT_FOUND",)"
            R"("message":"Target node 'nobody' not found","details":{"node_id":"nobody"}}]})");
  EXPECT_EQ(json_of(results.at("->b[output:dataset]")),
            R"({"is_valid":false,"issues":[{"severity":"error","code":"SOURCE_NODE_NOT_FOUND",)"
            R"("message":"Source node '' not found","details":{"node_id":null}}]})");
  EXPECT_TRUE(results.at("c->b[output:dataset]").is_valid);
}

// The candidates show the ways of being left out: the source itself, although its dataset input
// would suit its own data output; t3, whose only input is taken; t4, as neither DataSet nor int
// goes into Parameter; and flag on t2, which takes neither output.
TEST(ConnectionValidator, CompatibleConnectionsInTargetOutputInputOrder) {
  auto source =
      make_node("src", {{"dataset", T::dataset()}}, {{"data", T::dataset()}, {"count", T::int_()}});
  auto first = make_node("t1", {{"num", T::float_()}, {"dataset", T::dataset()}}, {});
  auto lists = make_node("t2", {{"flag", T::bool_()}, {"items", T::list_of(T::dataset())}}, {});
  auto taken = make_node("t3", {{"dataset", T::dataset()}}, {});
  taken->add_input("dataset", "elsewhere", "output");
  auto unrelated = make_node("t4", {{"p", T::parameter()}}, {});

  const ConnectionValidator validator;
  // Targets are the outer order, then outputs, then inputs. t1 declares num before dataset, yet
  // data into dataset comes first, because data is the source's first output. The int to float
  // pair would carry an info note in a plain validation, but its warnings stay empty here.
  const auto records =
      validator.get_compatible_connections(*source, {first, source, lists, taken, unrelated});
  std::string text;
  JsonWriter w(text);
  JsonCodec<std::vector<CompatibleConnection>>::write(w, records);
  EXPECT_EQ(text, R"([{"source_node_id":"src","target_node_id":"t1","source_output_key":"data",)"
                  R"("target_input_key":"dataset","source_type":"DataSet","target_type":"DataSet",)"
                  R"("warnings":[]},)"
                  R"({"source_node_id":"src","target_node_id":"t1","source_output_key":"count",)"
                  R"("target_input_key":"num","source_type":"int","target_type":"float",)"
                  R"("warnings":[]},)"
                  R"({"source_node_id":"src","target_node_id":"t2","source_output_key":"data",)"
                  R"("target_input_key":"items","source_type":"DataSet","target_type":"List",)"
                  R"("warnings":[]}])");

  auto no_outputs = make_node("sink", {{"dataset", T::dataset()}}, {});
  EXPECT_TRUE(validator.get_compatible_connections(*no_outputs, {first, lists}).empty());
  EXPECT_TRUE(validator.get_compatible_connections(*source, {}).empty());

  // Schema failures reach the caller here.
  lists->input_error = "broken";
  // The search does not turn a throwing getter into an issue as validate_connection does. t1 has
  // matches and is examined before the broken t2, but the exception ends the call and those
  // matches are lost with it.
  EXPECT_THROW(validator.get_compatible_connections(*source, {first, lists}), std::runtime_error);
}

}  // namespace
}  // namespace vz
