#include "events/event_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <vector>

#include "events/async_mutex.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SharedEvent = std::shared_ptr<const WorkflowEvent>;

// Long enough never to expire while the loop is busy, short enough that a
// failing test does not hang.
constexpr auto kWait = 2s;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// Runs `body` to completion on a fresh loop with a fresh manager. The manager
// is destroyed before the loop, because its queues live on that loop.
template <class Body>
void run_with_manager(Body&& body) {
  asio::io_context ioc;
  {
    EventManager manager;
    asio::co_spawn(ioc, body(manager), rethrow);
    ioc.run();
  }
}

// Everything the queue holds right now (a zero timeout never waits).
asio::awaitable<std::vector<SharedEvent>> drain(EventQueue& queue) {
  std::vector<SharedEvent> events;
  while (auto event = co_await queue.receive(0s)) events.push_back(std::move(*event));
  co_return events;
}

WorkflowEvent completed(const std::string& workflow_id, double seconds) {
  return make_workflow_completed_event(workflow_id, seconds, now_timestamp());
}

// The total time of a completed event.
double total_time(const WorkflowEvent& e) {
  return std::get<WorkflowCompletedData>(e.data).total_execution_time;
}

// The canonical JSON of an event's payload.
std::string payload_text(const WorkflowEvent& e) {
  std::string text;
  JsonWriter w(text, JsonStyle::Canonical);
  JsonCodec<EventData>::write(w, e.data);
  return text;
}

// The values of `total_execution_time` of completed events, in queue order.
std::vector<double> times_of(const std::vector<SharedEvent>& events) {
  std::vector<double> times;
  for (const auto& e : events) times.push_back(total_time(*e));
  return times;
}

std::vector<double> range(int from, int to) {
  std::vector<double> values;
  for (int i = from; i < to; ++i) values.push_back(i);
  return values;
}

TEST(EventManager, EventWithoutSubscribersIsDroppedAndNotReplayed) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    co_await m.publish_workflow_started("wf");
    EXPECT_EQ(m.get_subscriber_count("wf"), 0u);
    auto queue = co_await m.subscribe("wf");
    co_await m.publish_workflow_failed("wf", "boom");
    const auto events = co_await drain(*queue);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(!events.empty() && events[0]->event_type == EventType::WORKFLOW_FAILED);
    co_await m.unsubscribe("wf", queue);
  });
}

TEST(EventManager, EverySubscriberGetsEveryEventOnceInOrder) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    auto a = co_await m.subscribe("wf");
    auto b = co_await m.subscribe("wf");
    auto other = co_await m.subscribe("other");
    EXPECT_EQ(m.get_subscriber_count("wf"), 2u);
    for (int i = 0; i < 5; ++i) co_await m.publish(completed("wf", i));

    const auto got_a = co_await drain(*a);
    const auto got_b = co_await drain(*b);
    EXPECT_EQ(times_of(got_a), range(0, 5));
    EXPECT_EQ(times_of(got_b), range(0, 5));
    // One immutable instance per event, shared by the subscribers.
    for (std::size_t i = 0; i < got_a.size() && i < got_b.size(); ++i)
      EXPECT_EQ(got_a[i].get(), got_b[i].get());
    EXPECT_TRUE((co_await drain(*other)).empty());
  });
}

TEST(EventManager, FullQueueDropsNewerEventsForThatQueueOnly) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    auto slow = co_await m.subscribe("wf");
    auto fast = co_await m.subscribe("wf");
    for (int i = 0; i < 100; ++i) co_await m.publish(completed("wf", i));
    EXPECT_EQ(times_of(co_await drain(*fast)), range(0, 100));

    // `slow` holds 100 unread events: the 101st is dropped for it alone.
    co_await m.publish(completed("wf", 100));
    EXPECT_EQ(m.get_subscriber_count("wf"), 2u);

    // Once it has read one, it receives again.
    auto first = co_await slow->receive(0s);
    EXPECT_TRUE(first && total_time(**first) == 0.0);
    co_await m.publish(completed("wf", 101));

    auto expected = range(1, 100);
    expected.push_back(101);
    EXPECT_EQ(times_of(co_await drain(*slow)), expected);
    const std::vector<double> latest = {100, 101};
    EXPECT_EQ(times_of(co_await drain(*fast)), latest);
  });
}

TEST(EventManager, UnsubscribeRemovesOnlyThatQueueAndIgnoresUnknowns) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    auto a = co_await m.subscribe("wf");
    auto b = co_await m.subscribe("wf");
    co_await m.unsubscribe("wf", a);
    co_await m.unsubscribe("wf", a);    // no longer there: ignored
    co_await m.unsubscribe("nope", b);  // unknown workflow: ignored
    EXPECT_EQ(m.get_subscriber_count("wf"), 1u);

    co_await m.publish(completed("wf", 1));
    EXPECT_TRUE((co_await drain(*a)).empty());
    EXPECT_EQ((co_await drain(*b)).size(), 1u);

    co_await m.unsubscribe("wf", b);
    EXPECT_EQ(m.get_subscriber_count("wf"), 0u);
    co_await m.unsubscribe("wf", b);
    EXPECT_EQ(m.get_subscriber_count("wf"), 0u);
    co_await m.publish(completed("wf", 2));
    EXPECT_TRUE((co_await drain(*b)).empty());

    // The id can be subscribed again after it left the table.
    auto c = co_await m.subscribe("wf");
    EXPECT_EQ(m.get_subscriber_count("wf"), 1u);
    co_await m.unsubscribe("wf", c);
  });
}

