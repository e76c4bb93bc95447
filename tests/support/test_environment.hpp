#pragma once

// A node environment like the one the service assembles: run and node
// reports become events of an event manager of its own, and cached outputs
// count against a cache budget of its own. One per test program.

#include <memory>

#include "events/event_manager.hpp"
#include "nodes/cache_budget.hpp"
#include "service/event_observer.hpp"
#include "vurozivoze/nodes/node_environment.hpp"

namespace vz::testing {

struct TestEnvironment {
  std::shared_ptr<EventManager> events = std::make_shared<EventManager>();
  std::shared_ptr<CacheBudget> budget = std::make_shared<CacheBudget>();
  NodeEnvironmentPtr environment = [this] {
    auto made = std::make_shared<NodeEnvironment>();
    made->observer = std::make_shared<EventObserver>(events);
    made->cache_budget = budget;
    return made;
  }();
};

inline const TestEnvironment& test_environment() {
  // Never destroyed: nodes held by statics may still report at exit.
  static const auto* environment = new TestEnvironment();
  return *environment;
}
inline EventManager& test_events() { return *test_environment().events; }
inline CacheBudget& test_budget() { return *test_environment().budget; }

}  // namespace vz::testing
