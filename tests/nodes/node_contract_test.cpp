// The node contract: cache keys, caching, status and events, input checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "events/event_manager.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_environment.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/models/parameter_registry.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz {
namespace {

// The base fields are joined with threshold into one record. The two groups behave differently in
// the cache key: threshold enters it, the base fields do not, as the CacheKey tests check.
struct ExampleConfig : NodeConfigOf<ExampleConfig> {
  double threshold = 0.5;
  static constexpr std::string_view record_name = "ExampleConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{field(&ExampleConfig::threshold, "threshold")});
  }
};

// Counts its runs; fails on demand; echoes "x" plus the threshold.
class ExampleNode : public Node<ExampleNode, ExampleConfig> {
 public:
  static constexpr std::string_view class_name = "ExampleNode";
  using Node::Node;
  PortSchema get_input_schema() const override { return input_schema; }
  PortSchema get_output_schema() const override { return {{"output", PortType::float_()}}; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& in) override {
    // Counted before anything can fail or return early, so runs tells how often the work was
    // really started, and a cache hit leaves it unchanged.
    ++runs;
    if (fail_next) {
      // Reset before the throw, so exactly one run fails and the next one succeeds without further
      // setup.
      fail_next = false;
      throw std::runtime_error("boom");
    }
    if (empty_result) co_return NodeOutputs{};
    // as_tuple delivers the timer's cancellation as a returned error code instead of an exception,
    // so cancelling the gate lets the work carry on to its result.
    if (gate) co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    const NodeValue& x = in.at("x");
    // Any value that is not an integer counts as 0.0, which lets the same node accept a dataset on
    // "x".
    const double v = x.holds<std::int64_t>() ? static_cast<double>(*x.get_if<std::int64_t>()) : 0.0;
    // The configuration is read after the wait, so the result shows which configuration the run
    // sees once it resumes: 3 with threshold 0.5 gives 3.5.
    co_return NodeOutputs{{"output", NodeOutput{v + cfg().threshold}}};
  }
  int runs = 0;
  bool fail_next = false;
  bool empty_result = false;
  boost::asio::steady_timer* gate = nullptr;  // the work waits until it is cancelled
  // A plain member and not a constant, so that the validation test can swap the ports of one node
  // between cases.
  PortSchema input_schema{{"x", PortType::int_()}};
};

// The local config pointer ends with this call, leaving the node as the lasting owner; the test
// that watches a configuration expire depends on that.
std::shared_ptr<ExampleNode> make_node(double threshold = 0.5, bool cache = true,
                                       std::optional<std::string> workflow = std::nullopt) {
  auto config = std::make_shared<ExampleConfig>();
  config->name = "example";
  config->threshold = threshold;
  config->cache_enabled = cache;
  auto node = std::make_shared<ExampleNode>("n1", config, workflow);
  // In a workflow, a node reports as the service's nodes do.
  if (workflow) node->set_environment(testing::test_environment().environment);
  return node;
}

using vz::testing::run;

std::shared_ptr<const DataSet> dataset(std::string name, std::vector<double> row,
                                       std::vector<ParameterId> ids,
                                       std::optional<std::string> description = std::nullopt) {
  // Taken before the row is moved into the matrix, because a size read in the same argument list
  // could see an already emptied vector.
  const std::size_t cols = row.size();
  return std::make_shared<const DataSet>(
      DataSetInit{.name = std::move(name),
                  .description = std::move(description),
                  .data = DataArray::matrix(1, cols, std::move(row)),
                  .column_ids = std::move(ids),
                  .registry = std::make_shared<ParameterRegistry>()});
}

TEST(CacheKey, ReproducesTheWorkedExample) {
  auto node = make_node(0.5);
  // The digests are fixed text, so a change in how keys are built fails here even if equal inputs
  // still get equal keys. Such a change would make keys differ from those computed before it.
  EXPECT_EQ(input_fingerprint(NodeValue(3)), "eccbc87e4b5ce2fe28308fd9f2a7baf3");
  EXPECT_EQ(node->get_cache_key(InputMap{{"x", NodeValue(3)}}),
            "9ce22605aaba7c58af17c0041b5c4091eedc3dff254b812b36f771bac1f70f15");
  EXPECT_EQ(dataset_fingerprint(*dataset("ds", {1.0, 2.5}, {0, 7})),
            "ad7f725a872ab3784fbdb92aff571eb9_c496b854be714aa725f454879cd137e3");
}

