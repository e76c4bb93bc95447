#include "vurozivoze/core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "core/cpu_features.hpp"
#include "core/utf8.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/number_format.hpp"

namespace vz {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code) {
  char buf[6] = {'\\',
                 'u',
                 kHex[(code >> 12) & 0xF],
                 kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out.append(buf, 6);
}

// Escapes one ASCII byte that needs it; returns false when it needs none.
bool append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return true;
    case '\\':
      out.append("\\\\");
      return true;
    case '\n':
      out.append("\\n");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    case '\b':
      out.append("\\b");
      return true;
    case '\f':
      out.append("\\f");
      return true;
    default:
      if (c < 0x20) {
        append_u_escape(out, c);
        return true;
      }
      return false;
  }
}

// What each byte is to compact text: copied as it is, escaped, or the lead
// of a multi-byte sequence (or a stray byte) that must be checked.
constexpr unsigned char kPlain = 0, kEscaped = 1, kMultiByte = 2;
constexpr auto kCompactClass = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < 256; ++c)
    table[c] = c < 0x20 || c == '"' || c == '\\' ? kEscaped : c >= 0x80 ? kMultiByte : kPlain;
  return table;
}();

void write_sorted(JsonWriter& w, const boost::json::value& v);

#if defined(__x86_64__)
// For each set of bytes among eight that need a backslash, the byte
// shuffle that spreads those eight bytes over 8 to 16 places and leaves a
// gap (a set high bit, which the shuffle turns into a zero) before each of
// them.
constexpr auto kSpread = [] {
  std::array<std::array<std::int8_t, 16>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    auto& row = table[mask];
    row.fill(-128);
    unsigned at = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if (mask & (1u << j)) row[at++] = -128;
      row[at++] = static_cast<std::int8_t>(j);
    }
  }
  return table;
}();
constexpr auto kSpreadLength = [] {
  std::array<unsigned char, 256> length{};
  for (unsigned mask = 0; mask < 256; ++mask)
    length[mask] = static_cast<unsigned char>(8 + std::popcount(mask));
  return length;
}();

// Writes the low eight bytes of `bytes` with a backslash before those in
// `mask`; returns how many bytes it wrote (16 are stored).
__attribute__((target("ssse3"))) inline unsigned spread_eight(__m128i bytes, unsigned mask,
                                                              char* out) {
  const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSpread[mask].data()));
  const __m128i gaps =
      _mm_and_si128(_mm_cmplt_epi8(shuffle, _mm_setzero_si128()), _mm_set1_epi8('\\'));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_shuffle_epi8(bytes, shuffle), gaps));
  return kSpreadLength[mask];
}

// Escapes whole blocks of sixteen printable ASCII bytes, where only quotes
// and backslashes need escaping, without a branch per escape: text that
// holds JSON has one every few bytes, at places no predictor can learn.
// Stops before the first block holding anything else, or when fewer than
// sixteen of the `n` bytes are left; `out` has room for twice `n` bytes.
// Returns the bytes read and written.
__attribute__((target("ssse3"))) std::pair<std::size_t, std::size_t> escape_printable_blocks(
    const unsigned char* p, std::size_t n, char* out) {
  std::size_t i = 0, k = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (_mm_movemask_epi8(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20))) != 0) break;
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')))));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), block);
      k += 16;
      continue;
    }
    k += spread_eight(block, mask & 0xFF, out + k);
    k += spread_eight(_mm_srli_si128(block, 8), mask >> 8, out + k);
  }
  return {i, k};
}

#endif

}  // namespace

void JsonWriter::append_quoted(std::string& out, std::string_view text, JsonStyle style) {
  if (style == JsonStyle::Compact) {
    append_quoted_compact(out, text);
    return;
  }
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < n) {
      const unsigned c = p[run];
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      if (!append_ascii_escape(out, static_cast<unsigned char>(c))) append_u_escape(out, c);  // DEL
      ++i;
      continue;
    }
    // Canonical text escapes every non-ASCII sequence; an ill-formed one
    // becomes U+FFFD, so every text is valid JSON.
    const Utf8Step step = utf8_step(p + i, n - i);
    i += step.length;
    if (step.code >= 0x10000) {
      const unsigned v = step.code - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, step.code);
    }
  }
  out.push_back('"');
}

