// The exact JSON reader and the record layer reading a request body.
//
// Checks, for any input:
//  - parse_json either returns a value or throws JsonParseError, nothing else;
//  - a value it returns writes back to text that reads back to the same value
//    (doubles bit for bit), and writing that again gives the same text;
//  - the syntax check of stored texts accepts whatever the reader accepts;
//  - the record layer turns the value into a request record or throws
//    ValidationError with at least one field error, nothing else;
//  - a record it builds writes to text that reads back to an equal record.

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_syntax.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/core/record.hpp"

namespace {

enum class Mode { fast, careful };

}  // namespace

template <>
struct vz::EnumTraits<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array values{std::pair{Mode::fast, std::string_view("fast")},
                                     std::pair{Mode::careful, std::string_view("careful")}};
};

namespace {

// A nested record with a check of its own and no unknown keys allowed.
struct Range {
  double low = 0;
  double high = 1;
  static constexpr std::string_view record_name = "Range";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{vz::required_field(&Range::low, "low", "Lower end"),
                      vz::field(&Range::high, "high", "Upper end")};
  }
  static void record_check(Range& r, vz::FieldErrors& errors) {
    if (r.low > r.high) errors.push_back({{"high"}, "high below low", "value_error"});
  }
  friend bool operator==(const Range&, const Range&) = default;
};

// A request body using every kind of field the record layer reads.
struct Request {
  std::string name;
  std::optional<std::string> description;
  std::int64_t count = 0;
  int small = 7;
  std::uint16_t port = 80;
  double factor = 1.5;
  bool enabled = true;
  Mode mode = Mode::fast;
  std::vector<double> values;
  std::pair<std::int64_t, std::int64_t> shape{0, 0};
  std::map<std::string, double> weights;
  vz::OrderedMap<std::string, std::string> labels;
  std::optional<Range> range;
  std::vector<Range> ranges;
  boost::json::value extra;
  boost::json::object options;
  std::string kept = "default";

  static constexpr std::string_view record_name = "FuzzRequest";
  static auto record_fields() {
    return std::tuple{vz::required_field(&Request::name, "name", ""),
                      vz::field(&Request::description, "description", ""),
                      vz::field(&Request::count, "count", ""),
                      vz::field(&Request::small, "small", ""),
                      vz::field(&Request::port, "port", ""),
                      vz::field(&Request::factor, "factor", ""),
                      vz::field(&Request::enabled, "enabled", ""),
                      vz::field(&Request::mode, "mode", ""),
                      vz::field(&Request::values, "values", ""),
                      vz::field(&Request::shape, "shape", ""),
                      vz::field(&Request::weights, "weights", ""),
                      vz::field(&Request::labels, "labels", ""),
                      vz::field(&Request::range, "range", ""),
                      vz::field(&Request::ranges, "ranges", ""),
                      vz::field(&Request::extra, "extra", ""),
                      vz::field(&Request::options, "options", ""),
                      vz::field_null_as_default(&Request::kept, "kept", "")};
  }
  friend bool operator==(const Request& a, const Request& b) {
    const auto fields = [](const Request& r) {
      return std::tie(r.name, r.description, r.count, r.small, r.port, r.factor, r.enabled, r.mode,
                      r.values, r.shape, r.weights, r.range, r.ranges, r.extra, r.options, r.kept);
    };
    return fields(a) == fields(b) && a.labels.size() == b.labels.size() &&
           std::equal(a.labels.begin(), a.labels.end(), b.labels.begin());
  }
};

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Every double of a JSON tree is finite (compact text writes others as null).
bool all_finite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& item : v.get_array())
        if (!all_finite(item)) return false;
      return true;
    case boost::json::kind::object:
      for (const auto& member : v.get_object())
        if (!all_finite(member.value())) return false;
      return true;
    default:
      return true;
  }
}

// Same tree, doubles compared by their bits (so -0.0 and 0.0 differ).
bool same_tree(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_: {
      const double x = a.get_double(), y = b.get_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case boost::json::kind::array: {
      const auto &p = a.get_array(), &q = b.get_array();
      if (p.size() != q.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i)
        if (!same_tree(p[i], q[i])) return false;
      return true;
    }
    case boost::json::kind::object: {
      const auto &p = a.get_object(), &q = b.get_object();
      if (p.size() != q.size()) return false;
      auto i = p.begin();
      auto j = q.begin();
      for (; i != p.end(); ++i, ++j)
        if (i->key() != j->key() || !same_tree(i->value(), j->value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

bool finite_record(const Request& r) {
  if (!std::isfinite(r.factor)) return false;
  for (double v : r.values)
    if (!std::isfinite(v)) return false;
  for (const auto& [k, v] : r.weights)
    if (!std::isfinite(v)) return false;
  for (const auto& range : r.ranges)
    if (!std::isfinite(range.low) || !std::isfinite(range.high)) return false;
  if (r.range && (!std::isfinite(r.range->low) || !std::isfinite(r.range->high))) return false;
  return all_finite(r.extra) && all_finite(r.options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  boost::json::value tree;
  try {
    tree = vz::parse_json(text);
  } catch (const vz::JsonParseError&) {
    return 0;
  }

  if (auto error = vz::check_json_syntax(text))
    fault(("reader accepts what the syntax check refuses: " + error->describe()).c_str(), text);

  const std::string written = vz::to_json_text(tree);
  if (all_finite(tree)) {
    boost::json::value again;
    try {
      again = vz::parse_json(written);
    } catch (const vz::JsonParseError& e) {
      fault(("written text does not read back: " + written).c_str(), text);
    }
    if (!same_tree(tree, again)) fault(("round trip changed the value: " + written).c_str(), text);
    if (vz::to_json_text(again) != written) fault("writing is not stable", text);
  }
  // The canonical form is JSON too (non-finite numbers aside, which it spells out).
  if (all_finite(tree)) {
    const std::string canonical = vz::to_json_text(tree, vz::JsonStyle::Canonical, true);
    if (vz::check_json_syntax(canonical)) fault("canonical text is not JSON", text);
  }

  Request request;
  try {
    request = vz::record_from_json<Request>(tree);
  } catch (const vz::ValidationError& e) {
    if (e.errors().empty()) fault("validation error without field errors", text);
    return 0;
  }
  if (!finite_record(request)) return 0;
  const std::string record_text = vz::record_to_json(request);
  Request back;
  try {
    back = vz::record_from_json<Request>(vz::parse_json(record_text));
  } catch (const std::exception& e) {
    fault(("record text does not read back: " + record_text + ": " + e.what()).c_str(), text);
  }
  if (!(back == request)) fault(("record changed on its round trip: " + record_text).c_str(), text);
  return 0;
}
