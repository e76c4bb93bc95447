#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <unordered_set>
#include <utility>

#include "http/app.hpp"
#include "vurozivoze/core/log.hpp"
#include "vurozivoze/core/text.hpp"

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
// A streamed request body is read and handed on in pieces of this size:
// large enough that storing a piece costs one hop to the worker pool per
// megabyte, small enough to keep two in memory per upload.
constexpr std::size_t kBodyPieceBytes = 1 << 20;
// The most a whole request body is read at a time (the parser's own limit).
constexpr std::size_t kBodyReadBytes = 64 * 1024;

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
  // No limit, and any expiry seen so far is forgotten: the next phase of the
  // connection starts with a clean slate.
  void clear_deadline() {
    deadline = std::chrono::steady_clock::time_point::max();
    timed_out = false;
  }

  asio::awaitable<void> watchdog() {
    for (;;) {
      timer.expires_at(deadline);
      co_await timer.async_wait(kNoThrow);
      if (deadline <= std::chrono::steady_clock::now()) {
        deadline = std::chrono::steady_clock::time_point::max();
        timed_out = true;
        beast::error_code ignored;
        socket.cancel(ignored);
      }
    }
  }

  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  // Waiting for the first byte of a request: a shutdown may close it at once.
  bool idle = false;
  std::string client;
};

// True for accept failures that come from running out of descriptors or
// kernel memory: retrying at once would fail the same way.
bool out_of_resources(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// The last coding of the Transfer-Encoding list (all its fields together),
// lower-cased.
std::string last_transfer_coding(const bhttp::request_header<>& header) {
  std::string last;
  const auto [first, end] = header.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      const std::string coding = trim(std::string(list.substr(0, comma)));
      if (!coding.empty()) last = to_lower(coding);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return last;
}

// Why a request's framing cannot be trusted, or null when it can.
template <class Body>
const char* framing_fault(const bhttp::request_parser<Body>& parser) {
  const auto& h = parser.get();
  const std::size_t hosts = h.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && h.version() >= 11)) return "Missing or repeated Host header";
  if (h.count(bhttp::field::transfer_encoding) > 0) {
    // Any other last coding leaves the body's end unknown: the bytes that
    // follow could be read as another request (smuggled past a proxy).
    // HTTP/1.0 has no transfer codings at all.
    if (h.version() < 11 || !parser.chunked() || last_transfer_coding(h) != "chunked")
      return "Unsupported Transfer-Encoding";
  }
  return nullptr;
}

