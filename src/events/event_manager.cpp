#include "events/event_manager.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "vurozivoze/core/log.hpp"

namespace vz {

namespace asio = boost::asio;
using SharedEvent = std::shared_ptr<const WorkflowEvent>;

// --- EventQueue
//
// A fixed ring of kCapacity slots plus a timer the reader sleeps on; a push
// wakes the reader by cancelling that timer. Nothing the queue holds is ever
// inside a cancellable operation: an event is either in the ring or was
// refused by try_push, so a time limit can never lose one. (Asio 1.81's
// experimental channel cannot give that: after a receive on an empty
// buffered channel is cancelled, the channel refuses every try_send until
// the next receive starts, so a stream between two reads would drop events
// into a queue that is not full.)

struct EventQueue::Waker {
  explicit Waker(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;  // the reader waits on it for at most its time limit
};

namespace {

// Clears the reader's waiting mark however the wait ends.
struct WaitingMark {
  explicit WaitingMark(bool& flag) : flag_(flag) { flag_ = true; }
  ~WaitingMark() { flag_ = false; }
  bool& flag_;
};

}  // namespace

EventQueue::EventQueue(asio::any_io_executor executor)
    : waker_(std::make_unique<Waker>(std::move(executor))) {}

EventQueue::~EventQueue() = default;

void EventQueue::wake_reader() { waker_->timer.cancel(); }

asio::awaitable<std::optional<SharedEvent>> EventQueue::receive(
    std::chrono::steady_clock::duration timeout) {
  if (auto event = try_pop()) co_return event;
  // Nothing can arrive without a suspension: a zero limit is a plain poll.
  if (timeout <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;

  waker_->timer.expires_after(timeout);
  {
    WaitingMark waiting(reader_waiting_);
    // Ends when the time passes, when a push cancels the wait, or when this
    // coroutine is cancelled; the ring tells which of the first two it was.
    co_await waker_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (auto event = try_pop()) co_return event;

  // An empty ring after a cancelled wait means the reader itself was
  // cancelled (its client went away): report that, as any Asio wait would.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::nullopt;
}

// --- EventManager

EventManager::EventManager() = default;
EventManager::~EventManager() = default;

asio::awaitable<EventQueuePtr> EventManager::subscribe(std::string workflow_id) {
  auto queue = std::make_shared<EventQueue>(co_await asio::this_coro::executor);
  co_await mutex_.lock();
  AsyncMutex::Unlock unlock(mutex_);
  // The new list is built before the table changes, so a failed allocation
  // leaves the table as it was.
  const auto entry = subscribers_.find(workflow_id);
  auto next = entry == subscribers_.end() ? std::make_shared<QueueList>()
                                          : std::make_shared<QueueList>(*entry->second);
  next->push_back(queue);
  subscribers_.insert_or_assign(std::move(workflow_id), std::move(next));
  co_return queue;
}

asio::awaitable<void> EventManager::unsubscribe(const std::string& workflow_id,
                                                const EventQueuePtr& queue) {
  co_await mutex_.lock();
  AsyncMutex::Unlock unlock(mutex_);
  const auto entry = subscribers_.find(workflow_id);
  if (entry == subscribers_.end()) co_return;
  const QueueList& list = *entry->second;
  const auto at = std::find(list.begin(), list.end(), queue);
  if (at == list.end()) co_return;
  if (list.size() == 1) {
    subscribers_.erase(entry);
    co_return;
  }
  auto next = std::make_shared<QueueList>();
  next->reserve(list.size() - 1);
  next->insert(next->end(), list.begin(), at);
  next->insert(next->end(), at + 1, list.end());
  entry->second = std::move(next);
}

asio::awaitable<void> EventManager::publish(WorkflowEvent event) {
  std::shared_ptr<const QueueList> queues;
  std::shared_ptr<const WorkflowEvent> shared;
  {
    if (!mutex_.try_lock()) co_await mutex_.lock();  // no coroutine frame when free
    AsyncMutex::Unlock unlock(mutex_);
    // Numbered and journaled in the same step as the snapshot, so queues
    // receive the events of a workflow in their numbered order.
    Journal& journal = journals_[event.workflow_id];
    event.sequence = ++journal.latest;
    shared = std::make_shared<const WorkflowEvent>(std::move(event));
    if (journal_capacity_ > 0) {
      if (journal.events.size() == journal_capacity_) journal.events.pop_front();
      journal.events.push_back(shared);
    }
    const auto entry = subscribers_.find(shared->workflow_id);
    if (entry == subscribers_.end()) co_return;  // nobody listens now
    queues = entry->second;
  }
  // Appending happens outside the mutex and never waits; a full queue drops
  // the event for that subscriber only. One immutable instance is shared by
  // every queue.
  for (const auto& queue : *queues) queue->try_push(shared);
}

EventManager::Replay EventManager::events_after(const std::string& workflow_id, std::uint64_t after,
                                                std::uint64_t up_to) const {
  Replay replay;
  const auto found = journals_.find(workflow_id);
  if (found == journals_.end()) {
    replay.reset = after > 0;
    return replay;
  }
  const Journal& journal = found->second;
  replay.latest = journal.latest;
  if (after > journal.latest) {
    replay.reset = true;
    return replay;
  }
  const std::uint64_t last = up_to == 0 ? journal.latest : std::min(up_to, journal.latest);
  if (after >= last) return replay;
  // Events after `after` are numbered contiguously; the journal's oldest
  // must not come after the first one wanted.
  const std::uint64_t oldest =
      journal.events.empty() ? journal.latest + 1 : journal.events.front()->sequence;
  if (oldest > after + 1) {
    replay.reset = true;
    return replay;
  }
  const std::size_t from = static_cast<std::size_t>(after + 1 - oldest);
  const std::size_t to = static_cast<std::size_t>(last + 1 - oldest);
  replay.events.assign(journal.events.begin() + static_cast<std::ptrdiff_t>(from),
                       journal.events.begin() + static_cast<std::ptrdiff_t>(to));
  return replay;
}

std::uint64_t EventManager::latest_sequence(const std::string& workflow_id) const {
  const auto found = journals_.find(workflow_id);
  return found == journals_.end() ? 0 : found->second.latest;
}

void EventManager::set_journal_capacity(std::size_t capacity) {
  journal_capacity_ = capacity;
  for (auto& [id, journal] : journals_)
    while (journal.events.size() > capacity) journal.events.pop_front();
}

asio::awaitable<void> EventManager::publish_node_status_change(
    std::string workflow_id, std::string node_id, std::string status,
    std::optional<std::string> error_message, std::optional<double> execution_time) {
  // Each event is made in a statement of its own, never inside the co_await
  // expression: g++ 12 destroys temporaries of a co_await expression twice.
  auto event = make_node_status_event(std::move(workflow_id), std::move(node_id), std::move(status),
                                      std::move(error_message), execution_time, now_timestamp());
  co_await publish(std::move(event));
}

asio::awaitable<void> EventManager::publish_workflow_started(std::string workflow_id) {
  auto event = make_workflow_started_event(std::move(workflow_id), now_timestamp());
  co_await publish(std::move(event));
}

asio::awaitable<void> EventManager::publish_workflow_completed(std::string workflow_id,
                                                               double total_execution_time) {
  auto event =
      make_workflow_completed_event(std::move(workflow_id), total_execution_time, now_timestamp());
  co_await publish(std::move(event));
}

asio::awaitable<void> EventManager::publish_workflow_failed(std::string workflow_id,
                                                            std::string error_message) {
  auto event =
      make_workflow_failed_event(std::move(workflow_id), std::move(error_message), now_timestamp());
  co_await publish(std::move(event));
}

std::size_t EventManager::get_subscriber_count(const std::string& workflow_id) const {
  const auto entry = subscribers_.find(workflow_id);
  return entry == subscribers_.end() ? 0 : entry->second->size();
}

std::size_t event_journal_capacity_setting() {
  const char* text = std::getenv("VUROZIVOZE_EVENT_JOURNAL_SIZE");
  if (!text) return EventManager::kDefaultJournalCapacity;
  const std::string_view view(text);
  std::size_t capacity = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), capacity);
  if (error == std::errc() && end == view.data() + view.size()) return capacity;
  log_warning("vurozivoze.events", "VUROZIVOZE_EVENT_JOURNAL_SIZE='" + std::string(view) +
                                       "' is not a whole number of events; keeping " +
                                       std::to_string(EventManager::kDefaultJournalCapacity));
  return EventManager::kDefaultJournalCapacity;
}

}  // namespace vz
