// Resumable event streams through the real application and server: ids on
// every event, replay after a reconnection, a reset when the journal lost
// what the client missed, and catching up after the queue overflowed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/process_services.hpp"
#include "event_reader.hpp"
#include "events/event_manager.hpp"
#include "service_test.hpp"
#include "support/schema_check.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/timestamp.hpp"

namespace vz::api {
namespace {

using vz::testing::RawConnection;
using vz::testing::TestResponse;
using Json = boost::json::value;

// One SSE message of a stream: its id line (empty without one), its event
// name and its data.
struct Message {
  std::string id;
  std::string event;
  Json data;
};

// A stream read over a raw connection with its chunked framing undone.
class SseClient {
 public:
  SseClient(unsigned short port, const std::string& target, const std::string& last_event_id = {})
      : connection_("127.0.0.1", port) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
    if (!last_event_id.empty()) request += "Last-Event-ID: " + last_event_id + "\r\n";
    connection_.send(request + "\r\n");
  }
  // Reads until the connected comment arrived.
  void wait_connected() {
    for (int i = 0; i < 400 && comments_.empty(); ++i) {
      raw_ += connection_.read_some(25);
      decode();
      if (body_.starts_with(": connected\n\n")) {
        comments_.push_back(": connected");
        body_.erase(0, 13);
      }
    }
  }
  // Reads until `count` messages arrived, or `rounds` reads of 25 ms found
  // too few.
  std::vector<Message> read(std::size_t count, int rounds = 400) {
    std::vector<Message> out;
    for (int i = 0; i < rounds && out.size() < count; ++i) {
      raw_ += connection_.read_some(25);
      decode();
      std::size_t end;
      while (out.size() < count && (end = body_.find("\n\n")) != std::string::npos) {
        const std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        if (block.starts_with(":")) {
          comments_.push_back(block);
          continue;
        }
        Message m;
        std::size_t at = 0;
        while (at < block.size()) {
          std::size_t nl = block.find('\n', at);
          if (nl == std::string::npos) nl = block.size();
          const std::string line = block.substr(at, nl - at);
          if (line.starts_with("id: ")) m.id = line.substr(4);
          if (line.starts_with("event: ")) m.event = line.substr(7);
          if (line.starts_with("data: ")) m.data = parse_json(line.substr(6));
          at = nl + 1;
        }
        if (blocks_.size() < 4) blocks_.push_back(block);
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  const std::vector<std::string>& comments() const { return comments_; }
  const std::vector<std::string>& first_blocks() const { return blocks_; }
  void close() { connection_.close(); }

 private:
  // Moves whole chunks from the raw bytes into the body.
  void decode() {
    if (!headers_done_) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      raw_.erase(0, end + 4);
      headers_done_ = true;
    }
    for (;;) {
      const std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (raw_.size() < line + 2 + size + 2) return;
      body_ += raw_.substr(line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  RawConnection connection_;
  std::string raw_, body_;
  bool headers_done_ = false;
  std::vector<std::string> comments_, blocks_;
};

std::string label(const Message& m) {
  if (m.event == "node_status_changed")
    return std::string(m.data.at("data").at("node_id").as_string()) + ":" +
           std::string(m.data.at("data").at("status").as_string());
  return m.event;
}

class EventResumeTest : public vz::testing::ServiceTest {
 protected:
  static std::string events_path(const std::string& wf) {
    return "/workflows/" + wf + "/events?resumable=true";
  }
};

TEST_F(EventResumeTest, AClientThatDropsMidRunAndReconnectsGetsEveryEventOnceInOrder) {
  const std::string wf = create("/workflows/", R"({"name":"resume"})", "workflow_id");
  const std::string source = add_node(wf, "flow_number_source");
  const std::string busy = add_node(wf, "flow_busy", R"({"seconds":0.3, "cache_enabled":false})");
  const std::string late = add_node(wf, "flow_number_source", R"({"value": 4})");
  const std::string sum = add_node(wf, "flow_sum");
  for (const auto& from : {source, busy, late})
    ASSERT_EQ(call("POST", "/workflows/" + wf + "/connections",
                   R"({"source_node_id":")" + from + R"(","target_node_id":")" + sum +
                       R"(","target_input_key":"values"})")
                  .status,
              201);
  SseClient reference(service_->port(), "/workflows/" + wf + "/events");
  SseClient first(service_->port(), events_path(wf));
  reference.wait_connected();
  first.wait_connected();
  ASSERT_FALSE(first.comments().empty());

  auto execution = std::async(std::launch::async, [&] {
    return call("POST", "/workflows/" + wf + "/execute?parallel=false");
  });
  // The client leaves once the long node runs; the rest of the run happens
  // while it is away.
  std::vector<Message> seen;
  while (seen.empty() || label(seen.back()) != busy + ":running") {
    auto more = first.read(1);
    ASSERT_EQ(more.size(), 1u);
    seen.push_back(std::move(more.front()));
  }
  first.close();
  ASSERT_EQ(execution.get().status, 200);

  SseClient second(service_->port(), events_path(wf), seen.back().id);
  const std::vector<Message> all = reference.read(10);
  ASSERT_EQ(all.size(), 10u);
  auto rest = second.read(all.size() - seen.size());
  seen.insert(seen.end(), rest.begin(), rest.end());

  ASSERT_EQ(seen.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(label(seen[i]), label(all[i])) << i;
    EXPECT_EQ(seen[i].id, std::to_string(i + 1)) << i;
    EXPECT_EQ(seen[i].data, all[i].data) << i;
  }
  EXPECT_EQ(label(seen.back()), "workflow_completed");
  // Nothing more than the run's events arrives.
  EXPECT_TRUE(second.read(1, 10).empty());
  // Without the parameter the stream is as before: no id lines.
  for (const auto& block : reference.first_blocks()) EXPECT_TRUE(block.starts_with("event: "));
  for (const auto& m : all) EXPECT_TRUE(m.id.empty());
}

TEST_F(EventResumeTest, ARunThatOutlivesItsDeletedWorkflowKeepsNumberingItsEvents) {
  const std::string wf = create("/workflows/", R"({"name":"deleted mid-run"})", "workflow_id");
  const std::string busy = add_node(wf, "flow_busy", R"({"seconds":0.3, "cache_enabled":false})");
  SseClient client(service_->port(), events_path(wf));
  client.wait_connected();
  auto execution =
      std::async(std::launch::async, [&] { return call("POST", "/workflows/" + wf + "/execute"); });
  std::vector<Message> seen;
  while (seen.empty() || label(seen.back()) != busy + ":running") {
    auto more = client.read(1);
    ASSERT_EQ(more.size(), 1u);
    seen.push_back(std::move(more.front()));
  }
  ASSERT_EQ(call("DELETE", "/workflows/" + wf).status, 204);

  // The rest of the run reaches the stream, numbered on from where it was.
  auto rest = client.read(2);
  seen.insert(seen.end(), rest.begin(), rest.end());
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].id, std::to_string(i + 1)) << i;
  EXPECT_EQ(label(seen[2]), busy + ":completed");
  EXPECT_EQ(label(seen.back()), "workflow_completed");
  EXPECT_EQ(execution.get().status, 200);

  // Once the run has ended nothing is kept for the deleted workflow.
  std::uint64_t latest = 1;
  for (int i = 0; i < 100 && latest != 0; ++i) {
    service_->on_loop([&] { latest = get_event_manager().latest_sequence(wf); });
    if (latest != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(latest, 0u);
}

TEST_F(EventResumeTest, AnIdTheJournalNoLongerCoversGetsAReset) {
  const std::string wf = create("/workflows/", R"({"name":"reset"})", "workflow_id");
  add_node(wf, "flow_number_source");
  service_->on_loop([] { get_event_manager().set_journal_capacity(3); });
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);  // events 1 to 4

  // The journal holds events 2 to 4.
  const struct {
    const char* last_event_id;
    std::vector<std::string> ids;  // of the messages sent first ("reset" for a reset)
  } cases[] = {{"0", {"reset"}}, {"1", {"2", "3", "4"}}, {"3", {"4"}},
               {"4", {}},        {"99", {"reset"}},      {"x7", {"reset"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_event_id);
    SseClient client(service_->port(), events_path(wf), c.last_event_id);
    client.wait_connected();
    const auto got = client.read(c.ids.size() + 1, 20);
    std::vector<std::string> ids;
    for (const auto& m : got) ids.push_back(m.event == "reset" ? "reset" : m.id);
    EXPECT_EQ(ids, c.ids);
    if (!got.empty() && got[0].event == "reset") {
      EXPECT_EQ(got[0].id, "4");
      EXPECT_EQ(got[0].data.at("workflow_id"), Json(wf));
      EXPECT_EQ(got[0].data.at("data").at("latest_event_id"), "4");
    }
  }
  // After a reset the stream goes on with live events.
  SseClient client(service_->port(), events_path(wf), "0");
  ASSERT_EQ(client.read(1).at(0).event, "reset");
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);
  const auto live = client.read(4);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[0].id, "5");
  EXPECT_EQ(live[3].event, "workflow_completed");
  service_->on_loop(
      [] { get_event_manager().set_journal_capacity(EventManager::kDefaultJournalCapacity); });
}

// The reset message to the byte, its timestamp aside: the id line, the event
// name and a data line in the stream's canonical JSON.
TEST_F(EventResumeTest, TheResetMessageIsExactlyThis) {
  const std::string wf = create("/workflows/", R"({"name":"reset text"})", "workflow_id");
  add_node(wf, "flow_number_source");
  service_->on_loop([] { get_event_manager().set_journal_capacity(3); });
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);  // events 1 to 4
  SseClient client(service_->port(), events_path(wf), "0");
  client.wait_connected();
  ASSERT_EQ(client.read(1).size(), 1u);
  service_->on_loop(
      [] { get_event_manager().set_journal_capacity(EventManager::kDefaultJournalCapacity); });
  ASSERT_FALSE(client.first_blocks().empty());
  std::string block = client.first_blocks().front();
  const std::string stamp_key = R"("timestamp": ")";
  const std::size_t stamp = block.find(stamp_key);
  ASSERT_NE(stamp, std::string::npos) << block;
  const std::size_t stamp_end = block.find('"', stamp + stamp_key.size());
  Timestamp parsed;
  EXPECT_TRUE(parse_timestamp(
      block.substr(stamp + stamp_key.size(), stamp_end - stamp - stamp_key.size()), parsed));
  block.replace(stamp + stamp_key.size(), stamp_end - stamp - stamp_key.size(), "T");
  EXPECT_EQ(block,
            "id: 4\nevent: reset\n"
            R"(data: {"event_type": "reset", "workflow_id": ")" +
                wf +
                R"(", "timestamp": "T", "data": {"last_event_id": "0", )"
                R"("latest_event_id": "4", "message": "Events after the last one )"
                R"(received are no longer available; reload the workflow's state"}})");
}

