#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "http/app.hpp"

namespace vz::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogger = "vurozivoze.http";
constexpr std::string_view kAccessLogger = "vurozivoze.http.access";

// Splits a request target into its decoded path and query.
bool fill_target(std::string_view target, Request& out) {
  const std::size_t q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query_string = std::string(target.substr(q + 1));
  if (!percent_decode(out.raw_path, out.path, false)) return false;
  std::string_view rest = out.query_string;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      std::string key, value;
      if (!percent_decode(pair.substr(0, eq), key, true)) return false;
      if (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), value, true))
        return false;
      out.query.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return true;
}

bhttp::response<bhttp::string_body> to_beast(Response r, unsigned version, bool keep_alive,
                                             bool head_only) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  res.set(bhttp::field::server, "vurozivoze");
  if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head_only) {
    res.content_length(r.body.size());
  } else {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  return res;
}

}  // namespace

// One client connection. Its time limits are kept by a watchdog that sleeps
// until the current deadline and cancels the socket's pending operation when
// the deadline has passed; moving a deadline later costs nothing, so no
// timer operation is started per request.
struct Connection {
  Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  void set_deadline(std::chrono::steady_clock::duration limit) {
    deadline = std::chrono::steady_clock::now() + limit;
    if (deadline < timer.expiry()) timer.cancel();  // wake the watchdog to re-arm sooner
  }
  void clear_deadline() { deadline = std::chrono::steady_clock::time_point::max(); }

