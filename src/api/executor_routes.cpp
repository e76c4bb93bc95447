// /workflows/{workflow_id}/nodes/{node_id}/executor: where a node's work
// runs. A node's own choice is kept beside the node (in the service's
// storage, its own record), not in its configuration, so it never changes
// the node's record or its cache key.
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// Reads and changes the executor chosen for a single node, and answers both requests with the same
// description of the node's situation. The choice in force lives in services.executors;
// services.node_executors, when there is one, keeps it in storage as well. A change goes to the
// first and then to the second, and is undone in the first if the second fails, so the two do not
// drift apart over a failed write. Both handlers find the workflow and then the node before they
// look at any choice, and both end in describe().
struct NodeExecutorRequest {
  // Empty means that the node has no choice of its own, which is how a client removes an earlier
  // one; it is passed on as it is, with no separate delete path.
  std::optional<std::string> executor;

  static constexpr std::string_view record_name = "NodeExecutorRequest";
  static auto record_fields() {
    return std::tuple{field(&NodeExecutorRequest::executor, "executor",
                            "The executor of this node's work (\"inline\", \"process\", "
                            "\"slurm\"); null "
                            "goes back to its node type's or the service's")};
  }
};

struct NodeJobResponse {
  std::string id;
  std::string state;

  static constexpr std::string_view record_name = "NodeJob";
  static auto record_fields() {
    return std::tuple{required_field(&NodeJobResponse::id, "id", "The cluster's job id"),
                      required_field(&NodeJobResponse::state, "state",
                                     "The job's state as last seen: PENDING, RUNNING, "
                                     "COMPLETED, FAILED, CANCELLED, TIMEOUT, NODE_FAIL, ...")};
  }
};

// executor and job are required fields with optional values: null is a meaningful answer here, not
// a missing one. With no choice made, executor is null while effective_executor still names where
// the node would run.
struct NodeExecutorResponse {
  std::string node_id;
  std::optional<std::string> executor;
  std::string effective_executor;
  std::vector<std::string> available;
  std::optional<NodeJobResponse> job;

  static constexpr std::string_view record_name = "NodeExecutorResponse";
  static auto record_fields() {
    return std::tuple{
        required_field(&NodeExecutorResponse::node_id, "node_id", "The node's ID"),
        required_field(&NodeExecutorResponse::executor, "executor",
                       "The node's own choice, null when it has none"),
        required_field(&NodeExecutorResponse::effective_executor, "effective_executor",
                       "The executor its next execution runs on"),
        required_field(&NodeExecutorResponse::available, "available",
                       "The executors of this service"),
        required_field(&NodeExecutorResponse::job, "job",
                       "The node's last cluster job, while it runs and after; null when it "
                       "has had none")};
  }
};

// Reads everything afresh from services.executors, so after a change the answer shows what was
// really stored there and not an echo of the request. The workflow id is passed in because choices
// and jobs are looked up by workflow and node together.
NodeExecutorResponse describe(const Services& services, const WorkflowNode& node,
                              const std::string& workflow_id) {
  NodeExecutorResponse response{
      .node_id = node.node_id,
      .executor = services.executors->node_choice(workflow_id, node.node_id),
      .effective_executor = services.executors->effective_name(node),
      .available = services.executors->names(),
      .job = std::nullopt};
  // Finding no job is a normal case and leaves job null. Only the id and the state are copied out
  // of the job record.
  if (auto job = services.executors->cluster_jobs()->find(workflow_id, node.node_id))
    response.job = NodeJobResponse{.id = job->id, .state = job->state};
  return response;
}

awaitable<NodeExecutorResponse> get_node_executor(const Services& services, const NodePath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  co_return describe(services, *node, path.workflow_id);
}

// Changes the choice in memory, then in storage, and describes the node last. For example, if the
// node had "process", the request asks for "slurm" and storage throws, the choice is "process"
// again and the client gets the error.
awaitable<NodeExecutorResponse> set_node_executor(const Services& services, const NodePath& path,
                                                  NodeExecutorRequest request) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  // Checked and set here first; kept in storage next, or set back as it was
  // when storage cannot take it.
  const std::optional<std::string> before =
      services.executors->node_choice(path.workflow_id, path.node_id);
  // This stands outside the try block on purpose: if the choice is refused here, storage has not
  // been touched and there is nothing to set back.
  services.executors->set_node_choice(path.workflow_id, path.node_id, request.executor);
  // Without a storage service the choice is held in services.executors alone, and the request
  // still succeeds.
  if (services.node_executors) {
    try {
      auto keeping = services.node_executors->set_node_executor(path.workflow_id, path.node_id,
                                                                request.executor);
      // The await belongs inside the try block with the call, since a storage failure can surface
      // at either of them.
      co_await std::move(keeping);
    } catch (...) {
      // When before is empty, this removes the new choice again instead of setting an older one.
      // The rethrow after it keeps the original exception, so the client learns why storage
      // failed.
      services.executors->set_node_choice(path.workflow_id, path.node_id, before);
      throw;
    }
  }
  co_return describe(services, *node, path.workflow_id);
}

}  // namespace

void mount_executor_routes(http::App& app, const Services& services) {
  auto group = app.group("", {"Node Executors"});
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/workflows/{workflow_id}/nodes/{node_id}/executor",
                      .name = "get_node_executor",
                      .summary = "Get Node Executor",
                      .description = "Where the node's work runs: its own choice, the executor "
                                     "its next execution runs on, and the service's executors."},
                     &get_node_executor));
  // The 400 mapping covers a refused choice and a failed storage write alike, because the handler
  // lets both exceptions through.
  group.add(endpoint(
      services,
      {.method = "PUT",
       .path = "/workflows/{workflow_id}/nodes/{node_id}/executor",
       .name = "set_node_executor",
       .summary = "Set Node Executor",
       .description = "Chooses where this node's work runs (\"inline\" in the service, "
                      "\"process\" in a worker process, \"slurm\" as a cluster job), whatever its "
                      "node type's or the "
                      "service's default; null removes the choice. The choice is not part of "
                      "the node's configuration or its cache key.",
       .errors = {http::on_any_error(400, "")}},
      &set_node_executor));
}

}  // namespace vz::api