TEST(EventManager, PublishersBuildTheirPayloadsWithNullsForAbsentValues) {
  using Publish = std::function<asio::awaitable<void>(EventManager&)>;
  struct Case {
    Publish publish;
    EventType type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {[](EventManager& m) { return m.publish_node_status_change("wf", "n1", "running"); },
       EventType::NODE_STATUS_CHANGED,
       R"({"node_id": "n1", "status": "running", "error_message": null, "execution_time": null})"},
      {[](EventManager& m) {
         return m.publish_node_status_change("wf", "n1", "failed", "bad", 1.5);
       },
       EventType::NODE_STATUS_CHANGED,
       R"({"node_id": "n1", "status": "failed", "error_message": "bad", "execution_time": 1.5})"},
      {[](EventManager& m) { return m.publish_workflow_started("wf"); },
       EventType::WORKFLOW_STARTED, "{}"},
      {[](EventManager& m) { return m.publish_workflow_completed("wf", 2.0); },
       EventType::WORKFLOW_COMPLETED, R"({"total_execution_time": 2.0})"},
      {[](EventManager& m) { return m.publish_workflow_failed("wf", "boom"); },
       EventType::WORKFLOW_FAILED, R"({"error_message": "boom"})"},
  };
  for (const auto& c : cases) {
    run_with_manager([&](EventManager& m) -> asio::awaitable<void> {
      auto queue = co_await m.subscribe("wf");
      co_await c.publish(m);
      const auto events = co_await drain(*queue);
      EXPECT_EQ(events.size(), 1u);
      if (events.size() != 1) co_return;
      const WorkflowEvent& e = *events[0];
      EXPECT_EQ(e.event_type, c.type);
      EXPECT_EQ(e.workflow_id, "wf");
      EXPECT_EQ(payload_text(e), c.data);
      Timestamp parsed;
      EXPECT_TRUE(parse_timestamp(e.timestamp, parsed)) << e.timestamp;
    });
  }
}

TEST(WorkflowEvent, TimestampHasAFractionOnlyWhenMicrosecondsAreNotZero) {
  Timestamp t;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22", t));
  EXPECT_EQ(make_workflow_started_event("wf", t).timestamp, "2024-05-01T14:03:22");
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.000100", t));
  EXPECT_EQ(make_workflow_started_event("wf", t).timestamp, "2024-05-01T14:03:22.000100");
}

TEST(WorkflowEvent, SseMessageText) {
  Timestamp whole, fraction;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22", whole));
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.153001", fraction));

  EXPECT_EQ(make_workflow_started_event("wf_1", whole).to_sse_message(),
            "event: workflow_started\n"
            R"(data: {"event_type": "workflow_started", "workflow_id": "wf_1", )"
            R"("timestamp": "2024-05-01T14:03:22", "data": {}})"
            "\n\n");

  // Non-ASCII as \uXXXX (U+1F600 as its surrogate pair), the shortest
  // round-trip number.
  EXPECT_EQ(make_node_status_event("wf_1", "node_1", "failed", "caf\u00e9 \U0001F600 \"x\"",
                                   0.1 + 0.2, fraction)
                .to_sse_message(),
            "event: node_status_changed\n"
            R"(data: {"event_type": "node_status_changed", "workflow_id": "wf_1", )"
            R"("timestamp": "2024-05-01T14:03:22.153001", "data": {"node_id": "node_1", )"
            R"("status": "failed", "error_message": "caf\u00e9 \ud83d\ude00 \"x\"", )"
            R"("execution_time": 0.30000000000000004}})"
            "\n\n");
}

