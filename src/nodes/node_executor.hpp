#pragma once

#include <boost/asio/awaitable.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "vurozivoze/nodes/node_types.hpp"

namespace vz {

class WorkflowNode;

// Where a node's own work runs: in the service (on the loop and its worker
// pool), in a worker process, or as a cluster job. WorkflowNode::execute
// hands the work over here once the cache missed; cache lookup, status,
// events and timing stay with the node, whichever executor runs the work.
//
// `run` is called on the service's event loop and resumes there. It returns
// the outputs the node type's work made for `inputs`, or throws: the node
// type's own failure with its own message, or an executor's failure (a
// crash, a limit, an unreachable cluster) with a message saying what
// happened. A stop requested through `stop` ends the work within about a
// second with OperationCancelled. `cache_key` is the node's cache key for
// these inputs (an executor may keep outputs under it). `node`, `inputs` and
// `cache_key` outlive the call.
class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  // "inline", "process", "slurm".
  virtual std::string_view name() const = 0;
  virtual boost::asio::awaitable<NodeOutputs> run(WorkflowNode& node, const InputMap& inputs,
                                                  const std::string& cache_key,
                                                  std::stop_token stop) = 0;
};

// Picks the executor of each node execution: a node's own choice, else its
// node type's, else the service's default. Set up at assembly; read on the
// event loop only.
class ExecutorChoice {
 public:
  virtual ~ExecutorChoice() = default;
  // Null: the node's work runs inline, as if there were no choice at all.
  virtual NodeExecutor* executor_for(const WorkflowNode& node) = 0;
};

}  // namespace vz