// Each kind of message a stream sends (the four event kinds and a reset)
// fits the schema /openapi.json documents for the stream's data lines.
TEST_F(EventResumeTest, EveryMessageFitsTheDocumentedDataSchema) {
  const Json doc = parse_json(call("GET", "/openapi.json").body);
  const Json& data_schema = doc.at("paths")
                                .at("/workflows/{workflow_id}/events")
                                .at("get")
                                .at("responses")
                                .at("200")
                                .at("content")
                                .at("text/event-stream")
                                .at("schema")
                                .at("x-sse-data");

  const std::string wf = create("/workflows/", R"({"name":"kinds"})", "workflow_id");
  add_node(wf, "flow_number_source");
  SseClient live(service_->port(), events_path(wf));
  live.wait_connected();
  ASSERT_EQ(call("POST", "/workflows/" + wf + "/execute").status, 200);
  add_node(wf, "flow_fail");
  call("POST", "/workflows/" + wf + "/execute");  // fails
  std::vector<Message> got = live.read(100, 40);
  // A client whose events the journal no longer holds gets a reset.
  service_->on_loop([] { get_event_manager().set_journal_capacity(3); });
  SseClient late(service_->port(), events_path(wf), "0");
  late.wait_connected();
  const auto reset = late.read(1);
  got.insert(got.end(), reset.begin(), reset.end());
  service_->on_loop(
      [] { get_event_manager().set_journal_capacity(EventManager::kDefaultJournalCapacity); });

  std::set<std::string> kinds;
  for (const auto& m : got) {
    kinds.insert(m.event);
    EXPECT_EQ(vz::testing::schema_mismatches(m.data, data_schema, doc.as_object()),
              std::vector<std::string>{})
        << m.event << ": " << boost::json::serialize(m.data);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"node_status_changed", "reset", "workflow_completed",
                                          "workflow_failed", "workflow_started"}));
}

TEST_F(EventResumeTest, AnOverflowingQueueCatchesUpFromTheJournal) {
  const std::string wf = create("/workflows/", R"({"name":"flood"})", "workflow_id");
  SseClient client(service_->port(), events_path(wf));
  client.wait_connected();
  ASSERT_FALSE(client.comments().empty());
  // Three queues' worth of events in one turn of the loop: the stream cannot
  // read in between, so its queue refuses most of them.
  constexpr int kEvents = 3 * static_cast<int>(EventQueue::kCapacity);
  service_->on_loop([&wf] {
    boost::asio::io_context here;
    boost::asio::co_spawn(
        here,
        [&wf]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < kEvents; ++i) {
            auto publishing = get_event_manager().publish_node_status_change(
                wf, "node_" + std::to_string(i), "running");
            co_await std::move(publishing);
          }
        },
        boost::asio::detached);
    here.run();
  });
  const auto got = client.read(kEvents);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(got[static_cast<std::size_t>(i)].id, std::to_string(i + 1));
    EXPECT_EQ(label(got[static_cast<std::size_t>(i)]), "node_" + std::to_string(i) + ":running");
  }
  EXPECT_TRUE(client.read(1, 10).empty());
}

}  // namespace
}  // namespace vz::api
