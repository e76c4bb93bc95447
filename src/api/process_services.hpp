#pragma once

// The process-wide instances of the service, under the accessors the rest of
// the service knows them by. They are assembled by the first application
// built (build_app) from its settings, and handed from there to the routers
// and, through the node environment, to the workflows and their nodes; no
// layer below this one reaches them.
//
// Threads: the accessors take no lock; call them from the service's event
// loop (or a test's single thread).

#include <memory>

#include "api/services.hpp"
#include "api/settings.hpp"
#include "storage/factory.hpp"

namespace vz::api {

// Assembles the services once per process (later calls return the same);
// discovers the plug-ins, opens and locks the database when one is used.
const Services& assemble_process_services(const ServiceSettings& settings);
// The assembled services; assembles them with default settings when none are.
const Services& process_services();

}  // namespace vz::api

namespace vz {

NodeRegistry& get_node_registry();
EventManager& get_event_manager();
ExecutionEngine& get_execution_engine();
CacheBudget& cache_budget();

// The tool's shared client: get_viruvi_client builds it (or fails with the
// reason its settings cannot be used) and connects it.
std::shared_ptr<ViruviClient> get_viruvi_client();
void configure_viruvi_client(std::variant<ViruviConfig, std::string> settings);
void close_viruvi_client();

// Back-end names used by later store creations; existing instances stay.
void configure_storage(StorageSettings settings);
const StorageSettings& storage_settings();

// The process-wide store of each kind, created on first use from the
// configured name.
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