// Compact text keeps well-formed UTF-8 as it stands. Texts that hold JSON
// themselves have an escape every few bytes, so bytes go through a small
// local buffer rather than one append per run, and plain bytes are found
// sixteen at a time.
void JsonWriter::append_quoted_compact(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Most texts (keys, names) need nothing: one copy.
  std::size_t plain = 0;
  while (plain < n && kCompactClass[p[plain]] == kPlain) ++plain;
  out.push_back('"');
  out.append(text.data(), plain);
  if (plain == n) {
    out.push_back('"');
    return;
  }
  // Flushed once half full, which leaves room for at least 1,000 bytes read
  // by the block escaper below and for a block plus the longest escape.
  alignas(16) char buf[4096];
  std::size_t k = 0;
  for (std::size_t i = plain; i < n;) {
    if (k > sizeof buf / 2) {
      out.append(buf, k);
      k = 0;
    }
#if defined(__SSE2__)
    if (i + 16 <= n) {
      // Bytes below 0x20 and from 0x80 up are those below 0x20 as signed
      // bytes; with the quote and the backslash they are what stops a run.
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i control_or_high = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
      const __m128i stops =
          _mm_or_si128(control_or_high, _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                                     _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
#if defined(__x86_64__)
      if (mask != 0 && has_ssse3() && _mm_movemask_epi8(control_or_high) == 0) {
        // Each block read writes at most 32 bytes.
        const std::size_t room = (sizeof buf - 32 - k) / 32 * 16;
        const auto [read, written] = escape_printable_blocks(p + i, std::min(n - i, room), buf + k);
        i += read;
        k += written;
        continue;
      }
#endif
      _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + k), block);
      if (mask == 0) {
        k += 16;
        i += 16;
        continue;
      }
      const unsigned run = static_cast<unsigned>(__builtin_ctz(mask));
      k += run;
      i += run;
    }
#endif
    const unsigned char c = p[i];
    switch (kCompactClass[c]) {
      case kPlain:
        buf[k++] = static_cast<char>(c);
        ++i;
        break;
      case kMultiByte: {
        const Utf8Step step = utf8_step(p + i, n - i);
        if (step.valid) {
          for (unsigned b = 0; b < step.length; ++b) buf[k++] = static_cast<char>(p[i + b]);
        } else {
          // Ill-formed text from outside (an upstream answer, a file name).
          for (char b : std::string_view("\xEF\xBF\xBD")) buf[k++] = b;
        }
        i += step.length;
        break;
      }
      default:
        if (c == '"' || c == '\\') {
          buf[k++] = '\\';
          buf[k++] = static_cast<char>(c);
        } else {
          out.append(buf, k);
          k = 0;
          append_ascii_escape(out, c);
        }
        ++i;
    }
  }
  buf[k++] = '"';
  out.append(buf, k);
}

// The state of a writer that builds a tree: Boost.JSON's value stack, and
// the number of members of each container still open.
struct JsonWriter::Tree {
  boost::json::value_stack stack;
  std::vector<std::size_t> open;
  void counted() {
    if (!open.empty()) ++open.back();
  }
};

std::string& JsonWriter::buffer() {
  if (tree_) throw std::logic_error("a JSON tree has no text buffer");
  return out_;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
  } else if (need_separator_) {
    if (style_ == JsonStyle::Canonical)
      out_.append(", ");
    else
      out_.push_back(',');
  }
  need_separator_ = true;
}

void JsonWriter::begin_object() {
  if (tree_) {
    tree_->open.push_back(0);
    return;
  }
  before_value();
  out_.push_back('{');
  need_separator_ = false;
}

