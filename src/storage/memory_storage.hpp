#pragma once

// The in-memory stores: a map that remembers first-insertion order, guarded
// by the store's own re-entrant mutex, held for the whole of every operation
// (statistics included). No operation waits while holding it, so each one is
// atomic with respect to the others, from any thread. Contents live until the
// store is cleared or destroyed; nothing is written to disk.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "storage/storage.hpp"
#include "vurozivoze/core/indexed_map.hpp"

namespace vz {

class InMemoryDataSetStorage : public DataSetStorage {
 public:
  boost::asio::awaitable<void> store_dataset(std::int64_t dataset_id,
                                             std::shared_ptr<DataSet> dataset) override;
  boost::asio::awaitable<std::shared_ptr<DataSet>> get_dataset(std::int64_t dataset_id) override;
  boost::asio::awaitable<std::vector<std::int64_t>> list_datasets() override;
  boost::asio::awaitable<bool> delete_dataset(std::int64_t dataset_id) override;
  boost::asio::awaitable<std::int64_t> get_next_id() override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  std::recursive_mutex mutex_;  // guards everything below
  IndexedMap<std::int64_t, std::shared_ptr<DataSet>> datasets_;
  std::int64_t next_id_ = 1;
};

class InMemoryWorkflowStorage : public WorkflowStorage {
 public:
  boost::asio::awaitable<void> store_workflow(std::string workflow_id,
                                              std::shared_ptr<WorkflowGraph> workflow) override;
  boost::asio::awaitable<std::shared_ptr<WorkflowGraph>> get_workflow(
      std::string workflow_id) override;
  boost::asio::awaitable<std::vector<std::string>> list_workflows() override;
  boost::asio::awaitable<bool> delete_workflow(std::string workflow_id) override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  std::recursive_mutex mutex_;  // guards workflows_ (the map, not the graphs)
  IndexedMap<std::string, std::shared_ptr<WorkflowGraph>> workflows_;
};

class InMemoryUIStoreStorage : public UIStoreStorage {
 public:
  // `max_bytes`: the bound on the keys and texts held, in bytes.
  explicit InMemoryUIStoreStorage(std::size_t max_bytes = SIZE_MAX) : max_bytes_(max_bytes) {}

  // Throws UIStoreFull when storing `data` under `key` would take the store
  // past its bound (a replaced text counts no more).
  void check_room(const std::string& key, const std::string& data);
  // Inserts or replaces without the bound: what a back-end kept before its
  // bound was lowered is served, never dropped.
  void restore_ui_data(std::string key, std::string data);

  boost::asio::awaitable<void> store_ui_data(std::string key, std::string data) override;
  boost::asio::awaitable<std::optional<std::string>> get_ui_data(std::string key) override;
  boost::asio::awaitable<std::vector<std::string>> list_ui_keys() override;
  boost::asio::awaitable<bool> delete_ui_data(std::string key) override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  std::size_t held_bytes(const std::string& key) const;

  const std::size_t max_bytes_;
  std::recursive_mutex mutex_;  // guards entries_ and bytes_
  IndexedMap<std::string, std::string> entries_;
  std::size_t bytes_ = 0;  // the keys' and texts' sizes, summed
};

class InMemoryNodeExecutorStorage : public NodeExecutorStorage {
 public:
  std::vector<NodeExecutorChoice> stored_node_executors() const override;
  boost::asio::awaitable<void> set_node_executor(std::string workflow_id, std::string node_id,
                                                 std::optional<std::string> executor) override;
  boost::asio::awaitable<void> delete_workflow_node_executors(std::string workflow_id) override;

  // The same, outside any coroutine.
  void put(const std::string& workflow_id, const std::string& node_id,
           std::optional<std::string> executor);
  void erase_workflow(const std::string& workflow_id);

 private:
  mutable std::mutex mutex_;  // guards choices_
  std::map<std::pair<std::string, std::string>, std::string> choices_;
};

}  // namespace vz
