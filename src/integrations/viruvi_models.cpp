#include "integrations/viruvi_models.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/json_reader.hpp"
#include "core/number_format.hpp"

namespace vz {

// ---------------------------------------------------------------------------
// Value kinds.

std::int64_t WireNumber::integral_part() const {
  if (integral_) return integer_;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!std::isfinite(fraction_) || fraction_ >= 9223372036854775808.0 ||
      fraction_ < -9223372036854775808.0)
    throw InvalidArgument("Number " + format_double(fraction_) +
                          " has no integral part in the 64-bit range");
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

void NumberList::push_integer(std::int64_t value) {
  integers_.push_back(IntegerEntry{values_.size(), value});
  values_.push_back(static_cast<double>(value));
}

WireNumber NumberList::operator[](std::size_t i) const {
  if (!integers_.empty()) {
    auto it = std::lower_bound(integers_.begin(), integers_.end(), i,
                               [](const IntegerEntry& e, std::size_t k) { return e.index < k; });
    if (it != integers_.end() && it->index == i) return WireNumber(it->value);
  }
  return WireNumber(values_[i]);
}

namespace {

void fail_at(FieldErrors& e, const Location& loc, const char* msg, const char* type) {
  e.push_back(FieldError{loc, msg, type});
}

constexpr const char* kNumberMsg = "Input should be a valid number";
constexpr const char* kStringMsg = "Input should be a valid string";
constexpr const char* kBoolMsg = "Input should be a valid boolean";
constexpr const char* kListMsg = "Input should be a valid list";
constexpr const char* kObjectMsg =
    "Input should be a valid dictionary or object to extract fields from";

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
  fail_at(e, loc, kNumberMsg, "float_type");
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
    fail_at(e, loc, kListMsg, "list_type");
    return false;
  }
  NumberList list;
  list.reserve(v.get_array().size());
  bool ok = true;
  std::int64_t index = 0;
  for (const auto& item : v.get_array()) {
    WireNumber n;
    if (number_from_value(item, n)) {
      list.push_back(n);
    } else {
      loc.emplace_back(index);
      fail_at(e, loc, kNumberMsg, "float_type");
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
    fail_at(e, loc, kStringMsg, "string_type");
    return false;
  }
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

bool JsonCodec<WireBool>::read(const boost::json::value& v, WireBool& out, Location& loc,
                               FieldErrors& e) {
  if (!v.is_bool()) {
    fail_at(e, loc, kBoolMsg, "bool_type");
    return false;
  }
  out = v.get_bool();
  return true;
}

// ---------------------------------------------------------------------------
// One-pass reading. The record declarations are turned once into small
// type-erased tables (field name, kind, how to reach the member), and a
// Boost.JSON SAX handler walks the text with a stack of frames, writing each
// value straight into its field. Numbers in value arrays take the short path:
// one exact conversion, one push into the list's buffer.
namespace {

enum class Kind : std::uint8_t { String, Bool, Number, Numbers, Records };

struct RecordDesc;

struct FieldDesc {
  std::string_view name;
  Kind kind;
  bool required;
  std::function<void*(void*)> member;               // address of the member in its record
  const RecordDesc* element = nullptr;              // Records: the element record
  std::function<void*(void*)> emplace_element;      // Records: appends one element, returns it
  std::function<void(void*, std::size_t)> reserve;  // Numbers/Records: clears, then reserves
  std::function<void(void*, std::size_t)> grow;     // Records: reserves, keeping the elements
  // Records: the list whose length grows with the text (a pool's designs),
  // sized from the text once its first element is read.
  bool sized_from_text = false;
};

struct RecordDesc {
  std::string_view name;
  std::vector<FieldDesc> fields;
  std::uint64_t required_mask = 0;
  // The shortest text of a valid record: braces, and per required field its
  // quoted key, a colon, a one-character value and a comma.
  std::size_t min_text_size = 2;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <Record T>
const RecordDesc& record_desc();

template <class Spec>
FieldDesc make_field(const Spec& spec) {
  using Owner = typename Spec::owner_type;
  using M = typename Spec::member_type;
  FieldDesc f;
  f.name = spec.name;
  f.required = spec.required;
  const auto member = spec.member;
  f.member = [member](void* owner) -> void* { return &(static_cast<Owner*>(owner)->*member); };
  if constexpr (std::is_same_v<M, WireString>) {
    f.kind = Kind::String;
  } else if constexpr (std::is_same_v<M, WireBool>) {
    f.kind = Kind::Bool;
  } else if constexpr (std::is_same_v<M, WireNumber>) {
    f.kind = Kind::Number;
  } else if constexpr (std::is_same_v<M, NumberList>) {
    f.kind = Kind::Numbers;
    f.reserve = [](void* list, std::size_t n) {
      auto* l = static_cast<NumberList*>(list);
      l->clear();
      l->reserve(n);
    };
  } else {
    static_assert(IsVector<M>::value, "wire record fields are strings, booleans, numbers or lists");
    using E = typename M::value_type;
    f.kind = Kind::Records;
    f.element = &record_desc<E>();
    f.emplace_element = [](void* vec) -> void* {
      return &static_cast<std::vector<E>*>(vec)->emplace_back();
    };
    f.reserve = [](void* vec, std::size_t n) {
      auto* v = static_cast<std::vector<E>*>(vec);
      v->clear();
      v->reserve(n);
    };
    f.grow = [](void* vec, std::size_t n) { static_cast<std::vector<E>*>(vec)->reserve(n); };
    f.sized_from_text = std::is_same_v<E, Design>;
  }
  return f;
}

template <Record T>
const RecordDesc& record_desc() {
  static const RecordDesc desc = [] {
    RecordDesc d;
    d.name = T::record_name;
    std::apply([&](const auto&... spec) { (d.fields.push_back(make_field(spec)), ...); },
               T::record_fields());
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
      if (!d.fields[i].required) continue;
      d.required_mask |= std::uint64_t{1} << i;
      d.min_text_size += d.fields[i].name.size() + 5;
    }
    return d;
  }();
  return desc;
}

namespace json = boost::json;

class PoolHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // `expected_size`: the length of the whole text when known (0: unknown),
  // for sizing the design list.
  PoolHandler(const RecordDesc& root_desc, void* root, std::size_t expected_size)
      : root_desc_(root_desc), root_(root), expected_size_(expected_size) {}

  // The piece of text the parser is handed next, and its offset in the whole.
  void set_piece(std::string_view piece, std::size_t offset) {
    piece_begin_ = piece.data();
    piece_end_ = piece.data() + piece.size();
    piece_offset_ = offset;
  }

  // The first record mismatch, when the parse stopped for that reason.
  bool failed() const { return failed_; }
  const FieldError& error() const { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    if (frames_.empty()) {
      frames_.push_back(Frame{FrameType::Object, &root_desc_, root_});
      return true;
    }
    Frame& top = frames_.back();
    switch (top.type) {
      case FrameType::Skip:
        ++top.count;
        return true;
      case FrameType::Object:
        if (!top.field) return push_skip();
        // No wire record nests a single record directly: an object here is
        // always of the wrong kind.
        return kind_mismatch(ec, /*opening=*/true);
      case FrameType::RecordArray: {
        ++top.count;
        void* element = top.field->emplace_element(top.target);
        frames_.push_back(Frame{FrameType::Object, top.field->element, element});
        return true;
      }
      case FrameType::NumberArray:
        ++top.count;
        return fail(ec, kNumberMsg, "float_type", /*opening=*/true);
    }
    return true;
  }

  bool on_object_end(std::size_t, json::error_code& ec) {
    Frame& top = frames_.back();
    if (top.type == FrameType::Skip) return leave_skip();
    const RecordDesc& desc = *top.record;
    // The record's first held error, or else its first missing field, is an
    // error of the value that holds the record.
    const std::size_t depth = frames_.size() - 1;
    if (auto held = take_held_error(depth)) {
      frames_.pop_back();
      return hold_error(ec, std::move(*held), false);
    }
    const std::uint64_t missing = desc.required_mask & ~top.seen;
    if (missing) {
      const std::size_t i = static_cast<std::size_t>(__builtin_ctzll(missing));
      Location loc = location(false);
      loc.emplace_back(std::string(desc.fields[i].name));
      frames_.pop_back();
      return hold_error(ec, FieldError{std::move(loc), "Field required", "missing"}, false);
    }
    frames_.pop_back();
    if (estimating_ && frames_.size() == 2) size_root_array();
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (frames_.empty()) return fail(ec, kObjectMsg, "model_attributes_type");
    Frame& top = frames_.back();
    switch (top.type) {
      case FrameType::Skip:
        ++top.count;
        return true;
      case FrameType::Object: {
        const FieldDesc* f = top.field;
        if (!f) return push_skip();
        if (f->kind != Kind::Numbers && f->kind != Kind::Records)
          return kind_mismatch(ec, /*opening=*/true);
        top.seen |= std::uint64_t{1} << top.field_index;
        void* target = f->member(top.target);
        f->reserve(target, size_hint(f));
        // The designs of a pool are sized from their first element's length
        // once that has been read.
        if (f->sized_from_text && frames_.size() == 1 && last_pos_ != 0) {
          estimating_ = true;
          array_start_ = last_pos_;
        }
        frames_.push_back(
            Frame{f->kind == Kind::Numbers ? FrameType::NumberArray : FrameType::RecordArray,
                  nullptr, target, f});
        return true;
      }
      case FrameType::RecordArray:
        ++top.count;
        return fail(ec, kObjectMsg, "model_attributes_type", /*opening=*/true);
      case FrameType::NumberArray:
        ++top.count;
        return fail(ec, kNumberMsg, "float_type", /*opening=*/true);
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    Frame& top = frames_.back();
    if (top.type == FrameType::Skip) return leave_skip();
    remember_size(top.field, top.count);
    frames_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    Frame& top = frames_.back();
    if (top.type != FrameType::Object) {  // a key inside a skipped value
      text_.clear();
      return true;
    }
    std::string_view key(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      key = text_;
    }
    note_position(s);
    top.field = nullptr;
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        top.field = &fields[i];
        top.field_index = i;
        // A repeated key replaces the earlier value, and with it the
        // earlier value's error (lists are cleared when they begin again).
        if (top.seen & (std::uint64_t{1} << i)) drop_held_error(frames_.size() - 1, i);
        break;
      }
    }
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    std::string_view value(s.data(), s.size());
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      value = text_;
    }
    note_position(s);
    const bool ok = scalar(ec, Kind::String, [&](void* m) {
      static_cast<WireString*>(m)->assign(value.data(), value.size());
    });
    text_.clear();
    return ok;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t i, json::string_view, json::error_code& ec) {
    text_.clear();
    return number(ec, WireNumber(i));
  }

