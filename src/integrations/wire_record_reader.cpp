#include "integrations/wire_record_reader.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "vurozivoze/core/json_reader.hpp"

namespace vz::wire_reading {

// A Boost.JSON SAX handler walks the text with a stack of frames, writing
// each value straight into its field. Numbers in value arrays take the short
// path: one exact conversion, one push into the list's buffer.
namespace {

namespace json = boost::json;

class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // `expected_size`: the length of the whole text when known (0: unknown),
  // for sizing a list marked sized-from-text.
  RecordHandler(const RecordDesc& root_desc, void* root, std::size_t expected_size)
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
        return fail(ec, wire_messages::kNumber, "float_type", /*opening=*/true);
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
    if (frames_.empty()) return fail(ec, wire_messages::kObject, "model_attributes_type");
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
        // A list marked sized-from-text (a pool's designs) is sized from its
        // first element's length once that has been read.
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
        return fail(ec, wire_messages::kObject, "model_attributes_type", /*opening=*/true);
      case FrameType::NumberArray:
        ++top.count;
        return fail(ec, wire_messages::kNumber, "float_type", /*opening=*/true);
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
    // The hot path of a large document: a value in a record's value array
    // (a design's values in a pool).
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

  // The first element of a sized-from-text list has just ended: reserve for as many elements as the
  // rest of the text holds at that element's length (plus a little), so the list is not moved while
  // it grows. Never more than the rest of the text could hold at all: a short first element cannot
  // make the reservation absurd. A wrong guess only costs one more growth or some untouched
  // capacity. Without the text's length (a body of unknown length) the list simply grows.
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
    if (frames_.empty()) return fail(ec, wire_messages::kObject, "model_attributes_type");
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
        return fail(ec, wire_messages::kObject, "model_attributes_type");
      case FrameType::NumberArray:
        ++top.count;
        return fail(ec, wire_messages::kNumber, "float_type");
    }
    return true;
  }

  // The pending field of the top object got a value of another kind.
  // `opening`: the value is an object or array that has just begun.
  bool kind_mismatch(json::error_code& ec, bool opening = false) {
    switch (frames_.back().field->kind) {
      case Kind::String:
        return fail(ec, wire_messages::kString, "string_type", opening);
      case Kind::Bool:
        return fail(ec, wire_messages::kBool, "bool_type", opening);
      case Kind::Number:
        return fail(ec, wire_messages::kNumber, "float_type", opening);
      case Kind::Numbers:
      case Kind::Records:
        return fail(ec, wire_messages::kList, "list_type", opening);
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

struct DocumentReader::Impl {
  Impl(const RecordDesc& root, void* target, std::size_t expected_size)
      : parser(json::parse_options{}, root, target, expected_size), name(root.name) {}

  // Throws the failure the parser stopped at, if any.
  void check(json::error_code ec, std::size_t used, std::size_t piece_size) {
    if (parser.handler().failed())
      throw ValidationError(std::string(name), {parser.handler().error()});
    if (!ec && used != piece_size) ec = json::error::extra_data;
    if (ec)
      throw JsonParseError("Invalid JSON at byte " + std::to_string(offset + used) + ": " +
                           ec.message());
  }

  json::basic_parser<RecordHandler> parser;
  std::string_view name;   // of the document's record
  std::size_t offset = 0;  // bytes read so far
};

DocumentReader::DocumentReader(const RecordDesc& root, void* target, std::size_t expected_size)
    : impl_(std::make_unique<Impl>(root, target, expected_size)) {}

DocumentReader::~DocumentReader() = default;

void DocumentReader::write(std::string_view piece) {
  if (piece.empty()) return;
  Impl& r = *impl_;
  r.parser.handler().set_piece(piece, r.offset);
  json::error_code ec;
  const std::size_t used = r.parser.write_some(true, piece.data(), piece.size(), ec);
  r.check(ec, used, piece.size());
  r.offset += piece.size();
}

void DocumentReader::finish() {
  Impl& r = *impl_;
  r.parser.handler().set_piece({}, r.offset);
  json::error_code ec;
  r.parser.write_some(false, nullptr, 0, ec);
  r.check(ec, 0, 0);
}

std::size_t DocumentReader::bytes_read() const noexcept { return impl_->offset; }

}  // namespace vz::wire_reading
