// Running a workflow graph: one node with its unfinished sources, the whole
// graph in order or with one task per node, workflow events and the summary.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "nodes/run_observer.hpp"
#include "vurozivoze/core/errors.hpp"
#include "workflow/graph.hpp"

namespace vz {
namespace asio = boost::asio;

namespace {

bool is_done(NodeStatus status) {
  return status == NodeStatus::COMPLETED || status == NodeStatus::CACHED;
}

double seconds_between(Timestamp from, Timestamp to) {
  return std::chrono::duration<double>(to - from).count();
}

// Run events never affect a run: whatever the observer throws is swallowed.
// Each awaitable is made in its own statement (g++ 12 destroys temporaries
// of a co_await expression twice).
template <class Report>
asio::awaitable<void> report(NodeEnvironmentPtr environment, Report make_report) {
  if (!environment || !environment->observer) co_return;
  try {
    auto reporting = make_report(*environment->observer);
    co_await std::move(reporting);
  } catch (...) {
  }
}

// One node of execute_node's explicit stack: its inputs being gathered.
struct Frame {
  NodePtr node;
  PortSchema schema;
  InputMap inputs;
  std::size_t key_index = 0;      // position of the input key being gathered
  std::size_t entry_index = 0;    // position of the NodeInput within that key
  std::vector<NodeValue> values;  // gathered for the current key
  NodePtr ran_source;             // the current entry's source, just run for this frame
};

}  // namespace

asio::awaitable<OutputsPtr> WorkflowGraph::execute_node(std::string node_id, std::stop_token stop) {
  // Depth first along the inputs, as a recursion would go, but on an explicit
  // stack: a long chain of unfinished nodes costs heap, not call stack, and
  // a source already on the path is a cycle.
  const SchemaAnalyzer& analyzer = *connection_validator.compatibility_checker.schema_analyzer;
  std::vector<Frame> stack;
  std::unordered_set<std::string> on_path;
  const auto push = [&](const std::string& id) {
    NodePtr node = get_node(id);
    if (!node) throw InvalidArgument("Node '" + id + "' not found");
    Frame frame;
    frame.schema = node->get_input_schema();
    frame.node = std::move(node);
    on_path.insert(id);
    stack.push_back(std::move(frame));
  };
  push(node_id);

  for (;;) {
    Frame& top = stack.back();
    WorkflowNode& node = *top.node;

    // Gather the values of the current input key, running sources first.
    if (top.key_index < node.inputs.size()) {
      const auto& [key, entries] = *(node.inputs.begin() + top.key_index);
      if (top.entry_index < entries.size()) {
        const NodeInput entry = entries[top.entry_index];
        NodePtr source = std::exchange(top.ran_source, nullptr);
        if (!source) {
          source = get_node(entry.source_node_id);
          if (!source || !is_done(source->status)) {
            if (on_path.contains(entry.source_node_id))
              throw InvalidArgument(std::string(kCycleMessage));
            push(entry.source_node_id);
            continue;
          }
        }
        const OutputsPtr outputs = source->outputs;
        auto found = outputs->find(entry.output_key);
        if (found == outputs->end())
          throw InvalidArgument("Source node '" + entry.source_node_id + "' has no output key '" +
                                entry.output_key + "'");
        top.values.push_back(found->second.data);
        ++top.entry_index;
        continue;
      }
      // Every connection of the key is read: a list input takes them all.
      auto declared = top.schema.find(key);
      const bool is_list =
          declared != top.schema.end() && analyzer.is_list_type(std::optional(declared->second));
      if (is_list) {
        top.inputs.insert_or_assign(key, NodeValue(NodeValue::List(std::move(top.values))));
      } else if (top.values.size() > 1) {
        throw InvalidArgument("Input '" + key + "' expects a single value but " +
                              std::to_string(top.values.size()) + " connections exist");
      } else {
        top.inputs.insert_or_assign(key, top.values.empty() ? NodeValue() : top.values.front());
      }
      top.values.clear();
      ++top.key_index;
      top.entry_index = 0;
      continue;
    }

    // All inputs gathered: check them, run the node, hand its outputs up. A
    // cancelled run starts no further node.
    throw_if_stopped(stop);
    node.validate_inputs(top.inputs);
    auto running = node.execute(std::move(top.inputs), stop);
    OutputsPtr result = co_await std::move(running);
    NodePtr finished = std::move(stack.back().node);
    on_path.erase(finished->node_id);
    stack.pop_back();
    if (stack.empty()) co_return result;
    stack.back().ran_source = std::move(finished);
  }
}

namespace {

// Registers one run's stop source with its graph for as long as the run goes.
// A source may be registered more than once (a concurrent run's tasks that
// outlive its caller hold their own registration); each one is taken back
// on its own.
class ActiveRun {
 public:
  explicit ActiveRun(std::vector<std::shared_ptr<std::stop_source>>& runs,
                     std::shared_ptr<std::stop_source> source = std::make_shared<std::stop_source>())
      : runs_(runs), source_(std::move(source)) {
    runs_.push_back(source_);
  }
  ~ActiveRun() {
    const auto it = std::find(runs_.begin(), runs_.end(), source_);
    if (it != runs_.end()) runs_.erase(it);
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  std::stop_token token() const { return source_->get_token(); }
  const std::shared_ptr<std::stop_source>& source() const { return source_; }

 private:
  std::vector<std::shared_ptr<std::stop_source>>& runs_;
  std::shared_ptr<std::stop_source> source_;
};

}  // namespace

bool WorkflowGraph::cancel() {
  bool any = false;
  // Stopping runs callbacks synchronously; work on a copy of the list.
  const auto runs = active_runs_;
  for (const auto& run : runs) any = run->request_stop() || any;
  return any;
}

asio::awaitable<ExecutionSummary> WorkflowGraph::execute(bool parallel) {
  // Keeps the graph (and so the list ActiveRun refers to) alive for the run
  // when it is shared-owned.
  const auto self = weak_from_this().lock();
  const ActiveRun run(active_runs_);
  const std::stop_token stop = run.token();
  start_time = now_timestamp();
  end_time.reset();
  error_message.reset();
  status = WorkflowStatus::RUNNING;
  auto started =
      report(environment_, [this](RunObserver& o) { return o.workflow_started(workflow_id); });
  co_await std::move(started);

  std::exception_ptr failure;
  std::string message;
  try {
    std::vector<std::string> order = get_execution_order();
    if (parallel) {
      auto running = _execute_parallel(std::move(order), stop);
      co_await std::move(running);
    } else {
      for (const auto& id : order) {
        auto running = execute_node(id, stop);
        co_await std::move(running);
      }
    }
    // A cancellation that came after the last node still ends the run.
    throw_if_stopped(stop);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    message = e.what();
  } catch (...) {
    failure = std::current_exception();
    message = "Unknown error";
  }
  // Whatever a node said as it stopped, a cancelled run ends as cancelled.
  if (failure && stop.stop_requested()) {
    message = std::string(kCancelledMessage);
    failure = std::make_exception_ptr(OperationCancelled(message));
  }

  if (!failure) {
    status = WorkflowStatus::COMPLETED;
    const double seconds = seconds_between(*start_time, now_timestamp());
    auto completed = report(environment_, [this, seconds](RunObserver& o) {
      return o.workflow_completed(workflow_id, seconds);
    });
    co_await std::move(completed);
    end_time = now_timestamp();
    co_return get_execution_summary();
  }
  // No co_await is allowed inside a handler: record and publish here.
  status = WorkflowStatus::FAILED;
  error_message = message;
  auto failed = report(environment_, [this, &message](RunObserver& o) {
    return o.workflow_failed(workflow_id, message);
  });
  co_await std::move(failed);
  end_time = now_timestamp();
  std::rethrow_exception(failure);
}

namespace {

// The shared state of one concurrent run: a join counter per node (its
// sources not yet done), as task-graph schedulers keep it. Lives as long as
// any of its tasks or the waiting caller. Only touched on the event loop.
struct ParallelRun {
  explicit ParallelRun(asio::any_io_executor executor)
      : executor(executor), wake(executor, asio::steady_timer::time_point::max()) {}

