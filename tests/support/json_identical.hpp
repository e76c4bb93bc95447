#pragma once

// Two JSON values that are the same to the bit: equal kinds throughout
// (an int64 is not a uint64 or a double of the same value), doubles equal
// in their bits (-0.0 is not 0.0), members in the same order.

#include <boost/json/value.hpp>
#include <cstring>

namespace vz::testing {

inline bool identical(const boost::json::value& a, const boost::json::value& b) {
  namespace json = boost::json;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_: {
      const double x = a.get_double(), y = b.get_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->key() != j->key() || !identical(i->value(), j->value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace vz::testing
