#include "integrations/viruvi_client.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/text.hpp"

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

// Whole megabytes of 2^20 bytes, from 1 to 2^20 (a terabyte).
std::int64_t parse_megabytes(const std::string& text) {
  const std::string trimmed = trim(text);
  std::string_view s = trimmed;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t value = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || value < 1 ||
      value > (std::int64_t{1} << 20))
    throw InvalidArgument(
        "VIRUVI_MAX_RESPONSE_MB must be a whole number of megabytes from 1 to 1048576, got '" +
        text + "'");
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
// otherwise the body text as it came. A body that was cut short is not
// JSON any more: its text is the detail.
std::string error_detail(const std::string& body, bool cut) {
  if (cut) return body;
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

// At most `limit` characters of `text`, the last of them "…" when the text was
// longer. Characters are UTF-8 sequences (a stray byte counts as one), so a
// cut never splits one.
std::string at_most(std::string text, std::size_t limit) {
  auto starts_char = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t chars = 0;
  std::size_t keep = 0;  // bytes of the first limit - 1 characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_char(text[i])) continue;
    if (chars == limit - 1) keep = i;
    if (++chars > limit) {
      text.resize(keep);
      return text + "\u2026";
    }
  }
  return text;
}

// The password of the user information of `url`, as written there, or empty.
std::string url_password(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  const std::size_t start = slashes + 2;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return {};
  return std::string(url.substr(colon + 1, at - colon - 1));
}

// A header value may not carry line breaks or other control characters: they
// would let the value end the header early.
bool header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// GET of `endpoint`, its body read into the record as it arrives: the
// text is never held whole, and a body that goes wrong stops being read at
// once. A fresh reader for every attempt.
template <class T>
boost::asio::awaitable<T> fetch_and_parse(ViruviClient& client, std::string endpoint,
                                          const char* what) {
  const std::string failure = std::string("Failed to parse ") + what + " response: ";
  std::optional<RecordReader<T>> reader;
  http::HttpRequestOptions options;
  options.body_reader.begin = [&reader](const http::HttpResponse& head,
                                        std::optional<std::uint64_t> length) {
    reader.reset();
    if (head.status < 200 || head.status >= 300) return false;
    reader.emplace(length ? static_cast<std::size_t>(*length) : 0);
    return true;
  };
  options.body_reader.write = [&reader](std::string_view piece) {
    reader->write(piece);
    return true;
  };
  http::HttpResponse response;
  try {
    // The awaitable is made in a statement of its own: g++ 12 destroys
    // temporaries of a co_await expression twice.
    auto request = client._request("GET", std::move(endpoint), std::move(options));
    response = co_await std::move(request);
  } catch (const ViruviAPIError&) {
    throw;
  } catch (const boost::system::system_error&) {
    throw;  // cancelled: the caller went away
  } catch (const std::exception& e) {
    throw ViruviAPIError(client.redact(failure + e.what()));
  }
  // Redirections are not followed, and nothing but a success carries the
  // records.
  if (response.status < 200 || response.status >= 300 || !reader)
    throw ViruviAPIError(failure + "unexpected status " + std::to_string(response.status) +
                         (response.status >= 300 && response.status < 400
                              ? " (redirections are not followed)"
                              : ""));
  try {
    co_return reader->finish();
  } catch (const std::exception& e) {
    throw ViruviAPIError(client.redact(failure + e.what()));
  }
}

}  // namespace

