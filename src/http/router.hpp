#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace vz::http {

// Matches requests against routes in the order they were added. A template
// segment in braces matches exactly one non-empty path segment.
class Router {
 public:
  enum class Outcome { Matched, WrongMethod, NotFound };

  struct Match {
    Outcome outcome = Outcome::NotFound;
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed;  // methods of the path, for 405
  };

  void add(Route route);
  Match match(std::string_view method, std::string_view path) const;
  // True when some route matches `path` with any method.
  bool matches_any_method(std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Segment {
    std::string text;
    bool is_param = false;
  };
  static std::vector<Segment> compile(std::string_view path);
  static bool match_segments(const std::vector<Segment>& segments, std::string_view path,
                             std::map<std::string, std::string>* params);

  std::vector<Route> routes_;
  std::vector<std::vector<Segment>> compiled_;
  // Indices of the routes by their number of segments, in order of adding.
  std::vector<std::vector<std::size_t>> by_segments_;
};

}  // namespace vz::http