TEST(CacheKey, DependsOnContentNotOnDescriptionsOrBaseFields) {
  auto node = make_node();
  const auto key = [&](std::shared_ptr<const DataSet> d) {
    return node->get_cache_key(InputMap{{"x", NodeValue(d)}});
  };
  const auto base = key(dataset("ds", {1.0, 2.5}, {0, 7}));
  // Only the description differs from the base dataset here; the next two checks change the name
  // and then one cell, and each must give a new key.
  EXPECT_EQ(key(dataset("ds", {1.0, 2.5}, {0, 7}, "another description")), base);
  EXPECT_NE(key(dataset("renamed", {1.0, 2.5}, {0, 7})), base);
  EXPECT_NE(key(dataset("ds", {1.0, 2.0}, {0, 7})), base);

  // Base configuration fields do not enter the key; own fields do.
  auto renamed = std::make_shared<ExampleConfig>(node->cfg());
  // Four base fields change while threshold stays at 0.5, so an equal key shows that none of the
  // four takes part in it.
  renamed->name = "other";
  renamed->description = "changed";
  renamed->cache_enabled = false;
  renamed->auto_execute = true;
  const InputMap in{{"x", NodeValue(3)}};
  const auto before = node->get_cache_key(in);
  // Swapping the configuration on the same node keeps its id and class fixed, leaving the
  // configuration as the only possible cause of a difference.
  node->config = renamed;
  EXPECT_EQ(node->get_cache_key(in), before);
  // This node has the same id, class and input, so the 0.25 threshold accounts for the different
  // key.
  EXPECT_NE(make_node(0.25)->get_cache_key(in), before);

  // Map keys are sorted; lists keep order.
  EXPECT_EQ(input_fingerprint(NodeValue(NodeValue::Dict{{"b", 1}, {"a", 2}})),
            input_fingerprint(NodeValue(NodeValue::Dict{{"a", 2}, {"b", 1}})));
  EXPECT_NE(input_fingerprint(NodeValue(NodeValue::List{1, 2})),
            input_fingerprint(NodeValue(NodeValue::List{2, 1})));
}

struct LimitConfig : NodeConfigOf<LimitConfig> {
  // Optional so that an absent limit can be told apart from NaN, the infinities and 0.0.
  std::optional<double> limit;
  static constexpr std::string_view record_name = "LimitConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{field(&LimitConfig::limit, "limit")});
  }
};

class LimitNode : public Node<LimitNode, LimitConfig> {
 public:
  static constexpr std::string_view class_name = "LimitNode";
  using Node::Node;
  // Without ports and with an empty input map, only the configuration can make two keys of this
  // node differ.
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {}; }
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    co_return NodeOutputs{};
  }
};

TEST(CacheKey, TellsNonFiniteConfigurationValuesFromNullAndKeepsThemThroughJson) {
  const double inf = std::numeric_limits<double>::infinity();
  // Standard JSON has no number form for NaN or the infinities, so a writer that fell back to null
  // would merge them with the absent limit.
  const std::optional<double> limits[] = {std::nullopt, std::nan(""), inf, -inf, 0.0};
  std::set<std::string> keys;
  for (const auto& limit : limits) {
    auto config = std::make_shared<LimitConfig>();
    config->name = "limit";
    config->limit = limit;
    const std::string key = LimitNode("n", config).get_cache_key({});
    keys.insert(key);
    // The JSON form a configuration update merges into reads back to the same key.
    const auto again = config->config_type().from_json(config->to_json_object());
    // The round trip has to restore each value, including NaN. Keys are compared because NaN never
    // equals itself, so comparing the limits directly would fail.
    EXPECT_EQ(LimitNode("n", again).get_cache_key({}), key);
  }
  // Five limits must leave five distinct keys; if NaN alone were treated as null, the set would
  // hold four.
  EXPECT_EQ(keys.size(), std::size(limits));
}

