#pragma once

// Making stores by back-end name, from one set of storage settings.
//
// The back-end names come from the start-up configuration; nothing here reads
// the environment. The process-wide instances the service uses are made by
// its assembly (api/process_services.hpp), from a factory like this one.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "storage/storage.hpp"

namespace vz {

class NodeRegistry;
class SqliteDatabase;

// The back-end name of each store kind; "memory" unless configured.
// "sqlite" (any case) keeps workflows and UI texts in the SQLite database
// file `db_path` (sqlite_storage.hpp); every other name is memory.
struct StorageSettings {
  std::string dataset_storage_type = "memory";
  std::string workflow_storage_type = "memory";
  std::string ui_store_storage_type = "memory";
  std::string db_path = "vurozivoze.db";
  // How long a write waits for the database while another process holds it.
  std::chrono::milliseconds db_lock_wait = kDefaultDatabaseLockWait;
  // The most the UI store holds, keys and texts together, in bytes.
  std::size_t ui_store_max_bytes = kDefaultUiStoreMaxBytes;
};

class StoreFactory {
 public:
  // Stored workflows are written and rebuilt with the node types of
  // `registry`, which must outlive every store made here.
  StoreFactory(StorageSettings settings, const NodeRegistry& registry);

  const StorageSettings& settings() const { return settings_; }

  // Opens the configured database file when a configured store keeps its
  // data there, for the caller to hold open (and locked) for the life of the
  // process: a second service on the same file is refused at its start, not
  // at its first write. Null when no store uses the database. Throws
  // InternalError naming the file.
  std::shared_ptr<SqliteDatabase> open_database() const;

  // A new store of the named back-end, the name compared without regard to
  // case. "sqlite" gives the workflow and UI stores that survive a restart
  // (over db_path; creating one loads what the file holds); "memory" and
  // every other name give the in-memory store. Datasets are always kept in
  // memory.
  std::shared_ptr<DataSetStorage> create_dataset_storage(std::string_view storage_type) const;
  std::shared_ptr<WorkflowStorage> create_workflow_storage(std::string_view storage_type) const;
  std::shared_ptr<UIStoreStorage> create_ui_store_storage(std::string_view storage_type) const;
  // Nodes' executor choices, kept where their workflows are: give it the
  // workflow store's back-end name.
  std::shared_ptr<NodeExecutorStorage> create_node_executor_storage(
      std::string_view storage_type) const;

 private:
  StorageSettings settings_;
  const NodeRegistry& registry_;
};

// Ends the databases' writes and closes them (close_sqlite_databases), for
// a process that is about to end without waiting for its other threads.
void close_storage();

}  // namespace vz
