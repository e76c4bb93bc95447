#pragma once

// The base of test suites that talk to one real service over HTTP: the
// service, started once per suite, and the few calls every such suite makes.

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
  static std::string add_node(const std::string& wf, const std::string& type,
                              const std::string& config = "{}") {
    return create("/workflows/" + wf + "/nodes",
                  R"({"node_type":")" + type + R"(","config":)" + config + "}", "node_id");
  }

  static inline TestService* service_ = nullptr;
};

}  // namespace vz::testing
