#pragma once

// Making stores by back-end name, and the process-wide instance of each
// store kind with its get / reset / set operations.
//
// The back-end names come from the start-up configuration, handed over once
// through configure_storage(); nothing here reads the environment. A name is
// used when an instance is created (first get after start or after a reset).
//
// Threads: the accessors take no lock; call them from the service's event
// loop (or from a test's single thread). The stores they hand out are
// thread-safe themselves.

#include <memory>
#include <string>
#include <string_view>

#include "storage/storage.hpp"

namespace vz {

// The back-end name of each store kind; "memory" unless configured.
// "sqlite" (any case) keeps workflows and UI texts in the SQLite database
// file `db_path` (sqlite_storage.hpp); every other name is memory.
struct StorageSettings {
  std::string dataset_storage_type = "memory";
  std::string workflow_storage_type = "memory";
  std::string ui_store_storage_type = "memory";
  std::string db_path = "vurozivoze.db";
  // The most the UI store holds, keys and texts together, in bytes.
  std::size_t ui_store_max_bytes = kDefaultUiStoreMaxBytes;
};

// Back-end names used by later instance creations; existing instances stay.
void configure_storage(StorageSettings settings);
const StorageSettings& storage_settings();

// Opens the configured database file when a configured store keeps its data
// there, and holds it open (and locked) for the life of the process: a
// second service on the same file is refused at its start, not at its first
// write. Throws InternalError naming the file.
void open_storage();

// Ends the databases' writes and closes them (close_sqlite_databases), for
// a process that is about to end without waiting for its other threads.
void close_storage();

// A new store of the named back-end, the name compared without regard to
// case. "sqlite" gives the workflow and UI stores that survive a restart
// (over the configured db_path; creating one loads what the file holds);
// "memory" and every other name give the in-memory store. Datasets are
// always kept in memory.
std::shared_ptr<DataSetStorage> create_dataset_storage(std::string_view storage_type = "memory");
std::shared_ptr<WorkflowStorage> create_workflow_storage(std::string_view storage_type = "memory");
std::shared_ptr<UIStoreStorage> create_ui_store_storage(std::string_view storage_type = "memory");

// The process-wide instance, created on first use from the configured name.
std::shared_ptr<DataSetStorage> get_dataset_storage();
std::shared_ptr<WorkflowStorage> get_workflow_storage();
std::shared_ptr<UIStoreStorage> get_ui_store_storage();

// Forget the instance: the next get creates a new, empty one. Holders of the
// old instance go on using it.
void reset_dataset_storage();
void reset_workflow_storage();
void reset_ui_store_storage();

// Install `storage` as the process-wide instance (a test double, another
// back-end).
void set_dataset_storage(std::shared_ptr<DataSetStorage> storage);
void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage);
void set_ui_store_storage(std::shared_ptr<UIStoreStorage> storage);

}  // namespace vz
