#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executors/cluster_jobs.hpp"
#include "nodes/node_executor.hpp"
#include "nodes/registry.hpp"

namespace vz::executors {

// The executors of the service and which one runs each node: the node's own
// choice (kept here beside the node, under its workflow and node ids: never
// in its configuration, never in its cache key), else its node type's, else
// the default. Built at assembly; used on the event loop only. The
// service keeps the nodes' choices in its storage too, and sets them here
// at its start.
class ExecutorSet final : public ExecutorChoice {
 public:
  ExecutorSet(const NodeRegistry& registry, std::string default_name);

  void add(std::shared_ptr<NodeExecutor> executor);
  // Null when there is none by that name.
  NodeExecutor* find(std::string_view name) const;
  std::vector<std::string> names() const;

  const std::string& default_name() const { return default_name_; }
  // Throws InvalidArgument for an executor that is not there.
  void set_type_choice(const std::string& node_type, const std::string& name);
  // A node's own choice; absent removes it. Throws InvalidArgument for an
  // executor that is not there.
  void set_node_choice(const std::string& workflow_id, const std::string& node_id,
                       std::optional<std::string> name);
  std::optional<std::string> node_choice(const std::string& workflow_id,
                                         const std::string& node_id) const;
  // Removes the choices and the cluster jobs of every node of the workflow.
  void forget_workflow(const std::string& workflow_id);
  // The executor that runs the node's next execution.
  std::string effective_name(const WorkflowNode& node) const;

  NodeExecutor* executor_for(const WorkflowNode& node) override;

  // The nodes' last cluster jobs, which the cluster's executor keeps up.
  const std::shared_ptr<ClusterJobs>& cluster_jobs() const { return cluster_jobs_; }

 private:
  void check_name(const std::string& name) const;

  const NodeRegistry& registry_;
  std::string default_name_;
  std::vector<std::shared_ptr<NodeExecutor>> executors_;
  std::map<std::string, std::string> by_type_;
  std::map<std::pair<std::string, std::string>, std::string> by_node_;
  std::shared_ptr<ClusterJobs> cluster_jobs_ = std::make_shared<ClusterJobs>();
};

}  // namespace vz::executors
