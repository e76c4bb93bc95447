/*
 * Picks the in-memory or the SQLite form of a store from the back-end name passed to each call;
 * the type names in the settings are read only by open_database. SQLite stores made here all get
 * their connection from open_sqlite_database with the same path, so while one of them lives they
 * share a single connection, file lock and writer thread.
 */
#include "storage/factory.hpp"

#include <algorithm>
#include <cctype>

#include "storage/memory_storage.hpp"
#include "storage/sqlite_storage.hpp"

namespace vz {

namespace {

// "sqlite" in any case selects the database back-end where one exists;
// "memory", and every other name alike, the in-memory store: an unknown name
// is not an error.
bool is_sqlite(std::string_view storage_type) {
  std::string lower(storage_type);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be. "SQLite" becomes "sqlite" and matches.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "sqlite";
}

}  // namespace

StoreFactory::StoreFactory(StorageSettings settings, const NodeRegistry& registry)
    : settings_(std::move(settings)), registry_(registry) {}

// The name is ignored: "sqlite" gives a memory store here too.
std::shared_ptr<DataSetStorage> StoreFactory::create_dataset_storage(std::string_view) const {
  return std::make_shared<InMemoryDataSetStorage>();
}

std::shared_ptr<WorkflowStorage> StoreFactory::create_workflow_storage(
    std::string_view storage_type) const {
  if (is_sqlite(storage_type))
    return std::make_shared<SqliteWorkflowStorage>(open_sqlite_database(settings_.db_path, settings_.db_lock_wait),
                                                   registry_);
  return std::make_shared<InMemoryWorkflowStorage>();
}

std::shared_ptr<UIStoreStorage> StoreFactory::create_ui_store_storage(
    std::string_view storage_type) const {
  if (is_sqlite(storage_type))
    return std::make_shared<SqliteUIStoreStorage>(open_sqlite_database(settings_.db_path, settings_.db_lock_wait),
                                                  settings_.ui_store_max_bytes);
  return std::make_shared<InMemoryUIStoreStorage>(settings_.ui_store_max_bytes);
}

std::shared_ptr<NodeExecutorStorage> StoreFactory::create_node_executor_storage(
    std::string_view storage_type) const {
  if (is_sqlite(storage_type))
    return std::make_shared<SqliteNodeExecutorStorage>(open_sqlite_database(settings_.db_path, settings_.db_lock_wait));
  return std::make_shared<InMemoryNodeExecutorStorage>();
}

std::shared_ptr<SqliteDatabase> StoreFactory::open_database() const {
  // The dataset name is not consulted, since datasets never reach the file.
  if (is_sqlite(settings_.workflow_storage_type) || is_sqlite(settings_.ui_store_storage_type))
    return open_sqlite_database(settings_.db_path, settings_.db_lock_wait);
  return nullptr;
}

void close_storage() { close_sqlite_databases(); }

}  // namespace vz
