#include "storage/factory.hpp"

#include <algorithm>
#include <cctype>

#include "storage/memory_storage.hpp"
#include "storage/sqlite_storage.hpp"

namespace vz {

namespace {

StorageSettings& settings() {
  static StorageSettings configured;
  return configured;
}

// "sqlite" in any case selects the database back-end where one exists;
// "memory", and every other name alike, the in-memory store: an unknown name
// is not an error.
bool is_sqlite(std::string_view storage_type) {
  std::string lower(storage_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "sqlite";
}

template <class Memory, class Interface>
std::shared_ptr<Interface> create_store(std::string_view /*storage_type*/) {
  return std::make_shared<Memory>();
}

struct Instances {
  std::shared_ptr<DataSetStorage> dataset;
  std::shared_ptr<WorkflowStorage> workflow;
  std::shared_ptr<UIStoreStorage> ui_store;
};

Instances& instances() {
  static Instances held;
  return held;
}

}  // namespace

void configure_storage(StorageSettings new_settings) { settings() = std::move(new_settings); }

const StorageSettings& storage_settings() { return settings(); }

std::shared_ptr<DataSetStorage> create_dataset_storage(std::string_view storage_type) {
  return create_store<InMemoryDataSetStorage, DataSetStorage>(storage_type);
}

std::shared_ptr<WorkflowStorage> create_workflow_storage(std::string_view storage_type) {
  if (is_sqlite(storage_type))
    return std::make_shared<SqliteWorkflowStorage>(open_sqlite_database(settings().db_path));
  return create_store<InMemoryWorkflowStorage, WorkflowStorage>(storage_type);
}

std::shared_ptr<UIStoreStorage> create_ui_store_storage(std::string_view storage_type) {
  if (is_sqlite(storage_type))
    return std::make_shared<SqliteUIStoreStorage>(open_sqlite_database(settings().db_path),
                                                  settings().ui_store_max_bytes);
  return std::make_shared<InMemoryUIStoreStorage>(settings().ui_store_max_bytes);
}

void open_storage() {
  static std::shared_ptr<SqliteDatabase> held;
  if (is_sqlite(settings().workflow_storage_type) || is_sqlite(settings().ui_store_storage_type))
    held = open_sqlite_database(settings().db_path);
}

void close_storage() { close_sqlite_databases(); }

std::shared_ptr<DataSetStorage> get_dataset_storage() {
  auto& held = instances().dataset;
  if (!held) held = create_dataset_storage(settings().dataset_storage_type);
  return held;
}

std::shared_ptr<WorkflowStorage> get_workflow_storage() {
  auto& held = instances().workflow;
  if (!held) held = create_workflow_storage(settings().workflow_storage_type);
  return held;
}

std::shared_ptr<UIStoreStorage> get_ui_store_storage() {
  auto& held = instances().ui_store;
  if (!held) held = create_ui_store_storage(settings().ui_store_storage_type);
  return held;
}

void reset_dataset_storage() { instances().dataset.reset(); }
void reset_workflow_storage() { instances().workflow.reset(); }
void reset_ui_store_storage() { instances().ui_store.reset(); }

void set_dataset_storage(std::shared_ptr<DataSetStorage> storage) {
  instances().dataset = std::move(storage);
}
void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage) {
  instances().workflow = std::move(storage);
}
void set_ui_store_storage(std::shared_ptr<UIStoreStorage> storage) {
  instances().ui_store = std::move(storage);
}

}  // namespace vz
