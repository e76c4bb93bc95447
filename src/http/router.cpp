/*
 * Turns path templates into segment lists when routes are added and compares request paths with
 * them, segment by segment. Adding a route fills three parallel structures: the route, its
 * compiled segments, and an index by segment count that lets a lookup skip templates of other
 * lengths. Positions in the first two must stay equal, because the index stores one number for
 * both. Within a segment count the earliest added route wins, so a literal path must be added
 * before a parameter that would also accept it.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace vz::http {

// Yields one segment per slash, including empty ones: "/" gives a single empty literal, and "/a/"
// gives "a" and an empty one, so a trailing slash is significant.
std::vector<Router::Segment> Router::compile(std::string_view path) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("route path must start with /");
  std::vector<Segment> segments;
  std::size_t pos = 1;
  while (true) {
    const std::size_t end = path.find('/', pos);
    const std::string_view text = path.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
      segments.push_back({std::string(text.substr(1, text.size() - 2)), true});
    else
      segments.push_back({std::string(text), false});
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return segments;
}

bool Router::match_segments(const std::vector<Segment>& segments, std::string_view path,
                            std::map<std::string, std::string>* params) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t end = path.find('/', pos);
    const bool last_in_path = end == std::string_view::npos;
    // The path must end exactly at the last template segment. With two segments, "/a" fails at the
    // first and "/a/b/c" at the second.
    if (last_in_path != (i + 1 == segments.size())) return false;
    const std::string_view text = path.substr(pos, last_in_path ? end : end - pos);
    if (segments[i].is_param) {
      if (text.empty()) return false;
      // Values are stored as the walk proceeds, so a mismatch further on can leave some behind.
      // match() avoids this by testing with null first.
      if (params) (*params)[segments[i].text] = std::string(text);
    } else if (text != segments[i].text) {
      return false;
    }
    pos = last_in_path ? path.size() : end + 1;
  }
  return true;
}

std::vector<std::string> template_parameter_names(std::string_view path) {
  // Also for a path relative to a group's prefix, which may be empty.
  std::vector<std::string> names;
  // Starts at 0 and skips pieces without braces, so a leading slash merely produces an empty piece
  // and no exception is needed.
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view text = path.substr(pos, end - pos);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
      names.emplace_back(text.substr(1, text.size() - 2));
    pos = end + 1;
  }
  return names;
}

void Router::add(Route route) {
  // Compiling comes first: a path without a leading slash throws before the router has changed.
  compiled_.push_back(compile(route.path));
  const std::size_t segments = compiled_.back().size();
  if (by_segments_.size() <= segments) by_segments_.resize(segments + 1);
  // The size before the push below is the new route's index. That push may reallocate routes_,
  // which invalidates Match::route pointers obtained earlier.
  by_segments_[segments].push_back(routes_.size());
  routes_.push_back(std::move(route));
}

namespace {

// Segments of a path as match_segments splits it: one per '/'.
std::size_t segment_count(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  // HEAD is served by GET routes.
  const std::string_view effective = method == "HEAD" ? std::string_view("GET") : method;
  // Only routes with as many segments as the path can match it (they are
  // listed by that count, in order); the parameters are read for the
  // matching route alone.
  const std::size_t segments = segment_count(path);
  if (segments >= by_segments_.size()) return result;
  for (const std::size_t i : by_segments_[segments]) {
    if (!match_segments(compiled_[i], path, nullptr)) continue;
    if (routes_[i].method == effective) {
      result.outcome = Outcome::Matched;
      result.route = &routes_[i];
      match_segments(compiled_[i], path, &result.params);
      return result;
    }
    // The search goes on, since a later route may have the right method. A Matched result can
    // therefore still carry methods in allowed from routes passed on the way.
    result.outcome = Outcome::WrongMethod;
    result.allowed.push_back(routes_[i].method);
  }
  return result;
}

bool Router::matches_any_method(std::string_view path) const {
  for (const auto& segments : compiled_)
    if (match_segments(segments, path, nullptr)) return true;
  return false;
}

}  // namespace vz::http
