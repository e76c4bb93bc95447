#pragma once

// Reading built-in node outputs as clients see them: metadata as its JSON
// object, datasets by their design ids.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "builtin_nodes/node_harness.hpp"

namespace vz::testing {

// The JSON object of an output's metadata (throws when it has none).
inline boost::json::object metadata_json(const OutputsPtr& outputs,
                                         const std::string& key = "output") {
  const auto& metadata = outputs->at(key).metadata;
  if (!metadata) throw std::runtime_error("output '" + key + "' has no metadata");
  std::string text;
  JsonWriter w(text);
  metadata->write_json(w);
  return boost::json::parse(text).as_object();
}

inline std::vector<std::int64_t> ids_of(const DataSet& data) { return data.design_ids(); }

// The values of the column named `name`.
inline std::vector<double> column_of(const DataSet& data, const std::string& name) {
  for (const auto& entry : data.registry()->parameters())
    if (entry.parameter.name == name) return data.get_parameter_values(entry.id);
  throw std::runtime_error("no column " + name);
}

}  // namespace vz::testing