TEST(Execute, SecondRunWithEqualInputsIsServedFromTheCacheWithEvents) {
  boost::asio::io_context io;
  auto node = make_node(0.5, true, "wf-cache");
  // Subscribed before the first run, so that its "running" event is already captured.
  auto queue = run(io, testing::test_events().subscribe("wf-cache"));
  const InputMap in{{"x", NodeValue(3)}};

  auto first = run(io, node->execute(in));
  EXPECT_EQ(node->status, NodeStatus::COMPLETED);
  auto second = run(io, node->execute(in));
  EXPECT_EQ(node->status, NodeStatus::CACHED);
  // Status alone could mislead; the run count shows that the second call did not reach the work.
  EXPECT_EQ(node->runs, 1);
  EXPECT_EQ(first, second);  // the same records, same created_at
  EXPECT_EQ(node->get_status_info().cache_size, 1);

  std::vector<std::string> statuses;
  for (;;) {
    // An empty result after 10 ms without an event is what ends the loop, so the events of both
    // runs must be queued by now.
    auto event = run(io, queue->receive(std::chrono::milliseconds(10)));
    if (!event) break;
    statuses.push_back(std::get<NodeStatusChangedData>((*event)->data).status);
  }
  // A cache hit also passes through "running" before it reports "cached", so listeners see two
  // events for each call.
  EXPECT_EQ(statuses, (std::vector<std::string>{"running", "completed", "running", "cached"}));
  run(io, testing::test_events().unsubscribe("wf-cache", queue));
}

TEST(Execute, CachingDisabledFailuresAndEmptyResults) {
  boost::asio::io_context io;
  const InputMap in{{"x", NodeValue(3)}};

  auto uncached = make_node(0.5, false);
  run(io, uncached->execute(in));
  run(io, uncached->execute(in));
  EXPECT_EQ(uncached->runs, 2);
  // Disabling the cache stops storing as well as reading, so nothing piles up for later use.
  EXPECT_TRUE(uncached->_cache.empty());

  // A failure is recorded and passed on; earlier outputs stay.
  auto node = make_node();
  auto good = run(io, node->execute(in));
  node->fail_next = true;
  // Uses a new input on purpose: 3 is already cached, so it would be answered without reaching the
  // code that throws.
  EXPECT_THROW(run(io, node->execute(InputMap{{"x", NodeValue(4)}})), std::runtime_error);
  EXPECT_EQ(node->status, NodeStatus::FAILED);
  EXPECT_EQ(node->error_message, "boom");
  EXPECT_EQ(node->outputs, good);
  // Again an uncached input. A later success has to clear the message left by the failure.
  run(io, node->execute(InputMap{{"x", NodeValue(5)}}));
  EXPECT_FALSE(node->error_message.has_value());

  // An empty result is a result: cached, and served from the cache.
  auto empty = make_node();
  empty->empty_result = true;
  run(io, empty->execute(in));
  run(io, empty->execute(in));
  EXPECT_EQ(empty->status, NodeStatus::CACHED);
  EXPECT_EQ(empty->runs, 1);
  // Outputs that are present but empty differ from no outputs at all, so the cache must not take
  // an empty result for a miss.
  EXPECT_TRUE(empty->outputs->empty());
}