bool expects_continue(const bhttp::request_header<>& header) {
  if (header.version() < 11) return false;
  const auto it = header.find(bhttp::field::expect);
  return it != header.end() && to_lower(trim(std::string(it->value()))) == "100-continue";
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, const App& app, ServerOptions options)
      : io(io),
        app(app),
        options(std::move(options)),
        acceptor(io),
        body_limit_detail("Request body too large (limit " +
                          std::to_string(this->options.body_limit) + " bytes)"),
        stop_signal(io, std::chrono::steady_clock::time_point::max()),
        grace_timer(io) {}

  asio::io_context& io;
  const App& app;
  ServerOptions options;
  tcp::acceptor acceptor;
  const std::string body_limit_detail;  // the 413 answer's text

  // Shutdown. `stop_signal` never expires: cancelling it wakes whatever
  // waits for the shutdown (event streams between pieces).
  std::unordered_set<Connection*> connections;
  bool stopping = false;
  asio::steady_timer stop_signal;
  asio::steady_timer grace_timer;
  std::function<void(std::size_t)> on_stopped;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    asio::steady_timer backoff(io);
    bool exhausted = false;  // in an episode of failed accepts
    while (acceptor.is_open()) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      if (ec) {
        // Out of descriptors the pending connection stays queued and the
        // acceptor stays ready: retrying at once would spin. Wait a little
        // (connections that end meanwhile free descriptors), say so once.
        if (out_of_resources(ec)) {
          if (!exhausted)
            log_warning(kLogger,
                        "Cannot accept connections (" + ec.message() + "); retrying every 100 ms");
          exhausted = true;
          backoff.expires_after(std::chrono::milliseconds(100));
          co_await backoff.async_wait(kNoThrow);
        }
        continue;  // a failed accept must not end the server
      }
      if (exhausted) {
        exhausted = false;
        log_info(kLogger, "Accepting connections again");
      }
      asio::co_spawn(io, connection(std::move(socket)), [self](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            log_error(kLogger, std::string("Connection ended by an error: ") + ex.what());
          }
        }
        self->finish_if_drained();
      });
    }
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    auto self = shared_from_this();
    socket.set_option(tcp::no_delay(true));
    Connection conn(std::move(socket));
    // Registered for the shutdown for as long as the connection lives.
    struct Registration {
      Impl& impl;
      Connection* conn;
      ~Registration() { impl.connections.erase(conn); }
    } registration{*this, &conn};
    connections.insert(&conn);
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

  void begin_shutdown(std::chrono::milliseconds grace, std::function<void(std::size_t)> done) {
    if (stopping) return;
    stopping = true;
    on_stopped = std::move(done);
    beast::error_code ignored;
    acceptor.close(ignored);
    stop_signal.cancel();
    // Connections between requests have nothing to finish.
    for (Connection* c : connections)
      if (c->idle) c->socket.cancel(ignored);
    log_info(kLogger, "Shutting down: no new connections; waiting up to " +
                          std::to_string(grace.count()) + " ms for " +
                          std::to_string(connections.size()) + " open connection(s)");
    grace_timer.expires_after(grace);
    grace_timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || !self->on_stopped) return;
      const std::size_t forced = self->connections.size();
      if (forced > 0)
        log_warning(kLogger, "Grace period over: closing " + std::to_string(forced) +
                                 " connection(s) that had not finished");
      beast::error_code ignored;
      for (Connection* c : self->connections) c->socket.close(ignored);
      self->finish_shutdown(forced);
    });
    // Idle connections end in a moment; with none at all, finish now (but
    // never inside the caller).
    asio::post(io, [self = shared_from_this()] { self->finish_if_drained(); });
  }

  void finish_if_drained() {
    if (stopping && connections.empty()) finish_shutdown(0);
  }

  void finish_shutdown(std::size_t forced) {
    auto done = std::exchange(on_stopped, {});
    if (!done) return;
    grace_timer.cancel();
    if (forced == 0) log_info(kLogger, "Every connection finished");
    done(forced);
  }

  // Sleeps until the shutdown begins (at once when it has).
  asio::awaitable<void> until_stopping() {
    if (stopping) co_return;
    co_await stop_signal.async_wait(kNoThrow);
  }

  // Answers an unusable request and closes the connection politely: the send
  // side is shut first and unread input drained briefly, so that the client
  // receives the answer instead of a reset.
  // (`detail` outlives the call: g++ 12 destroys string temporaries of a
  // co_await expression twice, so callers pass none.)
  asio::awaitable<void> send_error_and_close(Connection& conn, int status, const char* detail) {
    // Named first: see above.
    Response response = Response::error(status, detail);
    auto sending = send_and_close(conn, std::move(response));
    co_await std::move(sending);
  }
  asio::awaitable<void> send_and_close(Connection& conn, Response response) {
    auto res = to_beast(std::move(response), 11, false, false);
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

  void access_line(const std::string& client, const bhttp::request_header<>& req, int status) {
    if (!options.access_log) return;
    // The target is the client's text: bytes that are not UTF-8, control
    // characters and quotes are escaped.
    log_info(kAccessLogger, client + " - \"" + std::string(req.method_string()) + " " +
                                escape_log_text(req.target()) + " HTTP/" +
                                std::to_string(req.version() / 10) + "." +
                                std::to_string(req.version() % 10) + "\" " +
                                std::to_string(status) + " " + std::string(reason_phrase(status)));
  }

  static bool ordinary_close(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == bhttp::error::partial_message;
  }

  // Waits, under the idle limit, until the buffer holds the start of a
  // request. Empty lines before a request line are skipped, as HTTP/1.1
  // asks of servers (some clients send one after a body). False when the
  // connection should end: the peer left, the idle limit passed or the
  // server is shutting down.
  asio::awaitable<bool> await_request_start(Connection& conn, beast::flat_buffer& buffer) {
    conn.set_deadline(options.idle_timeout);
    for (;;) {
      const auto* data = static_cast<const char*>(buffer.data().data());
      std::size_t skip = 0;
      while (skip < buffer.size()) {
        if (data[skip] == '\n')
          skip += 1;
        else if (data[skip] == '\r' && skip + 1 < buffer.size() && data[skip + 1] == '\n')
          skip += 2;
        else
          break;
      }
      buffer.consume(skip);
      const bool lone_cr =
          buffer.size() == 1 && *static_cast<const char*>(buffer.data().data()) == '\r';
      if (buffer.size() > 0 && !lone_cr) co_return true;
      if (stopping) co_return false;
      conn.idle = true;
      // All the room the buffer already has: once a connection has sent a
      // body, a request of that size comes in one read, not 4 KiB at a time.
      const std::size_t room = std::max<std::size_t>(4096, buffer.capacity() - buffer.size());
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(room), kNoThrow);
      conn.idle = false;
      if (ec) co_return false;
      buffer.commit(n);
    }
  }

  // Writes under the write limit; false when the client is gone or too slow.
  template <class Write>
  asio::awaitable<bool> timed_write(Connection& conn, Write write) {
    conn.set_deadline(options.write_timeout);
    auto writing = write();
    auto [ec, n] = co_await std::move(writing);
    const bool ok = !ec && !conn.timed_out;
    conn.clear_deadline();
    co_return ok;
  }

  // Completes when the client closes or resets the connection while its
  // request is handled. What it sends meanwhile (a pipelined request) is
  // kept in `buffer` for the next round; past the header limit nothing more
  // is read until the answer is out.
  asio::awaitable<void> until_client_leaves(Connection& conn, beast::flat_buffer& buffer) {
    while (buffer.size() < options.header_limit) {
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(4096), kNoThrow);
      buffer.commit(n);
      if (ec) co_return;
    }
    // Only the handler's end, which cancels this wait, ends it.
    asio::steady_timer never(conn.socket.get_executor(),
                             std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(kNoThrow);
  }

  asio::awaitable<void> session(Connection& conn) {
    beast::flat_buffer buffer;
    for (;;) {
      const bool started = co_await await_request_start(conn, buffer);
      if (!started) co_return;

      // The header first: the route it names decides how the body is read.
      bhttp::request_parser<bhttp::empty_body> head;
      head.header_limit(static_cast<std::uint32_t>(options.header_limit));
      head.body_limit(boost::none);

      // From its first byte on, the whole request must arrive within the
      // request limit.
      conn.set_deadline(options.request_timeout);
      auto [hec, hn] = co_await bhttp::async_read_header(conn.socket, buffer, head, kNoThrow);
      if (conn.timed_out) {
        co_await send_error_and_close(conn, 408, "Request timed out before it was complete");
        co_return;
      }
      if (hec) {
        if (hec == bhttp::error::header_limit)
          co_await send_error_and_close(conn, 431, "Request header fields too large");
        else if (!ordinary_close(hec))
          co_await send_error_and_close(conn, 400, "Malformed HTTP request");
        co_return;
      }
      if (const char* fault = framing_fault(head)) {
        co_await send_error_and_close(conn, 400, fault);
        co_return;
      }

      Request request;
      request.method = std::string(head.get().method_string());
      request.client = conn.client;
      const bool target_ok = fill_target(head.get().target(), request);
      for (const auto& f : head.get()) request.headers.emplace(f.name_string(), f.value());
      Router::Match match = app.router().match(request.method, request.path);
      const Route* route =
          target_ok && match.outcome == Router::Outcome::Matched ? match.route : nullptr;

      if (route != nullptr && route->open_body) {
        request.path_params = std::move(match.params);
        bhttp::request_parser<bhttp::buffer_body> streamed{std::move(head)};
        const bool go_on = co_await serve_streamed_body(conn, buffer, streamed, request, *route);
        if (!go_on) co_return;
        continue;
      }

      // Any other route takes its body whole, within the server's limit.
      if (const auto announced = head.content_length();
          announced && *announced > options.body_limit) {
        co_await send_error_and_close(conn, 413, body_limit_detail.c_str());
        co_return;
      }
      bhttp::request_parser<bhttp::string_body> parser{std::move(head)};
      parser.body_limit(options.body_limit);
      if (!parser.is_done()) {
        // A client that asked waits for this before it sends the body.
        if (expects_continue(parser.get())) {
          const bool sent = co_await send_continue(conn);
          if (!sent) co_return;
        }
        // The parser reads as much as the buffer has room for: room for the
        // announced body (up to kBodyReadBytes) takes it in one read rather
        // than one per 4 KiB.
        if (const auto announced = parser.content_length())
          buffer.reserve(buffer.size() + static_cast<std::size_t>(
                                             std::min<std::uint64_t>(*announced, kBodyReadBytes)));
        auto [bec, bn] = co_await bhttp::async_read(conn.socket, buffer, parser, kNoThrow);
        if (conn.timed_out) {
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
      // The request is in: handling it takes as long as it takes.
      conn.clear_deadline();
      const auto& breq = parser.get();
      request.body = std::move(parser.get().body());

      // (if/else rather than ?: around co_await: g++ 12 miscompiles the latter)
      Response response;
      std::optional<Response> immediate;
      if (target_ok) immediate = app.answer_now(request, match);
      if (immediate) {
        response = std::move(*immediate);
      } else if (route != nullptr && route->cancel_when_client_leaves) {
        // A client that leaves meanwhile cancels the handler, and with it
        // whatever the handler waits on (an outgoing request above all).
        auto handling = app.handle(request, std::move(match));
        auto watching = until_client_leaves(conn, buffer);
        auto outcome = co_await (std::move(handling) || std::move(watching));
        if (outcome.index() == 1) co_return;
        response = std::get<0>(std::move(outcome));
      } else if (target_ok) {
        auto handling = app.handle(request, std::move(match));
        response = co_await std::move(handling);
      } else {
        response = Response::error(400, "Malformed request target");
      }
      auto answering =
          send_answer(conn, std::move(response), breq, breq.keep_alive(), request.method == "HEAD");
      const bool go_on = co_await std::move(answering);
      if (!go_on) co_return;
    }
  }

  asio::awaitable<bool> send_continue(Connection& conn) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kNoThrow);
    co_return !ec;
  }

  // Sends the answer to a request whose body has been read; true when the
  // connection may serve another request.
  asio::awaitable<bool> send_answer(Connection& conn, Response response,
                                    const bhttp::request_header<>& header, bool keep_alive_asked,
                                    bool head_only) {
    // A shutdown that began meanwhile ends the connection after this answer.
    const bool keep_alive = keep_alive_asked && !stopping;
    access_line(conn.client, header, response.status);

    if (response.stream && !response.content_length) {
      if (!head_only) {
        co_await stream_response(conn, response, header.version());
        co_return false;
      }
      response.stream.reset();
    }
    if (response.stream) {
      const bool complete =
          co_await send_sized_stream(conn, response, header.version(), keep_alive, head_only);
      if (!complete) co_return false;
    } else {
      auto res = to_beast(std::move(response), header.version(), keep_alive, head_only);
      bool written = false;
      if (head_only) {
        bhttp::response_serializer<bhttp::string_body> sr{res};
        written = co_await timed_write(
            conn, [&] { return bhttp::async_write_header(conn.socket, sr, kNoThrow); });
      } else {
        written = co_await timed_write(
            conn, [&] { return bhttp::async_write(conn.socket, res, kNoThrow); });
      }
      if (!written) co_return false;
    }
    co_return keep_alive && !stopping;
  }

  // One piece of a streamed request body, as read.
  struct BodyPiece {
    beast::error_code ec;
    std::string bytes;
  };

  // Reads up to kBodyPieceBytes of the body into a piece of its own, under
  // the request limit (which counts per piece here: a large body may take
  // as long as it needs while it keeps coming).
  asio::awaitable<BodyPiece> read_body_piece(Connection& conn, beast::flat_buffer& buffer,
                                             bhttp::request_parser<bhttp::buffer_body>& parser) {
    BodyPiece piece;
    piece.bytes.resize(kBodyPieceBytes);
    auto& body = parser.get().body();
    body.data = piece.bytes.data();
    body.size = piece.bytes.size();
    body.more = true;
    conn.set_deadline(options.request_timeout);
    auto [ec, n] = co_await bhttp::async_read(conn.socket, buffer, parser, kNoThrow);
    piece.ec = ec == bhttp::error::need_buffer ? beast::error_code{} : ec;
    piece.bytes.resize(piece.bytes.size() - body.size);
    body.data = nullptr;
    body.size = 0;
    co_return piece;
  }

  // Reads the next piece of a body of known length straight from the socket
  // into the piece (after what came in with the header), with no parser and
  // no copy in between; `left` counts down.
  asio::awaitable<BodyPiece> read_sized_piece(Connection& conn, beast::flat_buffer& buffer,
                                              std::uint64_t& left) {
    BodyPiece piece;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceBytes, left));
    piece.bytes.resize(want);
    const std::size_t have = std::min(buffer.size(), want);
    asio::buffer_copy(asio::buffer(piece.bytes.data(), have), buffer.data());
    buffer.consume(have);
    if (have < want) {
      conn.set_deadline(options.request_timeout);
      auto [ec, n] = co_await asio::async_read(
          conn.socket, asio::buffer(piece.bytes.data() + have, want - have), kNoThrow);
      piece.ec = ec;
      piece.bytes.resize(have + n);
    }
    left -= piece.bytes.size();
    co_return piece;
  }

  // Hands a piece to the sink; a failure comes back as a value, so that the
  // read running beside it is never cut short.
  static asio::awaitable<std::exception_ptr> store_piece(std::shared_ptr<BodySink> sink,
                                                         std::string piece) {
    try {
      auto writing = sink->write(std::move(piece));
      co_await std::move(writing);
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  }

  // Serves a route that takes its body as it arrives: the route decides from
  // the header where the body goes and how large it may be; the body then
  // goes to its sink piece by piece, each piece stored while the next one is
  // read. A body that ends early, runs past the limit or fails to be stored
  // ends the connection, and its sink, unfinished, keeps nothing. True when
  // the connection may serve another request.
  asio::awaitable<bool> serve_streamed_body(Connection& conn, beast::flat_buffer& buffer,
                                            bhttp::request_parser<bhttp::buffer_body>& parser,
                                            Request& request, const Route& route) {
    const auto& header = parser.get();
    const bool keep_alive_asked = header.keep_alive();
    const bool has_body = !parser.is_done();
    // The route's decision may wait (it looks things up): not the client's time.
    conn.clear_deadline();
    auto opening = app.open_body(request, route);
    BodyIntake intake = co_await std::move(opening);
    if (intake.answer) {
      if (!has_body) {
        auto answering =
            send_answer(conn, std::move(*intake.answer), header, keep_alive_asked, false);
        co_return co_await std::move(answering);
      }
      intake.sink.reset();
      auto refusing = answer_and_close(conn, header, std::move(*intake.answer));
      co_await std::move(refusing);
      co_return false;
    }
    const auto too_large = [&] {
      return app.refuse_body(request, route,
                             std::make_exception_ptr(HTTPError(413, intake.too_large)));
    };
    if (const auto announced = parser.content_length(); announced && *announced > intake.limit) {
      intake.sink.reset();
      auto refusing = answer_and_close(conn, header, too_large());
      co_await std::move(refusing);
      co_return false;
    }

    std::uint64_t received = 0;
    if (has_body) {
      if (expects_continue(header)) {
        const bool sent = co_await send_continue(conn);
        if (!sent) co_return false;
      }
      parser.body_limit(intake.limit);  // checks each chunk's announced size too
      // A body of known length is read past the parser; a chunked one
      // through it.
      const auto length = parser.content_length();
      std::uint64_t left = length.value_or(0);
      const auto read_piece = [&]() -> asio::awaitable<BodyPiece> {
        if (length) {
          auto reading = read_sized_piece(conn, buffer, left);
          co_return co_await std::move(reading);
        }
        auto reading = read_body_piece(conn, buffer, parser);
        co_return co_await std::move(reading);
      };
      const auto done = [&] { return length ? left == 0 : parser.is_done(); };
      auto first = read_piece();
      BodyPiece piece = co_await std::move(first);
      for (;;) {
        // A body that does not arrive whole is dropped before the answer,
        // which may take a while to be read.
        if (conn.timed_out) {
          intake.sink.reset();
          co_await send_error_and_close(conn, 408, "Request timed out before it was complete");
          co_return false;
        }
        if (piece.ec == bhttp::error::body_limit) {
          intake.sink.reset();
          auto refusing = answer_and_close(conn, header, too_large());
          co_await std::move(refusing);
          co_return false;
        }
        if (piece.ec) {
          intake.sink.reset();
          if (!ordinary_close(piece.ec))
            co_await send_error_and_close(conn, 400, "Malformed HTTP request");
          co_return false;
        }
        received += piece.bytes.size();
        if (done()) {
          if (!piece.bytes.empty()) {
            auto storing = store_piece(intake.sink, std::move(piece.bytes));
            if (std::exception_ptr failure = co_await std::move(storing)) {
              auto refusing =
                  answer_and_close(conn, header, app.refuse_body(request, route, failure));
              co_await std::move(refusing);
              co_return false;
            }
          }
          break;
        }
        auto storing = store_piece(intake.sink, std::move(piece.bytes));
        auto reading = read_piece();
        auto [failure, next] = co_await (std::move(storing) && std::move(reading));
        if (failure) {
          intake.sink.reset();
          auto refusing = answer_and_close(conn, header, app.refuse_body(request, route, failure));
          co_await std::move(refusing);
          co_return false;
        }
        piece = std::move(next);
      }
    }
    conn.clear_deadline();
    auto finishing = app.finish_body(request, route, *intake.sink, received);
    Response response = co_await std::move(finishing);
    intake.sink.reset();
    auto answering = send_answer(conn, std::move(response), header, keep_alive_asked, false);
    co_return co_await std::move(answering);
  }

  // Answers a request whose body is left unread, then closes the connection.
  asio::awaitable<void> answer_and_close(Connection& conn, const bhttp::request_header<>& header,
                                         Response response) {
    access_line(conn.client, header, response.status);
    auto sending = send_and_close(conn, std::move(response));
    co_await std::move(sending);
  }

  // Sends a body of known length (a file) as it is produced, with
  // Content-Length framing. True when all of it went out.
  asio::awaitable<bool> send_sized_stream(Connection& conn, Response& response, unsigned version,
                                          bool keep_alive, bool head_only) {
    const std::uint64_t length = *response.content_length;
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version};
    head.set(bhttp::field::server, "vurozivoze");
    if (!response.content_type.empty()) head.set(bhttp::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) head.set(name, value);
    head.keep_alive(keep_alive);
    head.content_length(length);
    bhttp::response_serializer<bhttp::empty_body> sr{head};
    const bool head_written = co_await timed_write(
        conn, [&] { return bhttp::async_write_header(conn.socket, sr, kNoThrow); });
    if (!head_written) co_return false;
    if (head_only) co_return true;

    std::shared_ptr<ResponseStream> body = std::move(response.stream);
    std::uint64_t sent = 0;
    for (;;) {
      auto next = body->next();
      std::optional<std::string> piece = co_await std::move(next);
      if (!piece) break;
      if (piece->size() > length - sent) co_return false;  // longer than announced
      const bool written = co_await timed_write(
          conn, [&] { return asio::async_write(conn.socket, asio::buffer(*piece), kNoThrow); });
      if (!written) co_return false;
      sent += piece->size();
    }
    co_return sent == length;
  }

  // Sends a body piece by piece as HTTP chunks until the stream ends, the
  // client goes away or the server shuts down; a read kept pending on the
  // socket notices the client leaving at once, and the awaitable operator
  // then cancels the writer. At a shutdown the stream is cut between pieces
  // and ended with its last chunk, so the client sees a complete body.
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
    const bool head_written = co_await timed_write(
        conn, [&] { return bhttp::async_write_header(conn.socket, sr, kNoThrow); });
    if (!head_written) co_return;

    std::shared_ptr<ResponseStream> body = response.stream;
    auto writer = [this, &conn, body]() -> asio::awaitable<void> {
      for (;;) {
        auto next = body->next();
        auto stop = until_stopping();
        auto outcome = co_await (std::move(next) || std::move(stop));
        if (outcome.index() == 1) break;  // shutting down
        std::optional<std::string>& piece = std::get<0>(outcome);
        if (!piece) break;
        if (piece->empty()) continue;  // an empty chunk would end the body
        const bool written = co_await timed_write(conn, [&] {
          return asio::async_write(conn.socket, bhttp::make_chunk(asio::buffer(*piece)), kNoThrow);
        });
        if (!written) co_return;
      }
      co_await timed_write(
          conn, [&] { return asio::async_write(conn.socket, bhttp::make_chunk_last(), kNoThrow); });
    };
    auto& socket = conn.socket;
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

void Server::shutdown(std::chrono::milliseconds grace, std::function<void(std::size_t)> done) {
  impl_->begin_shutdown(grace, std::move(done));
}

unsigned short Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace vz::http