ViruviClient::ViruviClient(ViruviConfig config)
    : config_(std::move(config)),
      pause_([](std::chrono::nanoseconds d) { return http::async_pause(d); }) {
  if (config_.api_key && !config_.api_key->empty()) secrets_.push_back(*config_.api_key);
  if (std::string password = url_password(config_.base_url); !password.empty()) {
    std::string decoded;
    if (auto view = boost::urls::make_pct_string_view(password)) decoded = view->decode();
    if (!decoded.empty() && decoded != password) secrets_.push_back(decoded);
    secrets_.push_back(std::move(password));
  }
  // A secret that holds another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string ViruviClient::redact(std::string text) const {
  for (const std::string& secret : secrets_) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

ViruviClient::~ViruviClient() { close(); }

ViruviConfig ViruviClient::_load_config_from_env() {
  ViruviConfig config;
  if (auto base = env("VIRUVI_BASE_URL")) config.base_url = *base;
  config.timeout = parse_seconds(env("VIRUVI_TIMEOUT").value_or("30.0"));
  config.max_retries = parse_attempts(env("VIRUVI_MAX_RETRIES").value_or("3"));
  config.api_key = env("VIRUVI_API_KEY");
  config.max_response_mb = parse_megabytes(env("VIRUVI_MAX_RESPONSE_MB").value_or("1024"));
  return config;
}

void ViruviClient::connect() {
  if (http_) return;
  http::HttpClientOptions options;
  // The limit holds for each attempt as a whole; no phase may take longer
  // either.
  const auto limit = to_duration(config_.timeout);
  options.connect_timeout = options.read_timeout = options.write_timeout = options.pool_timeout =
      limit;
  options.request_timeout = limit;
  options.body_limit = static_cast<std::uint64_t>(config_.max_response_mb) << 20;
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
      throw HttpClientError(HttpClientError::Kind::InvalidRequest,
                            redact("invalid base URL '" + http::redact_url(config_.base_url) +
                                   "': " + base.error().message()));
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

  // The body of an answer that is not a success is read only as far as a
  // detail could need; the caller's reader sees successes only.
  std::string kept;
  bool keeping = false;
  bool cut = false;
  const http::BodyReader caller = std::move(options.body_reader);
  options.body_reader.begin = [&](const http::HttpResponse& head,
                                  std::optional<std::uint64_t> length) {
    kept.clear();
    cut = false;
    keeping = head.status >= 300;
    if (keeping) return true;
    return caller.begin && caller.begin(head, length);
  };
  options.body_reader.write = [&](std::string_view piece) {
    if (!keeping) return caller.write(piece);
    const std::size_t room = kMaxErrorBody - kept.size();
    kept.append(piece.substr(0, room));
    cut = piece.size() > room;
    return !cut;
  };

  std::optional<ViruviAPIError> last_error;
  for (std::int64_t attempt = 0; attempt < config_.max_retries; ++attempt) {
    kept.clear();  // may have been moved into an earlier attempt's answer
    try {
      auto request = handle->request(method, url, options);  // see fetch_and_parse
      http::HttpResponse response = co_await std::move(request);
      if (keeping) response.body = std::move(kept);
      if (response.status < 400) co_return std::move(response);
      // Error answers are the tool's word: never retried. Their text is
      // shown only in part, and never with a secret in it.
      throw ViruviAPIError("Viruvi API error: " + std::to_string(response.status) + " - " +
                               at_most(redact(error_detail(response.body, cut)), kMaxDetailLength),
                           static_cast<int>(response.status));
    } catch (const HttpClientError& e) {
      if (e.kind() == HttpClientError::Kind::InvalidRequest)
        throw HttpClientError(e.kind(), redact(e.what()));
      // Asking again would bring the same body.
      if (e.kind() == HttpClientError::Kind::TooLarge)
        throw ViruviAPIError(
            redact("Request error: " + std::string(e.what()) +
                   " (VIRUVI_MAX_RESPONSE_MB=" + std::to_string(config_.max_response_mb) + ")"));
      last_error = ViruviAPIError(redact(
          (e.kind() == HttpClientError::Kind::Timeout ? "Request timeout: " : "Request error: ") +
          std::string(e.what())));
    }
    // The pause waits on a timer: other requests on the loop carry on.
    if (attempt + 1 < config_.max_retries) co_await pause_(retry_pause(attempt));
  }
  if (last_error) throw *last_error;
  throw ViruviAPIError("Request failed after retries");
}

boost::asio::awaitable<DesignRuns> ViruviClient::get_design_pools() {
  return fetch_and_parse<DesignRuns>(*this, "/experimental/designpool/", "design pools");
}

boost::asio::awaitable<DesignsOfRun> ViruviClient::get_design_pool_data(std::int64_t runid) {
  return fetch_and_parse<DesignsOfRun>(*this, "/experimental/designpool/" + std::to_string(runid),
                                       "design pool");
}

SharedViruviClient::SharedViruviClient(std::variant<ViruviConfig, std::string> settings)
    : settings_(std::move(settings)) {}

std::shared_ptr<ViruviClient> SharedViruviClient::get() {
  if (!client_) {
    if (const auto* problem = std::get_if<std::string>(&settings_)) throw InternalError(*problem);
    client_ = std::make_shared<ViruviClient>(std::get<ViruviConfig>(settings_));
  }
  if (!client_->is_connected()) client_->connect();
  return client_;
}

void SharedViruviClient::configure(std::variant<ViruviConfig, std::string> settings) {
  close();
  settings_ = std::move(settings);
}

void SharedViruviClient::close() {
  if (!client_) return;
  client_->close();
  client_.reset();
}

}  // namespace vz
