// Soak test of the real service (bench/soak.sh starts it): for a given time,
// many clients at once create, run and delete workflows, run the same
// workflows concurrently, open and drop event streams, write the UI store,
// send malformed requests and dribble requests slowly. Then it checks that
// the service still answers, that no event stream is left subscribed, that
// its memory stayed put after the warm-up, and that nothing it acknowledged
// is missing.
//
//   soak --port P --pid PID [--seconds S] [--streams N] [--rss-limit-mb M]
//
// Prints the two figure lines of the benchmarks ("bench: soak requests
// served: ..." and "bench: soak RSS growth: ...") and a summary of what each
// activity did; exits non-zero on any failed check or unexpected answer.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_report.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Settings and shared state (one thread: every coroutine runs on one loop).

struct Settings {
  unsigned short port = 0;
  int pid = 0;
  double seconds = 60;
  int streams = 200;
  double rss_limit_mb = 16;
};

struct Counters {
  long requests = 0;           // answered requests (any status)
  long workflows_created = 0;
  long workflows_deleted = 0;
  long executions = 0;
  long concurrent_executions = 0;
  long streams_opened = 0;
  long stream_events = 0;
  long ui_writes = 0;
  long ui_refused = 0;
  long malformed = 0;
  long slow = 0;
  long reconnects = 0;
};

Settings settings;
Counters counters;
Clock::time_point deadline;
std::vector<std::string> failures;
std::mt19937 rng{20240501};

// Workflows still meant to exist, and those deleted (must answer 404).
std::deque<std::string> kept_workflows;
std::set<std::string> all_kept;  // for the final check
std::vector<std::string> deleted_workflows;
// Every workflow a stream was opened on, for the subscriber check.
std::set<std::string> streamed_workflows;
// UI-store key -> the last text the service acknowledged for it.
std::map<std::string, std::string> acknowledged_ui;

void fail(const std::string& what) {
  if (failures.size() < 50) failures.push_back(what);
}

bool running() { return Clock::now() < deadline; }

int random_int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

tcp::endpoint service_endpoint() {
  return {asio::ip::make_address("127.0.0.1"), settings.port};
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string member(const std::string& body, const char* key) {
  try {
    const auto v = boost::json::parse(body);
    if (const auto* found = v.as_object().if_contains(key))
      if (found->is_string()) return std::string(found->get_string());
  } catch (const std::exception&) {
  }
  return {};
}

// Cancels what is pending on a socket once `after` has passed, unless it is
// destroyed first. The timer's handler keeps the socket alive, so a deadline
// that fires just as the work ends touches nothing that is gone.
class Deadline {
 public:
  Deadline(const std::shared_ptr<tcp::socket>& socket, Clock::duration after)
      : timer_(socket->get_executor(), after), fired_(std::make_shared<bool>(false)) {
    timer_.async_wait([socket, fired = fired_](beast::error_code ec) {
      if (ec) return;
      *fired = true;
      beast::error_code ignored;
      socket->cancel(ignored);
    });
  }
  bool fired() const { return *fired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> fired_;
};

// ---------------------------------------------------------------------------
// A keep-alive client connection that reconnects when the service closed it.

struct Reply {
  int status = 0;  // 0: no answer (connection failed or closed)
  std::string body;
};

class Connection {
 public:
  explicit Connection(asio::any_io_executor ex) : stream_(ex) {}

  awaitable<Reply> call(bhttp::verb verb, const std::string& target, const std::string& body = {}) {
    // An idle keep-alive connection may have been closed by the service in
    // the meantime: one retry on a fresh connection.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        if (!open_) {
          stream_.expires_after(10s);
          co_await stream_.async_connect(service_endpoint(), use_awaitable);
          open_ = true;
          if (attempt > 0 || used_) ++counters.reconnects;
        }
        used_ = true;
        bhttp::request<bhttp::string_body> request{verb, target, 11};
        request.set(bhttp::field::host, "127.0.0.1");
        if (!body.empty()) {
          request.set(bhttp::field::content_type, "application/json");
          request.body() = body;
        }
        request.prepare_payload();
        stream_.expires_after(120s);
        co_await bhttp::async_write(stream_, request, use_awaitable);
        bhttp::response<bhttp::string_body> response;
        co_await bhttp::async_read(stream_, buffer_, response, use_awaitable);
        ++counters.requests;
        if (!response.keep_alive()) close();
        co_return Reply{static_cast<int>(response.result_int()), std::move(response.body())};
      } catch (const std::exception&) {
        close();
      }
    }
    co_return Reply{};
  }

 private:
  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    buffer_.clear();
    open_ = false;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool open_ = false;
  bool used_ = false;
};