  bool on_uint64(std::uint64_t u, json::string_view, json::error_code& ec) {
    text_.clear();
    if (u <= static_cast<std::uint64_t>(INT64_MAX))
      return number(ec, WireNumber(static_cast<std::int64_t>(u)));
    return number(ec, WireNumber(static_cast<double>(u)));
  }

  bool on_double(double d, json::string_view s, json::error_code& ec) {
    // The parser's own conversion may be one unit in the last place off;
    // re-read the number's text exactly (as the core reader does).
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (!text_.empty()) {
      text_.append(s.data(), s.size());
      first = text_.data();
      last = first + text_.size();
    }
    double exact;
    if (std::from_chars(first, last, exact).ec == std::errc()) d = exact;
    text_.clear();
    // The hot path of a design pool: a value in a design's value array.
    if (!frames_.empty() && frames_.back().type == FrameType::NumberArray) {
      Frame& top = frames_.back();
      ++top.count;
      static_cast<NumberList*>(top.target)->push_fraction(d);
      return true;
    }
    return number(ec, WireNumber(d));
  }

  bool on_bool(bool b, json::error_code& ec) {
    return scalar(ec, Kind::Bool, [&](void* m) { *static_cast<WireBool*>(m) = b; });
  }

  bool on_null(json::error_code& ec) { return scalar(ec, Kind::Bool, nullptr, /*is_null=*/true); }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class FrameType : std::uint8_t { Object, RecordArray, NumberArray, Skip };

