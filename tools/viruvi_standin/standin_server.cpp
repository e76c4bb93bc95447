/*
 * Serves the design-pool API over HTTP with coroutines on a single io_context. The accept loop
 * starts one session per connection, and a session repeatedly reads a request, records it, settles
 * on a behaviour, builds the normal answer, bends it as asked and writes it. Behaviours queued by
 * the owner win over those in a request's query. The queue and the request log are shared with
 * calling threads under one mutex. Construction binds the port, but requests are handled only once
 * start() or run() drives the io_context.
 */
#include "standin_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <deque>
#include <mutex>
#include <thread>

namespace vz::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a broken connection simply ends its coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The whole text must be one number in range: "12" gives 12, while "12x", "2.0", an empty text or
// an overflowing one gives the fallback.
long long to_number(std::string_view text, long long fallback) {
  long long n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() ? n : fallback;
}

// The misbehaviour a request asks for in its query, if any.
Behaviour behaviour_from_query(const boost::urls::url_view& url) {
  // Parameters apply in the order they appear, so a later one overwrites what an earlier one set.
  // The body set by detail or body shows only together with a status, since session() ignores it
  // while the status is 0.
  Behaviour b;
  for (const auto& p : url.params()) {
    const std::string_view key = p.key, value = p.value;
    if (key == "status") b.status = static_cast<unsigned>(to_number(value, 0));
    if (key == "detail") b.body = R"({"detail":")" + std::string(value) + R"("})";
    if (key == "body") {
      b.body = value;
      b.content_type = "text/plain";
    }
    if (key == "delay_ms") b.delay = std::chrono::milliseconds(to_number(value, 0));
    if (key == "stall_ms") b.stall = std::chrono::milliseconds(to_number(value, 0));
    if (key == "malformed") b.malformed = true;
    if (key == "drop") b.drop = true;
    if (key == "array") {
      // The status must be non-zero for session() to use this body, hence an explicit 200.
      b.status = 200;
      b.body = "[]";
    }
  }
  return b;
}

// Content-Length is taken from the body as passed, so a body cut short beforehand still makes a
// complete HTTP message. Each line in extra_headers must bring its own line ending. Only closing
// is announced, as HTTP/1.1 connections persist by default.
std::string raw_response(unsigned status, const std::string& content_type, const std::string& body,
                         bool keep_alive, const std::string& extra_headers = {}) {
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n" + body;
}

}  // namespace

struct StandinServer::Impl {
  explicit Impl(unsigned short port)
      : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {}

  // Declared before the acceptor, which is constructed from it and must be destroyed first.
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;  // guards queue and seen
  std::deque<Behaviour> queue;
  std::vector<SeenRequest> seen;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // Detached, so a session that is delaying or stalling does not hold up new connections.
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  Behaviour next_behaviour(const bhttp::request<bhttp::string_body>& req,
                           const boost::urls::url_view& url) {
    // Recording the request and taking its behaviour happen under one lock, so concurrent readers
    // see a consistent log. A request that is about to be dropped is recorded as well.
    std::lock_guard lock(mutex);
    SeenRequest s{std::string(req.method_string()), std::string(req.target()), std::nullopt};
    if (auto it = req.find(bhttp::field::authorization); it != req.end())
      s.authorization = std::string(it->value());
    seen.push_back(std::move(s));
    // A queued entry replaces the query entirely: a default Behaviour in the queue gives the
    // normal answer even if the query asks for a status.
    if (!queue.empty()) {
      Behaviour b = std::move(queue.front());
      queue.pop_front();
      return b;
    }
    return behaviour_from_query(url);
  }

  // The normal answer: status, body and extra header lines.
  static std::tuple<unsigned, std::string, std::string> route(std::string_view path) {
    constexpr std::string_view prefix = "/experimental/designpool/";
    if (path == "/experimental/designpool")
      return {307, R"({"detail":"Temporary Redirect"})", "Location: " + std::string(prefix) + "\r\n"};
    if (path == prefix) return {200, run_list_json(), ""};
    if (path.starts_with(prefix)) {
      const std::string_view id = path.substr(prefix.size());
      // An id that is not a number becomes -1 and falls through to the general 404, while a number
      // without a pool, such as 7, gets "Design pool 7 not found".
      const long long runid = to_number(id, -1);
      if (runid >= 0) {
        if (auto pool = pool_json(runid)) return {200, *pool, ""};
        return {404, R"({"detail":"Design pool )" + std::string(id) + R"( not found"})", ""};
      }
    }
    return {404, R"({"detail":"Not Found"})", ""};
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives as long as the connection, because one read may already take in bytes of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, use_tuple);
      if (ec) co_return;
      auto parsed = boost::urls::parse_origin_form(req.target());
      // A target that cannot be parsed becomes an empty URL, which has no parameters and is routed
      // to the 404.
      const boost::urls::url_view url = parsed ? *parsed : boost::urls::url_view();
      const Behaviour b = next_behaviour(req, url);

      if (b.drop) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      if (b.delay.count() > 0) {
        asio::steady_timer timer(ioc, b.delay);
        co_await timer.async_wait(use_tuple);
      }
      auto [status, body, extra] = route(url.path());
      std::string content_type = "application/json";
      if (b.status != 0) {
        status = b.status;
        body = b.body.empty() ? R"({"error":"standin"})" : b.body;
        content_type = b.content_type;
        // Drops headers of the normal answer, so that an overriding status does not carry the
        // redirect's Location.
        extra.clear();
      }
      // Applied after the status override, so it wins: the answer is a 200 with the first half of
      // whichever body was chosen, "[]" becoming "[".
      if (b.malformed) {
        status = 200;
        body = body.substr(0, body.size() / 2);
      }
      const bool keep_alive = req.keep_alive();
      const std::string text = raw_response(status, content_type, body, keep_alive, extra);
      if (b.stall.count() > 0) {
        // The header and part of the body go out, then nothing for a while:
        // a client's read must time out in the middle of a body.
        const std::size_t part = text.size() - body.size() / 2;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(text.data(), part), use_tuple);
        if (wec) co_return;
        asio::steady_timer timer(ioc, b.stall);
        co_await timer.async_wait(use_tuple);
        auto [wec2, wn2] =
            co_await asio::async_write(stream, asio::buffer(text.data() + part, text.size() - part),
                                       use_tuple);
        if (wec2) co_return;
      } else {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
        if (wec) co_return;
      }
      if (!keep_alive) {
        beast::error_code ignored;
        // Closes the sending side only, so the client reads the full answer and then the end of
        // the stream.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }
};

// The accept loop is merely scheduled here; clients may connect already, but wait until the
// io_context runs.
StandinServer::StandinServer(unsigned short port) : impl_(std::make_unique<Impl>(port)) {
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
}

StandinServer::~StandinServer() { stop(); }

void StandinServer::start() {
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void StandinServer::run() { impl_->ioc.run(); }

void StandinServer::stop() {
  // Makes run() return without waiting for open sessions, so delayed or stalled answers are
  // abandoned.
  impl_->ioc.stop();
  // There is no thread to join when the server was driven by run(), or when stop() has already
  // joined it and the destructor calls it again.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the bound socket, so a server created with port 0 reports the port it was actually given.
unsigned short StandinServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StandinServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void StandinServer::push_behaviour(Behaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(behaviour));
}

// Returns a copy made under the lock, which later requests do not change.
std::vector<SeenRequest> StandinServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t StandinServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.size();
}

}  // namespace vz::standin
