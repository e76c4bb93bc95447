// /cache/stats and /workflows/{workflow_id}/nodes/{node_id}/cache/explain:
// how the node output caches use their byte budget, and why a node's last
// cache lookup missed.
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/cache_budget.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// One row of CacheStatsResponse. get_cache_stats fills it by position, so the order of these
// members is part of the contract: swapping two of the counters would still compile but report
// them under each other's names.
struct WorkflowCacheStats {
  std::string workflow_id;
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::int64_t evictions = 0;

  static constexpr std::string_view record_name = "WorkflowCacheStats";
  static auto record_fields() {
    return std::tuple{
        required_field(&WorkflowCacheStats::workflow_id, "workflow_id",
                       "The workflow's ID (empty for nodes outside a workflow)"),
        required_field(&WorkflowCacheStats::entries, "entries", "Cache entries held"),
        required_field(&WorkflowCacheStats::bytes, "bytes", "Estimated bytes of those entries"),
        required_field(&WorkflowCacheStats::hits, "hits", "Lookups answered from a cache"),
        required_field(&WorkflowCacheStats::misses, "misses", "Lookups that found nothing"),
        required_field(&WorkflowCacheStats::evictions, "evictions",
                       "Entries removed to keep within the budget")};
  }
};

struct CacheStatsResponse {
  // Empty means no limit is set, which is why this member is described with field and the others
  // with required_field.
  std::optional<std::int64_t> max_bytes;
  std::int64_t total_bytes = 0;
  std::vector<WorkflowCacheStats> workflows;

  static constexpr std::string_view record_name = "CacheStatsResponse";
  static auto record_fields() {
    return std::tuple{
        field(&CacheStatsResponse::max_bytes, "max_bytes",
              "The byte budget of all node caches (VUROZIVOZE_CACHE_MAX_BYTES), null when "
              "unlimited"),
        required_field(&CacheStatsResponse::total_bytes, "total_bytes",
                       "Estimated bytes of every cache entry held"),
        required_field(&CacheStatsResponse::workflows, "workflows",
                       "Each workflow's share, in the order workflows first used a cache")};
  }
};

// The defaults describe a node whose cache has not been looked up: looked_up false, hit empty,
// first_lookup true and both lists empty. explain_node_cache relies on them and overwrites them
// only when there is a lookup to report.
struct CacheExplainResponse {
  std::string node_id;
  bool looked_up = false;
  // Three states: empty before any lookup, then true or false for the last one. Keeping it
  // optional stops "not looked up yet" from reading as a miss.
  std::optional<bool> hit;
  bool first_lookup = true;
  std::vector<std::string> changed_config;
  std::vector<std::string> changed_inputs;

  static constexpr std::string_view record_name = "CacheExplainResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&CacheExplainResponse::node_id, "node_id", "The node's ID"),
        required_field(&CacheExplainResponse::looked_up, "looked_up",
                       "Whether the node's cache was looked up since it was created"),
        field(&CacheExplainResponse::hit, "hit", "Whether the last lookup found its outputs"),
        required_field(&CacheExplainResponse::first_lookup, "first_lookup",
                       "The last lookup was the first: there was no earlier key to compare with"),
        required_field(&CacheExplainResponse::changed_config, "changed_config",
                       "Configuration fields whose value differs from the lookup before"),
        required_field(&CacheExplainResponse::changed_inputs, "changed_inputs",
                       "Inputs whose value differs from the lookup before")};
  }
};

// A plain function rather than a coroutine, as it only reads counters from the budget and has
// nothing to wait for.
CacheStatsResponse get_cache_stats(const Services& services) {
  const CacheBudget& budget = *services.cache_budget;
  CacheStatsResponse response;
  // Tests whether a limit exists, not its size, so an unlimited budget leaves max_bytes empty.
  if (const auto max = budget.max_bytes()) response.max_bytes = static_cast<std::int64_t>(*max);
  // The total comes from the budget itself and is not summed from the rows below.
  response.total_bytes = static_cast<std::int64_t>(budget.total_bytes());
  // Rows keep the order in which stats() yields them, which the response documents as the order of
  // first use; sorting here would break that description.
  for (const CacheWorkflowStats& s : budget.stats())
    response.workflows.push_back(
        {s.workflow_id, s.entries, s.bytes, s.hits, s.misses, s.evictions});
  return response;
}

// Both reference parameters are used after the first suspension, so the caller must keep services
// and path alive until the coroutine finishes.
awaitable<CacheExplainResponse> explain_node_cache(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  // An awaitable can be moved but not copied, hence the std::move. The lookup does its work when
  // awaited here, not when the variable is initialised.
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  // The node is dereferenced without a null check, so require_node must either return a node or
  // throw.
  const NodePtr node = require_node(*graph, path.node_id);
  CacheExplainResponse response{.node_id = node->node_id};
  // Without a recorded lookup the block is skipped and the defaults go out. For a last lookup that
  // missed after one field changed, the answer has looked_up true, hit false, first_lookup false
  // and that field's name in changed_config.
  if (const auto last = services.cache_budget->last_lookup(*node)) {
    response.looked_up = true;
    response.hit = last->hit;
    response.first_lookup = last->first_lookup;
    response.changed_config = last->changed_config;
    response.changed_inputs = last->changed_inputs;
  }
  co_return response;
}

}  // namespace

// The group has an empty prefix because the two routes share no common start, so each gives its
// full path.
void mount_cache_routes(http::App& app, const Services& services) {
  auto group = app.group("", {"Node Caches"});
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/cache/stats",
       .name = "get_cache_stats",
       .summary = "Get Cache Stats",
       .description =
           "Entries, estimated bytes, hits, misses and evictions of the node output caches per "
           "workflow. Sizes are estimates: a dataset counts its matrix bytes, other values a "
           "small constant. With VUROZIVOZE_CACHE_MAX_BYTES set, storing an entry evicts the "
           "least recently used entries of any workflow until the total fits."},
      &get_cache_stats));
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/workflows/{workflow_id}/nodes/{node_id}/cache/explain",
       .name = "explain_node_cache",
       .summary = "Explain Node Cache",
       .description =
           "The node's last cache lookup: whether it hit, and which configuration fields and "
           "inputs differed from the lookup before it (the reason of a miss)."},
      &explain_node_cache));
}

}  // namespace vz::api
