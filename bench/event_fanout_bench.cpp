// Fans 10,000 events out to 100 subscribers of one workflow, next to a
// baseline on the same data in the same run, and reports two rates:
//  - "fan-out": publications per second, the publisher's side only (the part
//    that sits on a workflow's path);
//  - "fan-out and read": the same with every subscriber also taking each
//    event from its queue, the end-to-end cost.
// Ours is EventManager::publish (mutex, snapshot of the subscriber list, one
// shared immutable event, a non-waiting append to each queue) and
// EventQueue::try_pop, falling back to receive on an empty queue. The baseline is the same work with no event loop: one
// shared_ptr of the same event pushed into 100 preallocated ring buffers of
// capacity 100, then popped. Both build one shared event per publication from
// the same prototype, so the figures compare the fan-out machinery only.
// Subscribers read after every 100 events, which keeps every queue below its
// capacity: no event is dropped on either side.

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_report.hpp"
#include "events/event_manager.hpp"

namespace {

namespace asio = boost::asio;
using SharedEvent = std::shared_ptr<const vz::WorkflowEvent>;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 10'000;
constexpr int kSubscribers = 100;
constexpr int kBatch = static_cast<int>(vz::EventQueue::kCapacity);
constexpr int kRepeats = 5;

// Keeps the optimiser from dropping reads whose result is otherwise unused.
volatile std::size_t g_sink;

// Best (least disturbed) seconds of the publishing phases and of whole runs.
struct Timing {
  double publish = 1e300;
  double total = 1e300;
  void add(Clock::duration publish_took, Clock::duration total_took) {
    publish = std::min(publish, std::chrono::duration<double>(publish_took).count());
    total = std::min(total, std::chrono::duration<double>(total_took).count());
  }
};

// A fixed-capacity ring of shared events: the least a bounded queue can cost.
class Ring {
 public:
  bool push(SharedEvent e) {
    if (size_ == slots_.size()) return false;
    slots_[(head_ + size_++) % slots_.size()] = std::move(e);
    return true;
  }
  SharedEvent pop() {
    if (size_ == 0) return nullptr;
    SharedEvent e = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return e;
  }

 private:
  std::array<SharedEvent, vz::EventQueue::kCapacity> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

Timing measure_baseline(const vz::WorkflowEvent& prototype) {
  std::vector<Ring> rings(kSubscribers);
  Timing timing;
  for (int r = 0; r < kRepeats; ++r) {
    std::size_t sink = 0;
    Clock::duration publishing{};
    const auto start = Clock::now();
    for (int done = 0; done < kEvents; done += kBatch) {
      const auto batch_start = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        const auto shared = std::make_shared<const vz::WorkflowEvent>(prototype);
        for (auto& ring : rings) ring.push(shared);
      }
      publishing += Clock::now() - batch_start;
      for (auto& ring : rings)
        for (int i = 0; i < kBatch; ++i)
          if (auto e = ring.pop()) sink += e->workflow_id.size();
    }
    timing.add(publishing, Clock::now() - start);
    g_sink = sink;
  }
  return timing;
}

asio::awaitable<void> measure_ours(const vz::WorkflowEvent& prototype, Timing& timing) {
  vz::EventManager manager;
  std::vector<vz::EventQueuePtr> queues;
  for (int s = 0; s < kSubscribers; ++s)
    queues.push_back(co_await manager.subscribe(prototype.workflow_id));

  for (int r = 0; r < kRepeats; ++r) {
    std::size_t sink = 0;
    Clock::duration publishing{};
    const auto start = Clock::now();
    for (int done = 0; done < kEvents; done += kBatch) {
      const auto batch_start = Clock::now();
      for (int i = 0; i < kBatch; ++i) co_await manager.publish(prototype);
      publishing += Clock::now() - batch_start;
      for (auto& queue : queues)
        for (int i = 0; i < kBatch; ++i) {
          // A reader drains without waiting and waits only on an empty queue.
          if (auto e = queue->try_pop()) {
            sink += e->workflow_id.size();
          } else if (auto waited = co_await queue->receive(std::chrono::seconds(1))) {
            sink += (*waited)->workflow_id.size();
          }
        }
    }
    timing.add(publishing, Clock::now() - start);
    g_sink = sink;
  }
  for (auto& queue : queues) co_await manager.unsubscribe(prototype.workflow_id, queue);
}

}  // namespace

int main() {
  // A typical node event: the most frequent kind in a run.
  const vz::WorkflowEvent prototype =
      vz::make_node_status_event("workflow_1714572202153", "node_1714572202154", "completed",
                                 std::nullopt, 0.25, vz::now_timestamp());

  const Timing base = measure_baseline(prototype);

  Timing ours;
  asio::io_context ioc;
  asio::co_spawn(ioc, measure_ours(prototype, ours), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();

  // Goal 0.5 for the publisher: one coroutine call per event and a bounds
  // check per subscriber may cost about as much again as bare ring pushes;
  // below half, the fan-out would be doing per-subscriber work it should not
  // (copying the event or the subscriber list, touching timers).
  vz::bench::report("event fan-out, 100 subscribers", kEvents / ours.publish, "events/s",
                    kEvents / base.publish, 0.5);
  // Goal 0.5 end to end: reads outnumber publications 100 to 1, and a reader
  // that finds events waiting takes them without a coroutine call, so the
  // whole path should stay within twice the bare rings' cost.
  vz::bench::report("event fan-out and read, 100 subscribers", kEvents / ours.total, "events/s",
                    kEvents / base.total, 0.5);
  return 0;
}
