// The byte budget of node output caches: least recently used entries of any
// node go first, per-workflow statistics, and what a miss found changed.
#include "nodes/cache_budget.hpp"

#include <gtest/gtest.h>

#include "workflow/flow_nodes.hpp"
#include "workflow/graph.hpp"

namespace vz {
namespace {

using testing::conn;
using testing::flow;
using testing::run;

class CacheBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_budget().reset(); }
  void TearDown() override {
    testing::test_budget().set_max_bytes(std::nullopt);
    testing::test_budget().reset();
  }

  static std::shared_ptr<WorkflowGraph> graph(std::string id) {
    WorkflowMetadata metadata;
    metadata.name = "budget";
    auto made = std::make_shared<WorkflowGraph>(std::move(id), metadata);
    made->attach(testing::test_environment().environment);
    return made;
  }
  static CacheWorkflowStats stats_of(const std::string& workflow_id) {
    for (const auto& s : testing::test_budget().stats())
      if (s.workflow_id == workflow_id) return s;
    return {};
  }

  boost::asio::io_context io;
};

TEST_F(CacheBudgetTest, StoringBeyondTheBudgetEvictsTheLeastRecentlyUsedEntriesOfAnyWorkflow) {
  auto first = graph("wf_budget_1");
  auto second = graph("wf_budget_2");
  for (const char* id : {"A", "B"}) first->add_node(flow(id));
  for (const char* id : {"C", "D"}) second->add_node(flow(id));
  // Every flow output is the same size: the budget holds exactly three.
  const std::size_t entry =
      estimate_output_bytes(NodeOutputs{{"output", NodeOutput{NodeValue(std::int64_t{1})}},
                                        {"other", NodeOutput{NodeValue(std::int64_t{1})}}});
  testing::test_budget().set_max_bytes(3 * entry);

  run(io, first->execute_node("A"));
  run(io, first->execute_node("B"));
  run(io, second->execute_node("C"));
  EXPECT_EQ(testing::test_budget().total_bytes(), 3 * entry);
  // A is used again (a hit), so B is now the least recently used.
  run(io, first->execute_node("A"));
  EXPECT_EQ(first->get_node("A")->status, NodeStatus::CACHED);
  run(io, second->execute_node("D"));

  EXPECT_EQ(first->get_node("A")->_cache.size(), 1u);
  EXPECT_TRUE(first->get_node("B")->_cache.empty());
  EXPECT_EQ(second->get_node("C")->_cache.size(), 1u);
  EXPECT_EQ(second->get_node("D")->_cache.size(), 1u);
  EXPECT_EQ(testing::test_budget().total_bytes(), 3 * entry);
  // An evicted node keeps its current outputs; only its cache entry went.
  EXPECT_FALSE(first->get_node("B")->outputs->empty());

  const auto s1 = stats_of("wf_budget_1");
  EXPECT_EQ(s1.entries, 1);
  EXPECT_EQ(s1.bytes, static_cast<std::int64_t>(entry));
  EXPECT_EQ(s1.hits, 1);
  EXPECT_EQ(s1.misses, 2);
  EXPECT_EQ(s1.evictions, 1);
  const auto s2 = stats_of("wf_budget_2");
  EXPECT_EQ(s2.entries, 2);
  EXPECT_EQ(s2.evictions, 0);

  // Running B again misses although nothing changed: it was evicted. Then C
  // is the oldest and goes.
  run(io, first->execute_node("B"));
  EXPECT_EQ(first->get_node("B")->status, NodeStatus::COMPLETED);
  const auto change = testing::test_budget().last_lookup(*first->get_node("B"));
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->hit);
  EXPECT_FALSE(change->first_lookup);
  EXPECT_TRUE(change->changed_config.empty());
  EXPECT_TRUE(change->changed_inputs.empty());
  EXPECT_TRUE(second->get_node("C")->_cache.empty());
  EXPECT_EQ(stats_of("wf_budget_2").evictions, 1);

  // Lowering the budget evicts at once; clearing and removing nodes give
  // their bytes back.
  testing::test_budget().set_max_bytes(entry);
  EXPECT_EQ(testing::test_budget().total_bytes(), entry);
  EXPECT_EQ(first->get_node("B")->_cache.size(), 1u);
  first->get_node("B")->clear_cache();
  EXPECT_EQ(testing::test_budget().total_bytes(), 0u);
  testing::test_budget().set_max_bytes(std::nullopt);
  run(io, second->execute_node("D"));
  second->remove_node("D");
  second.reset();
  EXPECT_EQ(testing::test_budget().total_bytes(), 0u);
}

TEST_F(CacheBudgetTest, AMissSaysWhichConfigurationFieldsAndInputsChanged) {
  auto g = graph("wf_explain");
  g->add_node(flow("S"));
  g->add_node(flow("T"));
  g->add_connection(conn("S", "T"), false);
  run(io, g->execute_node("T"));
  auto last = testing::test_budget().last_lookup(*g->get_node("T"));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->first_lookup);

  // S's configuration changes: S misses on "add", T on its input.
  auto changed = std::make_shared<testing::FlowConfig>(
      dynamic_cast<const testing::FlowConfig&>(*g->get_node("S")->config));
  changed->add = 5;
  g->get_node("S")->config = changed;
  run(io, g->execute_node("S"));
  run(io, g->execute_node("T"));
  last = testing::test_budget().last_lookup(*g->get_node("S"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->hit);
  EXPECT_EQ(last->changed_config, std::vector<std::string>{"add"});
  EXPECT_TRUE(last->changed_inputs.empty());
  last = testing::test_budget().last_lookup(*g->get_node("T"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->hit);
  EXPECT_TRUE(last->changed_config.empty());
  EXPECT_EQ(last->changed_inputs, std::vector<std::string>{"dataset"});
  // The same again hits.
  run(io, g->execute_node("T"));
  EXPECT_EQ(g->get_node("T")->status, NodeStatus::CACHED);
  EXPECT_TRUE(testing::test_budget().last_lookup(*g->get_node("T"))->hit);
  EXPECT_EQ(stats_of("wf_explain").misses, 4);
  EXPECT_EQ(stats_of("wf_explain").hits, 1);
}

}  // namespace
}  // namespace vz
