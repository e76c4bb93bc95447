/*
 * Accounts for the bytes held by node output caches and evicts the least recently used entries
 * once a limit is passed. A store measures the outputs, books them to a workflow and puts the
 * entry at the tail of one list shared by the nodes; a hit moves its entry back to that tail, and
 * eviction takes from the front and erases from the owning node's cache too. Methods named _locked
 * expect the mutex held, and the other methods take it themselves. Entries keep raw node pointers,
 * so a node must call forget() before it goes.
 */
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

// The size of one entry: its datasets' matrices apart, since one matrix may
// be shared by the datasets of several entries (a dataset and the selections
// filtered from it) and is counted once.
struct EntrySize {
  std::size_t own = 0;
  std::vector<std::shared_ptr<const DataSet>> datasets;  // one per matrix

  // The selection is charged on every call, but the matrix is listed only the first time this
  // entry meets it. Matrix bytes stay out of own because stored() books them through the matrix
  // accounts.
  void add_dataset(const std::shared_ptr<const DataSet>& d) {
    own += kValueOverhead + d->selection_bytes();
    for (const auto& seen : datasets)
      if (seen->storage_id() == d->storage_id()) return;
    datasets.push_back(d);
  }
  // Two datasets over one 1000-byte matrix, with selections of 10 and 20 bytes, give 74 + 84 +
  // 1000 = 1158.
  std::size_t total() const {
    std::size_t sum = own;
    for (const auto& d : datasets) sum += d->storage_bytes();
    return sum;
  }
};

// Recurses through lists and dicts. Only dataset matrices are recognised as shared: a list or
// array reached twice is counted twice. The pointers are dereferenced unchecked, so they must not
// be null.
void add_value_bytes(const NodeValue& value, EntrySize& size) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          size.own += kValueOverhead + v.size();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const NodeValue::List>>) {
          size.own += kValueOverhead;
          for (const auto& item : *v) add_value_bytes(item, size);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const NodeValue::Dict>>) {
          size.own += kValueOverhead;
          for (const auto& [key, item] : *v) {
            size.own += key.size();
            add_value_bytes(item, size);
          }
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const DataSet>>) {
          size.add_dataset(v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const DataArray>>) {
          size.own += kValueOverhead + v->values.size() * sizeof(double);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const CustomValue>>) {
          size.own += kValueOverhead + v->byte_size();
        } else {
          size.own += kValueOverhead;
        }
      },
      value.storage());
}

// One output with key "out" holding a 10-character string has an own size of 256 + 3 + 64 + 10 =
// 333; empty outputs still weigh 256.
EntrySize measure(const NodeOutputs& outputs) {
  EntrySize size{.own = kEntryOverhead};
  for (const auto& [key, output] : outputs) {
    size.own += key.size();
    add_value_bytes(output.data, size);
  }
  return size;
}

}  // namespace

// Sees just these outputs: a matrix also held by another entry is counted in full in both
// estimates, so their sum can exceed total_bytes().
std::size_t estimate_output_bytes(const NodeOutputs& outputs) { return measure(outputs).total(); }

struct CacheBudget::Entry {
  WorkflowNode* node;
  std::string key;
  std::size_t bytes;  // beside the matrices
  // Copied at store time, so removal debits the id that was charged even if the node's own id has
  // changed since.
  std::string workflow_id;
  // The entry's datasets, one per matrix, held so that a matrix's identity
  // stays its own while it is accounted.
  std::vector<std::shared_ptr<const DataSet>> datasets;
};

// A matrix held by the datasets of one or more entries, counted once: its
// bytes go to the workflow whose entry brought it first, until the last
// entry that holds it goes.
struct CacheBudget::MatrixAccount {
  std::size_t bytes = 0;
  // Counts cache entries, not datasets: an entry adds one however many of its datasets use the
  // matrix.
  std::size_t entries = 0;
  std::string workflow_id;
};

