#include "vurozivoze/nodes/node_base.hpp"

#include <chrono>

#include "core/digest.hpp"
#include "nodes/cache_budget.hpp"
#include "nodes/node_executor.hpp"
#include "nodes/run_observer.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/off_loop.hpp"

namespace vz {
namespace {

CacheBudget* budget_of(const NodeEnvironmentPtr& environment) {
  return environment ? environment->cache_budget.get() : nullptr;
}

// Inputs whose datasets hold more than this many bytes are fingerprinted on
// the worker pool, so that the event loop keeps serving meanwhile.
constexpr std::size_t kOffLoopHashBytes = 1 << 20;

// Durations come from the monotonic clock: a wall clock set back or forward
// while a node runs must not give it a negative or inflated time.
double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  return static_cast<double>(elapsed.count()) / 1e6;
}

std::size_t dataset_bytes(const InputMap& input_data) {
  std::size_t total = 0;
  for (const auto& [key, value] : input_data)
    if (const DataSet* d = value.as_dataset()) total += d->byte_size();
  return total;
}

// The display text of a type in validation messages.
std::string type_text(const PortType& t) {
  if (t.is_plain()) return t.name();
  if (t.is_generic()) return t.origin().name();
  return t.display_name();
}

}  // namespace

WorkflowNode::WorkflowNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                           std::optional<std::string> workflow_id)
    : node_id(std::move(node_id)), config(std::move(config)), workflow_id(std::move(workflow_id)) {
  if (!this->config) throw InvalidArgument("Node '" + this->node_id + "' needs a configuration");
}

WorkflowNode::~WorkflowNode() {
  if (CacheBudget* budget = budget_of(environment_)) budget->forget(*this, /*destroyed=*/true);
}

void WorkflowNode::clear_cache() {
  if (CacheBudget* budget = budget_of(environment_)) budget->forget(*this, /*destroyed=*/false);
  _cache.clear();
}

void WorkflowNode::set_environment(NodeEnvironmentPtr environment) {
  if (environment == environment_) return;
  // The old budget forgets the node as if it were gone: its entries stay in
  // the cache, uncounted by the new one until they are stored again.
  if (CacheBudget* budget = budget_of(environment_)) budget->forget(*this, /*destroyed=*/true);
  environment_ = std::move(environment);
}

std::stop_token WorkflowNode::stop_token() const {
  return run_stops_.empty() ? std::stop_token() : run_stops_.back();
}

void WorkflowNode::throw_if_stop_requested() const { throw_if_stopped(stop_token()); }

void throw_if_stopped(const std::stop_token& token) {
  if (token.stop_requested()) throw OperationCancelled();
}

const NodeOperation* WorkflowNode::find_operation(std::string_view) const { return nullptr; }
const NodeFileOperation* WorkflowNode::find_file_operation(std::string_view) const {
  return nullptr;
}
const NodeDownloadOperation* WorkflowNode::find_download_operation(std::string_view) const {
  return nullptr;
}

void WorkflowNode::add_input(const std::string& input_key, const std::string& source_node_id,
                             const std::string& output_key) {
  auto& list = inputs[input_key];
  for (const auto& existing : list)
    if (existing.source_node_id == source_node_id && existing.output_key == output_key)
      throw InvalidArgument("Connection from node '" + source_node_id + "' output '" + output_key +
                            "' to input '" + input_key + "' already exists");
  list.push_back(NodeInput{source_node_id, output_key});
}

boost::json::object WorkflowNode::get_cache_relevant_config() const {
  boost::json::object fields = config->to_json_object();
  for (const char* base : {"name", "description", "cache_enabled", "auto_execute"})
    fields.erase(base);
  return fields;
}

std::string input_fingerprint(const NodeValue& value) {
  if (const DataSet* d = value.as_dataset()) return dataset_fingerprint(*d);
  std::string text;
  JsonWriter w(text, JsonStyle::Canonical);
  write_fingerprint_json(w, value);
  return md5_hex(text);
}

namespace {

// The fingerprint of every input, in key order. A pure function of the
// values, so it may run on the worker pool.
std::vector<std::pair<std::string, std::string>> input_fingerprints(const InputMap& input_data) {
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const auto& [key, value] : input_data) hashes.emplace_back(key, input_fingerprint(value));
  std::stable_sort(hashes.begin(), hashes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return hashes;
}

}  // namespace

