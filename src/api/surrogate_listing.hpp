#pragma once

// The surrogate listing's records and its rule for one workflow: which nodes
// are surrogates and what each models.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/core/record.hpp"
#include "vurozivoze/nodes/node_class.hpp"
#include "workflow/graph.hpp"

namespace vz::api {

struct EvaluationParameterInfo {
  std::int64_t param_id = 0;
  std::string name;
  std::optional<std::int64_t> dbid;

  static constexpr std::string_view record_name = "EvaluationParameterInfo";
  static constexpr std::string_view record_description =
      "An evaluation parameter for which a surrogate node trains a model.";
  static auto record_fields() {
    return std::tuple{
        required_field(&EvaluationParameterInfo::param_id, "param_id", "Parameter id"),
        required_field(&EvaluationParameterInfo::name, "name", "Parameter display name"),
        required_field(&EvaluationParameterInfo::dbid, "dbid",
                       "VIRUVI database id of the parameter, when known")};
  }
};

struct SurrogateNodeInfo {
  std::string workflow_id;
  std::string node_id;
  std::string node_name;
  std::string status;
  std::vector<EvaluationParameterInfo> evaluation_parameters;

  static constexpr std::string_view record_name = "SurrogateNodeInfo";
  static constexpr std::string_view record_description =
      "A surrogate-model node of a workflow and the evaluations it models.";
  static auto record_fields() {
    return std::tuple{
        required_field(&SurrogateNodeInfo::workflow_id, "workflow_id", "The workflow's ID"),
        required_field(&SurrogateNodeInfo::node_id, "node_id", "The node's ID"),
        required_field(&SurrogateNodeInfo::node_name, "node_name", "The configured node name"),
        required_field(&SurrogateNodeInfo::status, "status", "Node status"),
        required_field(&SurrogateNodeInfo::evaluation_parameters, "evaluation_parameters",
                       "Evaluation parameters the node trains a model for, in its order")};
  }
};

// The nodes of `graph` that are instances of `surrogate_class`, in node
// order; with `evaluation_dbid`, only those with an evaluation parameter of
// that database id. A node's `evaluation_param_ids` come from its
// configuration (none without the field); its registry and names from its
// SurrogateSource side (none without one). The name of a parameter is the
// node's own, else the registry's when the node's is missing or empty, else
// "param_{id}"; the database id comes from the registry only.
std::vector<SurrogateNodeInfo> list_surrogates_of(const WorkflowGraph& graph,
                                                  const NodeClass& surrogate_class,
                                                  std::optional<std::int64_t> evaluation_dbid);

}  // namespace vz::api
