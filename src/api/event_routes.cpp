// /workflows/{workflow_id}/events: a workflow's progress as a Server-Sent
// Events stream, and how many such streams are open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>

#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "events/event_manager.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"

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
  WorkflowEventStream(std::shared_ptr<EventManager> events, std::string workflow_id)
      : events_(std::move(events)), workflow_id_(std::move(workflow_id)) {}

  ~WorkflowEventStream() override {
    if (!queue_) return;
    // Unsubscribing waits for the manager's lock, so it runs as a task of
    // its own on the loop the stream ran on.
    auto unsubscribe = [](std::shared_ptr<EventManager> events, std::string id,
                          EventQueuePtr queue) -> awaitable<void> {
      auto leave = events->unsubscribe(id, queue);
      co_await std::move(leave);
    };
    boost::asio::co_spawn(*executor_,
                          unsubscribe(events_, std::move(workflow_id_), std::move(queue_)),
                          boost::asio::detached);
  }

  awaitable<std::optional<std::string>> next() override {
    if (!queue_) {
      executor_ = co_await boost::asio::this_coro::executor;
      auto join = events_->subscribe(workflow_id_);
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
  std::shared_ptr<EventManager> events_;
  std::string workflow_id_;
  EventQueuePtr queue_;
  std::optional<boost::asio::any_io_executor> executor_;
};

// A stream a client may resume: each event carries its sequence number as
// its SSE id. Opened with a last event id, it first sends what the client
// missed from the workflow's journal, or an "event: reset" message when the
// journal no longer holds all of it; then live events. Events are sent once
// each, in their numbered order: a gap in what the queue delivers (the queue
// overflowed) is filled from the journal, or answered with a reset.
class ResumableEventStream : public http::ResponseStream {
 public:
  ResumableEventStream(std::shared_ptr<EventManager> events, std::string workflow_id,
                       std::optional<std::string> last_event_id)
      : events_(std::move(events)),
        workflow_id_(std::move(workflow_id)),
        last_event_id_(std::move(last_event_id)) {}

  ~ResumableEventStream() override {
    if (!queue_) return;
    auto unsubscribe = [](std::shared_ptr<EventManager> events, std::string id,
                          EventQueuePtr queue) -> awaitable<void> {
      auto leave = events->unsubscribe(id, queue);
      co_await std::move(leave);
    };
    boost::asio::co_spawn(*executor_,
                          unsubscribe(events_, std::move(workflow_id_), std::move(queue_)),
                          boost::asio::detached);
  }

  awaitable<std::optional<std::string>> next() override {
    if (!queue_) {
      executor_ = co_await boost::asio::this_coro::executor;
      auto join = events_->subscribe(workflow_id_);
      queue_ = co_await std::move(join);
      // Subscribed first, so nothing falls between the replay and the queue;
      // what both hold is sent once.
      start();
      co_return std::string(": connected\n\n");
    }
    // Everything ready goes out as one piece: a replay of the journal costs
    // one write, not one per event.
    for (;;) {
      while (auto event = queue_->try_pop()) accept(event);
      // The queue refused events while it was full: take them from the journal.
      if (queue_->take_overflow()) catch_up(0);
      if (!pending_.empty()) co_return std::exchange(pending_, std::string());
      auto wait = queue_->receive(kKeepAliveAfter);
      auto received = co_await std::move(wait);
      if (!received) co_return std::string(": keepalive\n\n");
      accept(*received);
    }
  }

 private:
  void start() {
    const EventManager& events = *events_;
    if (!last_event_id_) {
      last_sent_ = events.latest_sequence(workflow_id_);
      return;
    }
    std::uint64_t after = 0;
    const std::string& text = *last_event_id_;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), after);
    if (error != std::errc() || end != text.data() + text.size()) {
      reset(events.latest_sequence(workflow_id_));
      return;
    }
    last_sent_ = after;
    catch_up(0);
  }

  void accept(const std::shared_ptr<const WorkflowEvent>& event) {
    if (event->sequence <= last_sent_) return;  // replayed already
    if (event->sequence > last_sent_ + 1) catch_up(event->sequence - 1);
    if (event->sequence <= last_sent_) return;
    pending_ += event->to_resumable_sse_message();
    last_sent_ = event->sequence;
  }

  // Queues the journaled events after the last one sent, up to `up_to` (all
  // when 0), or a reset when the journal lacks some of them.
  void catch_up(std::uint64_t up_to) {
    EventManager::Replay replay = events_->events_after(workflow_id_, last_sent_, up_to);
    if (replay.reset) {
      reset(up_to == 0 ? replay.latest : up_to);
      return;
    }
    for (const auto& event : replay.events) {
      pending_ += event->to_resumable_sse_message();
      last_sent_ = event->sequence;
    }
  }

  // Tells the client that events are lost to it and that it should reload
  // the workflow's state; the stream goes on from `latest`.
  void reset(std::uint64_t latest) {
    pending_ += make_stream_reset_event(workflow_id_, last_sent_, latest, now_timestamp())
                    .to_resumable_sse_message();
    last_sent_ = latest;
  }

  static constexpr auto kKeepAliveAfter = 30s;
  std::shared_ptr<EventManager> events_;
  std::string workflow_id_;
  std::optional<std::string> last_event_id_;
  std::uint64_t last_sent_ = 0;  // sequence number of the last event sent (or skipped by a reset)
  std::string pending_;          // messages ready to go, in order
  EventQueuePtr queue_;
  std::optional<boost::asio::any_io_executor> executor_;
};

