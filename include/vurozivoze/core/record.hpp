/*
 * Turns plain structs into JSON, back again and into JSON Schema, driven by the tuple of field
 * declarations each struct supplies. JsonCodec is chosen by member type at compile time and
 * recurses into nested types; a type with no specialisation does not compile. Reading pushes and
 * pops one shared Location around each child and appends failures to one shared FieldErrors list,
 * so a single pass can report several errors, and a record succeeds when the list has not grown.
 * Writing streams into a JsonWriter. Schema building gathers named definitions in a SchemaContext
 * while the codecs return references to them.
 */
#pragma once

// The validated record layer. A record type declares its fields once:
//
//   struct NodeConfig {
//     std::string name;
//     std::optional<std::string> description;
//     bool cache_enabled = true;
//
//     static constexpr std::string_view record_name = "NodeConfig";
//     static auto record_fields() {
//       return std::tuple{
//           vz::required_field(&NodeConfig::name, "name", "Human-readable node name"),
//           vz::field(&NodeConfig::description, "description", "Node description"),
//           vz::field(&NodeConfig::cache_enabled, "cache_enabled", "Whether caching is enabled")};
//     }
//   };
//
// From that come construction from JSON with per-field errors (`record_from_json`),
// writing in declaration order (`write_record`) and the JSON Schema 2020-12
// document (`record_schema`). Defaults are the member initialisers. Optional
// hooks on the record type:
//   static constexpr std::string_view record_description = "...";
//   static constexpr bool record_forbid_extra = true;   // unknown keys are errors
//   static void record_check(T& value, vz::FieldErrors& errors);  // after the fields
// A derived record extends its base's list with std::tuple_cat.

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/ordered_map.hpp"
#include "vurozivoze/core/timestamp.hpp"

namespace vz {

using FieldErrors = std::vector<FieldError>;

// ---------------------------------------------------------------------------
// Schema documents: collects the $defs of nested records and enumerations.
class SchemaContext {
 public:
  // The prefix only shapes the references handed out. The definitions themselves are gathered in
  // one flat object whatever the prefix is.
  explicit SchemaContext(std::string ref_prefix = "#/$defs/") : prefix_(std::move(ref_prefix)) {}

  // With the default prefix, ref("NodeConfig") gives {"$ref": "#/$defs/NodeConfig"}. The name need
  // not be defined yet, which is what lets a record refer to itself.
  boost::json::object ref(std::string_view name) const {
    return boost::json::object{{"$ref", prefix_ + std::string(name)}};
  }
  // Also true for a name that is only reserved, because the null placeholder counts as a member.
  // Codecs rely on this to stop recursion while a body is still being built.
  bool defined(std::string_view name) const { return defs_.contains(name); }
  // Reserves a name before its schema is built (recursive records).
  void reserve(std::string_view name) { defs_[name] = nullptr; }
  // Overwrites the placeholder left by reserve, or an earlier definition of the same name.
  // Definitions are keyed by name alone, so two types used in one document need different names.
  void define(std::string_view name, boost::json::object schema) {
    defs_[name] = std::move(schema);
  }
  boost::json::object& defs() { return defs_; }

 private:
  std::string prefix_;
  boost::json::object defs_;
};

// Sorts the members of a schema object by key, the usual form of generated
// schemas; "properties" and "$defs" members are kept as given in their own
// object but their values are sorted too.
void sort_schema_keys(boost::json::object& schema);

// ---------------------------------------------------------------------------
// Field declarations.
template <class Owner, class M>
struct FieldSpec {
  using owner_type = Owner;
  using member_type = M;
  // FieldSpec is initialised positionally by the factory functions below, so the order of these
  // first five members must match their brace lists.
  M Owner::*member;
  // A view, not a copy: the text must outlive the declaration, as a string literal does. It is
  // both the JSON key and the name used in error locations.
  std::string_view name;
  std::string_view description;
  // Required means that the key must be present. An explicit null still goes to the member's
  // codec, so a required std::optional accepts null.
  bool required;
  bool null_means_default = false;  // an explicit null keeps the default
  // Bounds of a numeric field (or of an optional number when present),
  // checked on reading and shown in the schema:
  //   vz::field(&C::order, "order", "Polynomial degree").at_least(1).at_most(3)
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;

