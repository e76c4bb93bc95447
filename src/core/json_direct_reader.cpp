/*
 * Turns a JSON text into a Boost.JSON value in one forward pass. Methods for values and containers
 * call each other recursively around one shared cursor, and each finished value goes on a value
 * stack, from which a closing bracket gathers its members. The first method to return false ends
 * the whole read with an empty result and no error text, so the caller can still give the same
 * text to another reader.
 */
#include "core/json_direct_reader.hpp"

#include <algorithm>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/json_string_reader.hpp"

namespace vz {
namespace {

namespace json = boost::json;

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// A recursive reader: nesting is bounded by `max_depth`, which callers keep
// to a few dozen levels.
class DirectReader {
 public:
  DirectReader(std::string_view text, std::size_t max_depth)
      : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  std::optional<json::value> run() {
    // The value stack must be reset before the first push, and released only when one complete
    // value is on it, hence after the last check.
    stack_.reset();
    skip_space();
    if (!value(0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return stack_.release();
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // `depth` counts the containers already open: 0 for the top value, 1 for the members of an
  // outermost object. With a bound of 31, the 32nd nested bracket declines.
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        stack_.push_string(text);
        return true;
      }
      case 't':
        if (!word("true")) return false;
        stack_.push_bool(true);
        return true;
      case 'f':
        if (!word("false")) return false;
        stack_.push_bool(false);
        return true;
      case 'n':
        if (!word("null")) return false;
        stack_.push_null();
        return true;
      default:
        return number();
    }
  }

  // Looks no further than the word itself: in "truex" the x is left to the caller, which expects a
  // comma, a closing bracket or the end there.
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()))
      return false;
    p_ += w.size();
    return true;
  }

  // On failure the cursor becomes null, so callers must return without reading on. `text` may
  // point into scratch_, which the next string overwrites, so it has to be pushed before another
  // string is read.
  bool string(std::string_view& text) {
    p_ = read_json_string(p_ + 1, end_, scratch_, text);
    return p_ != nullptr;
  }

  bool object(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    skip_space();
    std::size_t members = 0;
    // Only here may the closing brace stand in place of a key; after a comma the loop demands a
    // quote, so {"a":1,} declines.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      stack_.push_object(0);
      return true;
    }
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      if (!string(key)) return false;
      stack_.push_key(key);
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(depth)) return false;
      ++members;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        // The count includes repeated keys, since each occurrence pushed its own key and value.
        stack_.push_object(members);
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  bool array(std::size_t depth) {
    if (depth > max_depth_) return false;
    ++p_;
    skip_space();
    std::size_t items = 0;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      stack_.push_array(0);
      return true;
    }
    while (true) {
      // After a trailing comma, as in [1,], value() takes the bracket for the start of a number
      // and declines.
      if (!value(depth)) return false;
      ++items;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        stack_.push_array(items);
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_space();
    }
  }

  // An integer of up to 18 digits is an int64, as the exact reader makes
  // it (-0 too); longer ones, at the edges of int64 and uint64, are left to
  // it. Any other number is its decimal value correctly rounded: at once
  // when its digits and its power of ten are both exact doubles (one
  // rounded multiplication or division then gives it), else from its text.
  bool number() {
    // value() has made sure that a character is here; after a minus sign there may be none, so the
    // end is tested again below.
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* const integer = p_;
    if (p_ == end_ || !is_decimal_digit(*p_)) return false;
    // A leading zero stands alone: 012 stops after the 0, and the caller declines at the 1.
    if (*p_ == '0')
      ++p_;
    else
      skip_digits();
    const std::ptrdiff_t integer_digits = p_ - integer;
    std::ptrdiff_t fraction_digits = 0;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* const fraction = p_;
      skip_digits();
      fraction_digits = p_ - fraction;
      if (fraction_digits == 0) return false;
    }
    const bool has_exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
    std::ptrdiff_t exponent = 0;
    if (has_exponent) {
      ++p_;
      const bool down = p_ != end_ && *p_ == '-';
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* const power = p_;
      // At most five digits are added up, so an exponent of any length cannot overflow before it
      // is declined. Leading zeros count as digits: 1e00001 declines.
      for (; p_ != end_ && is_decimal_digit(*p_); ++p_)
        if (p_ - power < 5) exponent = exponent * 10 + (*p_ - '0');
      // The exact reader refuses exponents past its own bound.
      if (p_ == power || p_ - power > 4) return false;
      if (down) exponent = -exponent;
    }
    if (fraction_digits == 0 && !has_exponent) {
      // Eighteen digits stay below 10^18, so neither the value nor its negation can overflow.
      if (integer_digits > 18) return false;
      const auto value = static_cast<std::int64_t>(digits_value(integer, integer_digits));
      stack_.push_int64(negative ? -value : value);
      return true;
    }
    // Fifteen digits are always below 2^53; so are powers of ten to 10^22.
    exponent -= fraction_digits;
    // For example, 3.14 has the digits 314 and the exponent -2, and is computed as 314 / 100.
    if (integer_digits + fraction_digits <= 15 && exponent >= -22 && exponent <= 22) {
      constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      std::uint64_t digits = digits_value(integer, integer_digits);
      if (fraction_digits)
        digits = digits_value(integer + integer_digits + 1, fraction_digits, digits);
      double value = static_cast<double>(digits);
      // A negative exponent divides by the positive power because 100 is an exact double and 0.01
      // is not.
      value = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
      // The sign is applied to the double, not to the digits, so that -0.0 keeps it.
      stack_.push_double(negative ? -value : value);
      return true;
    }
    double value;
    // The syntax has been checked by now, so this declines for range: 1e999 has no finite double.
    const auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec != std::errc() || ptr != p_) return false;
    stack_.push_double(value);
    return true;
  }

  void skip_digits() {
    while (p_ != end_ && is_decimal_digit(*p_)) ++p_;
  }

  // `so_far` followed by the `n` decimal digits at `d`.
  static std::uint64_t digits_value(const char* d, std::ptrdiff_t n, std::uint64_t so_far = 0) {
    // Callers pass at most 18 digits in total, so the sum fits in 64 bits.
    for (std::ptrdiff_t i = 0; i < n; ++i) so_far = so_far * 10 + static_cast<unsigned>(d[i] - '0');
    return so_far;
  }

  const char* p_;
  const char* const end_;
  const std::size_t max_depth_;
  json::value_stack stack_;
  std::string scratch_;  // the unescaped text of the string being read
};

}  // namespace

std::optional<json::value> read_json_directly(std::string_view text, std::size_t max_depth) {
  return DirectReader(text, max_depth).run();
}

}  // namespace vz
