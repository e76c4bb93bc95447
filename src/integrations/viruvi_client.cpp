#include "integrations/viruvi_client.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/errors.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"

// g++ 12 misreads Asio's coroutine frames (allocated and freed by the frame's
// own operator new/delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz {
namespace {

using http::HttpClientError;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

double parse_seconds(const std::string& text) {
  const std::string trimmed = trim(text);
  std::string_view s = trimmed;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  // A negative, infinite or NaN limit would disable the time limits or
  // overflow the timers; refuse it like text that is not a number.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(value) ||
      value < 0)
    throw InvalidArgument("VIRUVI_TIMEOUT must be a non-negative number of seconds, got '" + text +
                          "'");
  return value;
}

std::int64_t parse_attempts(const std::string& text) {
  const std::string trimmed = trim(text);
  std::string_view s = trimmed;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    throw InvalidArgument("VIRUVI_MAX_RETRIES must be an integer, got '" + text + "'");
  return value;
}

std::chrono::nanoseconds to_duration(double seconds) {
  // Past about 30 years a limit means "never"; clamping keeps the timers'
  // arithmetic from overflowing.
  const double clamped = std::min(seconds, 1e9);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(clamped));
}

// 2^attempt seconds: 1 s after attempt 0, 2 s after attempt 1, 4 s ...
std::chrono::nanoseconds retry_pause(std::int64_t attempt) {
  return std::chrono::seconds(std::int64_t{1} << std::min<std::int64_t>(attempt, 32));
}

// The detail of an error answer: the member "detail" of a JSON object body,
// otherwise the body text as it came.
std::string error_detail(const std::string& body) {
  try {
    const boost::json::value v = parse_json(body);
    if (const auto* obj = v.if_object()) {
      if (const auto* detail = obj->if_contains("detail")) {
        if (detail->is_string()) return std::string(detail->get_string());
        return to_json_text(*detail);
      }
    }
  } catch (const JsonParseError&) {
  }
  return body;
}

// A header value may not carry line breaks or other control characters: they
// would let the value end the header early.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

template <class T>
boost::asio::awaitable<T> fetch_and_parse(ViruviClient& client, std::string endpoint,
                                          const char* what, T (*parse)(std::string_view)) {
  http::HttpResponse response;
  try {
    // The awaitable is made in a statement of its own: g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto request = client._request("GET", std::move(endpoint));
    response = co_await std::move(request);
  } catch (const ViruviAPIError&) {
    throw;
  } catch (const std::exception& e) {
    throw ViruviAPIError(std::string("Failed to parse ") + what + " response: " + e.what());
  }
  try {
    // One pass over the body into the records; the body is released when
    // this frame ends, before the caller converts the records.
    co_return parse(response.body);
  } catch (const std::exception& e) {
    throw ViruviAPIError(std::string("Failed to parse ") + what + " response: " + e.what());
  }
}

}  // namespace

ViruviClient::ViruviClient(ViruviConfig config)
    : config_(std::move(config)),
      pause_([](std::chrono::nanoseconds d) { return http::async_pause(d); }) {}

ViruviClient::~ViruviClient() { close(); }

ViruviConfig ViruviClient::_load_config_from_env() {
  ViruviConfig config;
  if (auto base = env("VIRUVI_BASE_URL")) config.base_url = *base;
  config.timeout = parse_seconds(env("VIRUVI_TIMEOUT").value_or("30.0"));
  config.max_retries = parse_attempts(env("VIRUVI_MAX_RETRIES").value_or("3"));
  config.api_key = env("VIRUVI_API_KEY");
  return config;
}

void ViruviClient::connect() {
  if (http_) return;
  http::HttpClientOptions options;
  const auto limit = to_duration(config_.timeout);
  options.connect_timeout = options.read_timeout = options.write_timeout = options.pool_timeout =
      limit;
  if (config_.api_key && !config_.api_key->empty()) {
    // The message must not quote the key: it is a secret.
    if (!header_safe(*config_.api_key))
      throw InvalidArgument("VIRUVI_API_KEY contains characters that cannot be sent in a header");
    options.default_headers.emplace_back("Authorization", "Bearer " + *config_.api_key);
  }
  http_ = std::make_shared<http::HttpClient>(std::move(options));
}