  // Each bound function returns a changed copy, so calls chain and also work in constant
  // expressions. There is one slot per side: at_least(1).greater_than(0) ends as an exclusive
  // minimum of 0, because the later call replaces both the number and the flag.
  constexpr FieldSpec at_least(double v) const { return with_minimum(v, false); }
  constexpr FieldSpec greater_than(double v) const { return with_minimum(v, true); }
  constexpr FieldSpec at_most(double v) const { return with_maximum(v, false); }
  constexpr FieldSpec less_than(double v) const { return with_maximum(v, true); }

 private:
  constexpr FieldSpec with_minimum(double v, bool exclusive) const {
    FieldSpec s = *this;
    s.minimum = v;
    s.exclusive_minimum = exclusive;
    return s;
  }
  constexpr FieldSpec with_maximum(double v, bool exclusive) const {
    FieldSpec s = *this;
    s.maximum = v;
    s.exclusive_maximum = exclusive;
    return s;
  }
};

template <class Owner, class M>
constexpr FieldSpec<Owner, M> required_field(M Owner::*member, std::string_view name,
                                             std::string_view description = {}) {
  return {member, name, description, true};
}

template <class Owner, class M>
constexpr FieldSpec<Owner, M> field(M Owner::*member, std::string_view name,
                                    std::string_view description = {}) {
  return {member, name, description, false};
}

// An optional field for which an explicit null means "use the default"
// (a list field given as null becomes the empty list).
template <class Owner, class M>
constexpr FieldSpec<Owner, M> field_null_as_default(M Owner::*member, std::string_view name,
                                                    std::string_view description = {}) {
  return {member, name, description, false, true};
}

template <class T>
concept Record = requires {
  T::record_fields();
  { T::record_name } -> std::convertible_to<std::string_view>;
};

// Calls `fn(spec)` for each field declaration of `T`, in order; the member
// type is `typename std::decay_t<decltype(spec)>::member_type`.
template <Record T, class Fn>
void for_each_field(Fn&& fn) {
  // The comma fold guarantees declaration order. The tuple is a temporary that lives only for this
  // call, so `fn` must not keep a reference to a spec.
  std::apply([&](const auto&... spec) { (fn(spec), ...); }, T::record_fields());
}

// ---------------------------------------------------------------------------
// Per-type codecs: read with lax conversions (numbers from numeric strings,
// booleans from "true"/"false"), write, and describe in a schema.
template <class T, class Enable = void>
struct JsonCodec;

namespace detail {

// Stores a copy of `loc`, so the caller can go on pushing and popping its own path after an error
// is recorded.
inline void fail(FieldErrors& errors, const Location& loc, std::string msg, std::string type) {
  errors.push_back(FieldError{loc, std::move(msg), std::move(type)});
}

bool read_bool(const boost::json::value& v, bool& out, const Location& loc, FieldErrors& errors);
bool read_int64(const boost::json::value& v, std::int64_t& out, const Location& loc,
                FieldErrors& errors);
bool read_double(const boost::json::value& v, double& out, const Location& loc,
                 FieldErrors& errors);
bool read_string(const boost::json::value& v, std::string& out, const Location& loc,
                 FieldErrors& errors);
std::string enum_choices_text(const std::vector<std::string_view>& values);

}  // namespace detail

template <>
struct JsonCodec<bool> {
  static bool read(const boost::json::value& v, bool& out, Location& loc, FieldErrors& e) {
    return detail::read_bool(v, out, loc, e);
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "boolean"}}; }
};

// Covers the integer types other than bool, signed or unsigned. They share one 64-bit signed read
// followed by a range check for the actual type.
template <class I>
struct JsonCodec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(const boost::json::value& v, I& out, Location& loc, FieldErrors& e) {
    std::int64_t wide = 0;
    if (!detail::read_int64(v, wide, loc, e)) return false;
    // The upper limit is compared as unsigned, and only for positive values, so that the maximum
    // of an unsigned 64-bit type is not turned into a negative number. For an 8-bit unsigned
    // target, -1 fails the first test and 300 fails the second (300 > 255), while 255 passes.
    if (wide < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        (wide > 0 && static_cast<std::uint64_t>(wide) > std::numeric_limits<I>::max())) {
      detail::fail(e, loc, "Input should be a valid integer, out of range", "int_parsing_size");
      return false;
    }
    // The narrowing cannot change the value, since the range was checked above; `out` is untouched
    // on either failure.
    out = static_cast<I>(wide);
    return true;
  }
  static void write(JsonWriter& w, I v) {
    // Decided at compile time, so large unsigned values never pass through a signed writer call.
    if constexpr (std::is_signed_v<I>)
      w.integer(v);
    else
      w.unsigned_integer(v);
  }
  static boost::json::object schema(SchemaContext&) { return {{"type", "integer"}}; }
};

