#include "http/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <cerrno>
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
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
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

  using Clock = std::chrono::steady_clock;

  // A connection lent to one request; handed back (or dropped) when the
  // request ends, however it ends. It is kept for reuse only when the
  // request says so, after a clean answer.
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

  // Whether an idle connection can carry a new exchange: the peer has sent
  // nothing since the last answer (bytes now would be an answer nobody asked
  // for) and has not closed it. Looks without reading or waiting.
  static bool clean_and_open(Connection& conn) {
    if (!conn.stream.socket().is_open() || conn.buffer.size() != 0) return false;
    char byte;
    const ssize_t n =
        ::recv(conn.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  asio::awaitable<Lease> acquire(const std::string& key, bool allow_idle, Clock::time_point until) {
    auto ex = co_await asio::this_coro::executor;
    HostPool& pool = pools[key];
    for (;;) {
      while (allow_idle && !pool.idle.empty()) {
        std::unique_ptr<Connection> conn = std::move(pool.idle.back());
        pool.idle.pop_back();
        // An idle connection of another loop, one the peer has closed or one
        // with unasked-for bytes is of no use here.
        if (conn->stream.get_executor() == ex && clean_and_open(*conn))
          co_return Lease(shared_from_this(), key, std::move(conn), true);
        beast::error_code ignored;
        conn->stream.socket().close(ignored);
        --pool.open;
      }
      if (pool.open < options.max_connections_per_host) {
        ++pool.open;
        co_return Lease(shared_from_this(), key, std::make_unique<Connection>(ex), false);
      }
      auto timer = std::make_shared<asio::steady_timer>(ex, until);
      pool.waiters.push_back(timer);
      auto self = pool.waiters.end();
      --self;
      auto [ec] = co_await timer->async_wait(use_tuple);
      pool.waiters.erase(self);
      co_await throw_if_cancelled();
      const bool slot_free = !pool.idle.empty() || pool.open < options.max_connections_per_host;
      if (!ec && !slot_free)
        throw HttpClientError(Kind::Timeout, "timed out waiting for a free connection to " + key);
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

  // A request whose coroutine was cancelled (its caller went away) ends
  // here rather than being taken for a failure of the peer.
  static asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  // Resolution and connecting share the connect time limit.
  asio::awaitable<void> connect(Connection& conn, const std::string& host, const std::string& port,
                                const std::string& key, Clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, until);
    auto resolve_or_expire =
        resolver.async_resolve(host, port, use_tuple) || timer.async_wait(use_tuple);
    auto outcome = co_await std::move(resolve_or_expire);
    co_await throw_if_cancelled();
    if (outcome.index() == 1)
      throw HttpClientError(Kind::Timeout, "timed out while connecting to " + key);
    auto [ec, endpoints] = std::get<0>(std::move(outcome));
    if (ec)
      throw HttpClientError(Kind::Transport,
                            "failed to resolve host of " + key + ": " + ec.message());
    conn.stream.expires_at(until);
    auto [cec, endpoint] = co_await conn.stream.async_connect(endpoints, use_tuple);
    (void)endpoint;
    failed(cec, "while connecting to", "failed to connect to", key);
    beast::error_code ignored;
    conn.stream.socket().set_option(tcp::no_delay(true), ignored);
  }

  // Throws for a failed step of the exchange: a time-out, a cancellation
  // (the caller went away) or a transport failure.
  static void failed(const beast::error_code& ec, const char* timed_out_while,
                     const char* failed_to, const std::string& key) {
    if (!ec) return;
    if (ec == beast::error::timeout)
      throw HttpClientError(Kind::Timeout, std::string("timed out ") + timed_out_while + " " + key);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw HttpClientError(Kind::Transport,
                          std::string(failed_to) + " " + key + ": " + ec.message());
  }

  [[noreturn]] void too_large(const std::string& key) const {
    throw HttpClientError(Kind::TooLarge, "the response from " + key +
                                              " is larger than the limit of " +
                                              std::to_string(options.body_limit) + " bytes");
  }

  asio::awaitable<HttpResponse> request(std::string method, std::string url,
                                        HttpRequestOptions request_options) {
    // Every limit of this request ends at the request's own deadline, if any.
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline =
        options.request_timeout ? start + *options.request_timeout : Clock::time_point::max();
    auto until = [deadline](std::chrono::nanoseconds phase) {
      return std::min(deadline, Clock::now() + phase);
    };

    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
      throw HttpClientError(Kind::InvalidRequest,
                            "invalid URL '" + redact_url(url) + "': " + parsed.error().message());
    boost::urls::url target_url = *parsed;
    if (!iequals(target_url.scheme(), "http"))
      throw HttpClientError(Kind::InvalidRequest, "unsupported URL scheme '" +
                                                      std::string(target_url.scheme()) +
                                                      "' (only http is supported)");
    if (!target_url.has_authority() || target_url.host_address().empty())
      throw HttpClientError(Kind::InvalidRequest, "URL '" + redact_url(url) + "' has no host");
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
    req.set(bhttp::field::host, target_url.has_port()
                                    ? std::string(target_url.encoded_host()) + ":" + port
                                    : std::string(target_url.encoded_host()));
    for (const auto& [name, value] : options.default_headers) req.set(name, value);
    for (const auto& [name, value] : request_options.headers) req.set(name, value);
    if (request_options.body) {
      req.set(bhttp::field::content_type, request_options.content_type);
      req.body() = std::move(*request_options.body);
    }
    req.prepare_payload();

    const BodyReader& reader = request_options.body_reader;
    // The body arrives through this buffer, one piece at a time.
    constexpr std::size_t kPiece = 64 * 1024;
    std::unique_ptr<char[]> piece;

    // A kept-alive connection may have been closed by the peer while idle; that
    // shows only when it is used. Such a failure before any byte of the
    // answer is retried once on a fresh connection.
    for (int round = 0;; ++round) {
      Lease lease = co_await acquire(key, round == 0, until(options.pool_timeout));
      Connection& conn = lease.conn();
      if (!lease.reused()) co_await connect(conn, host, port, key, until(options.connect_timeout));

      conn.stream.expires_at(until(options.write_timeout));
      auto [wec, written] = co_await bhttp::async_write(conn.stream, req, use_tuple);
      (void)written;
      if (wec && wec != beast::error::timeout && wec != asio::error::operation_aborted &&
          lease.reused())
        continue;
      failed(wec, "while sending the request to", "failed to send the request to", key);

      // The head of the final answer; interim (1xx) answers before it are
      // read and passed over.
      std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
      for (bool first = true;; first = false) {
        parser.emplace();
        parser->body_limit(options.body_limit);
        if (verb == bhttp::verb::head) parser->skip(true);
        conn.stream.expires_at(until(options.read_timeout));
        auto [hec, hn] =
            co_await bhttp::async_read_header(conn.stream, conn.buffer, *parser, use_tuple);
        (void)hn;
        if (hec == bhttp::error::body_limit) too_large(key);
        if (hec && hec != beast::error::timeout && hec != asio::error::operation_aborted &&
            lease.reused() && round == 0 && first && !parser->got_some())
          break;  // the idle connection had been closed: once more on a fresh one
        failed(hec, "while reading the response from", "failed to read the response from", key);
        const unsigned status = parser->get().result_int();
        if (status < 100 || status > 599)
          throw HttpClientError(Kind::Transport, "invalid status " + std::to_string(status) +
                                                     " in the response from " + key);
        if (status == 101)
          throw HttpClientError(Kind::Transport,
                                "unexpected switch of protocols in the response from " + key);
        if (status >= 200) break;
      }
      if (!parser->is_header_done()) continue;

      HttpResponse response;
      response.status = parser->get().result_int();
      for (const auto& field : parser->get())
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      std::optional<std::uint64_t> length;
      if (auto announced = parser->content_length()) length = *announced;
      const bool to_reader = reader.begin && reader.begin(response, length);

      bool whole = true;  // the body was read to its end
      if (!parser->is_done() && !piece) piece = std::make_unique<char[]>(kPiece);
      while (!parser->is_done()) {
        auto& body = parser->get().body();
        body.data = piece.get();
        body.size = kPiece;
        conn.stream.expires_at(until(options.read_timeout));
        auto [ec, n] = co_await bhttp::async_read(conn.stream, conn.buffer, *parser, use_tuple);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::string_view got(piece.get(), kPiece - parser->get().body().size);
        if (!got.empty()) {
          if (!to_reader) {
            response.body.append(got);
          } else if (!reader.write(got)) {
            whole = false;
            break;
          }
        }
        if (ec == bhttp::error::body_limit) too_large(key);
        failed(ec, "while reading the response from", "failed to read the response from", key);
      }
      conn.stream.expires_never();

      // Only a clean exchange leaves the connection fit for another.
      lease.keep_alive(whole && parser->is_done() && !parser->need_eof() &&
                       parser->get().keep_alive() && conn.buffer.size() == 0);
      co_return std::move(response);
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

std::string redact_url(std::string_view url) {
  // The user information is what stands between "//" and the last "@"
  // before the path; its password follows the first ":" in it.
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::string(url);
  const std::size_t start = slashes + 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

}  // namespace vz::http
