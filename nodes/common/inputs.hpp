#pragma once

// Reading a node's dataset inputs. Execution checks inputs against the
// ports first; these checks keep a node sound when it is run without that.

#include <memory>
#include <string>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_types.hpp"

namespace vz::nodes {

// The dataset on port `key`; throws TypeError when the value is not one.
inline std::shared_ptr<const DataSet> dataset_input(const InputMap& inputs,
                                                    const std::string& key) {
  const auto it = inputs.find(key);
  if (it == inputs.end()) throw InvalidArgument("Missing required input: " + key);
  auto data = it->second.dataset_ptr();
  if (!data)
    throw TypeError("Input '" + key + "' expected type DataSet, got " + kind_name(it->second));
  return data;
}

// The datasets of list port `key`, in connection order.
inline std::vector<std::shared_ptr<const DataSet>> dataset_list_input(const InputMap& inputs,
                                                                      const std::string& key) {
  const auto it = inputs.find(key);
  if (it == inputs.end()) throw InvalidArgument("Missing required input: " + key);
  const NodeValue::List* list = it->second.as_list();
  if (list == nullptr)
    throw TypeError("Input '" + key + "' expected type list, got " + kind_name(it->second));
  std::vector<std::shared_ptr<const DataSet>> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto data = (*list)[i].dataset_ptr();
    if (!data)
      throw TypeError("Input '" + key + "[" + std::to_string(i) +
                      "]' expected element type DataSet, got " + kind_name((*list)[i]));
    out.push_back(std::move(data));
  }
  return out;
}

}  // namespace vz::nodes