  struct Frame {
    FrameType type;
    const RecordDesc* record = nullptr;  // Object
    void* target = nullptr;              // the record, the vector or the NumberList
    const FieldDesc* field = nullptr;    // Object: field of the pending value; arrays: own field
    std::size_t field_index = 0;
    std::uint64_t seen = 0;  // Object: fields read so far
    std::size_t count = 0;   // arrays: elements started; Skip: nesting depth
  };

  // Where the parser is in the whole text, from the views it hands over
  // (those of keys and strings without escapes point into the current piece).
  void note_position(json::string_view s) {
    if (s.data() >= piece_begin_ && s.data() + s.size() <= piece_end_)
      last_pos_ = piece_offset_ + static_cast<std::size_t>(s.data() + s.size() - piece_begin_);
  }

  // The first design of the pool has just ended:
  // reserve for as many elements as the rest of the text holds at that
  // element's length (plus a little), so the list is not moved while it
  // grows. Never more than the rest of the text could hold at all: a short
  // first element cannot make the reservation absurd. A wrong guess only
  // costs one more growth or some untouched capacity. Without the text's
  // length (a body of unknown length) the list simply grows.
  void size_root_array() {
    estimating_ = false;
    const Frame& list = frames_.back();
    if (list.type != FrameType::RecordArray || list.count != 1) return;
    if (last_pos_ == 0 || last_pos_ <= array_start_ || expected_size_ <= array_start_) return;
    const std::size_t first = last_pos_ - array_start_;
    const std::size_t rest = expected_size_ - array_start_;
    const std::size_t most = rest / list.field->element->min_text_size + 1;
    const std::size_t guess = rest / first + rest / first / 16 + 1;
    list.field->grow(list.target, std::min(guess, most));
  }

