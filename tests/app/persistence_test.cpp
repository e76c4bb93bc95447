// Workflows and UI texts kept in SQLite survive the service being killed:
// the real program under a burst of changes, SIGKILLed, started again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/sqlite_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;
using Json = boost::json::value;

// What the burst got acknowledged.
struct Acknowledged {
  // Guards the containers and `deleting` while both burst threads run. The checks after the
  // restart read them without it, which is fine only because both threads have been joined by
  // then.
  std::mutex mutex;
  std::vector<std::string> workflows;
  // The value goes out as an integer literal and is read back with as_double, so the check also
  // needs the service to return it as a floating-point number.
  std::map<std::pair<std::string, std::string>, double> nodes;  // (workflow, node) -> value
  std::vector<std::tuple<std::string, std::string, std::string>> connections;
  std::map<std::string, std::string> texts;  // key -> text
  std::set<std::string> deleted;
  // A delete sent but not answered when the kill came may have been made or
  // not: its key is neither promised nor refused.
  std::string deleting;
  // Atomic because the main thread polls it without the mutex. It goes up only after a change has
  // been recorded, so it counts answered changes and not requests sent.
  std::atomic<int> count{0};
};

// A missing key throws. In a burst thread that lands in the catch and ends its loop, while after
// the restart it fails the test.
std::string string_at(const TestResponse& r, const char* key) {
  return std::string(parse_json(r.body).at(key).as_string());
}