template <>
struct JsonCodec<double> {
  static bool read(const boost::json::value& v, double& out, Location& loc, FieldErrors& e) {
    return detail::read_double(v, out, loc, e);
  }
  static void write(JsonWriter& w, double v) { w.number(v); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "number"}}; }
};

template <>
struct JsonCodec<std::string> {
  static bool read(const boost::json::value& v, std::string& out, Location& loc, FieldErrors& e) {
    return detail::read_string(v, out, loc, e);
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "string"}}; }
};

template <>
struct JsonCodec<Timestamp> {
  static bool read(const boost::json::value& v, Timestamp& out, Location& loc, FieldErrors& e) {
    // The string test must come first, since get_string needs a value that holds a string. A value
    // of another kind and a text that does not parse give the same error.
    if (v.is_string() && parse_timestamp(v.get_string(), out)) return true;
    detail::fail(e, loc, "Input should be a valid datetime", "datetime_parsing");
    return false;
  }
  static void write(JsonWriter& w, Timestamp v) { w.string(format_timestamp(v)); }
  static boost::json::object schema(SchemaContext&) {
    return {{"format", "date-time"}, {"type", "string"}};
  }
};

// Any JSON value.
template <>
struct JsonCodec<boost::json::value> {
  static bool read(const boost::json::value& v, boost::json::value& out, Location&, FieldErrors&) {
    out = v;
    return true;
  }
  static void write(JsonWriter& w, const boost::json::value& v) { w.value(v); }
  // An empty schema object accepts any value, which matches the read above that never fails.
  static boost::json::object schema(SchemaContext&) { return {}; }
};

// A JSON object with any members, in insertion order.
template <>
struct JsonCodec<boost::json::object> {
  static bool read(const boost::json::value& v, boost::json::object& out, Location& loc,
                   FieldErrors& e) {
    if (!v.is_object()) {
      detail::fail(e, loc, "Input should be a valid dictionary", "dict_type");
      return false;
    }
    out = v.get_object();
    return true;
  }
  static void write(JsonWriter& w, const boost::json::object& v) { w.value(v); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "object"}}; }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static bool read(const boost::json::value& v, std::optional<T>& out, Location& loc,
                   FieldErrors& e) {
    // Null is handled here and never reaches the inner codec, so it clears a default that the
    // member may have had.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    // Reads into a temporary so that a failed read leaves `out` as it was. T must be default
    // constructible.
    T inner{};
    if (!JsonCodec<T>::read(v, inner, loc, e)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      JsonCodec<T>::write(w, *v);
    else
      w.null();
  }
  // Both alternatives are listed because read accepts null as well as a T. For an optional integer
  // this gives anyOf with {"type": "integer"} and {"type": "null"}.
  static boost::json::object schema(SchemaContext& ctx) {
    return {{"anyOf",
             boost::json::array{JsonCodec<T>::schema(ctx), boost::json::object{{"type", "null"}}}}};
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static bool read(const boost::json::value& v, std::vector<T>& out, Location& loc,
                   FieldErrors& e) {
    if (!v.is_array()) {
      detail::fail(e, loc, "Input should be a valid list", "list_type");
      return false;
    }
    const auto& arr = v.get_array();
    // Elements are created up front and filled in place, so T must be default constructible. `out`
    // is replaced only when every element was read.
    std::vector<T> items(arr.size());
    bool ok = true;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      // The index is pushed as a number, so a bad third entry of a field "layers" is reported at
      // "layers", 2. The matching pop keeps the path right for the next element and for the
      // caller.
      loc.emplace_back(static_cast<std::int64_t>(i));
      // The read stands on the left of && so that it runs even after an earlier failure; swapping
      // the operands would stop reporting at the first bad element.
      ok = JsonCodec<T>::read(arr[i], items[i], loc, e) && ok;
      loc.pop_back();
    }
    if (ok) out = std::move(items);
    return ok;
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) JsonCodec<T>::write(w, item);
    w.end_array();
  }
  static boost::json::object schema(SchemaContext& ctx) {
    return {{"items", JsonCodec<T>::schema(ctx)}, {"type", "array"}};
  }
};