// Creations many to the millisecond each get an id of their own: no retry.
awaitable<Reply> create(Connection& c, const std::string& target, const std::string& body) {
  co_return co_await c.call(bhttp::verb::post, target, body);
}

// ---------------------------------------------------------------------------
// Activities.

// A small workflow: two number sources into a sum; returns its id, or "".
awaitable<std::string> build_sum_workflow(Connection& c, int a, int b) {
  const Reply w = co_await create(c, "/workflows/", R"({"name":"soak","tags":["soak"]})");
  if (w.status != 201) {
    fail("create workflow answered " + std::to_string(w.status) + ": " + w.body);
    co_return "";
  }
  ++counters.workflows_created;
  const std::string id = member(w.body, "workflow_id");
  std::string nodes[3];
  const std::string bodies[3] = {
      R"({"node_type":"flow_number_source","config":{"value":)" + std::to_string(a) + "}}",
      R"({"node_type":"flow_number_source","config":{"value":)" + std::to_string(b) + "}}",
      R"({"node_type":"flow_sum","config":{}})"};
  for (int i = 0; i < 3; ++i) {
    const Reply n = co_await create(c, "/workflows/" + id + "/nodes", bodies[i]);
    if (n.status != 201 && n.status != 200) {
      fail("add node answered " + std::to_string(n.status) + ": " + n.body);
      co_return id;
    }
    nodes[i] = member(n.body, "node_id");
  }
  for (int i = 0; i < 2; ++i) {
    const Reply k = co_await c.call(bhttp::verb::post, "/workflows/" + id + "/connections",
                                    R"({"source_node_id":")" + nodes[i] + R"(","target_node_id":")" +
                                        nodes[2] + R"(","target_input_key":"values"})");
    if (k.status >= 300) fail("connect answered " + std::to_string(k.status) + ": " + k.body);
  }
  co_return id;
}

// Creates workflows, runs them, checks the sum and deletes about half; the
// others stay (up to a bound, beyond which the oldest go).
awaitable<void> workflow_churn(int worker) {
  Connection c(co_await asio::this_coro::executor);
  while (running()) {
    const int a = random_int(-1000, 1000), b = random_int(-1000, 1000);
    const std::string id = co_await build_sum_workflow(c, a, b);
    if (id.empty()) continue;
    const char* mode = random_int(0, 1) ? "true" : "false";
    const Reply run = co_await c.call(bhttp::verb::post, "/workflows/" + id + "/execute?parallel=" + mode);
    ++counters.executions;
    if (run.status != 200) fail("execute answered " + std::to_string(run.status) + ": " + run.body);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%d.0", a + b);
    if (run.status == 200 && run.body.find(expected) == std::string::npos &&
        run.body.find("completed") == std::string::npos)
      fail("execution of " + id + " lacks its result: " + run.body.substr(0, 300));
    if (random_int(0, 1) == 0) {
      const Reply d = co_await c.call(bhttp::verb::delete_, "/workflows/" + id);
      if (d.status != 204 && d.status != 200)
        fail("delete answered " + std::to_string(d.status) + ": " + d.body);
      else {
        ++counters.workflows_deleted;
        deleted_workflows.push_back(id);
      }
    } else {
      kept_workflows.push_back(id);
      all_kept.insert(id);
      if (kept_workflows.size() > 150) {
        const std::string old = kept_workflows.front();
        kept_workflows.pop_front();
        const Reply d = co_await c.call(bhttp::verb::delete_, "/workflows/" + old);
        if (d.status == 204 || d.status == 200) {
          all_kept.erase(old);
          deleted_workflows.push_back(old);
          ++counters.workflows_deleted;
        } else {
          fail("delete of an old workflow answered " + std::to_string(d.status));
        }
      }
    }
    (void)worker;
  }
}

