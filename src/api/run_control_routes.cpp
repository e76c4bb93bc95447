// /workflows/{workflow_id}/cancel: stopping the runs of a workflow under way.
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// The answer to a cancellation: the run has been asked to stop and ends
// "failed" with "Workflow execution cancelled" as soon as its nodes at work
// give up (the execute request answers then).
struct CancelResponse {
  std::string workflow_id;
  WorkflowStatus status = WorkflowStatus::RUNNING;
  std::string message;

  static constexpr std::string_view record_name = "CancelResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&CancelResponse::workflow_id, "workflow_id", "The workflow's ID"),
        required_field(&CancelResponse::status, "status",
                       "The workflow's status at the moment of the answer"),
        required_field(&CancelResponse::message, "message", "What happens to the run")};
  }
};

awaitable<CancelResponse> cancel_workflow(const Services& services, const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  if (!graph->cancel()) throw Conflict("Workflow '" + path.workflow_id + "' is not running");
  co_return CancelResponse{graph->workflow_id, graph->status, std::string(kCancelledMessage)};
}

}  // namespace

void mount_run_control_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflow Execution"});
  group.add(endpoint(
      services,
      {.method = "POST",
       .path = "/{workflow_id}/cancel",
       .name = "cancel_workflow",
       .summary = "Cancel Workflow",
       .description =
           "Stops every run of the workflow under way: nodes not yet started do not start, nodes "
           "at work are asked to stop, and the run ends \"failed\" with the message \"Workflow "
           "execution cancelled\" and its workflow_failed event. 409 when no run is under way.",
       .errors = {http::on_error(ErrorKind::Conflict, 409)}},
      &cancel_workflow));
}

}  // namespace vz::api