namespace {

// {"config": ..., "input_hashes": ..., "node_type": ...} with keys sorted.
std::string key_of(const boost::json::object& config,
                   const std::vector<std::pair<std::string, std::string>>& fingerprints,
                   std::string_view class_name) {
  std::string text;
  JsonWriter w(text, JsonStyle::Canonical);
  w.begin_object();
  w.key("config");
  w.value(config, /*sort_keys=*/true);
  w.key("input_hashes");
  w.begin_object();
  for (const auto& [key, hash] : fingerprints) {
    w.key(key);
    w.string(hash);
  }
  w.end_object();
  w.key("node_type");
  w.string(class_name);
  w.end_object();
  return sha256_hex(text);
}

}  // namespace

std::string WorkflowNode::cache_key_from(
    const std::vector<std::pair<std::string, std::string>>& fingerprints) const {
  return key_of(get_cache_relevant_config(), fingerprints, node_class_name());
}

std::string WorkflowNode::get_cache_key(const InputMap& input_data) const {
  return cache_key_from(input_fingerprints(input_data));
}

OutputsPtr WorkflowNode::get_cached_output(const std::string& cache_key) const {
  if (!config->cache_enabled) return nullptr;
  auto it = _cache.find(cache_key);
  return it == _cache.end() ? nullptr : it->second;
}

void WorkflowNode::set_cached_output(const std::string& cache_key, OutputsPtr outputs_map) {
  if (!config->cache_enabled || !outputs_map) return;
  const NodeOutputs& stored = *outputs_map;
  _cache.insert_or_assign(cache_key, std::move(outputs_map));
  // Accounted after it is in place: the budget may evict it at once when it
  // alone exceeds the limit.
  if (CacheBudget* budget = budget_of(environment_)) budget->stored(*this, cache_key, stored);
}

boost::asio::awaitable<void> WorkflowNode::_emit_status_change(NodeStatus new_status,
                                                               std::optional<std::string> message,
                                                               std::optional<double> seconds) {
  if (!workflow_id || !environment_ || !environment_->observer) co_return;
  try {
    // Made in its own statement: g++ 12 destroys string temporaries of a
    // co_await expression twice.
    auto publishing = environment_->observer->node_status_changed(*workflow_id, node_id, new_status,
                                                                  std::move(message), seconds);
    co_await std::move(publishing);
  } catch (...) {
    // Event delivery must never affect an execution.
  }
}

// Pins the node's configuration for one execution, in the coroutine's frame:
// released when the execution ends however it ends.
class WorkflowNode::RunPin {
 public:
  RunPin(WorkflowNode& node, std::stop_token stop) : node_(node) {
    node_.run_configs_.push_back(node_.config);
    node_.run_stops_.push_back(std::move(stop));
    ++node_.active_runs_;
  }
  ~RunPin() {
    // Overlapping executions may hold references to each other's pins.
    if (--node_.active_runs_ == 0) {
      node_.run_configs_.clear();
      node_.run_stops_.clear();
    }
  }
  RunPin(const RunPin&) = delete;
  RunPin& operator=(const RunPin&) = delete;

 private:
  WorkflowNode& node_;
};

