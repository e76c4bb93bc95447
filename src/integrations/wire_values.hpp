#pragma once

// The value kinds of the external CAD tool's wire records, strict about JSON
// kinds where the record layer's own codecs are lax: a string must be a JSON
// string, a boolean a JSON true/false, a number a JSON number, and a number
// keeps the kind it came in (7 stays an integer, 7.5 a fraction).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vurozivoze/core/record.hpp"

namespace vz {

// What a value of the wrong kind is refused with, alike from a JSON tree and
// from the one-pass reader.
namespace wire_messages {
inline constexpr const char* kNumber = "Input should be a valid number";
inline constexpr const char* kString = "Input should be a valid string";
inline constexpr const char* kBool = "Input should be a valid boolean";
inline constexpr const char* kList = "Input should be a valid list";
inline constexpr const char* kObject =
    "Input should be a valid dictionary or object to extract fields from";
}  // namespace wire_messages

// A JSON number that remembers whether it was written as an integer or as a
// fraction. Integers beyond the 64-bit signed range are held as fractions
// (no id or count of the tool comes near that range).
class WireNumber {
 public:
  constexpr WireNumber() noexcept : integral_(true), integer_(0) {}
  constexpr WireNumber(std::int64_t value) noexcept : integral_(true), integer_(value) {}
  constexpr WireNumber(int value) noexcept : integral_(true), integer_(value) {}
  constexpr WireNumber(double value) noexcept : integral_(false), fraction_(value) {}

  constexpr bool is_integer() const noexcept { return integral_; }
  // The integer; only meaningful when is_integer().
  constexpr std::int64_t integer() const noexcept { return integral_ ? integer_ : 0; }
  // The value as a double (integers converted, rounding beyond 2^53).
  constexpr double to_double() const noexcept {
    return integral_ ? static_cast<double>(integer_) : fraction_;
  }
  // Truncation toward zero. Throws InvalidArgument for a fraction that is not
  // finite or lies outside the 64-bit range.
  std::int64_t integral_part() const;
  // True when the value differs from zero, whatever its kind.
  constexpr bool is_nonzero() const noexcept {
    return integral_ ? integer_ != 0 : fraction_ != 0.0;
  }

  // Same kind and same value (so 7 != 7.0).
  friend constexpr bool operator==(const WireNumber& a, const WireNumber& b) noexcept {
    if (a.integral_ != b.integral_) return false;
    return a.integral_ ? a.integer_ == b.integer_ : a.fraction_ == b.fraction_;
  }

 private:
  bool integral_;
  union {
    std::int64_t integer_;
    double fraction_;
  };
};

// An array of numbers, each keeping its kind, stored for the common case: a
// design's values are fractions, kept in one contiguous buffer of doubles (a
// pool of 100,000 designs by 40 values is 32 MB here, not 64). The few
// integral entries are listed aside with their exact values, in a list that
// exists only when there are some (a pool holds two lists per design).
class NumberList {
 public:
  NumberList() = default;
  NumberList(std::initializer_list<WireNumber> values);
  NumberList(const NumberList& other);
  NumberList& operator=(const NumberList& other);
  NumberList(NumberList&&) noexcept = default;
  NumberList& operator=(NumberList&&) noexcept = default;

  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  void reserve(std::size_t n) { values_.reserve(n); }
  void clear() noexcept {
    values_.clear();
    integers_.reset();
  }

  void push_back(WireNumber value);
  void push_fraction(double value) { values_.push_back(value); }
  void push_integer(std::int64_t value);

  // Entry i with its kind.
  WireNumber operator[](std::size_t i) const;
  // Every entry as a double, in order (integers converted).
  std::span<const double> doubles() const noexcept { return values_; }

  friend bool operator==(const NumberList& a, const NumberList& b) noexcept {
    if (a.values_ != b.values_) return false;
    const bool a_has = a.integers_ && !a.integers_->empty();
    const bool b_has = b.integers_ && !b.integers_->empty();
    return a_has == b_has && (!a_has || *a.integers_ == *b.integers_);
  }

 private:
  struct IntegerEntry {
    std::size_t index;
    std::int64_t value;
    friend bool operator==(const IntegerEntry&, const IntegerEntry&) = default;
  };
  std::vector<double> values_;
  std::unique_ptr<std::vector<IntegerEntry>> integers_;  // ascending index; null: none
};

// A string field that accepts only a JSON string (the record layer's own
// codecs are lax about kinds; the tool's records are not).
struct WireString : std::string {
  using std::string::string;
  WireString() = default;
  WireString(std::string s) : std::string(std::move(s)) {}
};

// A boolean field that accepts only JSON true and false.
struct WireBool {
  bool value = false;
  constexpr WireBool() noexcept = default;
  constexpr WireBool(bool v) noexcept : value(v) {}
  constexpr operator bool() const noexcept { return value; }
  friend constexpr bool operator==(WireBool a, WireBool b) noexcept { return a.value == b.value; }
};

template <>
struct JsonCodec<WireNumber> {
  static bool read(const boost::json::value& v, WireNumber& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const WireNumber& v);
  static boost::json::object schema(SchemaContext&) { return {{"type", "number"}}; }
};

template <>
struct JsonCodec<NumberList> {
  static bool read(const boost::json::value& v, NumberList& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const NumberList& v);
  static boost::json::object schema(SchemaContext&) {
    return {{"items", boost::json::object{{"type", "number"}}}, {"type", "array"}};
  }
};

template <>
struct JsonCodec<WireString> {
  static bool read(const boost::json::value& v, WireString& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const WireString& v) { w.string(v); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "string"}}; }
};

template <>
struct JsonCodec<WireBool> {
  static bool read(const boost::json::value& v, WireBool& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const WireBool& v) { w.boolean(v.value); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "boolean"}}; }
};

}  // namespace vz
