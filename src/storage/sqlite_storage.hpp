#pragma once

// Stores that survive a restart: workflows and front-end texts kept in a
// SQLite database file, written through on every change and loaded when the
// store is created. The live objects stay in memory (an in-memory store
// inside serves every read); the database holds what a restart needs:
// workflows in their file form (workflow_file.hpp: name, description, tags,
// nodes with configurations, connections; no outputs, statuses or caches)
// and the UI texts as given.
//
// A change is in the database (committed; WAL mode) before the operation
// returns, so what a caller acknowledged survives the process being killed.
// A failed write throws and leaves the in-memory store unchanged. Every
// statement is prepared once with parameters; no text is ever spliced into
// SQL.
//
// Threads: each store guards its own state and its statements with a
// re-entrant mutex, like the in-memory stores; the database connection is
// shared by the stores of one file and serialised by SQLite itself
// (serialized threading mode).

#include <memory>
#include <mutex>
#include <string>

#include "storage/memory_storage.hpp"
#include "storage/storage.hpp"

namespace vz {

class SqliteDatabase;

// The connection to `path` shared by every store of that file in this
// process, opened (and its tables created) on first use. Throws
// InternalError naming the file when it cannot be opened or is not a
// database of ours.
std::shared_ptr<SqliteDatabase> open_sqlite_database(const std::string& path);

class SqliteWorkflowStorage : public WorkflowStorage {
 public:
  // Loads every stored workflow, in the order they were first stored, with
  // the node types registered at this moment; a workflow that cannot be
  // rebuilt (a node type no longer registered) is left in the database and
  // logged, and not served.
  explicit SqliteWorkflowStorage(std::shared_ptr<SqliteDatabase> database);
  ~SqliteWorkflowStorage() override;

  boost::asio::awaitable<void> store_workflow(std::string workflow_id,
                                              std::shared_ptr<WorkflowGraph> workflow) override;
  boost::asio::awaitable<std::shared_ptr<WorkflowGraph>> get_workflow(
      std::string workflow_id) override;
  boost::asio::awaitable<std::vector<std::string>> list_workflows() override;
  boost::asio::awaitable<bool> delete_workflow(std::string workflow_id) override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  std::recursive_mutex mutex_;  // guards live_'s updates together with the database's
  std::shared_ptr<SqliteDatabase> database_;
  InMemoryWorkflowStorage live_;
};

class SqliteUIStoreStorage : public UIStoreStorage {
 public:
  // Loads every stored text, in the order the keys were first stored.
  explicit SqliteUIStoreStorage(std::shared_ptr<SqliteDatabase> database);
  ~SqliteUIStoreStorage() override;

  boost::asio::awaitable<void> store_ui_data(std::string key, std::string data) override;
  boost::asio::awaitable<std::optional<std::string>> get_ui_data(std::string key) override;
  boost::asio::awaitable<std::vector<std::string>> list_ui_keys() override;
  boost::asio::awaitable<bool> delete_ui_data(std::string key) override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  std::recursive_mutex mutex_;
  std::shared_ptr<SqliteDatabase> database_;
  InMemoryUIStoreStorage live_;
};

}  // namespace vz
