#include "storage/factory.hpp"

#include "storage/memory_storage.hpp"

namespace vz {

namespace {

StorageSettings& settings() {
  static StorageSettings configured;
  return configured;
}

// "memory" in any case, and every other name alike, selects the in-memory
// store: it is the only back-end, and an unknown name is not an error. A
// second back-end would be chosen here by to_lower(name).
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
  return create_store<InMemoryWorkflowStorage, WorkflowStorage>(storage_type);
}

std::shared_ptr<UIStoreStorage> create_ui_store_storage(std::string_view storage_type) {
  return create_store<InMemoryUIStoreStorage, UIStoreStorage>(storage_type);
}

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
