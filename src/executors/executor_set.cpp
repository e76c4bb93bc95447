/*
 * Holds the executors in the order they were added and settles which one runs a node: the node's
 * own choice first, then its type's, then the default. Choices are kept as names and looked up
 * among the executors at each call, so an executor must be added before a choice can name it. The
 * default name alone is taken unchecked, and executor_for() gives null when no executor bears it.
 */
#include "executors/executor_set.hpp"

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::executors {

ExecutorSet::ExecutorSet(const NodeRegistry& registry, std::string default_name)
    : registry_(registry), default_name_(std::move(default_name)) {}

void ExecutorSet::add(std::shared_ptr<NodeExecutor> executor) {
  executors_.push_back(std::move(executor));
}

NodeExecutor* ExecutorSet::find(std::string_view name) const {
  for (const auto& e : executors_)
    if (e->name() == name) return e.get();
  return nullptr;
}

std::vector<std::string> ExecutorSet::names() const {
  std::vector<std::string> out;
  for (const auto& e : executors_) out.emplace_back(e->name());
  return out;
}

void ExecutorSet::check_name(const std::string& name) const {
  if (find(name)) return;
  std::string known;
  // Lists the names in the order they were added, such as "inline, process"; the separator goes
  // before each name but the first.
  for (const auto& n : names()) known += (known.empty() ? "" : ", ") + n;
  throw InvalidArgument("Unknown executor '" + name + "'; this service has: " + known);
}

void ExecutorSet::set_type_choice(const std::string& node_type, const std::string& name) {
  check_name(name);
  by_type_[node_type] = name;
}

void ExecutorSet::set_node_choice(const std::string& workflow_id, const std::string& node_id,
                                  std::optional<std::string> name) {
  if (!name) {
    by_node_.erase({workflow_id, node_id});
    return;
  }
  // Checked before the store, so a refused name leaves the node's earlier choice in place.
  check_name(*name);
  by_node_[{workflow_id, node_id}] = std::move(*name);
}

std::optional<std::string> ExecutorSet::node_choice(const std::string& workflow_id,
                                                    const std::string& node_id) const {
  const auto it = by_node_.find({workflow_id, node_id});
  if (it == by_node_.end()) return std::nullopt;
  return it->second;
}

void ExecutorSet::forget_workflow(const std::string& workflow_id) {
  std::erase_if(by_node_, [&](const auto& entry) { return entry.first.first == workflow_id; });
  cluster_jobs_->forget_workflow(workflow_id);
}

std::string ExecutorSet::effective_name(const WorkflowNode& node) const {
  if (node.workflow_id)
    if (auto own = node_choice(*node.workflow_id, node.node_id)) return *own;
  // Without type choices the node's type need not be detected at all.
  if (!by_type_.empty()) {
    const auto it = by_type_.find(registry_.detect_node_type(node));
    if (it != by_type_.end()) return it->second;
  }
  return default_name_;
}

NodeExecutor* ExecutorSet::executor_for(const WorkflowNode& node) {
  return find(effective_name(node));
}

}  // namespace vz::executors
