/*
 * Passes progress reports of nodes and workflow runs on to a shared EventManager, one publish call
 * per report. Each method moves its strings into that call, holds the returned awaitable in a
 * local and then awaits it, so a report finishes only when its publishing does. Exceptions are not
 * caught here and reach whoever awaits the report.
 */
#include "service/event_observer.hpp"

#include "vurozivoze/core/enum_traits.hpp"

namespace vz {

namespace asio = boost::asio;

// Each awaitable is made in its own statement: g++ 12 destroys string
// temporaries of a co_await expression twice.

EventObserver::EventObserver(std::shared_ptr<EventManager> events) : events_(std::move(events)) {}

asio::awaitable<void> EventObserver::node_status_changed(std::string workflow_id,
                                                         std::string node_id, NodeStatus status,
                                                         std::optional<std::string> error_message,
                                                         std::optional<double> execution_time) {
  // The status goes out as text, copied into a string of its own; the optional error and time are
  // passed on even when empty.
  auto publishing = events_->publish_node_status_change(std::move(workflow_id), std::move(node_id),
                                                        std::string(enum_to_string(status)),
                                                        std::move(error_message), execution_time);
  // The move is required: an awaitable cannot be copied and is consumed by the one co_await.
  co_await std::move(publishing);
}

asio::awaitable<void> EventObserver::workflow_started(std::string workflow_id) {
  auto publishing = events_->publish_workflow_started(std::move(workflow_id));
  co_await std::move(publishing);
}

asio::awaitable<void> EventObserver::workflow_completed(std::string workflow_id,
                                                        double total_execution_time) {
  auto publishing =
      events_->publish_workflow_completed(std::move(workflow_id), total_execution_time);
  co_await std::move(publishing);
}

asio::awaitable<void> EventObserver::workflow_failed(std::string workflow_id,
                                                     std::string error_message) {
  auto publishing =
      events_->publish_workflow_failed(std::move(workflow_id), std::move(error_message));
  co_await std::move(publishing);
}

}  // namespace vz
