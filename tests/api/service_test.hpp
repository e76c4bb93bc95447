#pragma once

// The base of test suites that talk to one real service over HTTP: the
// service, started once per suite (a suite that needs other settings starts
// its own in its SetUpTestSuite), and the calls every such suite makes,
// building workflows included.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::testing {

class ServiceTest : public ::testing::Test {
 protected:
  using Json = boost::json::value;

  static void SetUpTestSuite() { service_ = new TestService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  static TestResponse call(const std::string& method, const std::string& target,
                           const std::string& body = {}) {
    return service_->call(method, target, body);
  }
  static Json json(const TestResponse& r) { return parse_json(r.body); }
  static std::string detail(const TestResponse& r) {
    return std::string(json(r).at("detail").as_string());
  }
  // POSTs `body` and gives the `id_key` of the created thing (201 expected).
  static std::string create(const std::string& path, const std::string& body, const char* id_key) {
    const auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(json(r).at(id_key).as_string());
  }
  static std::string create_workflow(const std::string& name) {
    return create("/workflows/", R"({"name":")" + name + R"("})", "workflow_id");
  }
  static std::string add_node(const std::string& wf, const std::string& type,
                              const std::string& config = "{}") {
    return create("/workflows/" + wf + "/nodes",
                  R"({"node_type":")" + type + R"(","config":)" + config + "}", "node_id");
  }
  // Connects `from`'s `output` (empty: none named, the route's default) to
  // `to`'s `input`, and gives the answer, refusals included.
  static TestResponse post_connection(const std::string& wf, const std::string& from,
                                      const std::string& output, const std::string& to,
                                      const std::string& input) {
    const std::string named_output =
        output.empty() ? std::string() : R"(","source_output_key":")" + output;
    return call("POST", "/workflows/" + wf + "/connections",
                R"({"source_node_id":")" + from + named_output + R"(","target_node_id":")" + to +
                    R"(","target_input_key":")" + input + R"("})");
  }
  // A connection that must be made (201 expected).
  static void connect(const std::string& wf, const std::string& from, const std::string& output,
                      const std::string& to, const std::string& input) {
    const auto r = post_connection(wf, from, output, to, input);
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // A node's output under `key`, as served (200 expected).
  static Json output(const std::string& wf, const std::string& node, const std::string& key) {
    const auto r =
        call("GET", "/workflows/" + wf + "/nodes/" + node + "/outputs?output_key=" + key);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }

  static inline TestService* service_ = nullptr;
};

}  // namespace vz::testing
