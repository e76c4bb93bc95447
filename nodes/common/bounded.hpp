#pragma once

// A configuration number with a range: checked when the record is read, and
// shown in the field's JSON Schema (minimum, maximum, exclusiveMinimum,
// exclusiveMaximum) so that forms generated from the schema enforce it too.
//
//   vz::nodes::Bounded<double, vz::nodes::Range{.min = 0, .min_exclusive = true}> threshold = 3.0;
//   double t = cfg().threshold;  // converts to the number

#include <boost/json/object.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "core/number_format.hpp"
#include "core/record.hpp"

namespace vz::nodes {

// The allowed interval of a number; an infinite end is no limit.
struct Range {
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  bool min_exclusive = false;
  bool max_exclusive = false;
};

template <class T, Range R>
struct Bounded {
  T value{};

  Bounded() = default;
  Bounded(T v) : value(v) {}            // NOLINT(google-explicit-constructor): reads as the number
  operator T() const { return value; }  // NOLINT(google-explicit-constructor)

  static constexpr Range range = R;
  friend bool operator==(const Bounded&, const Bounded&) = default;
};

namespace detail {

inline std::string range_number(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return format_double(v);
}

}  // namespace detail

}  // namespace vz::nodes

namespace vz {

template <class T, nodes::Range R>
struct JsonCodec<nodes::Bounded<T, R>> {
  static bool read(const boost::json::value& v, nodes::Bounded<T, R>& out, Location& loc,
                   FieldErrors& e) {
    T inner{};
    if (!JsonCodec<T>::read(v, inner, loc, e)) return false;
    const double x = static_cast<double>(inner);
    using nodes::detail::range_number;
    // NaN fails every comparison, so it is refused by any range.
    if (R.min_exclusive ? !(x > R.min) : !(x >= R.min)) {
      detail::fail(e, loc,
                   std::string("Input should be greater than ") +
                       (R.min_exclusive ? "" : "or equal to ") + range_number(R.min),
                   R.min_exclusive ? "greater_than" : "greater_than_equal");
      return false;
    }
    if (R.max_exclusive ? !(x < R.max) : !(x <= R.max)) {
      detail::fail(e, loc,
                   std::string("Input should be less than ") +
                       (R.max_exclusive ? "" : "or equal to ") + range_number(R.max),
                   R.max_exclusive ? "less_than" : "less_than_equal");
      return false;
    }
    out.value = inner;
    return true;
  }
  static void write(JsonWriter& w, const nodes::Bounded<T, R>& v) {
    JsonCodec<T>::write(w, v.value);
  }
  static boost::json::object schema(SchemaContext& ctx) {
    boost::json::object s = JsonCodec<T>::schema(ctx);
    auto limit = [](double v) -> boost::json::value {
      if constexpr (std::is_integral_v<T>)
        return static_cast<std::int64_t>(v);
      else
        return v;
    };
    if (std::isfinite(R.min)) s[R.min_exclusive ? "exclusiveMinimum" : "minimum"] = limit(R.min);
    if (std::isfinite(R.max)) s[R.max_exclusive ? "exclusiveMaximum" : "maximum"] = limit(R.max);
    return s;
  }
};

}  // namespace vz