TEST(Execute, KeepsTheConfigurationItStartedWithWhileSuspended) {
  boost::asio::io_context io;
  auto node = make_node(0.5);
  // A weak pointer watches the configuration without keeping it alive, so the checks below can
  // tell when the last owner lets go.
  const std::weak_ptr<const NodeConfig> started = node->config;
  // The expiry is the largest time point, so in practice only cancel() ends the wait and the test
  // does not depend on timing.
  boost::asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
  node->gate = &gate;
  auto result = boost::asio::co_spawn(io, node->execute(InputMap{{"x", NodeValue(3)}}),
                                      boost::asio::use_future);
  // poll() runs whatever is ready and returns, which takes the node up to the gate. run() would
  // block here, because the timer stays pending.
  io.poll();
  ASSERT_EQ(node->status, NodeStatus::RUNNING);

  // Replaced while the work waits; the node held the only other reference.
  node->config = make_node(0.25)->config;
  // The node already points at the new configuration, so the suspended run must be holding its own
  // reference to the old one.
  EXPECT_FALSE(started.expired());
  // Cancelling only queues the timer's completion; the work resumes in the poll() that follows.
  gate.cancel();
  io.poll();
  // 3 + 0.5 = 3.5 shows the starting configuration was still in use; the replacement would have
  // given 3.25.
  EXPECT_EQ(*result.get()->at("output").data.get_if<double>(), 3.5);
  // The run's reference ends with the run, so the old configuration is not kept alive any longer
  // than needed.
  EXPECT_TRUE(started.expired());
  EXPECT_EQ(node->cfg().threshold, 0.25);
}

TEST(Execute, CacheEntriesKeepTheOrderTheyWereStoredIn) {
  boost::asio::io_context io;
  auto node = make_node();
  std::vector<std::string> stored;
  // The value 1 comes twice, so six calls give five keys. The repeat is a cache hit and must not
  // move its entry to the end.
  for (int x : {5, 1, 4, 2, 3, 1}) {
    const InputMap in{{"x", NodeValue(x)}};
    if (std::find(stored.begin(), stored.end(), node->get_cache_key(in)) == stored.end())
      stored.push_back(node->get_cache_key(in));
    run(io, node->execute(in));
  }
  // Digests in execution order are not sorted, so a key-ordered map would fail here.
  ASSERT_FALSE(std::is_sorted(stored.begin(), stored.end()));
  std::vector<std::string> listed;
  for (const auto& entry : node->_cache) listed.push_back(entry.first);
  EXPECT_EQ(listed, stored);
}

TEST(Execute, LargeDatasetsAreHashedOffTheLoopToTheSameKey) {
  boost::asio::io_context io;
  auto node = make_node();
  std::vector<double> row(300000, 1.25);  // 2.4 MB, above the off-loop threshold
  std::vector<ParameterId> ids(row.size());
  // Each of the 300000 columns gets its own id, since the dataset has one column id per value in
  // the row.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<ParameterId>(i);
  const InputMap in{{"x", NodeValue(dataset("big", row, ids))}};
  run(io, node->execute(in));
  run(io, node->execute(in));
  EXPECT_EQ(node->status, NodeStatus::CACHED);
  ASSERT_EQ(node->_cache.size(), 1u);
  // execute() and the direct call to get_cache_key() reach the digest by different routes. They
  // have to agree, or the size of a dataset would decide whether its entry can be found.
  EXPECT_EQ(node->_cache.begin()->first, node->get_cache_key(in));
}

