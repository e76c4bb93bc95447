/*
 * Parses a JSON text in up to two attempts. The direct reader goes first; when it returns nothing,
 * the text is read again from its start by Boost.JSON's parser, which reports each piece to a
 * handler that builds the value on a stack. The handler's callbacks always return true, so errors
 * come from the parser or the check for leftover text, and only this second attempt throws them.
 */
#include "vurozivoze/core/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "core/json_direct_reader.hpp"

namespace vz {
namespace {

namespace json = boost::json;

// The value-building handler of Boost.JSON's own parser, except that doubles
// are converted from their text with std::from_chars (correctly rounded).
struct ExactHandler {
  // The parser requires these four limits of its handler. Set to the containers' own maxima, they
  // add no tighter bound.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number_text;  // parts of a number split across buffers

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  // A key or string may arrive in several pieces: the parts gather on the stack, and the closing
  // on_key or on_string joins them with its last piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_text.append(s.data(), s.size());
    return true;
  }
  // Integers need no second conversion, but the gathered text must still be cleared, or it would
  // become the front of the next double.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_text.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_text.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    // `s` is only the last piece when earlier parts were gathered; otherwise it is the whole
    // number and is converted in place, without a copy.
    if (!number_text.empty()) {
      number_text.append(s.data(), s.size());
      first = number_text.data();
      last = first + number_text.size();
    }
    double exact;
    auto r = std::from_chars(first, last, exact);
    // Out of range (1e999) keeps the parser's own answer (infinity).
    if (r.ec == std::errc()) d = exact;
    number_text.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Boost.JSON refuses nesting deeper than its default of 32; the direct
// reader stops one short, so the readers never disagree at the edge.
constexpr std::size_t kDirectReadDepth = 31;

}  // namespace

boost::json::value read_json_exactly(std::string_view text) {
  json::basic_parser<ExactHandler> parser{json::parse_options{}};
  parser.handler().st.reset();
  json::error_code ec;
  // The false says that no more text follows, so a document cut short is an error rather than a
  // pause.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete document without an error of its own, so in "1 2" the
  // second number is caught here.
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec)
    throw JsonParseError("Invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
  // Releasing needs a finished value on the stack, which holds only once the error check has
  // passed.
  return parser.handler().st.release();
}

boost::json::value parse_json(std::string_view text) {
  if (std::optional<json::value> direct = read_json_directly(text, kDirectReadDepth))
    return std::move(*direct);
  return read_json_exactly(text);
}

}  // namespace vz
