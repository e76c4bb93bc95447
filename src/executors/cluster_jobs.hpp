#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vz::executors {

// A node's cluster job as last seen: its id and the scheduler's state
// ("PENDING", "RUNNING", "COMPLETED", "CANCELLED", ...).
struct ClusterJob {
  std::string id;
  std::string state;
};

// The last cluster job of each node, under its workflow and node ids: shown
// beside the node while it runs and after it ended, until its next run.
// Used on the event loop only.
class ClusterJobs {
 public:
  void set(const std::string& workflow_id, const std::string& node_id, ClusterJob job) {
    jobs_[{workflow_id, node_id}] = std::move(job);
  }
  void forget(const std::string& workflow_id, const std::string& node_id) {
    jobs_.erase({workflow_id, node_id});
  }
  void forget_workflow(const std::string& workflow_id) {
    std::erase_if(jobs_, [&](const auto& entry) { return entry.first.first == workflow_id; });
  }
  std::optional<ClusterJob> find(const std::string& workflow_id, const std::string& node_id) const {
    const auto it = jobs_.find({workflow_id, node_id});
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, ClusterJob> jobs_;
};

}  // namespace vz::executors