// A pair, written as a two-element array ([rows, columns]).
template <class A, class B>
struct JsonCodec<std::pair<A, B>> {
  static bool read(const boost::json::value& v, std::pair<A, B>& out, Location& loc,
                   FieldErrors& e) {
    if (!v.is_array() || v.get_array().size() != 2) {
      detail::fail(e, loc, "Input should be a valid list of two items", "tuple_type");
      return false;
    }
    loc.emplace_back(std::int64_t{0});
    bool ok = JsonCodec<A>::read(v.get_array()[0], out.first, loc, e);
    // Replaces the index 0 with 1 instead of popping and pushing, so one pop at the end restores
    // the path.
    loc.back() = std::int64_t{1};
    // Both halves are read even if the first fails. They go straight into `out`, so after a
    // failure it may hold one new half, unlike the list codec.
    ok = JsonCodec<B>::read(v.get_array()[1], out.second, loc, e) && ok;
    loc.pop_back();
    return ok;
  }
  static void write(JsonWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    JsonCodec<A>::write(w, v.first);
    JsonCodec<B>::write(w, v.second);
    w.end_array();
  }
  static boost::json::object schema(SchemaContext& ctx) {
    return {
        {"maxItems", 2},
        {"minItems", 2},
        {"prefixItems", boost::json::array{JsonCodec<A>::schema(ctx), JsonCodec<B>::schema(ctx)}},
        {"type", "array"}};
  }
};

// One of several answer shapes (write-only): written as the one it holds,
// documented as anyOf the alternatives.
template <class... Ts>
struct JsonCodec<std::variant<Ts...>> {
  // There is no read here, so a record with such a member can be written and described, but
  // reading it from JSON does not compile.
  static void write(JsonWriter& w, const std::variant<Ts...>& v) {
    std::visit([&](const auto& item) { JsonCodec<std::decay_t<decltype(item)>>::write(w, item); },
               v);
  }
  static boost::json::object schema(SchemaContext& ctx) {
    return {{"anyOf", boost::json::array{JsonCodec<Ts>::schema(ctx)...}}};
  }
};

// A map from text keys: std::map (written in key order) or OrderedMap
// (written in insertion order). Both read as JSON objects.
template <class Map>
struct StringMapCodec {
  using T = typename Map::value_type::second_type;
  static bool read(const boost::json::value& v, Map& out, Location& loc, FieldErrors& e) {
    if (!v.is_object()) {
      detail::fail(e, loc, "Input should be a valid dictionary", "dict_type");
      return false;
    }
    Map items;
    bool ok = true;
    for (const auto& member : v.get_object()) {
      loc.emplace_back(std::string(member.key()));
      // The lookup creates a default entry that the codec then fills, so T must be default
      // constructible. As for lists, the read comes before && to report every bad entry, and the
      // partly filled map is dropped on failure.
      ok = JsonCodec<T>::read(member.value(), items[std::string(member.key())], loc, e) && ok;
      loc.pop_back();
    }
    if (ok) out = std::move(items);
    return ok;
  }
  static void write(JsonWriter& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      JsonCodec<T>::write(w, item);
    }
    w.end_object();
  }
  static boost::json::object schema(SchemaContext& ctx) {
    // Keys are not restricted in the schema; additionalProperties describes the value under any of
    // them.
    return {{"additionalProperties", JsonCodec<T>::schema(ctx)}, {"type", "object"}};
  }
};

template <class T>
struct JsonCodec<std::map<std::string, T>> : StringMapCodec<std::map<std::string, T>> {};
template <class T>
struct JsonCodec<OrderedMap<std::string, T>> : StringMapCodec<OrderedMap<std::string, T>> {};