void JsonWriter::end_object() {
  if (tree_) {
    tree_->stack.push_object(tree_->open.back());
    tree_->open.pop_back();
    tree_->counted();
    return;
  }
  out_.push_back('}');
  need_separator_ = true;
}

void JsonWriter::begin_array() {
  if (tree_) {
    tree_->open.push_back(0);
    return;
  }
  before_value();
  out_.push_back('[');
  need_separator_ = false;
}

void JsonWriter::end_array() {
  if (tree_) {
    tree_->stack.push_array(tree_->open.back());
    tree_->open.pop_back();
    tree_->counted();
    return;
  }
  out_.push_back(']');
  need_separator_ = true;
}

void JsonWriter::key(std::string_view name) {
  if (tree_) {
    tree_->stack.push_key(name);
    return;
  }
  before_value();
  append_quoted(out_, name, style_);
  if (style_ == JsonStyle::Canonical)
    out_.append(": ");
  else
    out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  if (tree_) {
    tree_->stack.push_string(text);
    tree_->counted();
    return;
  }
  before_value();
  append_quoted(out_, text, style_);
}

void JsonWriter::number(double value) {
  if (tree_) {
    tree_->stack.push_double(value);
    tree_->counted();
    return;
  }
  before_value();
  if (!std::isfinite(value)) {
    if (style_ == JsonStyle::Compact)
      out_.append("null");
    else if (std::isnan(value))
      out_.append("NaN");
    else
      out_.append(value > 0 ? "Infinity" : "-Infinity");
    return;
  }
  const std::size_t at = out_.size();
  out_.resize(at + kMaxDoubleChars);
  char* end = format_double(value, out_.data() + at);
  out_.resize(end - out_.data());
}

void JsonWriter::integer(std::int64_t value) {
  if (tree_) {
    tree_->stack.push_int64(value);
    tree_->counted();
    return;
  }
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  if (tree_) {
    tree_->stack.push_uint64(value);
    tree_->counted();
    return;
  }
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonWriter::boolean(bool value) {
  if (tree_) {
    tree_->stack.push_bool(value);
    tree_->counted();
    return;
  }
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  if (tree_) {
    tree_->stack.push_null();
    tree_->counted();
    return;
  }
  before_value();
  out_.append("null");
}

void JsonWriter::raw_value(std::string_view json_text) {
  if (tree_) {
    value(parse_json(json_text));
    return;
  }
  before_value();
  out_.append(json_text);
}

void JsonWriter::value(const boost::json::value& v, bool sort_keys) {
  if (sort_keys) {
    write_sorted(*this, v);
    return;
  }
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      unsigned_integer(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& member : v.get_object()) {
        key(member.key());
        value(member.value());
      }
      end_object();
      break;
  }
}

namespace {

void write_sorted(JsonWriter& w, const boost::json::value& v) {
  if (v.is_array()) {
    w.begin_array();
    for (const auto& item : v.get_array()) write_sorted(w, item);
    w.end_array();
    return;
  }
  if (!v.is_object()) {
    w.value(v);
    return;
  }
  const auto& obj = v.get_object();
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& m : obj) members.push_back(&m);
  // Byte order of UTF-8 equals code-point order.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  w.begin_object();
  for (const auto* m : members) {
    w.key(m->key());
    write_sorted(w, m->value());
  }
  w.end_object();
}

}  // namespace

boost::json::value build_json_value(const std::function<void(JsonWriter&)>& write) {
  JsonWriter::Tree tree;
  tree.stack.reset();
  std::string unused;
  JsonWriter w(unused, tree);
  write(w);
  return tree.stack.release();
}

std::string to_json_text(const boost::json::value& v, JsonStyle style, bool sort_keys) {
  std::string out;
  JsonWriter w(out, style);
  w.value(v, sort_keys);
  return out;
}

}  // namespace vz