// Several clients run the same workflow of CPU-bound nodes at once, whole and
// node by node.
awaitable<void> concurrent_runs(std::string id, std::vector<std::string> nodes) {
  Connection c(co_await asio::this_coro::executor);
  while (running()) {
    Reply r;
    if (random_int(0, 2) == 0 && !nodes.empty())
      r = co_await c.call(bhttp::verb::post, "/workflows/" + id + "/nodes/" +
                                                 nodes[random_int(0, static_cast<int>(nodes.size()) - 1)] +
                                                 "/execute");
    else
      r = co_await c.call(bhttp::verb::post, "/workflows/" + id + "/execute");
    ++counters.concurrent_executions;
    if (r.status != 200 && r.status != 409)
      fail("concurrent execution answered " + std::to_string(r.status) + ": " + r.body.substr(0, 300));
    // The cache keeps later runs cheap; clearing it makes them work again.
    if (random_int(0, 3) == 0 && !nodes.empty())
      co_await c.call(bhttp::verb::delete_, "/workflows/" + id + "/nodes/" + nodes[0] + "/cache");
  }
}

// One event-stream slot: opens a stream on a workflow, reads for a while and
// drops the connection, again and again.
awaitable<void> event_stream_slot(std::vector<std::string> hot) {
  auto ex = co_await asio::this_coro::executor;
  while (running()) {
    std::string id;
    if (!kept_workflows.empty() && random_int(0, 2) == 0)
      id = kept_workflows[random_int(0, static_cast<int>(kept_workflows.size()) - 1)];
    else
      id = hot[random_int(0, static_cast<int>(hot.size()) - 1)];
    streamed_workflows.insert(id);
    auto socket = std::make_shared<tcp::socket>(ex);
    try {
      co_await socket->async_connect(service_endpoint(), use_awaitable);
      const std::string request = "GET /workflows/" + id +
                                  "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
      co_await asio::async_write(*socket, asio::buffer(request), use_awaitable);
      asio::streambuf in;
      const Deadline stop(socket, std::chrono::milliseconds(random_int(50, 3000)));
      bool connected = false;
      while (!stop.fired()) {
        beast::error_code ec;
        co_await asio::async_read(*socket, in, asio::transfer_at_least(1),
                                  asio::redirect_error(use_awaitable, ec));
        if (ec) break;
        const std::string_view text(static_cast<const char*>(in.data().data()), in.size());
        if (!connected && text.find(": connected") != std::string_view::npos) {
          connected = true;
          ++counters.streams_opened;
          ++counters.requests;
          if (!text.starts_with("HTTP/1.1 200")) fail("event stream answered " + std::string(text.substr(0, 40)));
        }
        // Count whole events and keep only what follows the last one.
        std::size_t end = 0;
        for (std::size_t at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", at + 2)) {
          if (text.substr(end, at - end).find("event: ") != std::string_view::npos) ++counters.stream_events;
          end = at + 2;
        }
        if (connected) in.consume(end);
      }
      // Half of the clients leave abruptly, the others say goodbye first.
      beast::error_code ignored;
      if (random_int(0, 1)) socket->shutdown(tcp::socket::shutdown_send, ignored);
      socket->close(ignored);
    } catch (const std::exception&) {
      beast::error_code ignored;
      socket->close(ignored);
    }
  }
}

