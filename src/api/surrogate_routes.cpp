// /surrogates: the surrogate-model nodes of every workflow, with the
// evaluation parameters each of them models. Reads the engine's workflows and
// changes nothing.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/surrogate_listing.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/nodes/surrogate_source.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// The node type whose nodes (and nodes of types derived from it) are listed.
constexpr const char* kSurrogateNodeType = "smt_surrogate";

// The filter is optional: without it the field stays empty and no node is left out.
struct SurrogateListQuery {
  std::optional<std::int64_t> evaluation_dbid;
  static constexpr std::string_view record_name = "SurrogateListQuery";
  static auto record_fields() {
    return std::tuple{field(&SurrogateListQuery::evaluation_dbid, "evaluation_dbid",
                            "Filter by evaluation parameter VIRUVI dbid")};
  }
};

// The configuration's `evaluation_param_ids`; empty when the configuration
// has no such field or it is not a list of whole numbers.
std::vector<std::int64_t> evaluation_param_ids(const WorkflowNode& node) {
  // Going through JSON lets the field be looked up by name, whatever the node's configuration type
  // is.
  const boost::json::object config = node.config->to_json_object();
  const auto* ids = config.if_contains("evaluation_param_ids");
  std::vector<std::int64_t> out;
  if (ids == nullptr) return out;
  Location loc;
  FieldErrors errors;
  // All or nothing: a list such as [3, 4, "x"] yields no ids, not 3 and 4. The codec's error
  // details are dropped, so the node is still listed, just without parameters.
  if (!JsonCodec<std::vector<std::int64_t>>::read(*ids, out, loc, errors)) out.clear();
  return out;
}

// Joins three sources per id: the configuration says which parameters there are, the node gives
// names, and the registry gives database ids and spare names.
std::vector<EvaluationParameterInfo> evaluation_parameters(const WorkflowNode& node) {
  // Null for a node without a SurrogateSource side. It then has no registry and no names, but each
  // configured id still gives an entry, such as "param_7" for id 7.
  const auto* source = dynamic_cast<const SurrogateSource*>(&node);
  // Held in a local so that the registry outlives the loop, which reads its parameters through
  // plain pointers.
  const std::shared_ptr<ParameterRegistry> registry =
      source ? source->_parameter_registry() : nullptr;
  const std::map<ParameterId, std::string> names =
      source ? source->_evaluation_names() : std::map<ParameterId, std::string>{};

  std::vector<EvaluationParameterInfo> params;
  // One entry per configured id, in configuration order; repeated ids are kept.
  for (const std::int64_t id : evaluation_param_ids(node)) {
    const std::string placeholder = "param_" + std::to_string(id);
    const auto named = names.find(id);
    EvaluationParameterInfo info{.param_id = id,
                                 .name = named != names.end() ? named->second : placeholder};
    // The node's own name wins; the registry's fills in only for a missing
    // or empty one. The database id comes from the registry alone.
    if (const Parameter* parameter = registry ? registry->get_parameter(id) : nullptr) {
      info.dbid = parameter->viruvi_dbid;
      if (info.name.empty() || info.name == placeholder) info.name = parameter->name;
    }
    params.push_back(std::move(info));
  }
  return params;
}

}  // namespace

std::vector<SurrogateNodeInfo> list_surrogates_of(const WorkflowGraph& graph,
                                                  const NodeClass& surrogate_class,
                                                  std::optional<std::int64_t> evaluation_dbid) {
  std::vector<SurrogateNodeInfo> found;
  for (const auto& [node_id, node] : graph.nodes()) {
    if (!surrogate_class.is_instance(*node)) continue;
    std::vector<EvaluationParameterInfo> params = evaluation_parameters(*node);
    // Both sides of the comparison are optionals, and two empty ones compare equal. Testing
    // `evaluation_dbid` first keeps parameters without a database id from matching an absent
    // filter. With filter 12, a node whose ids are 12 and none is kept with both parameters; one
    // with only 15 is left out.
    if (evaluation_dbid &&
        std::none_of(params.begin(), params.end(),
                     [&](const EvaluationParameterInfo& p) { return p.dbid == evaluation_dbid; }))
      continue;
    // `params` is moved from here, so the filter above has to run first.
    found.push_back(SurrogateNodeInfo{.workflow_id = graph.workflow_id,
                                      .node_id = node_id,
                                      .node_name = node->config->name,
                                      .status = std::string(enum_to_string(node->status)),
                                      .evaluation_parameters = std::move(params)});
  }
  return found;
}

namespace {

// The references are used after suspensions, so the caller must keep both objects alive until the
// coroutine finishes.
awaitable<std::vector<SurrogateNodeInfo>> list_surrogate_nodes(const Services& services,
                                                               const SurrogateListQuery& query) {
  ExecutionEngine& engine = *services.engine;
  auto listing = engine.list_workflows();
  const std::vector<std::string> workflow_ids = co_await std::move(listing);

  std::vector<SurrogateNodeInfo> found;
  // Workflows are fetched one after another, so the result follows the order of the id list. The
  // node class is looked up inside the loop, once a graph is in hand; with no workflows the answer
  // is an empty list even if the type is not registered.
  for (const std::string& workflow_id : workflow_ids) {
    auto fetch = engine.get_workflow(workflow_id);
    const WorkflowGraphPtr graph = co_await std::move(fetch);
    if (!graph) continue;  // deleted since the listing
    // Unregistered, this fails ("Unknown node type: ..."), answered as 500.
    const NodeClass& surrogate_class = services.registry->get_node_class(kSurrogateNodeType);
    // There is no suspension between this call and the insert, so the graph is read in one go.
    auto listed = list_surrogates_of(*graph, surrogate_class, query.evaluation_dbid);
    // Moves the records out of `listed`, which is not used again.
    found.insert(found.end(), std::make_move_iterator(listed.begin()),
                 std::make_move_iterator(listed.end()));
  }
  co_return found;
}

}  // namespace

void mount_surrogate_routes(http::App& app, const Services& services) {
  auto group = app.group("/surrogates", {"Surrogates"});
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/list",
       .name = "list_surrogate_nodes",
       .summary = "List Surrogate Nodes",
       .description = "Every surrogate-model node of every workflow with the evaluation "
                      "parameters it models; with `evaluation_dbid`, only the nodes modelling "
                      "the evaluation of that VIRUVI database id."},
      &list_surrogate_nodes));
}

}  // namespace vz::api
