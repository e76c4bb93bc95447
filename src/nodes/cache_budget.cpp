#include "nodes/cache_budget.hpp"

#include <charconv>
#include <cstdlib>
#include <list>
#include <string_view>
#include <variant>

#include "vurozivoze/core/log.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz {

namespace {

// What a value costs beyond its own payload: the variant, its control block,
// the output record around it.
constexpr std::size_t kValueOverhead = 64;
constexpr std::size_t kEntryOverhead = 256;

std::size_t value_bytes(const NodeValue& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return kValueOverhead + v.size();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const NodeValue::List>>) {
          std::size_t total = kValueOverhead;
          for (const auto& item : *v) total += value_bytes(item);
          return total;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const NodeValue::Dict>>) {
          std::size_t total = kValueOverhead;
          for (const auto& [key, item] : *v) total += key.size() + value_bytes(item);
          return total;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const DataSet>>) {
          return kValueOverhead + v->raw_bytes().size();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const DataArray>>) {
          return kValueOverhead + v->values.size() * sizeof(double);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const CustomValue>>) {
          return kValueOverhead + v->byte_size();
        } else {
          return kValueOverhead;
        }
      },
      value.storage());
}

}  // namespace

std::size_t estimate_output_bytes(const NodeOutputs& outputs) {
  std::size_t total = kEntryOverhead;
  for (const auto& [key, output] : outputs) total += key.size() + value_bytes(output.data);
  return total;
}

struct CacheBudget::Entry {
  WorkflowNode* node;
  std::string key;
  std::size_t bytes;
  std::string workflow_id;
};

struct CacheBudget::NodeState {
  std::unordered_map<std::string, std::list<Entry>::iterator> entries;
  bool looked_up = false;
  boost::json::object config;
  Fingerprints fingerprints;
  CacheLookupChange change;
};

struct CacheBudget::Impl {
  std::list<Entry> lru;  // least recently used first
  std::unordered_map<const WorkflowNode*, NodeState> nodes;
  std::vector<CacheWorkflowStats> workflows;
  std::unordered_map<std::string, std::size_t> workflow_index;
  std::size_t total = 0;
  std::optional<std::size_t> max;
};

CacheBudget::CacheBudget() : impl_(std::make_shared<Impl>()) {}

void CacheBudget::set_max_bytes(std::optional<std::size_t> max_bytes) {
  const std::lock_guard lock(mutex_);
  impl_->max = max_bytes;
  evict_locked();
}

std::optional<std::size_t> CacheBudget::max_bytes() const {
  const std::lock_guard lock(mutex_);
  return impl_->max;
}

CacheWorkflowStats& CacheBudget::workflow_locked(const std::string& workflow_id) {
  auto [it, added] = impl_->workflow_index.try_emplace(workflow_id, impl_->workflows.size());
  if (added) impl_->workflows.push_back(CacheWorkflowStats{.workflow_id = workflow_id});
  return impl_->workflows[it->second];
}

CacheWorkflowStats* CacheBudget::existing_workflow_locked(const std::string& workflow_id) {
  const auto it = impl_->workflow_index.find(workflow_id);
  return it == impl_->workflow_index.end() ? nullptr : &impl_->workflows[it->second];
}

void CacheBudget::take_off_locked(const std::string& workflow_id, std::size_t bytes, bool evicted) {
  impl_->total -= bytes;
  // A deleted workflow's row is gone already; its last entries go quietly.
  CacheWorkflowStats* counts = existing_workflow_locked(workflow_id);
  if (!counts) return;
  --counts->entries;
  counts->bytes -= static_cast<std::int64_t>(bytes);
  if (evicted) ++counts->evictions;
}

void CacheBudget::forget_workflow(const std::string& workflow_id) {
  const std::lock_guard lock(mutex_);
  const auto it = impl_->workflow_index.find(workflow_id);
  if (it == impl_->workflow_index.end()) return;
  impl_->workflows.erase(impl_->workflows.begin() + static_cast<std::ptrdiff_t>(it->second));
  impl_->workflow_index.clear();
  for (std::size_t i = 0; i < impl_->workflows.size(); ++i)
    impl_->workflow_index.emplace(impl_->workflows[i].workflow_id, i);
}