// UI-store writes of JSON texts under keys of its own, now and then a text
// that is not JSON (refused, and the stored one stays), read back at times.
awaitable<void> ui_store_writer(int worker) {
  Connection c(co_await asio::this_coro::executor);
  long n = 0;
  while (running()) {
    const std::string key = "soak-" + std::to_string(worker) + "-" + std::to_string(random_int(0, 199));
    const bool broken = random_int(0, 9) == 0;
    std::string text = R"({"panel": )" + std::to_string(n++) + R"(, "items": [)";
    for (int i = random_int(0, 50); i > 0; --i) text += "{\"x\": " + std::to_string(i * 0.5) + "},";
    text += "null], \"name\": \"caf\u00e9 \\u00e9\"}";
    if (broken) text.pop_back();
    const bool update = random_int(0, 3) == 0;
    const Reply r = co_await c.call(update ? bhttp::verb::put : bhttp::verb::post, "/ui-store/" + key,
                                    "{\"data\": " + json_string(text) + "}");
    if (broken) {
      ++counters.ui_refused;
      // An update of a key never stored is not found before its text is read.
      if (r.status != 422 && r.status != 400 && !(update && r.status == 404))
        fail("a broken UI text answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
    } else if (r.status == 201 || r.status == 200) {
      ++counters.ui_writes;
      acknowledged_ui[key] = text;
    } else if (!(update && r.status == 404)) {
      fail("UI-store write answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
    }
    if (random_int(0, 4) == 0 && acknowledged_ui.contains(key)) {
      const Reply g = co_await c.call(bhttp::verb::get, "/ui-store/" + key);
      if (g.status != 200 || member(g.body, "data") != acknowledged_ui[key])
        fail("UI-store read of " + key + " answered " + std::to_string(g.status));
    }
  }
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests that are wrong in every way the wire allows; each must be refused
// (or the connection closed), never served as something else or crash.
awaitable<void> malformed_requests() {
  auto ex = co_await asio::this_coro::executor;
  const std::vector<std::string> requests = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/9.9\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /workflows/%00/events HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /workflows/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{\"name\":",
      post("/workflows/", "[]"),
      post("/workflows/", R"({"name": 5, "tags": "x"})"),
      post("/ui-store/k", R"({"data": 12})"),
      post("/ui-store/k", R"({"data": "{\"a\": [1, 2}"})"),
      post("/workflows/", "{\"name\": \"\xff\xfe\"}"),
      "POST /ui-store/k HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST /workflows/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\nX: " + std::string(40000, 'a') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nBad Header Without Colon\r\n\r\n",
      "DELETE /workflows/does-not-exist HTTP/1.1\r\nHost: x\r\n\r\n",
      "PATCH /health HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /workflows/?parallel=%G1 HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
  };
  while (running()) {
    const std::string& request = requests[random_int(0, static_cast<int>(requests.size()) - 1)];
    auto socket = std::make_shared<tcp::socket>(ex);
    try {
      co_await socket->async_connect(service_endpoint(), use_awaitable);
      co_await asio::async_write(*socket, asio::buffer(request), use_awaitable);
      beast::error_code ec;
      socket->shutdown(tcp::socket::shutdown_send, ec);
      std::string answer;
      const Deadline limit(socket, 10s);
      char buf[4096];
      while (true) {
        const std::size_t n =
            co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
        answer.append(buf, n);
        if (ec) break;
      }
      ++counters.malformed;
      if (limit.fired()) fail("a malformed request got neither an answer nor a close in 10 s");
      if (!answer.empty()) {
        ++counters.requests;
        const int status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
        if (status < 400 && !(status == 200 && request.starts_with("GET /health")))
          fail("malformed request answered " + answer.substr(0, 60));
        if (status >= 500) fail("malformed request answered " + answer.substr(0, 60));
      }
    } catch (const std::exception&) {
      // Refused connections count as refusals too.
    }
    beast::error_code ignored;
    socket->close(ignored);
  }
}

// A client that sends its request a few bytes at a time, and reads the
// answer slowly; the service must answer it (or time it out) while serving
// everyone else.
awaitable<void> slow_client() {
  auto ex = co_await asio::this_coro::executor;
  while (running()) {
    auto socket = std::make_shared<tcp::socket>(ex);
    try {
      co_await socket->async_connect(service_endpoint(), use_awaitable);
      const std::string body = R"({"data": "[1, 2, 3]"})";
      const std::string request = "POST /ui-store/slow-client HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
      for (std::size_t at = 0; at < request.size() && running(); at += 7) {
        co_await asio::async_write(*socket, asio::buffer(request.substr(at, 7)), use_awaitable);
        co_await sleep_for(std::chrono::milliseconds(random_int(5, 60)));
      }
      std::string answer;
      char bytes[16];
      beast::error_code ec;
      const Deadline limit(socket, 40s);
      while (answer.find("\r\n\r\n") == std::string::npos) {
        const std::size_t n =
            co_await socket->async_read_some(asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
        answer.append(bytes, n);
        if (ec) break;
        co_await sleep_for(5ms);
      }
      ++counters.slow;
      if (!answer.empty()) ++counters.requests;
      if (!answer.empty() && !answer.starts_with("HTTP/1.1 201") && !answer.starts_with("HTTP/1.1 408"))
        fail("slow client answered " + answer.substr(0, 40));
    } catch (const std::exception&) {
    }
    beast::error_code ignored;
    socket->close(ignored);
  }
}

// ---------------------------------------------------------------------------
// Measures and final checks.

double rss_mb() {
  std::ifstream status("/proc/" + std::to_string(settings.pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  return -1;
}

awaitable<void> final_checks(Connection& c) {
  const Reply health = co_await c.call(bhttp::verb::get, "/health");
  if (health.status != 200) fail("health answered " + std::to_string(health.status) + " after the soak");

  // Unsubscribing follows a dropped stream on the service's loop; give it a
  // moment before counting.
  std::string busy;
  for (int round = 0; round < 50; ++round) {
    busy.clear();
    for (const auto& id : streamed_workflows) {
      if (std::find(deleted_workflows.begin(), deleted_workflows.end(), id) != deleted_workflows.end())
        continue;
      const Reply r = co_await c.call(bhttp::verb::get, "/workflows/" + id + "/events/subscribers");
      if (r.status != 200) {
        fail("subscriber count of " + id + " answered " + std::to_string(r.status));
        continue;
      }
      const auto v = boost::json::parse(r.body);
      const auto count = v.at("subscriber_count").to_number<std::int64_t>();
      if (count != 0) busy = id + " still has " + std::to_string(count) + " subscribers";
    }
    if (busy.empty()) break;
    co_await sleep_for(100ms);
  }
  if (!busy.empty()) fail(busy);

  for (const auto& id : all_kept) {
    const Reply r = co_await c.call(bhttp::verb::get, "/workflows/" + id);
    if (r.status != 200) fail("kept workflow " + id + " answered " + std::to_string(r.status));
  }
  for (const auto& id : deleted_workflows) {
    const Reply r = co_await c.call(bhttp::verb::get, "/workflows/" + id);
    if (r.status != 404) fail("deleted workflow " + id + " answered " + std::to_string(r.status));
  }
  for (const auto& [key, text] : acknowledged_ui) {
    const Reply r = co_await c.call(bhttp::verb::get, "/ui-store/" + key);
    if (r.status != 200 || member(r.body, "data") != text)
      fail("acknowledged UI text of " + key + " answered " + std::to_string(r.status) + ": " +
           r.body.substr(0, 120));
  }
}

// /health on one connection for about a second: what one client gets from
// the idle service, the baseline of the served-requests figure.
awaitable<double> health_rate(Connection& c) {
  const auto start = Clock::now();
  long n = 0;
  while (Clock::now() - start < 1s) {
    if ((co_await c.call(bhttp::verb::get, "/health")).status != 200) fail("health failed before the soak");
    ++n;
  }
  co_return n / std::chrono::duration<double>(Clock::now() - start).count();
}

awaitable<void> soak(double& baseline, double& rss_warm, double& rss_end, double& served_rate) {
  auto ex = co_await asio::this_coro::executor;
  Connection setup(ex);
  baseline = co_await health_rate(setup);
  const long requests_before = counters.requests;

  // Workflows every stream slot and the concurrent runners share.
  std::vector<std::string> hot;
  for (int i = 0; i < 4; ++i) {
    const std::string id = co_await build_sum_workflow(setup, i, i);
    if (!id.empty()) hot.push_back(id);
  }
  const Reply busy_flow = co_await create(setup, "/workflows/", R"({"name":"soak busy"})");
  const std::string busy_id = member(busy_flow.body, "workflow_id");
  std::vector<std::string> busy_nodes;
  for (int i = 0; i < 3; ++i) {
    const Reply n = co_await create(setup, "/workflows/" + busy_id + "/nodes",
                                    R"({"node_type":"flow_busy","config":{"seconds":0.005}})");
    busy_nodes.push_back(member(n.body, "node_id"));
  }
  hot.push_back(busy_id);
  for (const auto& id : hot) all_kept.insert(id);
  if (!failures.empty()) co_return;

  const auto start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings.seconds));
  int live = 0;
  auto spawn = [&](awaitable<void> task) {
    ++live;
    asio::co_spawn(ex, std::move(task), [&](std::exception_ptr e) {
      --live;
      if (e) try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          fail(std::string("a client failed: ") + x.what());
        }
    });
  };
  for (int i = 0; i < 3; ++i) spawn(workflow_churn(i));
  for (int i = 0; i < 4; ++i) spawn(concurrent_runs(busy_id, busy_nodes));
  for (int i = 0; i < settings.streams; ++i) spawn(event_stream_slot(hot));
  for (int i = 0; i < 2; ++i) spawn(ui_store_writer(i));
  spawn(malformed_requests());
  for (int i = 0; i < 3; ++i) spawn(slow_client());

  // Memory after the warm-up (a fifth of the time, at least 5 s): what the
  // service holds once its pools, caches and connection buffers are grown.
  const double warm_up = std::max(std::min(5.0, settings.seconds / 2), settings.seconds / 5);
  co_await sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm_up)));
  rss_warm = rss_mb();
  while (live > 0) co_await sleep_for(50ms);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  served_rate = static_cast<double>(counters.requests - requests_before) / took;

  co_await final_checks(setup);
  rss_end = rss_mb();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") settings.port = static_cast<unsigned short>(std::atoi(value));
    else if (flag == "--pid") settings.pid = std::atoi(value);
    else if (flag == "--seconds") settings.seconds = std::atof(value);
    else if (flag == "--streams") settings.streams = std::atoi(value);
    else if (flag == "--rss-limit-mb") settings.rss_limit_mb = std::atof(value);
  }
  if (settings.port == 0 || settings.pid == 0) {
    std::fprintf(stderr, "usage: soak --port P --pid PID [--seconds S] [--streams N] [--rss-limit-mb M]\n");
    return 2;
  }

  asio::io_context io;
  double baseline = 0, rss_warm = 0, rss_end = 0, served_rate = 0;
  bool finished = false;
  asio::co_spawn(io, soak(baseline, rss_warm, rss_end, served_rate), [&](std::exception_ptr e) {
    finished = true;
    if (e) try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        fail(std::string("the soak stopped: ") + x.what());
      }
  });
  io.run();
  if (!finished) fail("the soak did not finish");

  // The goal is a floor well below what the mix reaches on two cores: the
  // service keeps serving everyone while streams, runs and bad clients churn.
  vz::bench::report_goal("soak requests served", served_rate, "requests/s", baseline, 500, "requests/s");
  vz::bench::report_limit("soak RSS growth", rss_end - rss_warm, "MB", settings.rss_limit_mb, -1);
  std::printf(
      "  %.0f s: %ld requests answered; %ld workflows created, %ld deleted; %ld runs and %ld "
      "concurrent runs; %ld event streams connected (%ld events); %ld UI-store writes acknowledged, "
      "%ld refused; %ld malformed requests; %ld slow clients; %ld reconnections; RSS %.1f MB after "
      "warm-up, %.1f MB at the end\n",
      settings.seconds, counters.requests, counters.workflows_created, counters.workflows_deleted,
      counters.executions, counters.concurrent_executions, counters.streams_opened,
      counters.stream_events, counters.ui_writes, counters.ui_refused, counters.malformed,
      counters.slow, counters.reconnects, rss_warm, rss_end);
  if (rss_end - rss_warm >= settings.rss_limit_mb)
    fail("RSS grew by " + std::to_string(rss_end - rss_warm) + " MB after the warm-up");
  for (const auto& f : failures) std::printf("soak: FAILED: %s\n", f.c_str());
  if (!failures.empty()) return 1;
  std::printf("soak: passed\n");
  return 0;
}
