// /workflows/{workflow_id}/execute, /status, /execution-order, /data-flow:
// running a whole workflow and reporting on it.
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// Four coroutine handlers find a workflow by its id and turn its graph into an answer: one
// executes the graph, the other three report on it without executing it. Each awaits
// require_workflow first and works from the graph that this returns, so a failed lookup ends the
// request before anything else is touched. The reporting handlers show the graph as it stands at
// that moment, so their answers change as runs go on. The mount function ties the handlers to
// their paths and gives the run and order routes an error answer of their own.
awaitable<ExecutionResponse> execute_workflow(const Services& services, const ExecuteQuery& query) {
  auto lookup = services.engine->require_workflow(query.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  // The request stays open for the whole run: the answer is made from the summary that the awaited
  // run returns, so the client gets the result and not a receipt for a started job.
  auto run = graph->execute(query.parallel);
  ExecutionSummary summary = co_await std::move(run);
  co_return ExecutionResponse{std::move(summary)};
}

// Awaits nothing after the lookup, so a call made during a run does not wait for that run to end;
// it answers with the summary as it is now.
awaitable<ExecutionResponse> get_workflow_status(const Services& services,
                                                 const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  co_return ExecutionResponse{graph->get_execution_summary()};
}

// Puts the order, the validity flag and the two counts together from one graph. If
// get_execution_order() throws, no partial answer leaves here, and the route's 400 mapping applies
// instead.
awaitable<ExecutionOrderResponse> get_execution_order(const Services& services,
                                                      const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  ExecutionOrderResponse response{.workflow_id = graph->workflow_id,
                                  .execution_order = graph->get_execution_order()};
  response.is_valid_dag = graph->validate_dag();
  response.node_count = static_cast<std::int64_t>(graph->nodes().size());
  response.connection_count = static_cast<std::int64_t>(graph->connections().size());
  co_return response;
}

// Copies the graph's wiring and state into plain response records. Output values stay behind and
// only their keys are copied, so the size of the answer does not grow with the size of the
// results.
awaitable<DataFlowResponse> get_data_flow(const Services& services, const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  DataFlowResponse flow{.workflow_id = graph->workflow_id};
  const NodeRegistry& registry = *services.registry;
  for (const auto& [id, node] : graph->nodes()) {
    DataFlowNode entry{.name = node->config->name,
                       .type = registry.detect_node_type(*node),
                       .status = node->status,
                       .has_outputs = !node->outputs->empty()};
    for (const auto& [key, sources] : node->inputs) entry.inputs[key] = sources;
    // With outputs {"x": 1, "y": 2} this gives the keys x and y beside has_outputs = true; a node
    // without outputs gets an empty list and false.
    for (const auto& output : *node->outputs) entry.output_keys.push_back(output.first);
    flow.nodes[id] = std::move(entry);
  }
  // The braces fill the record by position: both node ids come first, then both keys. Keep this in
  // step with the field order of the response's connection type.
  for (const NodeConnection& c : graph->connections())
    flow.connections.push_back(
        {c.source_node_id, c.target_node_id, c.source_output_key, c.target_input_key});
  flow.execution_order = graph->execution_order();
  flow.is_valid_dag = graph->validate_dag();
  co_return flow;
}

}  // namespace

void mount_execution_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflow Execution"});
  // A failure in the run is answered with 500 and this prefix, while the execution-order route
  // below uses 400. The status and data-flow routes declare no mapping of their own.
  group.add(endpoint(
      services,
      {.method = "POST",
       .path = "/{workflow_id}/execute",
       .name = "execute_workflow",
       .summary = "Execute Workflow",
       .description = "Runs every node, concurrently as soon as its sources are done (parallel, "
                      "the default) or one after another in execution order.",
       .errors = {http::on_any_error(500, "Workflow execution failed: ")}},
      &execute_workflow));
  group.add(
      endpoint(services,
               {.method = "GET",
                .path = "/{workflow_id}/status",
                .name = "get_workflow_status",
                .summary = "Get Workflow Status",
                .description = "The state of the workflow's last or current run, node by node."},
               &get_workflow_status));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}/execution-order",
                      .name = "get_execution_order",
                      .summary = "Get Execution Order",
                      .description = "The order in which a sequential run takes the nodes.",
                      .errors = {http::on_any_error(400, "Failed to determine execution order: ")}},
                     &get_execution_order));
  group.add(
      endpoint(services,
               {.method = "GET",
                .path = "/{workflow_id}/data-flow",
                .name = "get_data_flow",
                .summary = "Get Data Flow",
                .description = "Every node with its connected inputs and output keys, and the "
                               "connections; computes nothing."},
               &get_data_flow));
}

}  // namespace vz::api
