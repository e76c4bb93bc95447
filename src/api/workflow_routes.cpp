// /workflows/: create, list, read, rename and delete workflows.
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// Takes the request by value because its strings and tags are moved into the metadata. The id is
// made here and handed to the engine, and the answer is built from the graph the engine returns.
awaitable<WorkflowResponse> create_workflow(const Services& services,
                                            CreateWorkflowRequest request) {
  WorkflowMetadata metadata{.name = std::move(request.name),
                            .description = std::move(request.description),
                            .tags = std::move(request.tags)};
  auto create = services.engine->create_workflow(make_id("workflow_"), std::move(metadata));
  const WorkflowGraphPtr graph = co_await std::move(create);
  co_return WorkflowResponse::of(*graph);
}

// Works in two steps: it fetches the ids, then looks each one up with its own await. The answer is
// therefore not a single snapshot, since a workflow can change or vanish between two lookups.
awaitable<std::vector<WorkflowResponse>> list_workflows(const Services& services) {
  ExecutionEngine& engine = *services.engine;
  auto list = engine.list_workflows();
  const std::vector<std::string> ids = co_await std::move(list);
  std::vector<WorkflowResponse> workflows;
  // This is an upper bound, because skipped ids leave the result shorter: three ids with one
  // removed meanwhile give two entries.
  workflows.reserve(ids.size());
  for (const auto& id : ids) {
    auto lookup = engine.get_workflow(id);
    // One removed meanwhile is skipped.
    if (const WorkflowGraphPtr graph = co_await std::move(lookup))
      workflows.push_back(WorkflowResponse::of(*graph));
  }
  co_return workflows;
}

// Uses require_workflow where the listing uses get_workflow. The result is dereferenced without a
// null test, so a missing id has to surface as an exception from the engine.
awaitable<WorkflowResponse> get_workflow(const Services& services, const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  co_return WorkflowResponse::of(*graph);
}

// The optional changes pass straight to the engine, and the response is built from the graph it
// hands back, so no second lookup is needed.
awaitable<WorkflowResponse> update_workflow(const Services& services, const WorkflowPath& path,
                                            UpdateWorkflowRequest request) {
  auto update = services.engine->update_workflow(path.workflow_id, std::move(request.name),
                                                 std::move(request.description));
  const WorkflowGraphPtr graph = co_await std::move(update);
  co_return WorkflowResponse::of(*graph);
}

// The engine removes the workflow first. If it reports that nothing was removed, the throw leaves
// before the executor choices are touched, so an unknown id changes nothing there.
awaitable<http::NoContent> delete_workflow(const Services& services, const WorkflowPath& path) {
  auto remove = services.engine->delete_workflow(path.workflow_id);
  if (!co_await std::move(remove)) throw NotFound("Workflow '" + path.workflow_id + "' not found");
  // Its nodes' executor choices go with it.
  if (services.executors) services.executors->forget_workflow(path.workflow_id);
  // Both executor services are optional, so each is tested on its own. This one is awaited, so the
  // empty response is produced after its cleanup has finished.
  if (services.node_executors) {
    auto forgetting = services.node_executors->delete_workflow_node_executors(path.workflow_id);
    co_await std::move(forgetting);
  }
  co_return http::NoContent{};
}

}  // namespace

// Each entry pairs a route's description with the coroutine that serves it. Paths are relative to
// the group, so "/{workflow_id}" is served under "/workflows".
void mount_workflow_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflows"});
  group.add(endpoint(services,
                     {.method = "POST",
                      .path = "/",
                      .name = "create_workflow",
                      .summary = "Create Workflow",
                      .description = "Creates an empty workflow in status \"pending\".",
                      .status_code = 201,
                      .errors = {http::on_any_error(400, "Failed to create workflow: ")}},
                     &create_workflow));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/",
                      .name = "list_workflows",
                      .summary = "List Workflows",
                      .description = "Every workflow, in creation order."},
                     &list_workflows));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}",
                      .name = "get_workflow",
                      .summary = "Get Workflow",
                      .description = "One workflow with its status and counts."},
                     &get_workflow));
  // This route maps errors itself: an InvalidArgument from the engine becomes 404, while the
  // catch-all gives 400 with the prefix text.
  group.add(endpoint(
      services,
      {.method = "PATCH",
       .path = "/{workflow_id}",
       .name = "update_workflow",
       .summary = "Update Workflow",
       .description = "Changes the name or the description; a field left out or null stays.",
       .errors = {http::on_error(ErrorKind::InvalidArgument, 404),
                  http::on_any_error(400, "Failed to update workflow: ")}},
      &update_workflow));
  group.add(endpoint(
      services,
      {.method = "DELETE",
       .path = "/{workflow_id}",
       .name = "delete_workflow",
       .summary = "Delete Workflow",
       .description = "Removes the workflow; open event streams and a run under way go on."},
      &delete_workflow));
}

}  // namespace vz::api
