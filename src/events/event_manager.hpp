#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "events/async_mutex.hpp"
#include "events/event_types.hpp"

namespace vz {

// One subscriber's bounded first-in first-out queue of events.
//
// The manager appends with try_push(), which never waits: a full queue drops
// the new event (the subscriber misses the newest events, not the oldest).
// The subscriber that asked for the queue is its only reader. Events are
// shared, immutable instances: every subscriber of a workflow holds the same
// one. A queue lives on the executor it was created with (its reader's timer
// runs there); both calls belong on that executor's thread.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  explicit EventQueue(boost::asio::any_io_executor executor);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends without waiting; false when the queue already holds kCapacity
  // events (the event is then dropped for this queue only).
  // Inline: the fan-out calls it once per subscriber and event.
  bool try_push(const std::shared_ptr<const WorkflowEvent>& event) {
    if (size_ == kCapacity) {
      overflowed_ = true;
      return false;
    }
    slots_[(head_ + size_) % kCapacity] = event;
    ++size_;
    if (reader_waiting_) wake_reader();
    return true;
  }

  // The oldest event without waiting, or null when the queue is empty; a
  // reader drains what is there with it before it waits with receive().
  std::shared_ptr<const WorkflowEvent> try_pop() {
    if (size_ == 0) return nullptr;
    std::shared_ptr<const WorkflowEvent> event = std::move(slots_[head_]);
    head_ = (head_ + 1) % kCapacity;
    --size_;
    return event;
  }

  // The next event, waiting at most `timeout` for one; nullopt when the time
  // passes first. An event that the queue has accepted is never lost to the
  // time limit: when both happen together the event is returned. One reader
  // at a time. Cancelling the reading coroutine ends the wait with
  // boost::system::system_error(operation_aborted); queued events stay.
  boost::asio::awaitable<std::optional<std::shared_ptr<const WorkflowEvent>>> receive(
      std::chrono::steady_clock::duration timeout);

  // True when an event was refused since the last call (then clears the
  // mark): a reader that can catch up elsewhere learns of the gap.
  bool take_overflow() { return std::exchange(overflowed_, false); }

 private:
  struct Waker;  // the reader's timer, kept out of this header
  void wake_reader();

  // The ring sits inline: publishing touches each subscriber's queue once, so
  // one less pointer to chase per subscriber is most of the fan-out's cost.
  std::array<std::shared_ptr<const WorkflowEvent>, kCapacity> slots_;
  std::size_t head_ = 0;  // oldest event
  std::size_t size_ = 0;
  bool reader_waiting_ = false;  // a push only touches the timer when someone waits
  bool overflowed_ = false;      // an event was refused since take_overflow()
  std::unique_ptr<Waker> waker_;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

// The process-wide publish/subscribe hub of workflow progress.
//
// Each subscriber of a workflow id owns one EventQueue; publishing copies the
// event into every queue subscribed to the event's workflow id at that
// moment. An event for a workflow without subscribers reaches no queue, and a
// plain subscriber gets no replay. No operation fails for a missing workflow,
// a missing queue or a full queue.
//
// Beside the queues, every published event gets the next sequence number of
// its workflow id (from 1) and goes into that id's journal, which keeps the
// most recent journal_capacity() events (1,000 unless set otherwise; 0 keeps
// none). Resumable streams replay from it what a client missed.
//
// Runs on one event loop: all members are called on its thread. The
// subscriber table is guarded by a cooperative mutex that is held only while
// the table changes or a publisher takes its snapshot, never while events are
// appended, so publishers and readers never block one another.
class EventManager {
 public:
  EventManager();
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // A new queue of capacity EventQueue::kCapacity on the calling coroutine's
  // executor, subscribed to `workflow_id` (which need not exist).
  boost::asio::awaitable<EventQueuePtr> subscribe(std::string workflow_id);
  // Removes `queue` (by identity); an unknown workflow id or queue is ignored.
  boost::asio::awaitable<void> unsubscribe(const std::string& workflow_id,
                                           const EventQueuePtr& queue);
  // Appends the event, without waiting, to every queue of its workflow id.
  boost::asio::awaitable<void> publish(WorkflowEvent event);

  // Build an event stamped with the current local time and publish it.
  boost::asio::awaitable<void> publish_node_status_change(
      std::string workflow_id, std::string node_id, std::string status,
      std::optional<std::string> error_message = std::nullopt,
      std::optional<double> execution_time = std::nullopt);
  boost::asio::awaitable<void> publish_workflow_started(std::string workflow_id);
  boost::asio::awaitable<void> publish_workflow_completed(std::string workflow_id,
                                                          double total_execution_time);
  boost::asio::awaitable<void> publish_workflow_failed(std::string workflow_id,
                                                       std::string error_message);

  // Queues currently subscribed to `workflow_id`, 0 if none. Reads the table
  // without the mutex, which is safe on the loop's thread.
  std::size_t get_subscriber_count(const std::string& workflow_id) const;

  // What a client that has seen the workflow's events up to `after` missed.
  struct Replay {
    // The journal no longer holds every event after `after` (or `after` is
    // beyond the newest sequence number): the client must reload the
    // workflow's state; `events` is then empty.
    bool reset = false;
    std::uint64_t latest = 0;  // the newest sequence number given out, 0 before the first
    std::vector<std::shared_ptr<const WorkflowEvent>> events;  // in order
  };
  // The journaled events of `workflow_id` numbered above `after`, up to and
  // including `up_to` (all of them when 0). On the loop's thread, without
  // waiting.
  Replay events_after(const std::string& workflow_id, std::uint64_t after,
                      std::uint64_t up_to = 0) const;
  // The newest sequence number given out for `workflow_id`; 0 before its
  // first event.
  std::uint64_t latest_sequence(const std::string& workflow_id) const;

  // Drops the journal of `workflow_id` (its workflow was deleted); numbering
  // starts again from 1.
  void forget_journal(const std::string& workflow_id) { journals_.erase(workflow_id); }

  // How many recent events each workflow's journal keeps. Shrinking drops the
  // oldest events at once.
  void set_journal_capacity(std::size_t capacity);
  std::size_t journal_capacity() const { return journal_capacity_; }

 private:
  // Each workflow's subscriber list is copy-on-write: subscribe and
  // unsubscribe (rare) build a new list, so a publisher's snapshot of the list
  // costs one reference count instead of one per subscriber. An id is present
  // only while it has at least one queue.
  using QueueList = std::vector<EventQueuePtr>;

  AsyncMutex mutex_;  // guards subscribers_ (writes and publishers' snapshots)
  std::unordered_map<std::string, std::shared_ptr<const QueueList>> subscribers_;

  // Changed only by publish, on the loop's thread; read there without waiting.
  struct Journal {
    std::deque<std::shared_ptr<const WorkflowEvent>> events;  // oldest first
    std::uint64_t latest = 0;  // sequence number of the newest event published
  };
  std::unordered_map<std::string, Journal> journals_;
  std::size_t journal_capacity_ = kDefaultJournalCapacity;

 public:
  static constexpr std::size_t kDefaultJournalCapacity = 1000;
};

// The journal capacity VUROZIVOZE_EVENT_JOURNAL_SIZE sets: a whole number of
// events; unset keeps the default, unreadable too (with a warning).
std::size_t event_journal_capacity_setting();

}  // namespace vz