TEST(ValidateInputs, MessagesNameThePortAndTheKind) {
  auto node = make_node();
  const auto ds = NodeValue(dataset("ds", {1.0, 2.5}, {0, 7}));
  struct Case {
    PortSchema schema;
    InputMap inputs;
    const char* message;  // empty: passes
  };
  // Pairs each refusal with a near miss that passes. An int does not fit a float port, yet true
  // fits an int port; an empty list satisfies any element type; a list element is named by its
  // index, as in x[1]; and an input without a port is ignored.
  const Case cases[] = {
      {{{"x", PortType::float_()}}, {}, "Missing required input: x"},
      {{{"x", PortType::float_()}},
       {{"x", NodeValue(3)}},
       "Input 'x' expected type float, got int"},
      {{{"x", PortType::int_()}}, {{"x", NodeValue(true)}}, ""},
      {{{"x", PortType::list_of(PortType::dataset())}},
       {{"x", ds}},
       "Input 'x' expected type list, got DataSet"},
      {{{"x", PortType::list_of(PortType::dataset())}}, {{"x", NodeValue(NodeValue::List{})}}, ""},
      {{{"x", PortType::list_of(PortType::dataset())}},
       {{"x", NodeValue(NodeValue::List{ds, 2.5})}},
       "Input 'x[1]' expected element type DataSet, got float"},
      {{{"x", PortType::dict_of(PortType::str(), PortType::int_())}},
       {{"x", NodeValue("a")}},
       "Input 'x' expected type dict, got str"},
      {{{"x", PortType::str()}}, {{"x", NodeValue()}}, "Input 'x' expected type str, got null"},
      {{{"x", PortType::optional(PortType::str())}}, {{"x", NodeValue()}}, ""},
      {{{"x", PortType::any()}}, {{"x", ds}, {"unused", NodeValue(1)}}, ""},
  };
  for (const auto& c : cases) {
    node->input_schema = c.schema;
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(node->validate_inputs(c.inputs));
      continue;
    }
    try {
      node->validate_inputs(c.inputs);
      // Reached only if validation accepts the inputs. It records the failure without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Validation on its own, even when it throws, leaves the status alone; only a run changes it.
  EXPECT_EQ(node->status, NodeStatus::PENDING);
}

struct FilterMetadata : NodeMetadataOf<FilterMetadata> {
  std::int64_t rows_removed = 0;
  static constexpr std::string_view record_name = "FilterMetadata";
  static auto record_fields() {
    return std::tuple_cat(NodeMetadataBase::record_fields(),
                          std::tuple{field(&FilterMetadata::rows_removed, "rows_removed")});
  }
};

TEST(NodeOutput, WritesDataMetadataAndTimestamps) {
  Timestamp at;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.153001", at));
  // This created_at has no fraction and must be written back without one, whereas the output's own
  // timestamp keeps its six digits.
  auto metadata = std::make_shared<FilterMetadata>(record_from_json<FilterMetadata>(
      parse_json(R"({"created_at": "2024-05-01T14:03:22", "rows_removed": 3})")));
  NodeOutput output{NodeValue(NodeValue::List{1, 2.5, "a", NodeValue()}), metadata, at};
  std::string text;
  JsonWriter w(text);
  output.write_json(w);
  EXPECT_EQ(text, R"({"data":[1,2.5,"a",null],"metadata":{"created_at":"2024-05-01T14:03:22",)"
                  R"("rows_removed":3},"created_at":"2024-05-01T14:03:22.153001"})");
  // A metadata record refuses fields its type does not declare.
  EXPECT_THROW(record_from_json<FilterMetadata>(parse_json(R"({"rows_removed": 1, "extra": 2})")),
               ValidationError);
}

TEST(StatusInfo, WrittenAndDocumentedAsOneRecord) {
  boost::asio::io_context io;
  auto node = make_node();
  EXPECT_EQ(record_to_json(node->get_status_info()),
            R"({"node_id":"n1","name":"example","status":"pending","error_message":null,)"
            R"("execution_time":null,"has_outputs":false,"cache_enabled":true,"cache_size":0})");
  // A failed run must leave has_outputs false and cache_size 0, which the second record below
  // confirms.
  node->fail_next = true;
  EXPECT_THROW(run(io, node->execute(InputMap{{"x", NodeValue(3)}})), std::runtime_error);
  // Overwrites whatever the run measured with a fixed value, because a real duration would differ
  // from run to run and could not be compared as text.
  node->execution_time = 0.25;
  EXPECT_EQ(record_to_json(node->get_status_info()),
            R"({"node_id":"n1","name":"example","status":"failed","error_message":"boom",)"
            R"("execution_time":0.25,"has_outputs":false,"cache_enabled":true,"cache_size":0})");

  // All eight fields are listed as required although some can be null: a null field is still
  // written, so readers can rely on the key being there.
  const auto schema = record_schema<NodeStatusInfo>();
  EXPECT_EQ(
      to_json_text(schema.at("required")),
      R"(["node_id","name","status","error_message","execution_time","has_outputs","cache_enabled","cache_size"])");
  EXPECT_EQ(to_json_text(schema.at("properties").at("status")),
            R"({"$ref":"#/$defs/NodeStatus","description":"Node status","title":"Status"})");
}

TEST(NodeValue, NullPointersAndNullConfigurationsAreRefusedWithAClearError) {
  // Each case is a function, so the constructor runs inside the try block below. Plain values
  // would throw while this array was being built, before anything could catch them.
  const std::pair<std::function<NodeValue()>, std::string> cases[] = {
      {[] { return NodeValue(std::shared_ptr<const DataSet>()); }, "DataSet"},
      {[] { return NodeValue(std::shared_ptr<const Parameter>()); }, "Parameter"},
      {[] { return NodeValue(std::shared_ptr<const DataArray>()); }, "ndarray"},
      {[] { return NodeValue(std::shared_ptr<const CustomValue>()); }, "custom value"},
  };
  for (const auto& [make, kind] : cases) {
    try {
      make();
      ADD_FAILURE() << kind;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), "A node value cannot hold a null " + kind +
                                           " pointer; the absent value is the null value");
    }
  }
  // The null configuration is refused at construction, so the error appears where the node is made
  // and not at its first use.
  EXPECT_THROW(ExampleNode("n", nullptr), InvalidArgument);
}