void CacheBudget::note_lookup(const WorkflowNode& node, const std::string& key, bool hit,
                              boost::json::object config, Fingerprints fingerprints) {
  const std::lock_guard lock(mutex_);
  CacheWorkflowStats& counts = workflow_locked(node.workflow_id.value_or(""));
  ++(hit ? counts.hits : counts.misses);
  NodeState& state = impl_->nodes[&node];
  if (hit) {
    if (auto found = state.entries.find(key); found != state.entries.end())
      impl_->lru.splice(impl_->lru.end(), impl_->lru, found->second);
  }

  CacheLookupChange change{.hit = hit, .first_lookup = !state.looked_up};
  if (state.looked_up) {
    for (const auto& [field, value] : config) {
      const auto* before = state.config.if_contains(field);
      if (!before || *before != value) change.changed_config.emplace_back(field);
    }
    for (const auto& [field, value] : state.config)
      if (!config.contains(field)) change.changed_config.emplace_back(field);
    const auto find = [](const Fingerprints& list, const std::string& name) -> const std::string* {
      for (const auto& [input, print] : list)
        if (input == name) return &print;
      return nullptr;
    };
    for (const auto& [input, print] : fingerprints) {
      const std::string* before = find(state.fingerprints, input);
      if (!before || *before != print) change.changed_inputs.push_back(input);
    }
    for (const auto& [input, print] : state.fingerprints)
      if (!find(fingerprints, input)) change.changed_inputs.push_back(input);
  }
  state.looked_up = true;
  state.config = std::move(config);
  state.fingerprints = std::move(fingerprints);
  state.change = std::move(change);
}

void CacheBudget::stored(WorkflowNode& node, const std::string& key, const NodeOutputs& outputs) {
  const std::size_t bytes = estimate_output_bytes(outputs);
  const std::lock_guard lock(mutex_);
  NodeState& state = impl_->nodes[&node];
  if (auto found = state.entries.find(key); found != state.entries.end()) {
    // Replaced under the same key: the old account goes.
    take_off_locked(found->second->workflow_id, found->second->bytes, false);
    impl_->lru.erase(found->second);
    state.entries.erase(found);
  }
  std::string workflow_id = node.workflow_id.value_or("");
  CacheWorkflowStats& counts = workflow_locked(workflow_id);
  ++counts.entries;
  counts.bytes += static_cast<std::int64_t>(bytes);
  impl_->total += bytes;
  impl_->lru.push_back(Entry{&node, key, bytes, std::move(workflow_id)});
  state.entries.emplace(key, std::prev(impl_->lru.end()));
  evict_locked();
}

void CacheBudget::evict_locked() {
  if (!impl_->max) return;
  while (impl_->total > *impl_->max && !impl_->lru.empty()) {
    Entry& victim = impl_->lru.front();
    take_off_locked(victim.workflow_id, victim.bytes, true);
    // The node is alive: it tells the budget before it goes.
    victim.node->_cache.erase(victim.key);
    impl_->nodes[victim.node].entries.erase(victim.key);
    impl_->lru.pop_front();
  }
}

void CacheBudget::forget(const WorkflowNode& node, bool destroyed) {
  const std::lock_guard lock(mutex_);
  const auto found = impl_->nodes.find(&node);
  if (found == impl_->nodes.end()) return;
  for (const auto& [key, entry] : found->second.entries) {
    take_off_locked(entry->workflow_id, entry->bytes, false);
    impl_->lru.erase(entry);
  }
  found->second.entries.clear();
  if (destroyed) impl_->nodes.erase(found);
}

std::vector<CacheWorkflowStats> CacheBudget::stats() const {
  const std::lock_guard lock(mutex_);
  return impl_->workflows;
}

std::size_t CacheBudget::total_bytes() const {
  const std::lock_guard lock(mutex_);
  return impl_->total;
}

std::optional<CacheLookupChange> CacheBudget::last_lookup(const WorkflowNode& node) const {
  const std::lock_guard lock(mutex_);
  const auto found = impl_->nodes.find(&node);
  if (found == impl_->nodes.end() || !found->second.looked_up) return std::nullopt;
  return found->second.change;
}

void CacheBudget::reset() {
  const std::lock_guard lock(mutex_);
  const auto max = impl_->max;
  impl_ = std::make_shared<Impl>();
  impl_->max = max;
}

std::optional<std::size_t> cache_max_bytes_setting() {
  const char* text = std::getenv("VUROZIVOZE_CACHE_MAX_BYTES");
  if (!text) return std::nullopt;
  const std::string_view view(text);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) {
    log_warning("vurozivoze.nodes.cache",
                "VUROZIVOZE_CACHE_MAX_BYTES='" + std::string(view) +
                    "' is not a whole number of bytes; node caches stay unlimited");
    return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace vz
