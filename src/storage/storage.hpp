#pragma once

// The three keyed stores of the service: datasets under integer ids,
// workflows under string ids, and front-end state (JSON text) under string
// keys; and, kept where the workflows are, their nodes' executor choices. Each is an abstract
// interface, so that another back-end (a database) can stand in later; only the in-memory one
// exists (memory_storage.hpp).
//
// Ownership: a store holds shared references to the values it is given, not
// copies: get returns the very object stored, and a caller's change to it is
// a change to the stored value.
//
// Threads: every operation is an asynchronous operation; implementations
// guard their own state and may be called from any thread. The stored
// objects themselves are not guarded by the store.
//
// Failures: lookups that miss answer absent (null) or false; a back-end's
// own failures propagate (ServiceUnavailable when its database cannot take a
// change: the change is then not made).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/ordered_map.hpp"

namespace vz {

class DataSet;
class WorkflowGraph;

// Statistic name to value, in a fixed order per store.
using StorageStats = OrderedMap<std::string, std::int64_t>;

// Datasets under integer ids, with an id counter from 1.
class DataSetStorage {
 public:
  virtual ~DataSetStorage() = default;

  // Inserts or replaces (a replaced id keeps its place in the listing). An id
  // at or above the counter moves the counter to id + 1.
  virtual boost::asio::awaitable<void> store_dataset(std::int64_t dataset_id,
                                                     std::shared_ptr<DataSet> dataset) = 0;
  // The stored dataset, or null.
  virtual boost::asio::awaitable<std::shared_ptr<DataSet>> get_dataset(std::int64_t dataset_id) = 0;
  // Every id, in order of first insertion.
  virtual boost::asio::awaitable<std::vector<std::int64_t>> list_datasets() = 0;
  // False when there was no such dataset.
  virtual boost::asio::awaitable<bool> delete_dataset(std::int64_t dataset_id) = 0;
  // Hands out the counter and increments it, whether or not the id is used.
  virtual boost::asio::awaitable<std::int64_t> get_next_id() = 0;
  // Removes everything; the counter starts again at 1.
  virtual boost::asio::awaitable<void> clear_all() = 0;
  // total_datasets, total_designs, next_dataset_id (reading does not consume it).
  virtual boost::asio::awaitable<StorageStats> get_storage_stats() = 0;
};

// Workflow graphs under their ids.
class WorkflowStorage {
 public:
  virtual ~WorkflowStorage() = default;

  // Inserts or replaces (a replaced id keeps its place in the listing).
  virtual boost::asio::awaitable<void> store_workflow(std::string workflow_id,
                                                      std::shared_ptr<WorkflowGraph> workflow) = 0;
  // The stored graph itself, or null.
  virtual boost::asio::awaitable<std::shared_ptr<WorkflowGraph>> get_workflow(
      std::string workflow_id) = 0;
  // Every id, in order of first insertion.
  virtual boost::asio::awaitable<std::vector<std::string>> list_workflows() = 0;
  // False when there was no such workflow.
  virtual boost::asio::awaitable<bool> delete_workflow(std::string workflow_id) = 0;
  virtual boost::asio::awaitable<void> clear_all() = 0;
  // total_workflows, total_nodes, total_connections.
  virtual boost::asio::awaitable<StorageStats> get_storage_stats() = 0;
};

// The largest text the UI store is given, in bytes: front-end state is
// preferences and layouts, and a text beyond this is a fault of its sender.
inline constexpr std::size_t kMaxUiTextBytes = 1024 * 1024;

// The UI store's bound on everything it holds (keys and texts, in bytes)
// when none is configured.
inline constexpr std::size_t kDefaultUiStoreMaxBytes = 64 * 1024 * 1024;

// How long a write to a database file waits while another process holds its
// lock before it is refused, when no wait is configured.
inline constexpr std::chrono::milliseconds kDefaultDatabaseLockWait{5000};

// Storing a text would take the UI store past its bound; nothing was stored.
class UIStoreFull : public ServiceUnavailable {
 public:
  using ServiceUnavailable::ServiceUnavailable;
};

// Front-end state: opaque JSON texts under string keys.
class UIStoreStorage {
 public:
  virtual ~UIStoreStorage() = default;

  // Inserts or replaces (a replaced key keeps its place in the listing).
  // UIStoreFull, changing nothing, when the store has no room for it.
  virtual boost::asio::awaitable<void> store_ui_data(std::string key, std::string data) = 0;
  // Replaces the text of an existing key, in one step with the check, so
  // that a key removed meanwhile is not created again; false, storing
  // nothing, when there is no such key. UIStoreFull as store_ui_data.
  virtual boost::asio::awaitable<bool> replace_ui_data(std::string key, std::string data);
  // The stored text, or nullopt.
  virtual boost::asio::awaitable<std::optional<std::string>> get_ui_data(std::string key) = 0;
  // Every key, in order of first insertion.
  virtual boost::asio::awaitable<std::vector<std::string>> list_ui_keys() = 0;
  // False when there was no such key.
  virtual boost::asio::awaitable<bool> delete_ui_data(std::string key) = 0;
  virtual boost::asio::awaitable<void> clear_all() = 0;
  // total_entries, total_size_bytes (the texts' lengths in Unicode code points).
  virtual boost::asio::awaitable<StorageStats> get_storage_stats() = 0;
};

// Each node's own choice of executor, kept beside its workflow's nodes
// under their workflow and node ids (never in a node's record, never in its
// cache key). The service reads every choice at its start, and writes each
// change (and the removal of a deleted node's or workflow's) here.
struct NodeExecutorChoice {
  std::string workflow_id;
  std::string node_id;
  std::string executor;
};

class NodeExecutorStorage {
 public:
  virtual ~NodeExecutorStorage() = default;

  // Every choice kept when the store was made.
  virtual std::vector<NodeExecutorChoice> stored_node_executors() const = 0;
  // Keeps a node's choice; absent removes it.
  virtual boost::asio::awaitable<void> set_node_executor(std::string workflow_id,
                                                         std::string node_id,
                                                         std::optional<std::string> executor) = 0;
  // Removes the choices of every node of the workflow.
  virtual boost::asio::awaitable<void> delete_workflow_node_executors(std::string workflow_id) = 0;
};

}  // namespace vz
