#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace vz::http {

// Which origins may call the service from a browser. Credentials, every
// method and every request header are allowed for an allowed origin; the
// answer names the request's own origin (never "*"), as browsers require when
// credentials are allowed.
class CorsPolicy {
 public:
  // "*" allows any origin; otherwise a comma-separated list whose pieces are
  // trimmed (an empty piece is kept and matches no origin).
  static CorsPolicy from_setting(std::string_view value);

  bool allows(std::string_view origin) const;
  // The answer to a preflight request, or nothing when `request` is not one.
  std::optional<Response> preflight(const Request& request) const;
  // Adds the headers of an actual cross-origin request to `response`.
  void decorate(const Request& request, Response& response) const;

  bool allow_all() const { return allow_all_; }
  const std::vector<std::string>& origins() const { return origins_; }

 private:
  bool allow_all_ = true;
  std::vector<std::string> origins_;
};

}  // namespace vz::http
