#pragma once

// The service's only door to the external CAD tool: fetches the run list and
// one run's design pool, retries transport failures with growing pauses and
// turns every failure into a ViruviAPIError.
//
// Threading: every asynchronous operation runs on the service's event loop;
// the client takes no locks. The shared client (SharedViruviClient) is used by
// overlapping requests at once; its connection pool serves them side by side.
// Its pooled connections belong to the loop that opened them: close it
// (SharedViruviClient::close) before that loop's io_context is destroyed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "http/http_client.hpp"
#include "integrations/viruvi_models.hpp"

namespace vz {

// Connection settings of the external tool.
struct ViruviConfig {
  // A password in its user information is a secret like the API key.
  std::string base_url = "http://localhost:12344";
  // Seconds one attempt may take as a whole: waiting for a pooled
  // connection, connecting, sending, and reading the answer to its end.
  double timeout = 30.0;
  std::int64_t max_retries = 3;  // attempts per request
  // Sent as a bearer token when set and not empty. A secret: never logged and
  // never part of an error text.
  std::optional<std::string> api_key;
  // Largest answer body read, in MB of 2^20 bytes (VIRUVI_MAX_RESPONSE_MB);
  // a longer one fails the request without being read to its end.
  std::int64_t max_response_mb = 1024;
};

// Every failure of the client. `status_code` is present only for an answer of
// the tool with status 400 or above.
class ViruviAPIError : public UpstreamError {
 public:
  using UpstreamError::UpstreamError;
};

class ViruviClient {
 public:
  // How a pause between attempts is waited for; tests shorten it.
  using PauseFunction = std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)>;

  // Does not connect.
  explicit ViruviClient(ViruviConfig config);
  ~ViruviClient();
  ViruviClient(const ViruviClient&) = delete;
  ViruviClient& operator=(const ViruviClient&) = delete;

  // VIRUVI_BASE_URL, VIRUVI_TIMEOUT (decimal number, default "30.0"),
  // VIRUVI_MAX_RETRIES (decimal integer, default "3"), VIRUVI_API_KEY (absent
  // when unset), VIRUVI_MAX_RESPONSE_MB (whole number from 1, default
  // "1024"). Throws InvalidArgument naming the variable when a number cannot
  // be read or used.
  static ViruviConfig _load_config_from_env();

  const ViruviConfig& config() const noexcept { return config_; }

  // Opens the connection handle: the base address, the time limits and the
  // default headers ("Authorization: Bearer {api_key}" only with a non-empty
  // key). Sends nothing and waits for nothing. Connecting an open client
  // keeps its handle.
  void connect();
  // Closes the handle if open (idle connections are closed; requests still
  // running finish first); otherwise does nothing.
  void close();
  bool is_connected() const noexcept { return http_ != nullptr; }

  // Sends `method` to `endpoint` (a complete address when it begins with
  // "http", else resolved against base_url by RFC 3986) with at most
  // max_retries attempts, pausing 1, 2, 4 ... seconds after failed ones.
  // Answers with status 400 or above fail at once ("Viruvi API error: {status}
  // - {detail}", the detail at most kMaxDetailLength characters); time-outs
  // ("Request timeout: ...") and transport failures ("Request error: ...")
  // are retried, a body past max_response_mb ("Request error: ...") is not.
  // An unusable request (malformed address) throws http::HttpClientError of
  // kind InvalidRequest, unretried. The body of a successful (2xx) answer
  // goes to `options.body_reader` when it has one; that of any other answer
  // is kept only up to kMaxErrorBody bytes. No message shows a secret. When
  // the calling coroutine is cancelled, the request ends at once with
  // boost::system::system_error (operation_aborted), and no more attempts.
  boost::asio::awaitable<http::HttpResponse> _request(std::string method, std::string endpoint,
                                                      http::HttpRequestOptions options = {});

  // GET /experimental/designpool/ (final slash) as the run list. The body is
  // read into the records as it arrives. Any answer but a 2xx one with a
  // readable body fails (a redirection included, since none is followed).
  boost::asio::awaitable<DesignRuns> get_design_pools();
  // GET /experimental/designpool/{runid}, read as get_design_pools reads; a
  // missing run is a ViruviAPIError with status 404.
  boost::asio::awaitable<DesignsOfRun> get_design_pool_data(std::int64_t runid);

  // `text` with every secret of the configuration (the API key, a password
  // in base_url) replaced by "***".
  std::string redact(std::string text) const;

  // The longest detail of an error answer shown, in characters.
  static constexpr std::size_t kMaxDetailLength = 1000;
  // The most of a non-2xx answer's body that is read.
  static constexpr std::size_t kMaxErrorBody = 64 * 1024;

  // Replaces the wait between attempts (the pause lengths stay 1 s, 2 s, ...);
  // for tests that check the policy without waiting for it.
  void set_pause_function(PauseFunction pause) { pause_ = std::move(pause); }

 private:
  ViruviConfig config_;
  std::vector<std::string> secrets_;        // texts never shown, longest first
  std::shared_ptr<http::HttpClient> http_;  // the connection handle; null when closed
  PauseFunction pause_;
};

// Scoped use: connects on construction, closes on destruction.
class ViruviClientScope {
 public:
  explicit ViruviClientScope(ViruviClient& client) : client_(client) { client_.connect(); }
  ~ViruviClientScope() { client_.close(); }
  ViruviClientScope(const ViruviClientScope&) = delete;
  ViruviClientScope& operator=(const ViruviClientScope&) = delete;
  ViruviClient& operator*() const noexcept { return client_; }
  ViruviClient* operator->() const noexcept { return &client_; }

 private:
  ViruviClient& client_;
};

// The one client the service shares between its proxy routes and its nodes:
// built from its settings on first use (a failure leaves none, so the next
// call tries again) and connected if its handle is not open. Waits for
// nothing, so overlapping first requests share one client. Used on the
// service's event loop only.
class SharedViruviClient {
 public:
  // A configuration, or the reason why the settings cannot be used (every
  // get() then fails with it).
  explicit SharedViruviClient(std::variant<ViruviConfig, std::string> settings = ViruviConfig{});

  // Throws InternalError when the settings cannot be used.
  std::shared_ptr<ViruviClient> get();
  // What the client is built from from now on; closes the current one.
  void configure(std::variant<ViruviConfig, std::string> settings);
  // Closes and forgets the client; the next get() builds a new one.
  void close();

 private:
  std::variant<ViruviConfig, std::string> settings_;
  std::shared_ptr<ViruviClient> client_;
};

}  // namespace vz
