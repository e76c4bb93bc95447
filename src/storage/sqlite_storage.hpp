#pragma once

// Stores that survive a restart: workflows and front-end texts kept in a
// SQLite database file, written through on every change and loaded when the
// store is created. The live objects stay in memory (an in-memory store
// inside serves every read); the database holds what a restart needs:
// workflows in their file form (stored_workflow.hpp: name, description,
// tags, nodes with their types and configurations, connections; no outputs,
// statuses or caches) and the UI texts as given.
//
// Writes: every change is made by the database's one writer thread, in the
// order the changes were asked for; the caller's coroutine waits for it
// without holding its event loop (a database locked by another process may
// keep a write waiting up to the busy time-out). A change is in the database
// (committed; WAL mode) before the operation returns, so what a caller
// acknowledged survives the process being killed. Reads never touch the
// database: the in-memory store holds what was committed.
//
// Failures: a write the database cannot take (locked by another process,
// read-only, full) throws ServiceUnavailable naming the file, and changes
// nothing: the in-memory store keeps what was committed. A workflow is
// changed in place before it is stored, so when its write fails the store
// puts the workflow back as it was last committed (rebuilt from its
// document); a graph object so replaced, or removed by a delete, is not
// stored again. Every statement is prepared once with parameters; no text
// is ever spliced into SQL.
//
// One process per file: opening a database takes an exclusive lock on the
// file "{path}.lock" beside it, held while the database is open, so a
// second service on the same file is refused at its start.
//
// Threads: the store operations may be called from any thread; the stores'
// own state is guarded by their mutexes, the connection is used by the
// writer thread (and while loading, before any write).

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/memory_storage.hpp"
#include "storage/storage.hpp"

namespace vz {

class SqliteDatabase;
class NodeRegistry;

// The connection to `path` shared by every store of that file in this
// process, opened (locked, and its tables created) on first use; the lock
// wait of the first opening holds for the connection. Throws InternalError
// naming the file when it cannot be opened, is not a database of ours, or
// another process holds it.
std::shared_ptr<SqliteDatabase> open_sqlite_database(
    const std::string& path, std::chrono::milliseconds lock_wait = kDefaultDatabaseLockWait);

// Ends the writes of every open database (the one under way finishes; those
// still queued were never acknowledged and are dropped) and closes them, so
// the process may end at once. Later writes fail with ServiceUnavailable.
void close_sqlite_databases();

class SqliteWorkflowStorage : public WorkflowStorage {
 public:
  // Loads every stored workflow, in the order they were first stored, with
  // the node types `registry` holds at this moment (restore_workflow: cycles
  // kept, a node whose type is missing kept as an UnavailableNode). The
  // registry must outlive the store; it also writes the stored documents.
  SqliteWorkflowStorage(std::shared_ptr<SqliteDatabase> database, const NodeRegistry& registry);
  ~SqliteWorkflowStorage() override;

  // Besides ServiceUnavailable: NotFound when the workflow was deleted since
  // the caller read it, Conflict when another workflow was stored under the
  // same id since the caller looked.
  boost::asio::awaitable<void> store_workflow(std::string workflow_id,
                                              std::shared_ptr<WorkflowGraph> workflow) override;
  boost::asio::awaitable<std::shared_ptr<WorkflowGraph>> get_workflow(
      std::string workflow_id) override;
  boost::asio::awaitable<std::vector<std::string>> list_workflows() override;
  boost::asio::awaitable<bool> delete_workflow(std::string workflow_id) override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  // A graph object that must not be stored again: its change could not be
  // saved (and it was replaced), or its workflow was deleted.
  struct Retired {
    std::weak_ptr<WorkflowGraph> graph;
    bool deleted = false;
  };
  void retire(const std::string& workflow_id, const std::shared_ptr<WorkflowGraph>& graph,
              bool deleted);
  // On the writer thread: stores `workflow`'s document unless a change the
  // caller did not see (it saw `seen` under the id) or a retirement is in
  // the way, then serves it.
  void write_workflow(const std::string& workflow_id,
                      const std::shared_ptr<WorkflowGraph>& workflow,
                      const std::shared_ptr<WorkflowGraph>& seen, const std::string& document);
  // After a failed write of `graph`: the workflow as last committed takes
  // its place, when it still holds it.
  void put_back(const std::string& workflow_id, const std::shared_ptr<WorkflowGraph>& graph);

  std::shared_ptr<SqliteDatabase> database_;
  const NodeRegistry& registry_;
  InMemoryWorkflowStorage live_;  // what was committed; changed under mutex_
  std::mutex mutex_;              // guards live_'s changes, committed_ and retired_
  std::unordered_map<std::string, std::string> committed_;  // id -> document in the file
  std::unordered_map<std::string, Retired> retired_;
};

class SqliteUIStoreStorage : public UIStoreStorage {
 public:
  // Loads every stored text, in the order the keys were first stored (all of
  // them, even past `max_bytes`); later texts are held to `max_bytes` in all.
  SqliteUIStoreStorage(std::shared_ptr<SqliteDatabase> database,
                       std::size_t max_bytes = kDefaultUiStoreMaxBytes);
  ~SqliteUIStoreStorage() override;

  boost::asio::awaitable<void> store_ui_data(std::string key, std::string data) override;
  boost::asio::awaitable<bool> replace_ui_data(std::string key, std::string data) override;
  boost::asio::awaitable<std::optional<std::string>> get_ui_data(std::string key) override;
  boost::asio::awaitable<std::vector<std::string>> list_ui_keys() override;
  boost::asio::awaitable<bool> delete_ui_data(std::string key) override;
  boost::asio::awaitable<void> clear_all() override;
  boost::asio::awaitable<StorageStats> get_storage_stats() override;

 private:
  std::shared_ptr<SqliteDatabase> database_;
  InMemoryUIStoreStorage live_;  // what was committed; changed by the writer thread only
};

// Node executor choices in the table node_executors, one row per node
// that has one; read once when made.
class SqliteNodeExecutorStorage : public NodeExecutorStorage {
 public:
  explicit SqliteNodeExecutorStorage(std::shared_ptr<SqliteDatabase> database);
  ~SqliteNodeExecutorStorage() override;

  std::vector<NodeExecutorChoice> stored_node_executors() const override;
  boost::asio::awaitable<void> set_node_executor(std::string workflow_id, std::string node_id,
                                                 std::optional<std::string> executor) override;
  boost::asio::awaitable<void> delete_workflow_node_executors(std::string workflow_id) override;

 private:
  std::shared_ptr<SqliteDatabase> database_;
  std::vector<NodeExecutorChoice> stored_;
};

}  // namespace vz
