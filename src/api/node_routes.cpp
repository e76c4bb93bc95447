// /workflows/{workflow_id}/nodes: add nodes by type, change their
// configuration, read them, run them, read their outputs and caches.
#include "api/dataset_window.hpp"
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// The type name comes back from the registry, not from the node itself. "unknown" is an answer the
// caller has to expect: update_node_config refuses it, while the reading routes pass it on to the
// client.
std::string detect_type(const Services& services, const WorkflowNode& node) {
  return services.registry->detect_node_type(node);
}

// Builds the node completely before the graph sees it, then saves the graph and answers with the
// stored node. `services` and `path` are references held across suspensions, so the caller has to
// keep both alive until the coroutine ends; this holds for the other handlers here as well.
awaitable<NodeResponse> add_node(const Services& services, const WorkflowPath& path,
                                 NodeRequest request) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);

  // An imported workflow keeps its node ids, which may lie ahead of the clock.
  std::string node_id = make_id("node_");
  while (graph->get_node(node_id)) node_id = make_id("node_");
  // The node and its configuration type come from one registry entry.
  const NodeInfo& info = services.registry->get_node_info(request.node_type);
  // Only the configuration is moved out of the request; request.node_type is still needed for the
  // answer at the end.
  boost::json::object config = std::move(request.config);
  // With a metadata name of "Filter" and the id "node_5" the default is "Filter node_5". Only the
  // presence of the key counts, so a name sent by the client is passed to from_json as it is,
  // whatever its value.
  if (!config.contains("name")) config["name"] = info.metadata.name + " " + node_id;
  // Parsing comes before graph->add_node, so a configuration that from_json rejects by throwing
  // leaves the graph as it was.
  std::shared_ptr<const NodeConfig> built = info.config_class.type->from_json(config);
  NodePtr node = info.node_class.create(node_id, std::move(built), graph->workflow_id);
  graph->add_node(node);

  auto store = services.engine->save(graph);
  co_await std::move(store);
  co_return NodeResponse::of(*node, request.node_type);
}

// Merges the given keys over the current configuration, parses the merged object as a whole and
// only then swaps it in. The node learns of the change through on_config_changed before the graph
// is saved.
awaitable<NodeResponse> update_node_config(const Services& services, const NodePath& path,
                                           UpdateNodeConfigRequest request) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);

  // The request names no type, so it is read back from the node; it selects the configuration
  // class that parses the merged values.
  const std::string node_type = detect_type(services, *node);
  // Without a type there is no configuration class to parse with, so the request ends here, before
  // anything on the node has changed.
  if (node_type == "unknown") throw InvalidArgument("Unable to determine node type");
  // A shallow merge: each given key replaces the whole current value.
  boost::json::object merged = node->config->to_json_object();
  // With {"a": 1, "b": {"x": 1, "y": 2}} in place, a request of {"b": {"x": 5}} gives {"a": 1,
  // "b": {"x": 5}}: "a" stays and "y" is gone. A null value is stored as null and does not remove
  // its key.
  for (const auto& member : request.config) merged[member.key()] = member.value();
  // The result is a new object. If from_json throws, node->config still points at the old
  // configuration.
  std::shared_ptr<const NodeConfig> updated =
      services.registry->get_node_info(node_type).config_class.type->from_json(merged);

  // Keeps the old configuration alive for the hook once the node's own pointer has been replaced.
  std::shared_ptr<const NodeConfig> previous = node->config;
  // The new configuration is installed before the hook runs, so a hook that reads node->config
  // finds the new values. `updated` is copied here because the next statement moves it away.
  node->config = updated;
  auto hook = node->on_config_changed(std::move(previous), std::move(updated));
  co_await std::move(hook);

  // The save waits for the hook to finish, so changes the hook makes to the node come before it. A
  // hook that throws prevents the save.
  auto store = services.engine->save(graph);
  co_await std::move(store);
  co_return NodeResponse::of(*node, node_type);
}

