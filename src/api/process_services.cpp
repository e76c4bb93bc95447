/*
 * Builds the service's shared objects once and hands them out through free functions. Assembly
 * registers the plug-ins, stores the storage settings, opens the database, wires events, cache
 * budget and executors into an engine, and publishes the result through `assembled`. The accessors
 * for events, engine, cache budget and client go through process_services, which assembles on
 * demand. The registry and the three stores do not: they are created on first use, so storage
 * settings must be in place before the first store is asked for.
 */
#include "api/process_services.hpp"

#include <mutex>

#include "service/event_observer.hpp"
#include "storage/factory.hpp"
#include "storage/sqlite_storage.hpp"

namespace vz {
namespace {

// Every instance here is deliberately never destroyed: event streams,
// background runs and the client's pooled sockets may still reach them while
// the loop is torn down.

NodeRegistry& registry_instance() {
  static auto* registry = new NodeRegistry();
  return *registry;
}

StorageSettings& configured_storage() {
  static auto* settings = new StorageSettings();
  return *settings;
}

// A null member means that store has not been created yet or was reset; the matching getter then
// fills it.
struct StoreInstances {
  std::shared_ptr<DataSetStorage> dataset;
  std::shared_ptr<WorkflowStorage> workflow;
  std::shared_ptr<UIStoreStorage> ui_store;
};

StoreInstances& stores() {
  static auto* held = new StoreInstances();
  return *held;
}

StoreFactory store_factory() { return StoreFactory(configured_storage(), registry_instance()); }

// Set as the last step of assembly, so a non-null pointer means everything behind it is wired.
api::Services* assembled = nullptr;

}  // namespace

namespace api {

const Services& assemble_process_services(const ServiceSettings& settings) {
  // Only the first successful call uses its settings. If assembly throws, the flag stays unset and
  // the next call starts again. Code run inside must not call process_services: `assembled` is
  // still null, so it would enter call_once a second time.
  static std::once_flag once;
  std::call_once(once, [&settings] {
    // Plug-ins first: the database's workflows are rebuilt with their types.
    NodeRegistry& registry = registry_instance();
    discover_and_register_nodes(registry, settings.nodes_dir);
    // Has to come before the first store_factory call below, which reads these settings.
    configure_storage(settings.storage);
    // The database is locked now: a second service on it stops here.
    static std::shared_ptr<SqliteDatabase> held_database = store_factory().open_database();

    auto* services = new Services();
    services->registry = &registry;
    services->events = std::make_shared<EventManager>();
    services->events->set_journal_capacity(event_journal_capacity_setting());
    services->cache_budget = std::make_shared<CacheBudget>();
    services->cache_budget->set_max_bytes(cache_max_bytes_setting());
    services->viruvi = std::make_shared<SharedViruviClient>(settings.viruvi);

    auto environment = std::make_shared<NodeEnvironment>();
    environment->observer = std::make_shared<EventObserver>(services->events);
    environment->cache_budget = services->cache_budget;
    environment->provide(services->viruvi);
    // Built after the plug-ins are registered and before the environment copies the pointer, which
    // would otherwise be null.
    services->executors = executors::build_executors(registry, settings.executors);
    environment->executors = services->executors;
    services->node_executors =
        store_factory().create_node_executor_storage(storage_settings().workflow_storage_type);
    // Replays the stored choices into the new executor set. The try sits inside the loop so that
    // one rejected choice does not keep the rest from being applied.
    for (const NodeExecutorChoice& kept : services->node_executors->stored_node_executors()) {
      try {
        services->executors->set_node_choice(kept.workflow_id, kept.node_id, kept.executor);
      } catch (const InvalidArgument&) {
        // An executor this service no longer has: the node runs on its type's
        // or the default, and the kept choice stays for a service that has it.
      }
    }

    // The engine receives the current workflow store itself, so a later set_workflow_storage does
    // not change the one passed here. The UI store below is looked up through a function instead.
    services->engine =
        std::make_shared<ExecutionEngine>(get_workflow_storage(), environment, services->events);
    services->ui_store = [] { return get_ui_store_storage(); };
    assembled = services;
  });
  return *assembled;
}

const Services& process_services() {
  return assembled ? *assembled : assemble_process_services(read_service_settings());
}

}  // namespace api

NodeRegistry& get_node_registry() { return registry_instance(); }
EventManager& get_event_manager() { return *api::process_services().events; }
ExecutionEngine& get_execution_engine() { return *api::process_services().engine; }
CacheBudget& cache_budget() { return *api::process_services().cache_budget; }

std::shared_ptr<ViruviClient> get_viruvi_client() { return api::process_services().viruvi->get(); }
void configure_viruvi_client(std::variant<ViruviConfig, std::string> settings) {
  api::process_services().viruvi->configure(std::move(settings));
}
void close_viruvi_client() {
  // Tests `assembled` directly, so closing never assembles the services just to shut a client
  // down.
  if (assembled) assembled->viruvi->close();
}

void configure_storage(StorageSettings settings) { configured_storage() = std::move(settings); }
const StorageSettings& storage_settings() { return configured_storage(); }

std::shared_ptr<DataSetStorage> get_dataset_storage() {
  // A reference to the slot, not a copy, so the assignment below is what later calls find.
  auto& held = stores().dataset;
  if (!held) held = store_factory().create_dataset_storage(storage_settings().dataset_storage_type);
  return held;
}

std::shared_ptr<WorkflowStorage> get_workflow_storage() {
  auto& held = stores().workflow;
  if (!held)
    held = store_factory().create_workflow_storage(storage_settings().workflow_storage_type);
  return held;
}

std::shared_ptr<UIStoreStorage> get_ui_store_storage() {
  auto& held = stores().ui_store;
  if (!held)
    held = store_factory().create_ui_store_storage(storage_settings().ui_store_storage_type);
  return held;
}

void reset_dataset_storage() { stores().dataset.reset(); }
void reset_workflow_storage() { stores().workflow.reset(); }
void reset_ui_store_storage() { stores().ui_store.reset(); }

void set_dataset_storage(std::shared_ptr<DataSetStorage> storage) {
  stores().dataset = std::move(storage);
}
void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage) {
  stores().workflow = std::move(storage);
}
void set_ui_store_storage(std::shared_ptr<UIStoreStorage> storage) {
  stores().ui_store = std::move(storage);
}

}  // namespace vz
