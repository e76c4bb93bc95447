#include "http/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cctype>
#include <list>
#include <map>

namespace vz::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Kind = HttpClientError::Kind;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// One kept-alive connection. Its buffer may hold bytes read past the last
// answer, so the two travel together.
struct Connection {
  explicit Connection(asio::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

// The connections of one host and port.
struct HostPool {
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;  // busy and idle together
  // Requests waiting for a connection slot; a released connection cancels the
  // first one's timer, which wakes it (the timer expiring is the time-out).
  std::list<std::shared_ptr<asio::steady_timer>> waiters;
};

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(HttpClientOptions o) : options(std::move(o)) {}

  HttpClientOptions options;
  std::map<std::string, HostPool> pools;  // by "host:port"; entries are never erased
  bool closed = false;

  // A connection lent to one request; handed back (or dropped) when the
  // request ends, however it ends.
  class Lease {
   public:
    Lease(std::shared_ptr<Impl> owner, std::string key, std::unique_ptr<Connection> conn,
          bool reused)
        : owner_(std::move(owner)), key_(std::move(key)), conn_(std::move(conn)), reused_(reused) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (conn_) owner_->release(key_, std::move(conn_), keep_);
    }
    Connection& conn() { return *conn_; }
    bool reused() const { return reused_; }
    void keep_alive(bool keep) { keep_ = keep; }

   private:
    std::shared_ptr<Impl> owner_;
    std::string key_;
    std::unique_ptr<Connection> conn_;
    bool reused_;
    bool keep_ = false;
  };

  asio::awaitable<Lease> acquire(const std::string& key, bool allow_idle) {
    auto ex = co_await asio::this_coro::executor;
    HostPool& pool = pools[key];
    for (;;) {
      while (allow_idle && !pool.idle.empty()) {
        std::unique_ptr<Connection> conn = std::move(pool.idle.back());
        pool.idle.pop_back();
        // An idle connection of another loop, or one the peer has closed, is
        // of no use here.
        if (conn->stream.get_executor() == ex && conn->stream.socket().is_open())
          co_return Lease(shared_from_this(), key, std::move(conn), true);
        --pool.open;
      }
      if (pool.open < options.max_connections_per_host) {
        ++pool.open;
        co_return Lease(shared_from_this(), key, std::make_unique<Connection>(ex), false);
      }
      auto timer = std::make_shared<asio::steady_timer>(ex, options.pool_timeout);
      pool.waiters.push_back(timer);
      auto self = pool.waiters.end();
      --self;
      auto [ec] = co_await timer->async_wait(use_tuple);
      pool.waiters.erase(self);
      const bool slot_free = !pool.idle.empty() || pool.open < options.max_connections_per_host;
      if (!ec && !slot_free)
        throw HttpClientError(Kind::Timeout,
                              "timed out waiting for a free connection to " + key);
    }
  }

  void release(const std::string& key, std::unique_ptr<Connection> conn, bool keep) {
    HostPool& pool = pools[key];
    if (keep && !closed && conn->stream.socket().is_open()) {
      pool.idle.push_back(std::move(conn));
    } else {
      beast::error_code ignored;
      conn->stream.socket().close(ignored);
      --pool.open;
    }
    if (!pool.waiters.empty()) pool.waiters.front()->cancel();
  }

  void close() {
    closed = true;
    for (auto& [key, pool] : pools) {
      for (auto& conn : pool.idle) {
        beast::error_code ignored;
        conn->stream.socket().close(ignored);
      }
      pool.open -= pool.idle.size();
      pool.idle.clear();
      for (auto& waiter : pool.waiters) waiter->cancel();
    }
  }