template <DescribedEnum E>
struct JsonCodec<E> {
  static bool read(const boost::json::value& v, E& out, Location& loc, FieldErrors& e) {
    // Anything but a string, and any string that names no member, falls through to the one error
    // below, whose message lists the accepted texts.
    if (v.is_string()) {
      if (auto member = enum_from_string<E>(v.get_string())) {
        out = *member;
        return true;
      }
    }
    std::vector<std::string_view> texts;
    for (const auto& entry : EnumTraits<E>::values) texts.push_back(entry.second);
    detail::fail(e, loc, "Input should be " + detail::enum_choices_text(texts), "enum");
    return false;
  }
  static void write(JsonWriter& w, E v) { w.string(enum_to_string(v)); }
  static boost::json::object schema(SchemaContext& ctx) {
    constexpr std::string_view name = EnumTraits<E>::name;
    // The definition is made at first use and shared afterwards, so an enumeration used by five
    // fields appears once and is referred to five times.
    if (!ctx.defined(name)) {
      boost::json::array values;
      for (const auto& entry : EnumTraits<E>::values) values.emplace_back(entry.second);
      ctx.define(name, boost::json::object{
                           {"enum", std::move(values)}, {"title", name}, {"type", "string"}});
    }
    return ctx.ref(name);
  }
};

// ---------------------------------------------------------------------------
// Records.
template <Record T>
void write_record(JsonWriter& w, const T& value);
template <Record T>
bool read_record(const boost::json::value& v, T& out, Location& loc, FieldErrors& errors);
template <Record T>
boost::json::object record_schema_body(SchemaContext& ctx);

template <Record T>
struct JsonCodec<T> {
  static bool read(const boost::json::value& v, T& out, Location& loc, FieldErrors& e) {
    return read_record(v, out, loc, e);
  }
  static void write(JsonWriter& w, const T& v) { write_record(w, v); }
  static boost::json::object schema(SchemaContext& ctx) {
    // The name must be reserved before the body is built. For a record with a list of its own
    // type, the inner call finds the name present and returns a reference; without the reservation
    // it would build the body again without end.
    if (!ctx.defined(T::record_name)) {
      ctx.reserve(T::record_name);
      ctx.define(T::record_name, record_schema_body<T>(ctx));
    }
    return ctx.ref(T::record_name);
  }
};

// Detects the optional hook by its call form. A record_check that cannot be called with these
// arguments is treated as absent, with no compile error.
template <class T>
concept HasRecordCheck = requires(T& value, FieldErrors& errors) {
  T::record_check(value, errors);
};
template <class T>
concept HasRecordDescription = requires {
  { T::record_description } -> std::convertible_to<std::string_view>;
};
template <class T>
constexpr bool forbids_extra() {
  // Declaring the member is not enough: its value is returned, so a record that sets it to false
  // accepts unknown keys.
  if constexpr (requires { T::record_forbid_extra; })
    return T::record_forbid_extra;
  else
    return false;
}

template <Record T>
void write_record(JsonWriter& w, const T& value) {
  // Members come out in the order of record_fields, not of the struct, and none is left out: an
  // empty optional is written as null.
  w.begin_object();
  std::apply(
      [&](const auto&... spec) {
        ((w.key(spec.name), JsonCodec<typename std::decay_t<decltype(spec)>::member_type>::write(
                                w, value.*spec.member)),
         ...);
      },
      T::record_fields());
  w.end_object();
}

