#pragma once

// The objects the routes work with, assembled once (api/application.cpp)
// with every dependency explicit, and handed to each router.

#include <functional>
#include <memory>

#include "events/event_manager.hpp"
#include "executors/executor_set.hpp"
#include "http/endpoint.hpp"
#include "integrations/viruvi_client.hpp"
#include "nodes/cache_budget.hpp"
#include "nodes/registry.hpp"
#include "service/execution_engine.hpp"
#include "storage/storage.hpp"

namespace vz::api {

struct Services {
  NodeRegistry* registry = nullptr;
  std::shared_ptr<EventManager> events;
  std::shared_ptr<CacheBudget> cache_budget;
  std::shared_ptr<SharedViruviClient> viruvi;
  std::shared_ptr<ExecutionEngine> engine;
  // Where each node's work runs, and each node's own choice.
  std::shared_ptr<executors::ExecutorSet> executors;
  // Where the nodes' own choices are kept, so that they survive a restart.
  std::shared_ptr<NodeExecutorStorage> node_executors;
  // The UI store of the moment: read on every request, so that a store
  // installed later (set_ui_store_storage) serves the next request.
  std::function<std::shared_ptr<UIStoreStorage>()> ui_store;
};

// A route whose handler takes the services first, then its own arguments:
// the parameter, body and result types are read off the rest of its
// signature (http::endpoint), and the handler is bound to `services`.
template <class Result, class... Args>
http::Route endpoint(const Services& services, http::Route route,
                     boost::asio::awaitable<Result> (*handler)(const Services&, Args...)) {
  using Records = http::route_records<Args...>;
  return http::endpoint<typename Records::params, typename Records::body, Result>(
      std::move(route), std::bind_front(handler, std::cref(services)));
}
// The same for a handler that answers without waiting.
template <class Result, class... Args>
requires(!http::detail::is_awaitable<Result>::value) http::Route
    endpoint(const Services& services, http::Route route,
             Result (*handler)(const Services&, Args...)) {
  using Records = http::route_records<Args...>;
  return http::endpoint<typename Records::params, typename Records::body, Result>(
      std::move(route), std::bind_front(handler, std::cref(services)));
}

}  // namespace vz::api