struct EventStreamQuery : WorkflowPath {
  bool resumable = false;
  std::optional<std::string> last_event_id;

  static constexpr std::string_view record_name = "EventStreamQuery";
  // Browsers send the last id they received in this header when they reconnect.
  static constexpr std::array header_fields{http::HeaderField{"last_event_id", "Last-Event-ID"}};
  static auto record_fields() {
    return std::tuple_cat(
        WorkflowPath::record_fields(),
        std::tuple{field(&EventStreamQuery::resumable, "resumable",
                         "Send each event's sequence number as its SSE id, and resume after the "
                         "Last-Event-ID header (or this last_event_id) when given"),
                   field(&EventStreamQuery::last_event_id, "last_event_id",
                         "With resumable: the id of the last event the client received; the "
                         "Last-Event-ID header wins over it")});
  }
};

// The records of the stream's data lines.
using EventStreamMessages = http::EventStream<std::variant<WorkflowEvent, StreamResetEvent>>;

awaitable<EventStreamMessages> event_stream(const Services& services,
                                            const EventStreamQuery& query) {
  auto lookup = services.engine->require_workflow(query.workflow_id);
  co_await std::move(lookup);
  std::shared_ptr<http::ResponseStream> stream;
  if (query.resumable)
    stream = std::make_shared<ResumableEventStream>(services.events, query.workflow_id,
                                                    query.last_event_id);
  else
    stream = std::make_shared<WorkflowEventStream>(services.events, query.workflow_id);
  co_return EventStreamMessages{
      {std::move(stream),
       {{"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}, {"X-Accel-Buffering", "no"}}}};
}

awaitable<SubscriberCountResponse> get_subscriber_count(const Services& services,
                                                        const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  co_await std::move(lookup);
  co_return SubscriberCountResponse{
      path.workflow_id,
      static_cast<std::int64_t>(services.events->get_subscriber_count(path.workflow_id))};
}

}  // namespace

void mount_event_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflow Events"});
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/{workflow_id}/events",
       .name = "event_stream",
       .summary = "Event Stream",
       .description =
           "The workflow's events as Server-Sent Events: \": connected\" first, then each event "
           "(a WorkflowEvent as its data line) as it happens, and \": keepalive\" after 30 s "
           "without one. Ends when the client leaves or the server shuts down. With "
           "resumable=true each event also carries its sequence number as its \"id:\" line; "
           "reconnecting with the Last-Event-ID header first sends the events missed since that "
           "id from the workflow's journal of recent events (VUROZIVOZE_EVENT_JOURNAL_SIZE, "
           "1,000 by default), or, when the journal no longer holds them all, one \"event: "
           "reset\" message telling the client to reload the workflow's state; then live "
           "events, each once and in order.",
       .response_content_type = "text/event-stream"},
      &event_stream));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{workflow_id}/events/subscribers",
                      .name = "get_subscriber_count",
                      .summary = "Get Subscriber Count",
                      .description = "How many event streams of the workflow are open."},
                     &get_subscriber_count));
}

}  // namespace vz::api