void ViruviClient::close() {
  if (!http_) return;
  http_->close();
  http_.reset();
}

boost::asio::awaitable<http::HttpResponse> ViruviClient::_request(
    std::string method, std::string endpoint, http::HttpRequestOptions options) {
  if (!http_) connect();
  // Keep this handle for the whole request, even if close() runs meanwhile.
  std::shared_ptr<http::HttpClient> handle = http_;

  std::string url;
  if (endpoint.starts_with("http")) {
    url = endpoint;
  } else {
    auto base = boost::urls::parse_uri(config_.base_url);
    if (!base)
      throw HttpClientError(
          HttpClientError::Kind::InvalidRequest,
          "invalid base URL '" + config_.base_url + "': " + base.error().message());
    auto reference = boost::urls::parse_uri_reference(endpoint);
    if (!reference)
      throw HttpClientError(HttpClientError::Kind::InvalidRequest,
                            "invalid endpoint '" + endpoint + "': " + reference.error().message());
    boost::urls::url resolved;
    if (auto r = boost::urls::resolve(*base, *reference, resolved); !r)
      throw HttpClientError(HttpClientError::Kind::InvalidRequest,
                            "cannot resolve '" + endpoint + "': " + r.error().message());
    url = std::string(resolved.buffer());
  }

  std::optional<ViruviAPIError> last_error;
  for (std::int64_t attempt = 0; attempt < config_.max_retries; ++attempt) {
    try {
      auto request = handle->request(method, url, options);  // see fetch_and_parse
      http::HttpResponse response = co_await std::move(request);
      if (response.status < 400) co_return response;
      // Error answers are the tool's word: never retried.
      throw ViruviAPIError("Viruvi API error: " + std::to_string(response.status) + " - " +
                               error_detail(response.body),
                           static_cast<int>(response.status));
    } catch (const HttpClientError& e) {
      if (e.kind() == HttpClientError::Kind::InvalidRequest) throw;
      last_error = ViruviAPIError(
          (e.kind() == HttpClientError::Kind::Timeout ? "Request timeout: " : "Request error: ") +
          std::string(e.what()));
    }
    // The pause waits on a timer: other requests on the loop carry on.
    if (attempt + 1 < config_.max_retries) co_await pause_(retry_pause(attempt));
  }
  if (last_error) throw *last_error;
  throw ViruviAPIError("Request failed after retries");
}

boost::asio::awaitable<DesignRuns> ViruviClient::get_design_pools() {
  return fetch_and_parse<DesignRuns>(*this, "/experimental/designpool/", "design pools",
                                     &parse_design_runs);
}

boost::asio::awaitable<DesignsOfRun> ViruviClient::get_design_pool_data(std::int64_t runid) {
  return fetch_and_parse<DesignsOfRun>(*this, "/experimental/designpool/" + std::to_string(runid),
                                       "design pool", &parse_designs_of_run);
}

namespace {

// Deliberately never destroyed: the client's pooled sockets must not be torn
// down by a static destructor after the event loop is gone.
std::shared_ptr<ViruviClient>& shared_client() {
  static auto* slot = new std::shared_ptr<ViruviClient>();
  return *slot;
}

std::variant<ViruviConfig, std::string>& shared_client_settings() {
  static auto* settings = new std::variant<ViruviConfig, std::string>(ViruviConfig{});
  return *settings;
}

}  // namespace

std::shared_ptr<ViruviClient> get_viruvi_client() {
  auto& slot = shared_client();
  if (!slot) {
    const auto& settings = shared_client_settings();
    if (const auto* problem = std::get_if<std::string>(&settings)) throw InternalError(*problem);
    slot = std::make_shared<ViruviClient>(std::get<ViruviConfig>(settings));
  }
  if (!slot->is_connected()) slot->connect();
  return slot;
}

void configure_viruvi_client(std::variant<ViruviConfig, std::string> settings) {
  close_viruvi_client();
  shared_client_settings() = std::move(settings);
}

void close_viruvi_client() {
  auto& slot = shared_client();
  if (!slot) return;
  slot->close();
  slot.reset();
}

}  // namespace vz