// Two threads send changes and note each one only once its success status has arrived. The process
// is then killed, started again on the same directory and port, and asked for everything noted.
// Changes sent but never answered are not checked, since either outcome is allowed for them.
TEST(Persistence, EveryAcknowledgedChangeSurvivesAKillDuringABurst) {
  WorkDir dir;
  const unsigned short port = free_port();
  Acknowledged acked;
  {
    // Lives in an inner scope so that the first service object is gone before the second one takes
    // the same port and directory.
    Service service(dir, port);
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    std::atomic<bool> stop{false};
    const auto post = [port](const std::string& target, const std::string& body) {
      return http_request(port, "POST", target, body, {{"Content-Type", "application/json"}});
    };
    // Workflows with a source, a sum and their connection, one after another.
    std::thread workflows([&] {
      try {
        for (int i = 0; !stop; ++i) {
          auto r = post("/workflows/", R"({"name":"burst )" + std::to_string(i) + "\"}");
          // An unexpected status skips to the next workflow. Whatever this one already had
          // acknowledged stays recorded and must still survive.
          if (r.status != 201) continue;
          const std::string wf = string_at(r, "workflow_id");
          {
            // The lock covers only the recording and is released before the next request, so
            // neither thread waits for the other's HTTP round trip.
            const std::lock_guard lock(acked.mutex);
            acked.workflows.push_back(wf);
          }
          ++acked.count;
          r = post(
              "/workflows/" + wf + "/nodes",
              R"({"node_type":"flow_number_source","config":{"value":)" + std::to_string(i) + "}}");
          if (r.status != 201) continue;
          const std::string source = string_at(r, "node_id");
          {
            const std::lock_guard lock(acked.mutex);
            acked.nodes[{wf, source}] = i;
          }
          ++acked.count;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          r = post("/workflows/" + wf + "/nodes", R"({"node_type":"flow_sum","config":{}})");
          if (r.status != 201) continue;
          const std::string sum = string_at(r, "node_id");
          r = post("/workflows/" + wf + "/connections", R"({"source_node_id":")" + source +
                                                            R"(","target_node_id":")" + sum +
                                                            R"(","target_input_key":"values"})");
          if (r.status != 201) continue;
          // Recorded only once both nodes and their link are acknowledged, so every entry here
          // names a complete workflow.
          const std::lock_guard lock(acked.mutex);
          acked.connections.emplace_back(wf, source, sum);
          ++acked.count;
        }
      } catch (const std::exception&) {
        // The service is gone.
      }
    });
    // UI texts under keys of their own, some deleted again.
    std::thread texts([&] {
      try {
        for (int i = 0; !stop; ++i) {
          const std::string key = "k" + std::to_string(i);
          // The backslashes are literal, because the text is embedded in a JSON string. For i = 7
          // the body is {"data":"{\"n\": 7}"}, which decodes to {"n": 7}, the form recorded below
          // as the expected text.
          const std::string text = R"({\"n\": )" + std::to_string(i) + "}";
          if (post("/ui-store/" + key, R"({"data":")" + text + "\"}").status == 201) {
            const std::lock_guard lock(acked.mutex);
            acked.texts[key] = R"({"n": )" + std::to_string(i) + "}";
            ++acked.count;
          }
          // Every fifth round deletes the key made two rounds before: i = 4 removes k2, i = 9
          // removes k7. Keys are never reused, so a deleted one has to stay absent.
          if (i % 5 == 4) {
            const std::string gone = "k" + std::to_string(i - 2);
            {
              // Named before the request goes out. If the kill makes the request throw, the
              // clearing below is skipped and the key stays marked as undecided.
              const std::lock_guard lock(acked.mutex);
              acked.deleting = gone;
            }
            if (http_request(port, "DELETE", "/ui-store/" + gone).status == 204) {
              // This lock ends with the if block. The mutex is not recursive, so it must be free
              // before it is taken again to clear `deleting`.
              const std::lock_guard lock(acked.mutex);
              acked.texts.erase(gone);
              acked.deleted.insert(gone);
              ++acked.count;
            }
            const std::lock_guard lock(acked.mutex);
            acked.deleting.clear();
          }
        }
      } catch (const std::exception&) {
      }
    });
    // The kill comes in the middle of the burst (the bound only keeps a
    // service that acknowledges nothing from holding the test forever).
    for (int waited = 0; waited < 60000 && acked.count < 300; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Not an ASSERT: returning here would destroy threads that are still joinable, which
    // terminates the whole test program.
    EXPECT_GE(acked.count, 300);
    // The signal goes out before `stop` is set, so the threads are still sending when it arrives.
    // Setting `stop` first could let the burst run dry before the kill.
    service.process().signal(SIGKILL);
    stop = true;
    workflows.join();
    texts.join();
    EXPECT_NE(service.process().wait(10000), 0);
  }
  ASSERT_TRUE(fs::exists(fs::path(dir.str()) / "vurozivoze.db"));

  Service again(dir, port);
  ASSERT_TRUE(again.ready()) << again.process().stderr_text();
  const Json listed = parse_json(http_request(port, "GET", "/workflows/").body);
  std::set<std::string> present;
  for (const auto& w : listed.as_array())
    present.insert(std::string(w.at("workflow_id").as_string()));
  // Only a subset is required: a workflow created just before the kill, whose answer never
  // arrived, may be listed as well.
  for (const auto& wf : acked.workflows) EXPECT_TRUE(present.contains(wf)) << wf;
  for (const auto& [where, value] : acked.nodes) {
    const auto r =
        http_request(port, "GET", "/workflows/" + where.first + "/nodes/" + where.second);
    ASSERT_EQ(r.status, 200) << where.first << " " << where.second;
    EXPECT_EQ(parse_json(r.body).at("config").at("value").as_double(), value);
  }
  for (const auto& [wf, source, sum] : acked.connections) {
    const Json connections =
        parse_json(http_request(port, "GET", "/workflows/" + wf + "/connections").body);
    // Other links may be listed, so one with the right two ends is enough.
    bool found = false;
    for (const auto& c : connections.as_array())
      found =
          found || (c.at("source_node_id") == Json(source) && c.at("target_node_id") == Json(sum));
    EXPECT_TRUE(found) << wf;
  }
  for (const auto& [key, text] : acked.texts) {
    // Its delete may have taken effect without an answer, so the text may be there or not.
    if (key == acked.deleting) continue;
    const auto r = http_request(port, "GET", "/ui-store/" + key);
    ASSERT_EQ(r.status, 200) << key;
    EXPECT_EQ(string_at(r, "data"), text);
  }
  for (const auto& key : acked.deleted)
    EXPECT_EQ(http_request(port, "GET", "/ui-store/" + key).status, 404);
  // The workflows run again from what was kept.
  if (!acked.connections.empty()) {
    // The first entry has its source, its sum and the link between them, so there is something to
    // execute.
    const auto& [wf, source, sum] = acked.connections.front();
    EXPECT_EQ(http_request(port, "POST", "/workflows/" + wf + "/execute").status, 200);
  }

  // The database itself is whole.
  EXPECT_EQ(integrity_of(dir.str() + "/vurozivoze.db"), "ok");
  // Unlike the first run, this one is asked to stop and must exit with 0.
  again.process().signal(SIGTERM);
  EXPECT_EQ(again.process().wait(20000), 0);
}

}  // namespace
}  // namespace vz::testing