boost::asio::awaitable<OutputsPtr> WorkflowNode::execute(InputMap input_data,
                                                         std::stop_token stop) {
  const RunPin pin(*this, stop);
  const auto start = std::chrono::steady_clock::now();
  std::string failure;
  std::exception_ptr error;
  try {
    status = NodeStatus::RUNNING;
    error_message.reset();
    auto running = _emit_status_change(NodeStatus::RUNNING);
    co_await std::move(running);

    // Large matrices are hashed on the worker pool; only the values (shared,
    // immutable) go there, never the node itself.
    std::vector<std::pair<std::string, std::string>> fingerprints;
    if (dataset_bytes(input_data) > kOffLoopHashBytes) {
      auto hashing = run_off_loop([values = input_data] { return input_fingerprints(values); });
      fingerprints = co_await std::move(hashing);
    } else {
      fingerprints = input_fingerprints(input_data);
    }
    boost::json::object relevant = get_cache_relevant_config();
    const std::string key = key_of(relevant, fingerprints, node_class_name());
    OutputsPtr cached = get_cached_output(key);
    if (CacheBudget* budget = budget_of(environment_); budget && config->cache_enabled)
      budget->note_lookup(*this, key, cached != nullptr, std::move(relevant),
                          std::move(fingerprints));

    if (cached) {
      status = NodeStatus::CACHED;
      outputs = cached;
      execution_time = seconds_since(start);
      auto cached_event = _emit_status_change(NodeStatus::CACHED, std::nullopt, execution_time);
      co_await std::move(cached_event);
      co_return cached;
    }

    // The work itself runs where the node's executor says; without a choice
    // it runs right here, as the inline executor would run it.
    NodeExecutor* executor = environment_ && environment_->executors
                                 ? environment_->executors->executor_for(*this)
                                 : nullptr;
    auto work = executor ? executor->run(*this, input_data, key, stop) : _execute_impl(input_data);
    auto result = std::make_shared<const NodeOutputs>(co_await std::move(work));
    // Work that ignored a stop requested meanwhile has computed for a run that
    // no longer wants it: its outputs are neither kept nor published.
    throw_if_stopped(stop);
    set_cached_output(key, result);
    status = NodeStatus::COMPLETED;
    outputs = result;
    execution_time = seconds_since(start);
    auto completed = _emit_status_change(NodeStatus::COMPLETED, std::nullopt, execution_time);
    co_await std::move(completed);
    co_return result;
  } catch (const Error& e) {
    failure = e.message();
    // Something the work itself could not find fails the run; it never
    // reads as a missing workflow or node further up.
    error = e.kind() == ErrorKind::NotFound ? std::make_exception_ptr(ExecutionFailure(failure))
                                            : std::current_exception();
  } catch (const std::exception& e) {
    failure = e.what();
    error = std::current_exception();
  } catch (...) {
    failure = "Unknown error";
    error = std::current_exception();
  }
  // Record and publish the failure (no co_await is allowed inside a handler),
  // then pass the same exception on.
  execution_time = seconds_since(start);
  status = NodeStatus::FAILED;
  error_message = failure;
  auto failed = _emit_status_change(NodeStatus::FAILED, failure, execution_time);
  co_await std::move(failed);
  std::rethrow_exception(error);
}

bool WorkflowNode::validate_inputs(const InputMap& input_data) const {
  for (const auto& [key, type] : get_input_schema()) {
    auto it = input_data.find(key);
    if (it == input_data.end()) throw InvalidArgument("Missing required input: " + key);
    const NodeValue& value = it->second;
    if (type.is_generic() && type.origin().name() == "list") {
      const auto* list = value.as_list();
      if (!list) throw TypeError("Input '" + key + "' expected type list, got " + kind_name(value));
      if (!type.args().empty()) {
        const PortType& element = type.args().front();
        for (std::size_t i = 0; i < list->size(); ++i)
          if (!value_fits((*list)[i], element))
            throw TypeError("Input '" + key + "[" + std::to_string(i) +
                            "]' expected element type " + type_text(element) + ", got " +
                            kind_name((*list)[i]));
      }
    } else if (!value_fits(value, type)) {
      throw TypeError("Input '" + key + "' expected type " + type_text(type) + ", got " +
                      kind_name(value));
    }
  }
  return true;
}

NodeStatusInfo WorkflowNode::get_status_info() const {
  return NodeStatusInfo{.node_id = node_id,
                        .name = config->name,
                        .status = status,
                        .error_message = error_message,
                        .execution_time = execution_time,
                        .has_outputs = !outputs->empty(),
                        .cache_enabled = config->cache_enabled,
                        .cache_size = static_cast<std::int64_t>(_cache.size())};
}

boost::asio::awaitable<void> WorkflowNode::on_config_changed(std::shared_ptr<const NodeConfig>,
                                                             std::shared_ptr<const NodeConfig>) {
  co_return;
}

void NodeOutput::write_json(JsonWriter& w) const {
  w.begin_object();
  w.key("data");
  write_node_value(w, data);
  w.key("metadata");
  if (metadata)
    metadata->write_json(w);
  else
    w.null();
  w.key("created_at");
  w.string(format_timestamp(created_at));
  w.end_object();
}

}  // namespace vz