// Every kind of event as its stream and its journal send it, to the byte:
// explicit nulls, the members in their order, numbers in their shortest form
// (always with a point or an exponent).
TEST(WorkflowEvent, MessageOfEachKindToTheByte) {
  Timestamp at;
  ASSERT_TRUE(parse_timestamp("2024-05-01T14:03:22.153001", at));
  const std::string head =
      R"(", "workflow_id": "wf_1", "timestamp": "2024-05-01T14:03:22.153001", )";
  const struct {
    WorkflowEvent event;
    std::string data;
  } cases[] = {
      {make_node_status_event("wf_1", "node_1", "running", std::nullopt, std::nullopt, at),
       R"({"node_id": "node_1", "status": "running", "error_message": null, )"
       R"("execution_time": null})"},
      {make_node_status_event("wf_1", "node_1", "completed", std::nullopt, 2.0, at),
       R"({"node_id": "node_1", "status": "completed", "error_message": null, )"
       R"("execution_time": 2.0})"},
      {make_node_status_event("wf_1", "node_1", "failed", "bad", 1e-05, at),
       R"({"node_id": "node_1", "status": "failed", "error_message": "bad", )"
       R"("execution_time": 1e-05})"},
      {make_workflow_started_event("wf_1", at), "{}"},
      {make_workflow_completed_event("wf_1", 12.0, at), R"({"total_execution_time": 12.0})"},
      {make_workflow_completed_event("wf_1", 1e+16, at), R"({"total_execution_time": 1e+16})"},
      {make_workflow_failed_event("wf_1", "line\nbreak \"q\" \u00e9", at),
       R"({"error_message": "line\nbreak \"q\" \u00e9"})"},
  };
  for (const auto& c : cases) {
    const std::string type(enum_to_string(c.event.event_type));
    const std::string message = "event: " + type + "\ndata: {\"event_type\": \"" + type + head +
                                "\"data\": " + c.data + "}\n\n";
    EXPECT_EQ(c.event.to_sse_message(), message);
    WorkflowEvent numbered = c.event;
    numbered.sequence = 42;
    EXPECT_EQ(numbered.to_resumable_sse_message(), "id: 42\n" + message);
  }
}

TEST(EventQueue, ReceiveTimesOutWhenIdleAndReturnsAnEventThatArrivesWhileWaiting) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    auto queue = co_await m.subscribe("wf");
    EXPECT_FALSE(co_await queue->receive(1ms));
    // A time limit that passed leaves the queue accepting events.
    co_await m.publish(completed("wf", 6));
    auto first = co_await queue->receive(0s);
    EXPECT_TRUE(first && total_time(**first) == 6.0);

    // An event published while the reader waits ends the wait at once: within
    // a few turns of the loop, not at the (hour-long) time limit.
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal stop;
    SharedEvent got;
    bool done = false;
    asio::co_spawn(ex, queue->receive(std::chrono::hours(1)),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr, std::optional<SharedEvent> e) {
                         if (e) got = *e;
                         done = true;
                       }));
    co_await asio::post(ex, asio::use_awaitable);  // the reader is waiting now
    co_await m.publish(completed("wf", 7));
    for (int turn = 0; turn < 10 && !done; ++turn) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_TRUE(done);
    EXPECT_TRUE(got && total_time(*got) == 7.0);
    if (!done) stop.emit(asio::cancellation_type::terminal);
    while (!done) co_await asio::post(ex, asio::use_awaitable);
  });
}

// The time limit and the event complete in the same pass of the loop: the
// event handed to the waiting reader must come back from receive() or stay
// readable, never vanish.
TEST(EventQueue, EventAcceptedAsTheTimeLimitExpiresIsNotLost) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    auto queue = co_await m.subscribe("wf");
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 50; ++round) {
      int seen = 0;
      bool done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            if (co_await queue->receive(1ns)) ++seen;  // a real (already expired) wait
            done = true;
          },
          rethrow);
      // Runs after the reader has started waiting, before its timer is seen.
      queue->try_push(std::make_shared<const WorkflowEvent>(completed("wf", round)));
      asio::steady_timer settle(ex, 1ms);
      while (!done) co_await settle.async_wait(asio::use_awaitable);
      seen += static_cast<int>((co_await drain(*queue)).size());
      EXPECT_EQ(seen, 1) << "round " << round;
    }
  });
}

// A stream whose client goes away cancels its reader; the wait must end
// at once rather than at the time limit.
TEST(EventQueue, CancellingTheReaderEndsItsWait) {
  run_with_manager([](EventManager& m) -> asio::awaitable<void> {
    auto queue = co_await m.subscribe("wf");
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal stop;
    std::exception_ptr ended;
    bool done = false;
    asio::co_spawn(ex, queue->receive(std::chrono::hours(1)),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&](std::exception_ptr e, std::optional<SharedEvent>) {
                         ended = e;
                         done = true;
                       }));
    asio::steady_timer settle(ex, 1ms);
    co_await settle.async_wait(asio::use_awaitable);
    stop.emit(asio::cancellation_type::terminal);
    while (!done) co_await settle.async_wait(asio::use_awaitable);
    EXPECT_TRUE(ended);
    try {
      if (ended) std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // The queue itself is untouched and still delivers.
    co_await m.publish(completed("wf", 1));
    EXPECT_EQ((co_await drain(*queue)).size(), 1u);
  });
}

TEST(AsyncMutex, WaitersTakeTheMutexInTurnWhenTheHolderSuspends) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> steps;
  auto holder = [&](std::string name) -> asio::awaitable<void> {
    co_await mutex.lock();
    AsyncMutex::Unlock unlock(mutex);
    steps.push_back(name + " in");
    asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
    co_await pause.async_wait(asio::use_awaitable);
    steps.push_back(name + " out");
  };
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(ioc, holder(name), rethrow);
  ioc.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(mutex.locked());
}

}  // namespace
}  // namespace vz
