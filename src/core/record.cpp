/*
 * Converts loosely typed JSON values into C++ fields and prepares the texts that describe them in
 * a schema. Each read_ function tests the kinds of JSON value it accepts in turn; on success it
 * sets `out` and returns true, otherwise it records one error at `loc`, leaves `out` alone and
 * returns false.
 */
#include "vurozivoze/core/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz {

// Moves the members out, sorts them by key bytes and inserts them again, since a Boost.JSON object
// keeps insertion order. Nested objects keep their own order.
void sort_schema_keys(boost::json::object& schema) {
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(schema.size());
  for (auto& m : schema) members.emplace_back(std::string(m.key()), std::move(m.value()));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  schema.clear();
  for (auto& [k, v] : members) schema[k] = std::move(v);
}

// Example: "max_retry_count" becomes "Max Retry Count". Only ASCII letters at the start of a word
// change.
std::string field_title(std::string_view name) {
  std::string title;
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      title += ' ';
      start = true;
    } else {
      title += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      start = false;
    }
  }
  return title;
}

boost::json::value json_text_to_value(const std::string& text) { return parse_json(text); }

namespace detail {

bool read_bool(const boost::json::value& v, bool& out, const Location& loc, FieldErrors& errors) {
  if (v.is_bool()) {
    out = v.get_bool();
    return true;
  }
  // Only the integers 0 and 1 name a truth value. Compared in their own
  // type: a conversion to int64 would throw for the larger unsigned ones.
  if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) {
    out = v.get_int64() == 1;
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= 1) {
    out = v.get_uint64() == 1;
    return true;
  }
  if (v.is_string()) {
    // Case is ignored but white space is not trimmed, so "Yes" is true and " yes" is an error.
    const std::string s = to_lower(v.get_string());
    for (auto t : {"true", "1", "yes", "on", "t", "y"})
      if (s == t) return out = true, true;
    for (auto f : {"false", "0", "no", "off", "f", "n"})
      if (s == f) return out = false, true;
    fail(errors, loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing");
    return false;
  }
  fail(errors, loc, "Input should be a valid boolean", "bool_type");
  return false;
}

bool read_int64(const boost::json::value& v, std::int64_t& out, const Location& loc,
                FieldErrors& errors) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // Boost.JSON's own parser uses this kind only for numbers above the int64 maximum; any value
  // held in it is refused.
  if (v.is_uint64()) {
    fail(errors, loc, "Input should be a valid integer, out of range", "int_parsing_size");
    return false;
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // The limit lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 is read as
    // 3, while 3.5, NaN and infinity are errors.
    if (std::isfinite(d) && d == std::trunc(d) && std::abs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
      return true;
    }
    fail(errors, loc, "Input should be a valid integer, got a number with a fractional part",
         "int_from_float");
    return false;
  }
  if (v.is_bool()) {
    out = v.get_bool() ? 1 : 0;
    return true;
  }
  if (v.is_string()) {
    const auto s = trim(v.get_string());
    std::int64_t n = 0;
    // from_chars stops at the first character that does not fit, so the end pointer must be
    // checked too: " 42 " gives 42 after trimming, but "42x" fails, as does a leading plus sign.
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      out = n;
      return true;
    }
    fail(errors, loc, "Input should be a valid integer, unable to parse string as an integer",
         "int_parsing");
    return false;
  }
  fail(errors, loc, "Input should be a valid integer", "int_type");
  return false;
}

bool read_double(const boost::json::value& v, double& out, const Location& loc,
                 FieldErrors& errors) {
  if (v.is_double() || v.is_int64() || v.is_uint64()) {
    // Integers beyond 2^53 may be rounded to a neighbouring double.
    out = v.to_number<double>();
    return true;
  }
  if (v.is_bool()) {
    out = v.get_bool() ? 1.0 : 0.0;
    return true;
  }
  if (v.is_string()) {
    const auto s = trim(v.get_string());
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size()) {
      out = d;
      return true;
    }
    fail(errors, loc, "Input should be a valid number, unable to parse string as a number",
         "float_parsing");
    return false;
  }
  fail(errors, loc, "Input should be a valid number", "float_type");
  return false;
}

bool read_string(const boost::json::value& v, std::string& out, const Location& loc,
                 FieldErrors& errors) {
  if (v.is_string()) {
    // Copied by size, so zero bytes inside the text are kept.
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  }
  fail(errors, loc, "Input should be a valid string", "string_type");
  return false;
}

std::string enum_choices_text(const std::vector<std::string_view>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Three values read 'a', 'b' or 'c' and two read 'a' or 'b'; a single value gets no separator.
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += "'" + std::string(values[i]) + "'";
  }
  return text;
}

}  // namespace detail
}  // namespace vz
