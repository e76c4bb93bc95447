#pragma once

// One-pass reading of wire records: the text goes once through a JSON event
// parser straight into the record (design pools reach tens of megabytes; no
// JSON tree, no second copy of the text), numbers read exactly. Records are
// declared with the record layer (record_fields()) and their fields are wire
// values (wire_values.hpp) or lists of records; the reader accepts and
// rejects the same documents as `record_from_json` on a tree: every field
// required, null never accepted, unknown keys ignored.
//
// A record type may declare `static constexpr bool wire_sized_from_text =
// true` (see `sized_from_text`) for the one list that grows with the text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "integrations/wire_values.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

namespace wire_reading {

// The record declarations, turned once into small type-erased tables (field
// name, kind, how to reach the member) that the reader walks.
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
  // Records: the element type is marked wire_sized_from_text.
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

// The record trait: `static constexpr bool wire_sized_from_text = true` on
// a record type whose list, directly in the document's record, grows with
// the text (a pool's designs). Such a list is reserved for the whole text
// once its first element is read, instead of growing by copies.
template <class T>
constexpr bool sized_from_text() {
  if constexpr (requires { T::wire_sized_from_text; })
    return T::wire_sized_from_text;
  else
    return false;
}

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
    f.sized_from_text = sized_from_text<E>();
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

// The reader of one document into a record described by `root`, held at
// `target`; see RecordReader for the contract.
class DocumentReader {
 public:
  DocumentReader(const RecordDesc& root, void* target, std::size_t expected_size);
  ~DocumentReader();
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  void write(std::string_view piece);
  void finish();
  std::size_t bytes_read() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wire_reading

// Reads one document into a `T`, fed piece by piece as an answer's body
// arrives: the text is never held whole, so memory follows the records.
// `expected_size`, the whole text's length when known (an answer's
// Content-Length; 0 when not), lets a list marked `wire_sized_from_text` be
// sized once from its first element's length instead of growing.
//
// write() throws JsonParseError when the text is not one JSON value and
// ValidationError (first offending field with its path, e.g.
// "designs.3.state: Field required") when it does not fit the record,
// including a top-level value that is not an object: a syntax fault at the
// first piece where the text goes wrong, a value that does not fit once the
// document's record ends (a later repeat of its key could still replace it;
// a key given twice counts once, with its last value and only that value's
// errors). The reader is of no further use then. Byte offsets count from
// the start of the whole text; a fault inside a token that a piece boundary
// splits (a literal, an escape, a UTF-8 sequence) is judged with the next
// piece and may be placed up to 12 bytes off. finish() ends the text: it
// returns the record, or throws for an incomplete text.
template <Record T>
class RecordReader {
 public:
  explicit RecordReader(std::size_t expected_size = 0)
      : out_(std::make_unique<T>()),
        reader_(wire_reading::record_desc<T>(), out_.get(), expected_size) {}

  void write(std::string_view piece) { reader_.write(piece); }
  T finish() {
    reader_.finish();
    return std::move(*out_);
  }
  // Bytes written so far.
  std::size_t bytes_read() const noexcept { return reader_.bytes_read(); }

 private:
  std::unique_ptr<T> out_;  // where the reader writes; stays put
  wire_reading::DocumentReader reader_;
};

}  // namespace vz
