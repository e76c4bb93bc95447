/*
 * Reads the strict wire value kinds from a boost::json tree, writes numbers and number lists back,
 * and stores a list as one buffer of doubles plus a side list of exact integers. A codec's read
 * reports a wrong kind through fail_at with the current path, returns false and leaves the output
 * as it was. Both number codecs classify through number_from_value, so a lone number and a list
 * entry keep their kind alike.
 */
#include "integrations/wire_values.hpp"

#include <algorithm>
#include <cmath>

#include "vurozivoze/core/number_format.hpp"

namespace vz {

// An integer is returned without a trip through double, so values past 2^53 keep their last
// digits.
std::int64_t WireNumber::integral_part() const {
  if (integral_) return integer_;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(fraction_) || fraction_ >= 9223372036854775808.0 ||
      fraction_ < -9223372036854775808.0)
    throw InvalidArgument("Number " + format_double(fraction_) +
                          " has no integral part in the 64-bit range");
  // The range check has to come first: casting a double outside the 64-bit range is undefined.
  return static_cast<std::int64_t>(fraction_);  // truncates toward zero
}

NumberList::NumberList(std::initializer_list<WireNumber> values) {
  values_.reserve(values.size());
  for (const auto& v : values) push_back(v);
}

void NumberList::push_back(WireNumber value) {
  if (value.is_integer())
    push_integer(value.integer());
  else
    push_fraction(value.to_double());
}

NumberList::NumberList(const NumberList& other)
    : values_(other.values_),
      integers_(other.integers_ ? std::make_unique<std::vector<IntegerEntry>>(*other.integers_)
                                : nullptr) {}

NumberList& NumberList::operator=(const NumberList& other) {
  // The copy is finished before the move, so a failed allocation leaves this list unchanged.
  if (this != &other) *this = NumberList(other);
  return *this;
}

void NumberList::push_integer(std::int64_t value) {
  if (!integers_) integers_ = std::make_unique<std::vector<IntegerEntry>>();
  // The size is read before the double is appended, so it is the new entry's own index: after 0.5,
  // a 7 gets index 1. Appending only at the end keeps the indices ascending, which the binary
  // search in operator[] needs.
  integers_->push_back(IntegerEntry{values_.size(), value});
  values_.push_back(static_cast<double>(value));
}

WireNumber NumberList::operator[](std::size_t i) const {
  if (integers_) {
    // For [0.5, 7, 1.5] the side list holds only index 1: i = 1 finds the 7, i = 2 falls through
    // to the double.
    auto it = std::lower_bound(integers_->begin(), integers_->end(), i,
                               [](const IntegerEntry& e, std::size_t k) { return e.index < k; });
    if (it != integers_->end() && it->index == i) return WireNumber(it->value);
  }
  return WireNumber(values_[i]);
}

namespace {

void fail_at(FieldErrors& e, const Location& loc, const char* msg, const char* type) {
  e.push_back(FieldError{loc, msg, type});
}

// Integers past the signed 64-bit range are held as fractions (see WireNumber).
bool number_from_value(const boost::json::value& v, WireNumber& out) {
  if (v.is_int64()) {
    out = WireNumber(v.get_int64());
  } else if (v.is_uint64()) {
    const std::uint64_t u = v.get_uint64();
    out = u <= static_cast<std::uint64_t>(INT64_MAX) ? WireNumber(static_cast<std::int64_t>(u))
                                                     : WireNumber(static_cast<double>(u));
  } else if (v.is_double()) {
    out = WireNumber(v.get_double());
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool JsonCodec<WireNumber>::read(const boost::json::value& v, WireNumber& out, Location& loc,
                                 FieldErrors& e) {
  if (number_from_value(v, out)) return true;
  fail_at(e, loc, wire_messages::kNumber, "float_type");
  return false;
}

void JsonCodec<WireNumber>::write(JsonWriter& w, const WireNumber& v) {
  if (v.is_integer())
    w.integer(v.integer());
  else
    w.number(v.to_double());
}

bool JsonCodec<NumberList>::read(const boost::json::value& v, NumberList& out, Location& loc,
                                 FieldErrors& e) {
  if (!v.is_array()) {
    fail_at(e, loc, wire_messages::kList, "list_type");
    return false;
  }
  // Filled aside and moved out only when every entry is a number.
  NumberList list;
  list.reserve(v.get_array().size());
  bool ok = true;
  std::int64_t index = 0;
  for (const auto& item : v.get_array()) {
    WireNumber n;
    if (number_from_value(item, n)) {
      list.push_back(n);
    } else {
      // The index is on the path only while the error copies it. The loop then goes on, so [1,
      // "a", null] reports entries 1 and 2.
      loc.emplace_back(index);
      fail_at(e, loc, wire_messages::kNumber, "float_type");
      loc.pop_back();
      ok = false;
    }
    ++index;
  }
  if (ok) out = std::move(list);
  return ok;
}

void JsonCodec<NumberList>::write(JsonWriter& w, const NumberList& v) {
  w.begin_array();
  for (std::size_t i = 0; i < v.size(); ++i) JsonCodec<WireNumber>::write(w, v[i]);
  w.end_array();
}

bool JsonCodec<WireString>::read(const boost::json::value& v, WireString& out, Location& loc,
                                 FieldErrors& e) {
  if (!v.is_string()) {
    fail_at(e, loc, wire_messages::kString, "string_type");
    return false;
  }
  // Copied by length, so an embedded NUL character does not cut the string.
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool JsonCodec<WireBool>::read(const boost::json::value& v, WireBool& out, Location& loc,
                               FieldErrors& e) {
  if (!v.is_bool()) {
    fail_at(e, loc, wire_messages::kBool, "bool_type");
    return false;
  }
  out = v.get_bool();
  return true;
}

}  // namespace vz