namespace detail {
// A bound as the error message shows it: 1, 0.5, 1e-06.
inline std::string format_bound(double v) {
  // The shortest form of a double that reads back exactly needs at most 24 characters, so the
  // buffer is large enough. to_chars adds no terminator, hence the explicit end pointer.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// The number a bounded field holds, if any.
template <class M>
std::optional<double> bounded_value(const M& value) {
  // Optionals are unwrapped recursively. bool is arithmetic in C++ but is not treated as a number
  // here; it gives nullopt, as strings and lists do.
  if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>)
    return static_cast<double>(value);
  else if constexpr (requires {
                       typename M::value_type;
                       value.has_value();
                     })
    return value ? bounded_value(*value) : std::nullopt;
  else
    return std::nullopt;
}

// Checks a field's value against the bounds of its declaration.
template <class Spec, class M>
void check_bounds(const Spec& spec, const M& value, const Location& loc, FieldErrors& errors) {
  if (!spec.minimum && !spec.maximum) return;
  const auto v = bounded_value(value);
  // An absent optional passes: bounds apply to a number that is there, not to whether there is
  // one.
  if (!v) return;
  // The comparisons are written negated so that NaN, for which every comparison is false, fails a
  // bound. At most one error is added, the minimum first. With at_least(1).at_most(3), 0 reports
  // the minimum, 4 the maximum, and 1 and 3 pass; with greater_than(0), 0 itself fails.
  if (spec.minimum && (spec.exclusive_minimum ? !(*v > *spec.minimum) : !(*v >= *spec.minimum)))
    fail(errors, loc,
         std::string(spec.exclusive_minimum ? "Input should be greater than "
                                            : "Input should be greater than or equal to ") +
             format_bound(*spec.minimum),
         spec.exclusive_minimum ? "greater_than" : "greater_than_equal");
  else if (spec.maximum &&
           (spec.exclusive_maximum ? !(*v < *spec.maximum) : !(*v <= *spec.maximum)))
    fail(errors, loc,
         std::string(spec.exclusive_maximum ? "Input should be less than "
                                            : "Input should be less than or equal to ") +
             format_bound(*spec.maximum),
         spec.exclusive_maximum ? "less_than" : "less_than_equal");
}
}  // namespace detail

template <Record T>
bool read_record(const boost::json::value& v, T& out, Location& loc, FieldErrors& errors) {
  // Nothing below can run without an object, so this is the one early exit, reported at the
  // record's own location.
  if (!v.is_object()) {
    detail::fail(errors, loc, "Input should be a valid dictionary or object to extract fields from",
                 "model_attributes_type");
    return false;
  }
  const auto& obj = v.get_object();
  // The list may already hold errors from sibling fields of an outer record. Comparing with this
  // count makes the result depend only on errors added here.
  const std::size_t before = errors.size();
  // Kept in a variable because the check for unknown keys walks the same declarations again.
  auto fields = T::record_fields();
  std::apply(
      [&](const auto&... spec) {
        (
            [&] {
              using M = typename std::decay_t<decltype(spec)>::member_type;
              loc.emplace_back(std::string(spec.name));
              // Gives a null pointer for a missing key, which keeps it apart from a key that is
              // present with a null value.
              const auto* found = obj.if_contains(spec.name);
              if (found && found->is_null() && spec.null_means_default) {
                // keeps the default
              } else if (found) {
                // Bounds are checked only if the codec added no error, so one bad value does not
                // also draw a range error. The codec's return value is not used here, so a codec
                // must append an error whenever it fails.
                const std::size_t was = errors.size();
                JsonCodec<M>::read(*found, out.*spec.member, loc, errors);
                if (errors.size() == was) detail::check_bounds(spec, out.*spec.member, loc, errors);
              } else if (spec.required) {
                // A missing optional field needs no action: `out` still holds its member
                // initialiser, provided the caller passed a freshly made record.
                detail::fail(errors, loc, "Field required", "missing");
              }
              loc.pop_back();
            }(),
            ...);
      },
      fields);
  if constexpr (forbids_extra<T>()) {
    for (const auto& member : obj) {
      bool known = false;
      // The fold compares the key with every declared name and stops at the first match. Each
      // unknown key gets an error of its own at its own path.
      std::apply([&](const auto&... spec) { known = ((spec.name == member.key()) || ...); },
                 fields);
      if (!known) {
        loc.emplace_back(std::string(member.key()));
        detail::fail(errors, loc, "Extra inputs are not permitted", "extra_forbidden");
        loc.pop_back();
      }
    }
  }
  if constexpr (HasRecordCheck<T>) {
    // The hook runs only when all fields passed, so it can rely on values that were read and
    // within bounds. Otherwise it would judge defaults left behind by failed fields.
    if (errors.size() == before) {
      FieldErrors own;
      T::record_check(out, own);
      for (auto& e : own) {
        // The hook reports locations relative to its own record, and the path to the record is put
        // in front. For a record at "nodes", 2, an error at "order" becomes "nodes", 2, "order".
        Location full = loc;
        full.insert(full.end(), e.loc.begin(), e.loc.end());
        e.loc = std::move(full);
        errors.push_back(std::move(e));
      }
    }
  }
  // On failure `out` may be partly filled, so callers should use it only when this returns true.
  return errors.size() == before;
}

// The JSON text of a value, for schema defaults.
template <class M>
boost::json::value to_json_value(const M& value);
boost::json::value json_text_to_value(const std::string& text);