  asio::awaitable<void> watchdog() {
    for (;;) {
      timer.expires_at(deadline);
      co_await timer.async_wait(kNoThrow);
      if (deadline <= std::chrono::steady_clock::now()) {
        timed_out = true;
        clear_deadline();
        beast::error_code ignored;
        socket.cancel(ignored);
      }
    }
  }

  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  std::string client;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const App& app, ServerOptions options)
      : io(io),
        app(app),
        options(std::move(options)),
        acceptor(io),
        body_limit_detail("Request body too large (limit " +
                          std::to_string(this->options.body_limit) + " bytes)") {}

  asio::io_context& io;
  const App& app;
  ServerOptions options;
  tcp::acceptor acceptor;
  const std::string body_limit_detail;  // the 413 answer's text

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (acceptor.is_open()) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        continue;  // a failed accept (out of descriptors...) must not end the server
      }
      asio::co_spawn(io, connection(std::move(socket)), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log_error(kLogger, std::string("Connection ended by an error: ") + ex.what());
        }
      });
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    auto self = shared_from_this();
    socket.set_option(tcp::no_delay(true));
    Connection conn(std::move(socket));
    {
      beast::error_code ec;
      auto ep = conn.socket.remote_endpoint(ec);
      if (!ec) conn.client = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    // The session ends the pair; the watchdog is then cancelled with it.
    auto serving = session(conn);
    auto guarding = conn.watchdog();
    co_await (std::move(serving) || std::move(guarding));
    beast::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Answers an unusable request and closes the connection politely: the send
  // side is shut first and unread input drained briefly, so that the client
  // receives the answer instead of a reset.
  // (`detail` outlives the call: g++ 12 destroys string temporaries of a
  // co_await expression twice, so callers pass none.)
  asio::awaitable<void> send_error_and_close(Connection& conn, int status, const char* detail) {
    auto res = to_beast(Response::error(status, detail), 11, false, false);
    conn.set_deadline(std::chrono::seconds(5));
    auto [ec, n] = co_await bhttp::async_write(conn.socket, res, kNoThrow);
    if (ec) co_return;
    beast::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.set_deadline(std::chrono::seconds(1));
    char sink[4096];
    for (std::size_t drained = 0; drained < (1u << 20);) {
      auto [rec, got] = co_await conn.socket.async_read_some(asio::buffer(sink), kNoThrow);
      if (rec) break;
      drained += got;
    }
  }

  void access_line(const std::string& client, const bhttp::request<bhttp::string_body>& req,
                   int status) {
    if (!options.access_log) return;
    log_info(kAccessLogger, client + " - \"" + std::string(req.method_string()) + " " +
                                std::string(req.target()) + " HTTP/" +
                                std::to_string(req.version() / 10) + "." +
                                std::to_string(req.version() % 10) + "\" " +
                                std::to_string(status) + " " + std::string(reason_phrase(status)));
  }

  static bool ordinary_close(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == bhttp::error::partial_message;
  }

  asio::awaitable<void> session(Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
      parser.body_limit(options.body_limit);

      // A connection waiting for its next request gets the idle limit; once a
      // request has started, the whole of it must arrive within the request limit.
      conn.set_deadline(buffer.size() > 0 ? options.request_timeout : options.idle_timeout);
      auto [hec, hn] = co_await bhttp::async_read_header(conn.socket, buffer, parser, kNoThrow);
      if (conn.timed_out) {
        conn.timed_out = false;
        if (buffer.size() > 0 || parser.got_some())
          co_await send_error_and_close(conn, 408, "Request timed out before it was complete");
        co_return;
      }
      if (hec) {
        if (hec == bhttp::error::header_limit)
          co_await send_error_and_close(conn, 431, "Request header fields too large");
        else if (hec == bhttp::error::body_limit)  // the announced length alone is too large
          co_await send_error_and_close(conn, 413, body_limit_detail.c_str());
        else if (!ordinary_close(hec))
          co_await send_error_and_close(conn, 400, "Malformed HTTP request");
        co_return;
      }
      conn.set_deadline(options.request_timeout);
      if (!parser.is_done()) {
        auto [bec, bn] = co_await bhttp::async_read(conn.socket, buffer, parser, kNoThrow);
        if (conn.timed_out) {
          conn.timed_out = false;
          co_await send_error_and_close(conn, 408, "Request timed out before it was complete");
          co_return;
        }
        if (bec) {
          if (bec == bhttp::error::body_limit)
            co_await send_error_and_close(conn, 413, body_limit_detail.c_str());
          else if (!ordinary_close(bec))
            co_await send_error_and_close(conn, 400, "Malformed HTTP request");
          co_return;
        }
      }
      const auto& breq = parser.get();

      Request request;
      request.method = std::string(breq.method_string());
      request.client = conn.client;
      const bool target_ok = fill_target(breq.target(), request);
      for (const auto& f : breq) request.headers.emplace(f.name_string(), f.value());
      request.body = std::move(parser.get().body());

      // (if/else rather than ?: around co_await: g++ 12 miscompiles the latter)
      Response response;
      if (target_ok)
        response = co_await app.handle(request);
      else
        response = Response::error(400, "Malformed request target");
      const bool keep_alive = breq.keep_alive();
      const bool head_only = request.method == "HEAD";
      access_line(conn.client, breq, response.status);

      if (response.stream && !head_only) {
        co_await stream_response(conn, response, breq.version());
        co_return;
      }
      auto res = to_beast(std::move(response), breq.version(), keep_alive, head_only);
      if (head_only) {
        bhttp::response_serializer<bhttp::string_body> sr{res};
        auto [wec, wn] = co_await bhttp::async_write_header(conn.socket, sr, kNoThrow);
        if (wec) co_return;
      } else {
        auto [wec, wn] = co_await bhttp::async_write(conn.socket, res, kNoThrow);
        if (wec) co_return;
      }
      if (!keep_alive) co_return;
    }
  }

  // Sends a body piece by piece as HTTP chunks until the stream ends or the
  // client goes away; a read kept pending on the socket notices the latter at
  // once, and the awaitable operator then cancels the writer.
  asio::awaitable<void> stream_response(Connection& conn, Response& response, unsigned version) {
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
    head.set(bhttp::field::server, "vurozivoze");
    head.set(bhttp::field::content_type, response.content_type);
    // The connection ends with the stream; a route may still announce
    // otherwise (event streams do, for the proxies in between).
    head.keep_alive(false);
    head.chunked(true);
    for (const auto& [name, value] : response.headers) head.set(name, value);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    auto [hec, hn] = co_await bhttp::async_write_header(conn.socket, sr, kNoThrow);
    if (hec) co_return;
    conn.clear_deadline();

    auto& socket = conn.socket;
    std::shared_ptr<ResponseStream> body = response.stream;
    auto writer = [&socket, body]() -> asio::awaitable<void> {
      for (;;) {
        std::optional<std::string> piece = co_await body->next();
        if (!piece) break;
        if (piece->empty()) continue;  // an empty chunk would end the body
        auto [ec, n] =
            co_await asio::async_write(socket, bhttp::make_chunk(asio::buffer(*piece)), kNoThrow);
        if (ec) co_return;
      }
      co_await asio::async_write(socket, bhttp::make_chunk_last(), kNoThrow);
    };
    auto watcher = [&socket]() -> asio::awaitable<void> {
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), kNoThrow);
    };
    auto write_all = writer();
    auto watch = watcher();
    co_await (std::move(write_all) || std::move(watch));
  }
};

Server::Server(asio::io_context& io, const App& app, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, app, std::move(options))) {
  auto& acc = impl_->acceptor;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(impl_->options.host, std::to_string(impl_->options.port),
                                  tcp::resolver::passive);
  const tcp::endpoint endpoint = results.begin()->endpoint();
  acc.open(endpoint.protocol());
  acc.set_option(asio::socket_base::reuse_address(true));
  acc.bind(endpoint);
  acc.listen(asio::socket_base::max_listen_connections);
}

Server::~Server() = default;

void Server::start() {
  log_info(kLogger, "Started server process; listening on http://" + impl_->options.host + ":" +
                        std::to_string(port()));
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

void Server::stop() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

unsigned short Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace vz::http
