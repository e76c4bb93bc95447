#pragma once

// The account of node output caches, one per service (handed to nodes through
// their NodeEnvironment).
//
// Every entry a node stores in its `_cache` (WorkflowNode::set_cached_output)
// is accounted here with an estimate of its size in bytes (a dataset by its
// matrix bytes, a plug-in's own value by what its byte_size() reports, every
// other value by a small constant), in least-recently-used
// order across all workflows. With a byte limit set (the service reads it from
// VUROZIVOZE_CACHE_MAX_BYTES; unlimited by default), storing an entry
// evicts the least recently used entries, of any node, until the total fits.
// A matrix that the datasets of several entries share (a dataset and the
// selections filtered from it) is counted once, to the workflow whose entry
// brought it first, until the last entry holding it goes; evicting one of
// them frees only what that entry alone holds.
// Hits, misses and evictions are counted per workflow. For each node the
// budget also keeps the parts of its last cache key (configuration fields and
// input fingerprints), so that a miss can say what changed since.
//
// Ownership: the budget holds no node; a node tells it when it clears its
// cache and when it is destroyed, and the budget never touches a node after
// that. Threads: every member takes the budget's own mutex; nodes call it from
// the event loop.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vurozivoze/nodes/node_types.hpp"

namespace vz {

class WorkflowNode;

// One workflow's share of the caches. Workflow id "" gathers nodes outside a
// workflow.
struct CacheWorkflowStats {
  std::string workflow_id;
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::int64_t evictions = 0;
};

// What differed between a node's cache lookup and the one before it.
struct CacheLookupChange {
  bool hit = false;
  bool first_lookup = true;                 // no earlier key to compare with
  std::vector<std::string> changed_config;  // configuration fields that differ, added or gone
  std::vector<std::string> changed_inputs;  // inputs whose value differs, added or gone
};

// The size estimate of one cache entry: each dataset's matrix bytes (a
// matrix its datasets share once) and a selection's row index, a
// numeric array's values, a text's length, a custom value's byte_size(), and
// a small constant for every value and for the entry itself.
std::size_t estimate_output_bytes(const NodeOutputs& outputs);

class CacheBudget {
 public:
  using Fingerprints = std::vector<std::pair<std::string, std::string>>;

  CacheBudget();

  // The byte limit; nullopt is unlimited. Lowering it evicts at once.
  void set_max_bytes(std::optional<std::size_t> max_bytes);
  std::optional<std::size_t> max_bytes() const;

  // A lookup of `node` under the key made of `config` and `fingerprints`:
  // counts the hit or miss for its workflow, moves a hit entry to the most
  // recently used end, and records what changed since its previous lookup.
  void note_lookup(const WorkflowNode& node, const std::string& key, bool hit,
                   boost::json::object config, Fingerprints fingerprints);
  // `node` stored `outputs` under `key` in its cache: accounts them as the
  // most recently used entry, then evicts to fit the limit (possibly this
  // very entry, when it alone is larger than the limit).
  void stored(WorkflowNode& node, const std::string& key, const NodeOutputs& outputs);
  // Forgets every entry of the node (its cache was emptied); with `destroyed`
  // also its last lookup.
  void forget(const WorkflowNode& node, bool destroyed);

  // Drops the workflow's row of statistics (the workflow was deleted and
  // its nodes are going); entries its nodes still hold stay in the total
  // until they are forgotten.
  void forget_workflow(const std::string& workflow_id);
  // Per workflow, in the order workflows were first seen.
  std::vector<CacheWorkflowStats> stats() const;
  std::size_t total_bytes() const;
  // What the node's last lookup found changed; nullopt before its first.
  std::optional<CacheLookupChange> last_lookup(const WorkflowNode& node) const;

  // Drops every account and counter (tests); the nodes keep their caches.
  void reset();

 private:
  struct Entry;
  struct MatrixAccount;
  struct NodeState;
  struct Impl;
  CacheWorkflowStats& workflow_locked(const std::string& workflow_id);
  CacheWorkflowStats* existing_workflow_locked(const std::string& workflow_id);
  // Takes one entry off the total and off its workflow's row, with each
  // matrix no other entry holds.
  void take_off_locked(const Entry& entry, bool evicted);
  void take_bytes_off_locked(const std::string& workflow_id, std::size_t bytes);
  void evict_locked();

  mutable std::mutex mutex_;
  std::shared_ptr<Impl> impl_;
};

// The byte limit VUROZIVOZE_CACHE_MAX_BYTES sets: a whole number of bytes;
// unset, empty, 0 or unreadable means unlimited (the last with a warning).
std::optional<std::size_t> cache_max_bytes_setting();

}  // namespace vz