  bool push_skip() {
    frames_.push_back(Frame{FrameType::Skip});
    frames_.back().count = 1;
    return true;
  }

  bool leave_skip() {
    if (--frames_.back().count == 0) frames_.pop_back();
    return true;
  }

  bool number(json::error_code& ec, WireNumber n) {
    if (!frames_.empty() && frames_.back().type == FrameType::NumberArray) {
      Frame& top = frames_.back();
      ++top.count;
      static_cast<NumberList*>(top.target)->push_back(n);
      return true;
    }
    return scalar(ec, Kind::Number, [&](void* m) { *static_cast<WireNumber*>(m) = n; });
  }

  // A string, boolean, number or null value arrives for the top frame.
  template <class Assign>
  bool scalar(json::error_code& ec, Kind kind, Assign&& assign, bool is_null = false) {
    if (frames_.empty()) return fail(ec, kObjectMsg, "model_attributes_type");
    Frame& top = frames_.back();
    switch (top.type) {
      case FrameType::Skip:
        return true;
      case FrameType::Object: {
        const FieldDesc* f = top.field;
        if (!f) return true;  // value of an unknown key
        if (is_null || f->kind != kind) return kind_mismatch(ec);
        if constexpr (!std::is_same_v<std::decay_t<Assign>, std::nullptr_t>)
          assign(f->member(top.target));
        top.seen |= std::uint64_t{1} << top.field_index;
        return true;
      }
      case FrameType::RecordArray:
        ++top.count;
        return fail(ec, kObjectMsg, "model_attributes_type");
      case FrameType::NumberArray:
        ++top.count;
        return fail(ec, kNumberMsg, "float_type");
    }
    return true;
  }

  // The pending field of the top object got a value of another kind.
  // `opening`: the value is an object or array that has just begun.
  bool kind_mismatch(json::error_code& ec, bool opening = false) {
    switch (frames_.back().field->kind) {
      case Kind::String:
        return fail(ec, kStringMsg, "string_type", opening);
      case Kind::Bool:
        return fail(ec, kBoolMsg, "bool_type", opening);
      case Kind::Number:
        return fail(ec, kNumberMsg, "float_type", opening);
      case Kind::Numbers:
      case Kind::Records:
        return fail(ec, kListMsg, "list_type", opening);
    }
    return false;
  }

  bool fail(json::error_code& ec, const char* msg, const char* type, bool opening = false) {
    return hold_error(ec, FieldError{location(true), msg, type}, opening);
  }

  // A value does not fit its field. The error is held by the nearest object
  // for the field being read, and the rest of that field's value is skipped:
  // a later occurrence of the same key replaces the value and its error, as
  // when the text is read into a tree first. An error reaches the document's
  // record (and stops the parse) when the record holding it ends.
  // `opening`: the offending value is an object or array that has just begun.
  bool hold_error(json::error_code& ec, FieldError error, bool opening) {
    std::size_t owner = frames_.size();
    while (owner > 0 && frames_[owner - 1].type != FrameType::Object) --owner;
    if (owner == 0) return stop(ec, std::move(error));  // no record around it
    --owner;
    // Open values inside the field: every frame above the owner, and the
    // value just begun.
    const std::size_t open = frames_.size() - 1 - owner + (opening ? 1 : 0);
    frames_.resize(owner + 1);
    std::erase_if(held_, [&](const HeldError& h) { return h.depth > owner; });
    Frame& record = frames_[owner];
    record.seen |= std::uint64_t{1} << record.field_index;
    held_.push_back(HeldError{owner, record.field_index, std::move(error)});
    if (open > 0) {
      push_skip();
      frames_.back().count = open;
    }
    return true;
  }

  std::optional<FieldError> take_held_error(std::size_t depth) {
    std::optional<FieldError> first;
    for (auto& h : held_)
      if (h.depth == depth && !first) first = std::move(h.error);
    std::erase_if(held_, [&](const HeldError& h) { return h.depth == depth; });
    return first;
  }

  void drop_held_error(std::size_t depth, std::size_t field) {
    std::erase_if(held_, [&](const HeldError& h) { return h.depth == depth && h.field == field; });
  }

