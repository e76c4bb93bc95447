#pragma once

// What the tests of executors share: the test plug-ins, found by discovery
// as a user's would be, and a fixture that runs their nodes on a loop of its
// own under a set of executors over a fresh work directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "executors/executor_set.hpp"
#include "nodes/registry.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::executors {

inline std::filesystem::path plugin_roots() {
  return std::filesystem::path(std::getenv("VZ_BUILD_DIR")) / "tests" / "plugin_roots";
}

// The workers' and the workflow tests' node types, and the SDK example built
// out of tree as a custom root.
inline const NodeRegistry& plugins() {
  static const NodeRegistry registry = [] {
    NodeRegistry r;
    discover_nodes(
        r, plugin_roots() / "workers",
        (plugin_roots() / "flow").string() + ":" +
            (std::filesystem::path(std::getenv("VZ_BUILD_DIR")) / "tests/sdk_example/plugins")
                .string());
    return r;
  }();
  return registry;
}

// Outputs in their portable form: equal bytes are equal values, bit for bit.
inline std::string bytes_of(const NodeOutputs& outputs) {
  std::string out;
  PortableWriter w(out, PortableContent::Outputs, &plugins().value_codecs());
  w.outputs(outputs);
  w.finish();
  return out;
}

class ExecutorTest : public ::testing::Test {
 protected:
  // A work directory of this test's own, below the temporary directory.
  static std::filesystem::path fresh_work_dir(const std::string& prefix) {
    return std::filesystem::temp_directory_path() /
           (prefix + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Nodes made from now on run under `set`, whose executors work in
  // `work_dir`.
  void use(std::shared_ptr<ExecutorSet> set, std::filesystem::path work_dir) {
    set_ = std::move(set);
    work_dir_ = std::move(work_dir);
    auto env = std::make_shared<NodeEnvironment>();
    env->executors = set_;
    environment_ = env;
  }

  void TearDown() override {
    // A worker-pool thread may still hold the loop's executor after an
    // execution ended; the loop must outlive that hold.
    io_.restart();
    io_.run();
    if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_);
  }

  std::unique_ptr<WorkflowNode> node(const std::string& type, boost::json::object config,
                                     const std::string& id = "n1") {
    config["name"] = id;
    auto n = plugins().create_node(type, id, config, "wf");
    n->set_environment(environment_);
    return n;
  }

  OutputsPtr execute(WorkflowNode& n, InputMap inputs = {}, std::stop_token stop = {}) {
    return vz::testing::run(io_, n.execute(std::move(inputs), stop));
  }

  // The message the execution failed with; the node keeps the same.
  std::string failure(WorkflowNode& n, InputMap inputs = {}) {
    try {
      execute(n, std::move(inputs));
    } catch (const std::exception& e) {
      EXPECT_EQ(n.status, NodeStatus::FAILED);
      EXPECT_EQ(n.error_message, e.what());
      return e.what();
    }
    ADD_FAILURE() << "the execution did not fail";
    return {};
  }

  boost::asio::io_context io_;
  std::filesystem::path work_dir_;
  std::shared_ptr<ExecutorSet> set_;
  NodeEnvironmentPtr environment_;
};

}  // namespace vz::executors