// Walks the graph's nodes in their own order and keeps those whose detected type equals the
// filter. A type that no node has gives an empty list, not an error.
awaitable<std::vector<NodeResponse>> list_nodes(const Services& services,
                                                const NodeListQuery& query) {
  auto lookup = services.engine->require_workflow(query.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  std::vector<NodeResponse> nodes;
  for (const auto& [id, node] : graph->nodes()) {
    std::string node_type = detect_type(services, *node);
    // The comparison uses the detected name, so it has to happen before node_type is moved into
    // the response.
    if (query.node_type && *query.node_type != node_type) continue;
    nodes.push_back(NodeResponse::of(*node, std::move(node_type)));
  }
  co_return nodes;
}

awaitable<NodeResponse> get_node(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  co_return NodeResponse::of(*node, detect_type(services, *node));
}

// Takes the node out of the graph, saves, and then clears what is kept about it outside the graph:
// the live executor choice, the last cluster job and the stored executor choice.
awaitable<http::NoContent> remove_node(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  // A false result means the id was not in the graph; the 404 leaves before anything is saved or
  // cleared.
  if (!graph->remove_node(path.node_id))
    throw NotFound("Node '" + path.node_id + "' not found in workflow");
  // Saving comes before the clean-up below, so a save that throws leaves the node's executor
  // choices in place.
  auto store = services.engine->save(graph);
  co_await std::move(store);
  // Its executor choice and its last cluster job go with it: a node added
  // later under the same id starts without them.
  if (services.executors) {
    // std::nullopt stands for no choice of its own, which takes the entry out of the live executor
    // set.
    services.executors->set_node_choice(path.workflow_id, path.node_id, std::nullopt);
    services.executors->cluster_jobs()->forget(path.workflow_id, path.node_id);
  }
  if (services.node_executors) {
    // The stored copy has to go too: assemble_process_services replays the stored choices into the
    // executor set at start-up, so one left behind would come back after a restart.
    auto forgetting =
        services.node_executors->set_node_executor(path.workflow_id, path.node_id, std::nullopt);
    co_await std::move(forgetting);
  }
  co_return http::NoContent{};
}

// Runs the node after its unfinished sources; a node that ends "failed"
// without raising is a failure too.
awaitable<void> run_node(WorkflowGraph& graph, const WorkflowNode& node) {
  // The returned outputs are dropped, since get_node_outputs reads them from the node afterwards.
  // `node` must belong to `graph`: the run finds it by id, and the status check below reads the
  // same object.
  auto run = graph.execute_node(node.node_id);
  co_await std::move(run);
  if (node.status == NodeStatus::FAILED)
    throw std::runtime_error(node.error_message.value_or("Unknown error"));
}

// Runs the node on request, whether or not it already has outputs, and reports how the run went.
// It calls the graph directly instead of run_node because it needs the outputs the run returns.
awaitable<NodeExecutionResponse> execute_node(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  auto run = graph->execute_node(node->node_id);
  const OutputsPtr outputs = co_await std::move(run);
  // A run can return normally and still leave the node FAILED. Throwing here turns that into the
  // route's 500 answer, just like a run that raised.
  if (node->status == NodeStatus::FAILED)
    throw std::runtime_error(node->error_message.value_or("Unknown error"));

  NodeExecutionResponse response{
      .node_id = node->node_id, .status = node->status, .execution_time = node->execution_time};
  // The answer carries no output data, only whether each output's data is non-null and when it was
  // created. The data itself is read through get_node_outputs.
  for (const auto& [key, output] : *outputs)
    response.outputs[key] = OutputState{!output.data.is_null(), output.created_at};
  co_return response;
}

// An output as the windowed answer writes it: a dataset cut to the window,
// anything else whole.
awaitable<WindowedOutputEntry> windowed_entry(const NodeOutput& output,
                                              const WindowRequest& request,
                                              std::shared_ptr<SortOrderCache> cache) {
  // The entry starts out as the whole output, so the early return for anything that is not a
  // dataset needs no further work and leaves its window unset.
  WindowedOutputEntry entry{OutputEntry::of(output)};
  std::shared_ptr<const DataSet> dataset = output.data.dataset_ptr();
  if (!dataset) co_return entry;
  // Stays empty only when window_of refused the request with InvalidArgument; the check after the
  // catch relies on that. Other exceptions pass through to the route's own failure answer.
  std::optional<DatasetWindowResult> cut;
  std::string refusal;
  try {
    // `cache` is a shared pointer taken by value, so the coroutine itself keeps the dereferenced
    // cache alive while it waits.
    auto windowing = window_of(std::move(dataset), request, *cache);
    cut = co_await std::move(windowing);
  } catch (const InvalidArgument& e) {
    refusal = e.message();
  }
  // A bad column is the request's fault, not an auto-execution failure.
  if (!cut) throw http::HTTPError(400, refusal);
  // Replaces the whole dataset set by OutputEntry::of with just the rows of the window.
  entry.data = NodeValue(std::move(cut->rows));
  entry.window = std::move(cut->window);
  co_return entry;
}

// Runs the node first if it has nothing to show and may run by itself, then picks one of four
// answers: one output or all of them, each either whole or cut to a window.
awaitable<NodeOutputsResponse> get_node_outputs(const Services& services,
                                                const NodeOutputsQuery& query,
                                                std::shared_ptr<SortOrderCache> cache) {
  auto lookup = services.engine->require_workflow(query.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, query.node_id);

  // Both conditions are needed: a node that already has outputs is not run again by a read, and
  // one without auto_execute falls through to the 404 below.
  if (node->outputs->empty() && node->config->auto_execute) {
    auto run = run_node(*graph, *node);
    co_await std::move(run);
    // Reached only after a successful run, because run_node throws on failure; the graph is saved
    // only when this request has run something.
    auto store = services.engine->save(graph);
    co_await std::move(store);
  }
  // The outputs of this moment, whatever a later run puts in their place.
  const OutputsPtr outputs = node->outputs;
  // This also catches a node that has just run successfully but produced no outputs.
  if (outputs->empty())
    throw NotFound("Node '" + node->node_id +
                   "' has no outputs. Execute the node first or enable auto_execute.");

  // Left empty when the query asks for no window, which selects the whole-output answers below.
  // With only limit=50 given, the window starts at row 0, holds up to 50 rows and has no sort
  // column. The casts expect non-negative values.
  std::optional<WindowRequest> window;
  if (query.windowed())
    window =
        WindowRequest{.offset = static_cast<std::size_t>(query.offset.value_or(0)),
                      .limit = static_cast<std::size_t>(query.limit.value_or(kDefaultWindowRows)),
                      .sort = query.sort,
                      .direction = query.direction.value_or(SortDirection::ASC)};

  // An empty output_key counts as not given and leads to the answer with all outputs.
  if (query.output_key && !query.output_key->empty()) {
    const auto it = outputs->find(*query.output_key);
    if (it == outputs->end())
      throw NotFound("Output key '" + *query.output_key + "' not found in node outputs");
    if (window) {
      auto cutting = windowed_entry(it->second, *window, cache);
      WindowedOutputEntry entry = co_await std::move(cutting);
      WindowedSingleOutputResponse single{std::move(entry)};
      single.node_id = node->node_id;
      single.output_key = *query.output_key;
      co_return single;
    }
    SingleOutputResponse single{OutputEntry::of(it->second)};
    single.node_id = node->node_id;
    single.output_key = *query.output_key;
    co_return single;
  }
  if (window) {
    WindowedAllOutputsResponse all{.node_id = node->node_id};
    // The same window is applied to each output in turn. A dataset that refuses it, for example
    // over the sort column, ends the whole request with 400 even if earlier ones were already cut.
    for (const auto& [key, output] : *outputs) {
      auto cutting = windowed_entry(output, *window, cache);
      all.outputs[key] = co_await std::move(cutting);
    }
    co_return all;
  }
  AllOutputsResponse all{.node_id = node->node_id};
  for (const auto& [key, output] : *outputs) all.outputs[key] = OutputEntry::of(output);
  co_return all;
}

awaitable<CacheInfoResponse> get_node_cache_info(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  // cache_size is reported even when caching is off, but the keys are not: a disabled cache still
  // holding three entries answers with size 3 and an empty key list.
  CacheInfoResponse info{.node_id = node->node_id,
                         .cache_enabled = node->config->cache_enabled,
                         .cache_size = static_cast<std::int64_t>(node->_cache.size()),
                         .cache_keys = {},
                         .last_execution_cached = node->status == NodeStatus::CACHED};
  if (info.cache_enabled)
    for (const auto& entry : node->_cache) info.cache_keys.push_back(entry.first);
  co_return info;
}

awaitable<http::NoContent> clear_node_cache(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  // Clearing comes first so that the save below sees the node with its cache already emptied.
  node->clear_cache();
  auto store = services.engine->save(graph);
  co_await std::move(store);
  co_return http::NoContent{};
}

awaitable<std::vector<CompatibleConnectionResponse>> get_compatible_connections(
    const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  // The result is not used; the call is here so that an unknown node ends the request before the
  // graph is asked for its connections.
  require_node(*graph, path.node_id);
  std::vector<CompatibleConnectionResponse> connections;
  for (CompatibleConnection& found : graph->get_compatible_connections(path.node_id))
    connections.push_back(CompatibleConnectionResponse{std::move(found)});
  co_return connections;
}

// Every node route answers a missing workflow or node with 404 before its
// own failure answer applies.
std::vector<http::OnError> failures(int status, std::string prefix) {
  return {http::on_any_error(status, std::move(prefix))};
}

}  // namespace

