#pragma once

// The built-in node types as the service loads them: discovered once per
// test program from the build's built-in root, created from configuration
// JSON and run on a local event loop.

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "nodes/registry.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The registry of the built-in node types, discovered on first use.
inline const NodeRegistry& builtin_registry() {
  static const auto* registry = [] {
    auto* r = new NodeRegistry();
    const char* build = std::getenv("VZ_BUILD_DIR");
    discover_nodes(*r, std::filesystem::path(build ? build : ".") / "nodes", "");
    return r;
  }();
  return *registry;
}

// A node of a built-in type; `config` is JSON text (an object).
inline std::unique_ptr<WorkflowNode> make_builtin(const std::string& node_type,
                                                  const std::string& config = R"({"name":"node"})",
                                                  const std::string& node_id = "n1") {
  return builtin_registry().create_node(node_type, node_id, boost::json::parse(config));
}

// Executes a node once with `inputs` and gives its outputs.
inline OutputsPtr execute(WorkflowNode& node, InputMap inputs = {}) {
  return run(node.execute(std::move(inputs)));
}

// The dataset of an output (throws when the output is not a dataset).
inline const DataSet& dataset_of(const OutputsPtr& outputs, const std::string& key = "output") {
  return *outputs->at(key).data.as_dataset();
}

// A dataset of design variables (and evaluations) by name, one row per
// entry of `rows`; design ids count from 1.
struct Column {
  std::string name;
  ParameterType type = ParameterType::DESIGN_VARIABLE;
};
inline std::shared_ptr<const DataSet> make_dataset(const std::vector<Column>& columns,
                                                   const std::vector<std::vector<double>>& rows,
                                                   const std::string& name = "data") {
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<ParameterId> ids{0};
  for (const auto& c : columns) ids.push_back(registry->add_parameter(c.name, c.type));
  std::vector<double> values;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    values.push_back(static_cast<double>(r + 1));
    values.insert(values.end(), rows[r].begin(), rows[r].end());
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = name,
                  .data = DataArray::matrix(rows.size(), columns.size() + 1, std::move(values)),
                  .column_ids = std::move(ids),
                  .registry = registry});
}

}  // namespace vz::testing