TEST(AddInput, SameSourceAndOutputTwiceIsRefused) {
  auto node = make_node();
  node->add_input("x", "a");
  // The same source may feed a port twice through different outputs; the duplicate check covers
  // port, source and output together.
  node->add_input("x", "a", "other");
  try {
    // Leaving out the output name means "output", so this repeats the first connection and not the
    // second.
    node->add_input("x", "a");
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Connection from node 'a' output 'output' to input 'x' already exists");
  }
  // The refused call must not leave a third connection behind.
  EXPECT_EQ(node->inputs.at("x").size(), 2u);
}

TEST(PortTypes, NormalisationEqualityAndFit) {
  // A union of one member collapses to that member, so the two spellings compare equal.
  EXPECT_EQ(PortType::union_of({PortType::dataset()}), PortType::dataset());
  EXPECT_TRUE(PortType::union_of({PortType::dataset(), PortType::null()}).is_optional());
  const auto three = PortType::union_of({PortType::int_(), PortType::str(), PortType::null()});
  EXPECT_TRUE(three.is_union());
  EXPECT_EQ(three.members().size(), 3u);
  // Member order does not matter for equality.
  EXPECT_EQ(three, PortType::union_of({PortType::null(), PortType::str(), PortType::int_()}));
  // Nested unions are flattened and repeats dropped: int with (str, int) becomes int and str.
  EXPECT_EQ(PortType::union_of(
                {PortType::int_(), PortType::union_of({PortType::str(), PortType::int_()})}),
            PortType::union_of({PortType::int_(), PortType::str()}));
  // The same name and the same argument are not enough for equality; a list type built through
  // generic() stays distinct from list_of().
  EXPECT_FALSE(PortType::list_of(PortType::int_()) ==
               PortType::generic("list", PortType::list(), {PortType::int_()}));
  EXPECT_TRUE(value_fits(NodeValue(true), PortType::int_()));
  // There is no widening from int to float, so a float port needs a value that is already a float.
  EXPECT_FALSE(value_fits(NodeValue(3), PortType::float_()));
  EXPECT_TRUE(PortType::plain("SurfaceData", {"DataSet"}).derives_from("DataSet"));

  // bool derives from int however the type was made.
  for (const PortType& flag :
       {PortType::bool_(), PortType::plain("bool"), PortType::plain("bool", {"Flag"})}) {
    EXPECT_TRUE(flag.derives_from("int"));
    // Checks the stored bases as well, since code that walks them must find int even when the
    // caller named only "Flag".
    EXPECT_NE(std::find(flag.bases().begin(), flag.bases().end(), "int"), flag.bases().end());
    // Equality ignores the extra base, so a bool declared with "Flag" is still the same type as
    // bool_().
    EXPECT_EQ(flag, PortType::bool_());
  }
  // The relation runs one way only: a bool passes as an int, but an int does not pass as a bool.
  EXPECT_FALSE(PortType::plain("int").derives_from("bool"));
}

}  // namespace
}  // namespace vz