  asio::any_io_executor executor;
  WorkflowGraph* graph = nullptr;
  std::shared_ptr<WorkflowGraph> keep_alive;  // null: the caller waits for every task
  // Tasks that outlive the caller (after a failure) are still part of the
  // run: until the last one ends, a cancel reaches them. Declared after
  // keep_alive, so the graph outlives it.
  std::optional<ActiveRun> still_running;
  std::vector<std::string> ids;
  std::vector<std::vector<std::size_t>> dependents;  // distinct, in order
  std::vector<std::size_t> waiting;                  // sources not yet succeeded
  std::vector<bool> ended;
  std::size_t unfinished = 0;
  std::exception_ptr first_failure;
  std::stop_token stop;
  asio::steady_timer wake;  // cancelled to wake the caller

  bool caller_may_leave() const { return unfinished == 0 || (first_failure && keep_alive); }
};

void start_task(const std::shared_ptr<ParallelRun>& run, std::size_t index);

asio::awaitable<void> node_task(std::shared_ptr<ParallelRun> run, std::size_t index) {
  auto executing = run->graph->execute_node(run->ids[index], run->stop);
  co_await std::move(executing);
}

// A task ended: start the dependents it was the last source of, or end every
// task downstream of a failure with that failure, without running them.
void task_ended(const std::shared_ptr<ParallelRun>& run, std::size_t index,
                std::exception_ptr error) {
  run->ended[index] = true;
  --run->unfinished;
  if (!error) {
    for (std::size_t d : run->dependents[index])
      if (!run->ended[d] && --run->waiting[d] == 0) start_task(run, d);
  } else {
    if (!run->first_failure) run->first_failure = error;
    std::vector<std::size_t> downstream{index};
    while (!downstream.empty()) {
      const std::size_t current = downstream.back();
      downstream.pop_back();
      for (std::size_t d : run->dependents[current]) {
        if (run->ended[d]) continue;
        run->ended[d] = true;
        --run->unfinished;
        downstream.push_back(d);
      }
    }
  }
  if (run->caller_may_leave()) run->wake.cancel();
}

void start_task(const std::shared_ptr<ParallelRun>& run, std::size_t index) {
  asio::co_spawn(run->executor, node_task(run, index),
                 [run, index](std::exception_ptr error) { task_ended(run, index, error); });
}

}  // namespace

asio::awaitable<void> WorkflowGraph::_execute_parallel(std::vector<std::string> order,
                                                       std::stop_token stop) {
  auto run = std::make_shared<ParallelRun>(co_await asio::this_coro::executor);
  run->graph = this;
  run->stop = stop;
  run->keep_alive = weak_from_this().lock();
  if (run->keep_alive)
    for (const auto& source : active_runs_)
      if (source->get_token() == stop) {
        run->still_running.emplace(active_runs_, source);
        break;
      }
  run->ids = std::move(order);
  const std::size_t n = run->ids.size();
  run->dependents.resize(n);
  run->waiting.assign(n, 0);
  run->ended.assign(n, false);
  run->unfinished = n;

  // Every task exists (its counter and dependents are known) before any starts.
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < n; ++i) position.emplace(run->ids[i], i);
  for (std::size_t i = 0; i < n; ++i) {
    NodePtr node = get_node(run->ids[i]);
    if (!node) continue;  // execute_node reports it when the task runs
    std::unordered_set<std::size_t> sources;
    for (const auto& [key, entries] : node->inputs)
      for (const auto& entry : entries) {
        auto it = position.find(entry.source_node_id);
        if (it != position.end() && sources.insert(it->second).second) {
          run->dependents[it->second].push_back(i);
          ++run->waiting[i];
        }
      }
  }
  // A stop request fails the run at once (the tasks at work end in the
  // background as their nodes stop); the nodes of tasks started afterwards
  // never run, since execute_node checks the token before it runs a node,
  // and their dependents end with them. The callback runs on the thread
  // that requests the stop: cancel() is called on the loop.
  const std::stop_callback on_stop(stop, [run] {
    if (!run->first_failure)
      run->first_failure =
          std::make_exception_ptr(OperationCancelled(std::string(kCancelledMessage)));
    if (run->caller_may_leave()) run->wake.cancel();
  });
  for (std::size_t i = 0; i < n; ++i)
    if (run->waiting[i] == 0) start_task(run, i);

  while (!run->caller_may_leave()) {
    auto woken = run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(woken);
  }
  if (run->first_failure) std::rethrow_exception(run->first_failure);
}

ExecutionSummary WorkflowGraph::get_execution_summary() const {
  ExecutionSummary summary;
  summary.workflow_id = workflow_id;
  summary.status = status;
  summary.error_message = error_message;
  if (start_time && end_time)
    summary.total_execution_time = seconds_between(*start_time, *end_time);
  summary.start_time = start_time;
  summary.end_time = end_time;
  summary.node_count = static_cast<std::int64_t>(nodes_.size());
  summary.connection_count = static_cast<std::int64_t>(connections_.size());
  summary.nodes.entries.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_)
    summary.nodes.entries.emplace_back(id, node->get_status_info());
  return summary;
}

}  // namespace vz
