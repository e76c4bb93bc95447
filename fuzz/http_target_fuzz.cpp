// Decoding of request paths and queries, and route matching.
//
// The input is a request target ("/path?query"). For any input:
//  - percent_decode fails exactly on a '%' not followed by two hex digits;
//    otherwise its output has the length the escapes leave and encoding
//    every byte again and decoding gives the same bytes;
//  - '+' turns into a space only in queries;
//  - the router, holding the service's route templates, matches the decoded
//    path only as a template would: every template parameter gets a
//    non-empty segment without '/', and putting the parameters back into the
//    template gives the path again; a path that matches no route under any
//    method is NotFound, one that matches only under other methods lists
//    them; HEAD is answered as GET.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"

namespace {

using vz::http::Router;

[[noreturn]] void fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every '%' starts an escape of two hex digits; `escapes` counts them.
bool well_escaped(std::string_view s, std::size_t& escapes) {
  escapes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (s.size() - i < 3) return false;
    if (hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return false;
    ++escapes;
    i += 2;
  }
  return true;
}

std::string encode_all(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void check_decode(std::string_view in, bool plus_is_space, std::string_view input) {
  std::string out;
  const bool ok = vz::http::percent_decode(in, out, plus_is_space);
  std::size_t escapes = 0;
  if (ok != well_escaped(in, escapes))
    fault(std::string("percent_decode ") + (ok ? "accepts" : "refuses") + " \"" + std::string(in) + "\"",
          input);
  if (!ok) return;
  if (out.size() != in.size() - 2 * escapes) fault("decoded length is off", input);
  if (plus_is_space && out.find('+') != std::string::npos && in.find("%2B") == std::string_view::npos &&
      in.find("%2b") == std::string_view::npos)
    fault("a plus sign survived query decoding", input);
  if (!plus_is_space && in.find('+') != std::string_view::npos && out.find('+') == std::string::npos)
    fault("a plus sign vanished from a path", input);
  std::string again;
  if (!vz::http::percent_decode(encode_all(out), again, plus_is_space) || again != out)
    fault("decoding the fully encoded text does not give it back", input);
}

const std::vector<std::string>& templates() {
  static const std::vector<std::string> paths = {
      "/", "/health", "/workflows/", "/workflows/{workflow_id}",
      "/workflows/{workflow_id}/nodes", "/workflows/{workflow_id}/nodes/{node_id}",
      "/workflows/{workflow_id}/nodes/{node_id}/outputs", "/workflows/{workflow_id}/nodes/{node_id}/cache",
      "/workflows/{workflow_id}/connections", "/workflows/{workflow_id}/connections/validate",
      "/workflows/{workflow_id}/events", "/workflows/{workflow_id}/events/subscribers",
      "/workflows/{workflow_id}/execute", "/workflows/{workflow_id}/{node_type}/{node_id}/{operation}",
      "/noderegistry/", "/noderegistry/{node_type}", "/noderegistry/{node_type}/schema",
      "/ui-store/", "/ui-store/{key}", "/viruviproxy/designpool/{runid}/info", "/{anything}/x"};
  return paths;
}

const Router& router() {
  static const Router r = [] {
    Router built;
    int i = 0;
    for (const auto& path : templates()) {
      // Alternate methods so that some paths answer 405 for others.
      for (const char* method : {"GET", "POST", "DELETE"}) {
        if ((i++ % 3) == 2) continue;
        vz::http::Route route;
        route.method = method;
        route.path = path;
        built.add(std::move(route));
      }
    }
    return built;
  }();
  return r;
}

// The path the template gives with `params` put in, or nothing when a
// parameter is missing.
std::string fill(std::string_view templ, const std::map<std::string, std::string>& params) {
  std::string out;
  std::size_t pos = 0;
  while (pos < templ.size()) {
    const std::size_t open = templ.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = templ.find('}', open);
    out.append(templ.substr(pos, open - pos));
    const auto found = params.find(std::string(templ.substr(open + 1, close - open - 1)));
    out += found == params.end() ? std::string("\x01missing") : found->second;
    pos = close + 1;
  }
  out.append(templ.substr(pos));
  return out;
}

void check_route(const std::string& path, std::string_view input) {
  for (const char* method : {"GET", "POST", "DELETE", "HEAD", "PATCH"}) {
    const Router::Match m = router().match(method, path);
    const bool any = router().matches_any_method(path);
    if ((m.outcome != Router::Outcome::NotFound) != any)
      fault("match and matches_any_method disagree on " + path, input);
    if (m.outcome == Router::Outcome::WrongMethod && m.allowed.empty())
      fault("405 without allowed methods on " + path, input);
    if (m.outcome != Router::Outcome::Matched) continue;
    const std::string expected_method = std::string_view(method) == "HEAD" ? "GET" : method;
    if (m.route == nullptr || m.route->method != expected_method)
      fault("matched a route of another method on " + path, input);
    for (const auto& [name, value] : m.params)
      if (value.empty() || value.find('/') != std::string::npos)
        fault("parameter " + name + " = \"" + value + "\" is not one segment", input);
    if (fill(m.route->path, m.params) != path)
      fault("route " + m.route->path + " does not give back " + path, input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::size_t q = target.find('?');
  const std::string_view raw_path = target.substr(0, q);
  check_decode(raw_path, false, target);
  if (q != std::string_view::npos) {
    std::string_view rest = target.substr(q + 1);
    while (true) {
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const std::size_t eq = pair.find('=');
      check_decode(pair.substr(0, eq), true, target);
      if (eq != std::string_view::npos) check_decode(pair.substr(eq + 1), true, target);
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  std::string path;
  if (vz::http::percent_decode(raw_path, path, false)) check_route(path, target);
  // Also the raw path, as a router sees a path that needed no decoding.
  check_route(std::string(raw_path), target);
  return 0;
}
