// /workflows/{workflow_id}/events: a workflow's progress as a Server-Sent
// Events stream, and how many such streams are open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "api/routers.hpp"
#include "api/workflow_models.hpp"
#include "events/event_manager.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

// g++ 12 misreads Asio's coroutine frames as mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::api {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// One client's stream: subscribes when the body begins, then sends each event
// as it arrives and a keep-alive comment after 30 s of silence. It never ends
// by itself; when the client leaves or the server shuts down, the server
// cancels the pending read (ending the body properly in the latter case) and
// destroys the stream, which gives its queue back.
class WorkflowEventStream : public http::ResponseStream {
 public:
  explicit WorkflowEventStream(std::string workflow_id) : workflow_id_(std::move(workflow_id)) {}

  ~WorkflowEventStream() override {
    if (!queue_) return;
    // Unsubscribing waits for the manager's lock, so it runs as a task of
    // its own on the loop the stream ran on.
    auto unsubscribe = [](std::string id, EventQueuePtr queue) -> awaitable<void> {
      auto leave = get_event_manager().unsubscribe(id, queue);
      co_await std::move(leave);
    };
    boost::asio::co_spawn(*executor_, unsubscribe(std::move(workflow_id_), std::move(queue_)),
                          boost::asio::detached);
  }

  awaitable<std::optional<std::string>> next() override {
    if (!queue_) {
      executor_ = co_await boost::asio::this_coro::executor;
      auto join = get_event_manager().subscribe(workflow_id_);
      queue_ = co_await std::move(join);
      co_return std::string(": connected\n\n");
    }
    if (auto ready = queue_->try_pop()) co_return ready->to_sse_message();
    auto wait = queue_->receive(kKeepAliveAfter);
    const auto event = co_await std::move(wait);
    if (!event) co_return std::string(": keepalive\n\n");
    co_return (*event)->to_sse_message();
  }

 private:
  static constexpr auto kKeepAliveAfter = 30s;
  std::string workflow_id_;
  EventQueuePtr queue_;
  std::optional<boost::asio::any_io_executor> executor_;
};

awaitable<http::Streamed> event_stream(const WorkflowPath& path) {
  auto lookup = require_workflow(path.workflow_id);
  co_await std::move(lookup);
  co_return http::Streamed{
      std::make_shared<WorkflowEventStream>(path.workflow_id),
      {{"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}, {"X-Accel-Buffering", "no"}}};
}

awaitable<SubscriberCountResponse> get_subscriber_count(const WorkflowPath& path) {
  auto lookup = require_workflow(path.workflow_id);
  co_await std::move(lookup);
  co_return SubscriberCountResponse{
      path.workflow_id,
      static_cast<std::int64_t>(get_event_manager().get_subscriber_count(path.workflow_id))};
}

}  // namespace

void mount_event_routes(http::App& app) {
  auto group = app.group("/workflows", {"Workflow Events"});
  group.add(http::endpoint<WorkflowPath, http::NoBody, http::Streamed>(
      {.method = "GET",
       .path = "/{workflow_id}/events",
       .name = "event_stream",
       .summary = "Event Stream",
       .description = "The workflow's events as Server-Sent Events: \": connected\" first, then "
                      "each event (a WorkflowEvent as its data line) as it happens, and "
                      "\": keepalive\" after 30 s without one. Ends when the client leaves or the "
                      "server shuts down.",
       .response_content_type = "text/event-stream"},
      &event_stream));
  group.add(http::endpoint<WorkflowPath, http::NoBody, SubscriberCountResponse>(
      {.method = "GET",
       .path = "/{workflow_id}/events/subscribers",
       .name = "get_subscriber_count",
       .summary = "Get Subscriber Count",
       .description = "How many event streams of the workflow are open."},
      &get_subscriber_count));
}

}  // namespace vz::api