  bool stop(json::error_code& ec, FieldError error) {
    failed_ = true;
    error_ = std::move(error);
    ec = json::error::syntax;  // stops the parser; failed_ tells the two causes apart
    return false;
  }

  // Path of the value being read: per object its pending field, per array the
  // index of its current element. `with_top` = false leaves out the top frame's
  // own step (for errors about the top object as a whole).
  Location location(bool with_top) const {
    Location loc;
    const std::size_t n = with_top ? frames_.size() : frames_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const Frame& f = frames_[i];
      if (f.type == FrameType::Object && f.field)
        loc.emplace_back(std::string(f.field->name));
      else if (f.type == FrameType::RecordArray || f.type == FrameType::NumberArray)
        loc.emplace_back(static_cast<std::int64_t>(f.count) - 1);
    }
    return loc;
  }

  // Arrays of one field tend to have the same length in every design: reserve
  // the last length seen, so each list is allocated once and to size.
  std::size_t size_hint(const FieldDesc* f) const {
    for (const auto& [field, n] : hints_)
      if (field == f) return n;
    return 0;
  }
  void remember_size(const FieldDesc* f, std::size_t n) {
    for (auto& [field, size] : hints_)
      if (field == f) {
        size = n;
        return;
      }
    hints_.emplace_back(f, n);
  }

  const RecordDesc& root_desc_;
  void* root_;
  std::vector<Frame> frames_;
  std::vector<std::pair<const FieldDesc*, std::size_t>> hints_;
  struct HeldError {
    std::size_t depth;  // of the object frame holding it
    std::size_t field;  // index of the field whose value it is about
    FieldError error;
  };
  std::vector<HeldError> held_;        // in text order
  std::string text_;                   // a key, string or number split into parts
  std::size_t expected_size_;          // of the whole text; 0: unknown
  const char* piece_begin_ = nullptr;  // the piece being parsed
  const char* piece_end_ = nullptr;
  std::size_t piece_offset_ = 0;  // its offset in the whole text
  std::size_t last_pos_ = 0;      // offset of the end of the last key or string read in place
  std::size_t array_start_ = 0;   // offset where the document-level record list began
  bool estimating_ = false;
  bool failed_ = false;
  FieldError error_;
};

}  // namespace

template <class T>
struct RecordReader<T>::Impl {
  explicit Impl(std::size_t expected_size)
      : parser(json::parse_options{}, record_desc<T>(), &out, expected_size) {}

  // Throws the failure the parser stopped at, if any.
  void check(json::error_code ec, std::size_t used, std::size_t piece_size) {
    if (parser.handler().failed())
      throw ValidationError(std::string(T::record_name), {parser.handler().error()});
    if (!ec && used != piece_size) ec = json::error::extra_data;
    if (ec)
      throw JsonParseError("Invalid JSON at byte " + std::to_string(offset + used) + ": " +
                           ec.message());
  }

  T out{};
  json::basic_parser<PoolHandler> parser;
  std::size_t offset = 0;  // bytes read so far
};

template <class T>
RecordReader<T>::RecordReader(std::size_t expected_size)
    : impl_(std::make_unique<Impl>(expected_size)) {}

template <class T>
RecordReader<T>::~RecordReader() = default;

template <class T>
void RecordReader<T>::write(std::string_view piece) {
  if (piece.empty()) return;
  Impl& r = *impl_;
  r.parser.handler().set_piece(piece, r.offset);
  json::error_code ec;
  const std::size_t used = r.parser.write_some(true, piece.data(), piece.size(), ec);
  r.check(ec, used, piece.size());
  r.offset += piece.size();
}

template <class T>
T RecordReader<T>::finish() {
  Impl& r = *impl_;
  r.parser.handler().set_piece({}, r.offset);
  json::error_code ec;
  r.parser.write_some(false, nullptr, 0, ec);
  r.check(ec, 0, 0);
  return std::move(r.out);
}

template <class T>
std::size_t RecordReader<T>::bytes_read() const noexcept {
  return impl_->offset;
}

template class RecordReader<DesignRuns>;
template class RecordReader<DesignsOfRun>;

namespace {

template <Record T>
T parse_one_pass(std::string_view text) {
  RecordReader<T> reader(text.size());
  // One piece, then the end: the same failures as reading piece by piece.
  reader.write(text);
  return reader.finish();
}

}  // namespace

DesignRuns parse_design_runs(std::string_view text) { return parse_one_pass<DesignRuns>(text); }

DesignsOfRun parse_designs_of_run(std::string_view text) {
  return parse_one_pass<DesignsOfRun>(text);
}

}  // namespace vz