  // Resolution and connecting share the connect time limit.
  asio::awaitable<void> connect(Connection& conn, const std::string& host,
                                const std::string& port, const std::string& key) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline);
    auto resolve_or_expire =
        resolver.async_resolve(host, port, use_tuple) || timer.async_wait(use_tuple);
    auto outcome = co_await std::move(resolve_or_expire);
    if (outcome.index() == 1)
      throw HttpClientError(Kind::Timeout, "timed out while connecting to " + key);
    auto [ec, endpoints] = std::get<0>(std::move(outcome));
    if (ec)
      throw HttpClientError(Kind::Transport,
                            "failed to resolve host of " + key + ": " + ec.message());
    conn.stream.expires_at(deadline);
    auto [cec, endpoint] = co_await conn.stream.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (cec == beast::error::timeout)
      throw HttpClientError(Kind::Timeout, "timed out while connecting to " + key);
    if (cec)
      throw HttpClientError(Kind::Transport, "failed to connect to " + key + ": " + cec.message());
    beast::error_code ignored;
    conn.stream.socket().set_option(tcp::no_delay(true), ignored);
  }

  asio::awaitable<HttpResponse> request(std::string method, std::string url,
                                        HttpRequestOptions request_options) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
      throw HttpClientError(Kind::InvalidRequest,
                            "invalid URL '" + url + "': " + parsed.error().message());
    boost::urls::url target_url = *parsed;
    if (!iequals(target_url.scheme(), "http"))
      throw HttpClientError(Kind::InvalidRequest, "unsupported URL scheme '" +
                                                      std::string(target_url.scheme()) +
                                                      "' (only http is supported)");
    if (!target_url.has_authority() || target_url.host_address().empty())
      throw HttpClientError(Kind::InvalidRequest, "URL '" + url + "' has no host");
    const bhttp::verb verb = bhttp::string_to_verb(method);
    if (verb == bhttp::verb::unknown)
      throw HttpClientError(Kind::InvalidRequest, "unknown HTTP method '" + method + "'");
    for (const auto& [name, value] : request_options.query)
      target_url.params().append({name, value});

    const std::string host = target_url.host_address();
    const std::string port = target_url.has_port() ? std::string(target_url.port()) : "80";
    const std::string key = host + ":" + port;
    std::string target(target_url.encoded_path());
    if (target.empty()) target = "/";
    if (target_url.has_query()) target += "?" + std::string(target_url.encoded_query());

    bhttp::request<bhttp::string_body> req{verb, target, 11};
    req.set(bhttp::field::host, target_url.has_port() ? std::string(target_url.encoded_host()) +
                                                            ":" + port
                                                      : std::string(target_url.encoded_host()));
    for (const auto& [name, value] : options.default_headers) req.set(name, value);
    for (const auto& [name, value] : request_options.headers) req.set(name, value);
    if (request_options.body) {
      req.set(bhttp::field::content_type, request_options.content_type);
      req.body() = std::move(*request_options.body);
    }
    req.prepare_payload();

    // A kept-alive connection may have been closed by the peer while idle; that
    // shows only when it is used. Such a failure before any byte of the
    // answer is retried once on a fresh connection.
    for (int round = 0;; ++round) {
      Lease lease = co_await acquire(key, round == 0);
      Connection& conn = lease.conn();
      if (!lease.reused()) co_await connect(conn, host, port, key);

      conn.stream.expires_after(options.write_timeout);
      auto [wec, written] = co_await bhttp::async_write(conn.stream, req, use_tuple);
      (void)written;
      if (wec == beast::error::timeout)
        throw HttpClientError(Kind::Timeout, "timed out while sending the request to " + key);
      if (wec) {
        if (lease.reused()) continue;
        throw HttpClientError(Kind::Transport,
                              "failed to send the request to " + key + ": " + wec.message());
      }

      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(options.body_limit);
      if (verb == bhttp::verb::head) parser.skip(true);
      beast::error_code rec;
      while (!parser.is_done()) {
        // The read limit applies to each read, not to the whole answer: a
        // large pool that keeps arriving is not cut off.
        conn.stream.expires_after(options.read_timeout);
        auto [ec, n] = co_await bhttp::async_read_some(conn.stream, conn.buffer, parser, use_tuple);
        (void)n;
        if (ec) {
          rec = ec;
          break;
        }
      }
      if (rec == beast::error::timeout)
        throw HttpClientError(Kind::Timeout, "timed out while reading the response from " + key);
      if (rec) {
        const bool nothing_read = !parser.got_some();
        if (lease.reused() && nothing_read && round == 0) continue;
        throw HttpClientError(Kind::Transport,
                              "failed to read the response from " + key + ": " + rec.message());
      }
      conn.stream.expires_never();

      const bool reusable = !parser.need_eof() && parser.get().keep_alive();
      lease.keep_alive(reusable);
      auto message = parser.release();
      HttpResponse response;
      response.status = message.result_int();
      for (const auto& field : message)
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      response.body = std::move(message.body());
      co_return response;
    }
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() { impl_->close(); }

boost::asio::awaitable<HttpResponse> HttpClient::request(std::string method, std::string url,
                                                         HttpRequestOptions options) {
  // Hold the pool for the request's whole life, even if the client object
  // goes away meanwhile.
  auto impl = impl_;
  // Made in a statement of its own: g++ 12 destroys temporaries of a
  // co_await expression twice.
  auto op = impl->request(std::move(method), std::move(url), std::move(options));
  co_return co_await std::move(op);
}

void HttpClient::close() { impl_->close(); }

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

std::size_t HttpClient::open_connections() const {
  std::size_t n = 0;
  for (const auto& [key, pool] : impl_->pools) n += pool.open;
  return n;
}

boost::asio::awaitable<void> async_pause(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vz::http