// Registers the handlers above under one group. The routes keep a reference to `services`, not a
// copy, so it has to outlive the application.
void mount_node_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflow Nodes"});
  // The endpoint helper reads the parameter, body and result types off the handler's signature, so
  // changing a handler's arguments also changes what its route accepts.
  group.add(endpoint(
      services,
      {.method = "POST",
       .path = "/{workflow_id}/nodes",
       .name = "add_node",
       .summary = "Add Node",
       .description = "Adds a node of a registered type; without a configured name it is named "
                      "after its type and id.",
       .status_code = 201,
       .errors = failures(400, "Failed to add node: ")},
      &add_node));
  group.add(endpoint(
      services,
      {.method = "PATCH",
       .path = "/{workflow_id}/nodes/{node_id}",
       .name = "update_node_config",
       .summary = "Update Node Config",
       .description = "Replaces the given configuration values (each key whole) and validates "
                      "the result; outputs, cache and status stay.",
       .errors = failures(400, "Failed to update node config: ")},
      &update_node_config));
  // Without .errors a route declares no failure answer of its own; the reading, removing and cache
  // routes below do the same.
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}/nodes",
                      .name = "list_nodes",
                      .summary = "List Nodes",
                      .description = "The workflow's nodes in the order they were added."},
                     &list_nodes));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}/nodes/{node_id}",
                      .name = "get_node",
                      .summary = "Get Node",
                      .description = "One node with its status and configuration."},
                     &get_node));
  group.add(endpoint(services,
                     {.method = "DELETE",
                      .path = "/{workflow_id}/nodes/{node_id}",
                      .name = "remove_node",
                      .summary = "Remove Node",
                      .description = "Removes the node and every connection to or from it."},
                     &remove_node));
  group.add(
      endpoint(services,
               {.method = "POST",
                .path = "/{workflow_id}/nodes/{node_id}/execute",
                .name = "execute_node",
                .summary = "Execute Node",
                .description = "Runs the node, after whatever it depends on that has not run yet.",
                .errors = failures(500, "Node execution failed: ")},
               &execute_node));
  // Uses http::endpoint directly, with the record types spelled out, because the handler takes a
  // sort cache as an extra argument that does not come from the request. The cache is created once
  // at mounting and shared by all requests to this route.
  group.add(http::endpoint<NodeOutputsQuery, http::NoBody, NodeOutputsResponse>(
      {.method = "GET",
       .path = "/{workflow_id}/nodes/{node_id}/outputs",
       .name = "get_node_outputs",
       .summary = "Get Node Outputs",
       .description = "The node's outputs (or the one named by output_key); datasets in their "
                      "dictionary form, arrays as nested arrays. With offset, limit, sort or "
                      "direction, each dataset output holds only that window of its rows, and "
                      "its entry's window gives the dataset's total_rows.",
       .errors = failures(500, "Auto-execution failed: ")},
      [&services, cache = std::make_shared<SortOrderCache>()](const NodeOutputsQuery& query) {
        // The lambda is not a coroutine: it returns the handler's awaitable, which holds its own
        // copy of the cache pointer but only a reference to `query`.
        return get_node_outputs(services, query, cache);
      }));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}/nodes/{node_id}/cache",
                      .name = "get_node_cache_info",
                      .summary = "Get Node Cache Info",
                      .description = "The size and keys of the node's output cache."},
                     &get_node_cache_info));
  group.add(endpoint(services,
                     {.method = "DELETE",
                      .path = "/{workflow_id}/nodes/{node_id}/cache",
                      .name = "clear_node_cache",
                      .summary = "Clear Node Cache",
                      .description = "Empties the node's output cache; outputs and status stay."},
                     &clear_node_cache));
  group.add(
      endpoint(services,
               {.method = "GET",
                .path = "/{workflow_id}/nodes/{node_id}/compatible-connections",
                .name = "get_compatible_connections",
                .summary = "Get Compatible Connections",
                .description = "Every connection that could be made from this node to another.",
                .errors = failures(500, "Failed to get compatible connections: ")},
               &get_compatible_connections));
}

}  // namespace vz::api
