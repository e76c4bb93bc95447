/*
 * Connects running workflows to the event manager: coroutines that override the run callbacks
 * cover a node's status change and the start, completion and failure of a run, and all share one
 * EventManager.
 */
#pragma once

#include <memory>

#include "events/event_manager.hpp"
#include "nodes/run_observer.hpp"

namespace vz {

// The run observer of the service: every report becomes a workflow event
// published to the workflow's subscribers and journal.
class EventObserver final : public RunObserver {
 public:
  explicit EventObserver(std::shared_ptr<EventManager> events);

  // The strings are taken by value, so the coroutine frame owns them and the caller's own may end
  // while it is suspended.
  boost::asio::awaitable<void> node_status_changed(std::string workflow_id, std::string node_id,
                                                   NodeStatus status,
                                                   std::optional<std::string> error_message,
                                                   std::optional<double> execution_time) override;
  boost::asio::awaitable<void> workflow_started(std::string workflow_id) override;
  boost::asio::awaitable<void> workflow_completed(std::string workflow_id,
                                                  double total_execution_time) override;
  boost::asio::awaitable<void> workflow_failed(std::string workflow_id,
                                               std::string error_message) override;

 private:
  std::shared_ptr<EventManager> events_;
};

}  // namespace vz