template <class M>
boost::json::value to_json_value(const M& value) {
  // Goes through the codec and parses the text back, so that a default in a schema has the same
  // form as in written output, for example a timestamp as its text.
  std::string text;
  JsonWriter w(text);
  JsonCodec<M>::write(w, value);
  return json_text_to_value(text);
}

// "cache_enabled" -> "Cache Enabled".
std::string field_title(std::string_view name);

template <Record T>
boost::json::object record_schema_body(SchemaContext& ctx) {
  boost::json::object properties;
  boost::json::array required;
  // Supplies the defaults shown in the schema, so they come from the same member initialisers that
  // reading falls back on. T must be default constructible.
  const T defaults{};
  std::apply(
      [&](const auto&... spec) {
        (
            [&] {
              using M = typename std::decay_t<decltype(spec)>::member_type;
              boost::json::object prop = JsonCodec<M>::schema(ctx);
              // Wrapped before the other keywords are added, so that title, bounds and default sit
              // beside anyOf and not inside its first alternative.
              if (spec.null_means_default)
                prop = {{"anyOf", boost::json::array{std::move(prop),
                                                     boost::json::object{{"type", "null"}}}}};
              // The property may be a bare reference to a nested definition; JSON Schema 2020-12
              // allows other keywords beside $ref, so title and default can be added to it.
              prop["title"] = field_title(spec.name);
              if (spec.minimum)
                prop[spec.exclusive_minimum ? "exclusiveMinimum" : "minimum"] = *spec.minimum;
              if (spec.maximum)
                prop[spec.exclusive_maximum ? "exclusiveMaximum" : "maximum"] = *spec.maximum;
              if (!spec.description.empty()) prop["description"] = spec.description;
              // A field is either listed as required or given a default, never both.
              if (spec.required)
                required.emplace_back(spec.name);
              else
                prop["default"] = to_json_value<M>(defaults.*spec.member);
              sort_schema_keys(prop);
              properties[spec.name] = std::move(prop);
            }(),
            ...);
      },
      T::record_fields());
  boost::json::object schema;
  if constexpr (HasRecordDescription<T>) schema["description"] = T::record_description;
  schema["properties"] = std::move(properties);
  // Left out when no field is required, so that the schema carries no empty list.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["title"] = T::record_name;
  schema["type"] = "object";
  if constexpr (forbids_extra<T>()) schema["additionalProperties"] = false;
  sort_schema_keys(schema);
  return schema;
}

// The whole JSON Schema 2020-12 document of a record type, with "$defs" for
// the nested records and enumerations it refers to.
template <Record T>
boost::json::object record_schema() {
  SchemaContext ctx;
  // Builds the body directly, without entering the root's name in the context. If the record
  // refers to itself, it therefore also appears under $defs, where its references point.
  boost::json::object schema = record_schema_body<T>(ctx);
  if (!ctx.defs().empty()) {
    boost::json::object defs;
    // $defs in name order, as the rest of the document.
    std::vector<std::string> names;
    for (const auto& d : ctx.defs()) names.emplace_back(d.key());
    std::sort(names.begin(), names.end());
    // The object keeps insertion order, so copying the entries by sorted name is what puts them in
    // order.
    for (const auto& n : names) defs[n] = ctx.defs()[n];
    schema["$defs"] = std::move(defs);
    sort_schema_keys(schema);
  }
  return schema;
}

// Builds a record from JSON; throws ValidationError with every failed check.
template <Record T>
T record_from_json(const boost::json::value& v) {
  // Value-initialised so that absent fields keep their defaults, which read_record depends on. A
  // partly filled record is never returned, since failure throws.
  T out{};
  Location loc;
  FieldErrors errors;
  // The type name heads the error, and `errors` holds the failures of nested records too, each
  // with its path from the root.
  if (!read_record(v, out, loc, errors)) throw ValidationError(std::string(T::record_name), errors);
  return out;
}

template <Record T>
std::string record_to_json(const T& value, JsonStyle style = JsonStyle::Compact) {
  // The writer is bound to `out`, which must therefore be declared before it and stay in place
  // while the record is written.
  std::string out;
  JsonWriter w(out, style);
  write_record(w, value);
  return out;
}

}  // namespace vz
