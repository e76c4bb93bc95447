/*
 * Decides which origins get CORS headers and writes those headers. `from_setting` builds the
 * policy from one text value; `preflight` then answers a browser's advance question by itself,
 * while `decorate` adds headers to a response made elsewhere. Both rely on `allows`.
 */
#include "http/cors.hpp"

#include <algorithm>

#include "vurozivoze/core/text.hpp"

namespace vz::http {
namespace {

constexpr std::string_view kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

}  // namespace

// Only a value of exactly "*" allows all origins; within a list it is an ordinary entry. "a, b"
// gives "a" and "b". An empty value gives one empty entry, which matches nothing because `allows`
// turns down an empty origin.
CorsPolicy CorsPolicy::from_setting(std::string_view value) {
  CorsPolicy policy;
  if (value == "*") return policy;
  policy.allow_all_ = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = value.find(',', pos);
    policy.origins_.push_back(
        trim(value.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return policy;
}

bool CorsPolicy::allows(std::string_view origin) const {
  if (origin.empty()) return false;
  if (allow_all_) return true;
  // Compared character by character, so an entry with a trailing slash does not match the header a
  // browser sends.
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::optional<Response> CorsPolicy::preflight(const Request& request) const {
  if (request.method != "OPTIONS") return std::nullopt;
  const auto origin = request.header("Origin");
  const auto requested_method = request.header("Access-Control-Request-Method");
  // An OPTIONS request without both headers is not a preflight and goes on to the routes.
  if (!origin || !requested_method) return std::nullopt;

  if (!allows(*origin)) {
    Response refused = Response::text("Disallowed CORS origin", "text/plain; charset=utf-8", 400);
    // Tells caches that the answer depends on the Origin header.
    refused.headers["Vary"] = "Origin";
    return refused;
  }
  Response ok = Response::text("OK", "text/plain; charset=utf-8", 200);
  ok.headers["Access-Control-Allow-Origin"] = std::string(*origin);
  ok.headers["Access-Control-Allow-Credentials"] = "true";
  ok.headers["Access-Control-Allow-Methods"] = std::string(kAllowedMethods);
  if (const auto wanted = request.header("Access-Control-Request-Headers"))
    ok.headers["Access-Control-Allow-Headers"] = std::string(*wanted);
  ok.headers["Access-Control-Max-Age"] = "600";
  ok.headers["Vary"] = "Origin";
  return ok;
}

void CorsPolicy::decorate(const Request& request, Response& response) const {
  const auto origin = request.header("Origin");
  if (!origin || !allows(*origin)) return;
  response.headers["Access-Control-Allow-Origin"] = std::string(*origin);
  response.headers["Access-Control-Allow-Credentials"] = "true";
  // Keeps what the handler set: "Accept" becomes "Accept, Origin".
  auto& vary = response.headers["Vary"];
  vary = vary.empty() ? "Origin" : vary + ", Origin";
}

}  // namespace vz::http