struct CacheBudget::NodeState {
  // Iterators into Impl::lru; a std::list keeps them valid while other elements are added, moved
  // or erased.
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
  // Positions in workflows, so the two must change together.
  std::unordered_map<std::string, std::size_t> workflow_index;
  std::unordered_map<const void*, MatrixAccount> matrices;  // by storage_id()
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

// The reference points into a vector and may dangle once another workflow's row is added or one is
// erased.
CacheWorkflowStats& CacheBudget::workflow_locked(const std::string& workflow_id) {
  auto [it, added] = impl_->workflow_index.try_emplace(workflow_id, impl_->workflows.size());
  if (added) impl_->workflows.push_back(CacheWorkflowStats{.workflow_id = workflow_id});
  return impl_->workflows[it->second];
}

CacheWorkflowStats* CacheBudget::existing_workflow_locked(const std::string& workflow_id) {
  const auto it = impl_->workflow_index.find(workflow_id);
  return it == impl_->workflow_index.end() ? nullptr : &impl_->workflows[it->second];
}

// Settles the accounts only; the caller must still erase the entry from the list and the node's
// map, and only after this call, which reads it. Say workflow A brought a matrix that an entry of
// B also holds. When A's entry goes, the count drops from 2 to 1 and A's row keeps the matrix
// bytes; when B's goes, it reaches 0 and the bytes come off A's row.
void CacheBudget::take_off_locked(const Entry& entry, bool evicted) {
  take_bytes_off_locked(entry.workflow_id, entry.bytes);
  for (const auto& dataset : entry.datasets) {
    const auto account = impl_->matrices.find(dataset->storage_id());
    if (account == impl_->matrices.end() || --account->second.entries > 0) continue;
    take_bytes_off_locked(account->second.workflow_id, account->second.bytes);
    impl_->matrices.erase(account);
  }
  // A deleted workflow's row is gone already; its last entries go quietly.
  CacheWorkflowStats* counts = existing_workflow_locked(entry.workflow_id);
  if (!counts) return;
  --counts->entries;
  if (evicted) ++counts->evictions;
}

void CacheBudget::take_bytes_off_locked(const std::string& workflow_id, std::size_t bytes) {
  // Debited even when the workflow's row is gone, so the total keeps matching the entries still
  // held.
  impl_->total -= bytes;
  if (CacheWorkflowStats* counts = existing_workflow_locked(workflow_id))
    counts->bytes -= static_cast<std::int64_t>(bytes);
}

// Drops only the statistics row: the entries and their share of the total stay until they are
// evicted, replaced or forgotten.
void CacheBudget::forget_workflow(const std::string& workflow_id) {
  const std::lock_guard lock(mutex_);
  const auto it = impl_->workflow_index.find(workflow_id);
  if (it == impl_->workflow_index.end()) return;
  impl_->workflows.erase(impl_->workflows.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing a row shifts each later one down by one, so the positions are rebuilt.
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
    // splice relinks the element without copying it, so the stored iterator stays valid. A hit on
    // a key with no entry here is counted but moves nothing.
    if (auto found = state.entries.find(key); found != state.entries.end())
      impl_->lru.splice(impl_->lru.end(), impl_->lru, found->second);
  }

  CacheLookupChange change{.hit = hit, .first_lookup = !state.looked_up};
  if (state.looked_up) {
    // The first loop finds added and altered fields, the second removed ones. From {a:1, b:2} to
    // {b:3, c:4}, it reports b and c, then a. Inputs are compared the same way below.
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
  // The saved lookup is overwritten only now, since the comparison above needs the previous one.
  state.looked_up = true;
  state.config = std::move(config);
  state.fingerprints = std::move(fingerprints);
  state.change = std::move(change);
}

void CacheBudget::stored(WorkflowNode& node, const std::string& key, const NodeOutputs& outputs) {
  // Measured before locking, so walking large outputs doesn't hold up other callers.
  EntrySize size = measure(outputs);
  const std::lock_guard lock(mutex_);
  NodeState& state = impl_->nodes[&node];
  if (auto found = state.entries.find(key); found != state.entries.end()) {
    // Replaced under the same key: the old account goes.
    take_off_locked(*found->second, false);
    impl_->lru.erase(found->second);
    state.entries.erase(found);
  }
  std::string workflow_id = node.workflow_id.value_or("");
  CacheWorkflowStats& counts = workflow_locked(workflow_id);
  ++counts.entries;
  counts.bytes += static_cast<std::int64_t>(size.own);
  impl_->total += size.own;
  for (const auto& dataset : size.datasets) {
    // An existing account is left as it is: a further entry raises its count but adds no matrix
    // bytes to its own workflow or to the total.
    auto [account, added] = impl_->matrices.try_emplace(dataset->storage_id());
    ++account->second.entries;
    if (!added) continue;
    account->second.bytes = dataset->storage_bytes();
    account->second.workflow_id = workflow_id;
    counts.bytes += static_cast<std::int64_t>(account->second.bytes);
    impl_->total += account->second.bytes;
  }
  impl_->lru.push_back(
      Entry{&node, key, size.own, std::move(workflow_id), std::move(size.datasets)});
  state.entries.emplace(key, std::prev(impl_->lru.end()));
  // The new entry is at the tail, so older ones go first. One that exceeds the limit by itself is
  // evicted as well, so the node's cache may no longer hold it on return.
  evict_locked();
}

void CacheBudget::evict_locked() {
  if (!impl_->max) return;
  // A total equal to the limit is allowed. Evicting frees a matrix only with its last holder: with
  // a limit of 1000 and a total of 1500, a front entry of 100 own bytes and a matrix shared with
  // another entry leaves 1400, and the loop goes on.
  while (impl_->total > *impl_->max && !impl_->lru.empty()) {
    Entry& victim = impl_->lru.front();
    take_off_locked(victim, true);
    // The node is alive: it tells the budget before it goes.
    victim.node->_cache.erase(victim.key);
    impl_->nodes[victim.node].entries.erase(victim.key);
    // Popped last, because victim refers to this element and its key is used just above.
    impl_->lru.pop_front();
  }
}

// Drops the node's accounts without touching its _cache. Unless destroyed is set, the record of
// its last lookup stays for the next comparison; when it is set, the state goes too, so a new node
// at the same address starts without history.
void CacheBudget::forget(const WorkflowNode& node, bool destroyed) {
  const std::lock_guard lock(mutex_);
  const auto found = impl_->nodes.find(&node);
  if (found == impl_->nodes.end()) return;
  for (const auto& [key, entry] : found->second.entries) {
    take_off_locked(*entry, false);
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
  // stored() can create the state before any lookup, so finding the node isn't enough.
  if (found == impl_->nodes.end() || !found->second.looked_up) return std::nullopt;
  return found->second.change;
}

// Clears accounts, statistics and lookup history but keeps the limit. Node caches aren't emptied
// here; their present contents are simply no longer counted.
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
  // from_chars accepts no minus sign for an unsigned type, so "-1" fails, and "10MB" stops after
  // 10 and fails the end check.
  if (error != std::errc() || end != view.data() + view.size()) {
    log_warning("vurozivoze.nodes.cache",
                "VUROZIVOZE_CACHE_MAX_BYTES='" + std::string(view) +
                    "' is not a whole number of bytes; node caches stay unlimited");
    return std::nullopt;
  }
  // Zero means no limit, the same as an unset variable, rather than a cache that holds nothing.
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace vz
