#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace vz {

class RunObserver;
class CacheBudget;
class ExecutorChoice;

// What a node reaches outside itself, handed down by whoever assembles the
// service: where status changes are reported, the budget its cached outputs
// count against, where its work runs, and the shared services some node types need (the CAD
// tool's client, for one). A graph gives its environment to every node it
// takes; a node outside any graph has none and reports to nobody.
//
// Immutable once shared: build it, then hand it out as a const pointer.
class NodeEnvironment {
 public:
  std::shared_ptr<RunObserver> observer;
  std::shared_ptr<CacheBudget> cache_budget;
  // Where each node's work runs; none: in the service, on the node itself.
  std::shared_ptr<ExecutorChoice> executors;

  // A shared service by its type; null when the assembly gave none.
  template <class Service>
  std::shared_ptr<Service> find() const {
    const auto it = services_.find(std::type_index(typeid(Service)));
    return it == services_.end() ? nullptr : std::static_pointer_cast<Service>(it->second);
  }
  template <class Service>
  void provide(std::shared_ptr<Service> service) {
    services_.insert_or_assign(std::type_index(typeid(Service)), std::move(service));
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

using NodeEnvironmentPtr = std::shared_ptr<const NodeEnvironment>;

}  // namespace vz
