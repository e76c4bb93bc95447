// /workflows/{workflow_id}/connections: connect nodes (validated), check a
// connection without making it, list and remove connections.
#include <string>

#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// Marks the validator's refusals among InvalidArgument errors. It has to match the wording of the
// thrown message: if the two drift apart, refusals get the route's general 400 answer instead of
// 422.
constexpr std::string_view kValidationFailed = "Connection validation failed";

// Loads the workflow, adds the connection to its graph, saves the graph and only then answers. The
// request is taken by value, so it lives in the coroutine frame across the suspensions.
awaitable<ConnectionValidationResponse> add_connection(const Services& services,
                                                       const WorkflowPath& path,
                                                       ConnectionRequest request) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  // Declared outside the try block so that the value is still there after saving. The try covers
  // only the adding; errors from the lookup or the save go straight to the route's error rules.
  std::optional<ConnectionValidationResult> result;
  try {
    result = graph->add_connection(request, /*validate=*/true);
  } catch (const InvalidArgument& e) {
    // The validator's refusal is answered with its own text, unprefixed.
    if (std::string_view(e.what()).find(kValidationFailed) != std::string_view::npos)
      throw http::HTTPError(422, e.what());
    // Rethrows the same exception, so the route's InvalidArgument rule still applies. For example,
    // a message "Unknown node" would be answered with 400 and "Failed to add connection: Unknown
    // node", while one containing the validation text has already left as 422.
    throw;
  }
  // The save is awaited before the answer, so a 201 means that it completed; if it throws, the
  // client gets an error instead.
  auto store = services.engine->save(graph);
  co_await std::move(store);
  // When add_connection returned no result, a default-constructed one is answered.
  co_return ConnectionValidationResponse::of(result.value_or(ConnectionValidationResult{}));
}

// Unlike add_connection, this ends without a save: it asks the graph for a preview and returns
// what the validator found.
awaitable<ConnectionValidationResponse> validate_connection(const Services& services,
                                                            const WorkflowPath& path,
                                                            ConnectionRequest request) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  co_return ConnectionValidationResponse::of(graph->validate_connection_preview(request));
}

// The local graph pointer keeps the graph alive while the returned vector is built from its
// connections.
awaitable<std::vector<NodeConnection>> list_connections(const Services& services,
                                                        const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  co_return graph->connections();
}

// A connection is identified by all four values: source node, target node, output key and input
// key. Two connections between the same nodes therefore stay distinguishable by their keys.
awaitable<http::NoContent> remove_connection(const Services& services,
                                             const ConnectionQuery& query) {
  auto lookup = services.engine->require_workflow(query.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  // A false result means nothing matched. Throwing here skips the save, so a request that changed
  // nothing does not write the workflow.
  if (!graph->remove_connection(query.source_node_id, query.target_node_id, query.source_output_key,
                                query.target_input_key))
    throw NotFound("Connection not found");
  auto store = services.engine->save(graph);
  co_await std::move(store);
  co_return http::NoContent{};
}

}  // namespace

// The group prefix is joined to each path, giving "/workflows/{workflow_id}/connections". Adding,
// listing and removing share that path and differ only in the HTTP method.
void mount_connection_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflow Connections"});
  // An InvalidArgument that is not a validator refusal becomes 400, and other errors fall to the
  // 500 rule. The 422 comes from the handler itself.
  group.add(endpoint(
      services,
      {.method = "POST",
       .path = "/{workflow_id}/connections",
       .name = "add_connection",
       .summary = "Add Connection",
       .description = "Connects an output to an input after checking their types; a refused "
                      "connection answers 422 with the validator's messages.",
       .status_code = 201,
       .errors = {http::on_error(ErrorKind::InvalidArgument, 400, "Failed to add connection: "),
                  http::on_any_error(500, "Failed to add connection: ")}},
      &add_connection));
  // Here the catch-all rule answers 400, where the adding route uses 500.
  group.add(endpoint(services,
                     {.method = "POST",
                      .path = "/{workflow_id}/connections/validate",
                      .name = "validate_connection",
                      .summary = "Validate Connection",
                      .description = "Checks a connection without making it.",
                      .errors = {http::on_any_error(400, "Failed to validate connection: ")}},
                     &validate_connection));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}/connections",
                      .name = "list_connections",
                      .summary = "List Connections",
                      .description = "The workflow's connections in the order they were made."},
                     &list_connections));
  group.add(
      endpoint(services,
               {.method = "DELETE",
                .path = "/{workflow_id}/connections",
                .name = "remove_connection",
                .summary = "Remove Connection",
                .description = "Removes the connection given by the query, and the target's input "
                               "record of it."},
               &remove_connection));
}

}  // namespace vz::api
