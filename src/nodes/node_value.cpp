/*
 * Gives node values their names, their JSON and their stable text. kind_name() maps a stored value
 * to the type name that value_fits() compares with a port's type. write_node_value() writes a
 * value as ordinary JSON, while write_fingerprint_json() writes a form meant for comparing
 * contents: map keys are sorted, and datasets, arrays and custom values are reduced to text.
 * node_value_from_json() goes the other way, but yields just the kinds JSON itself has.
 */
#include "vurozivoze/nodes/node_value.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <span>

#include "core/digest.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

// The type name is part of the text, so two custom types with the same JSON still differ: a type
// named T that writes {"n":3} gives T({"n":3}).
std::string CustomValue::text_form() const {
  std::string out;
  JsonWriter w(out, JsonStyle::Canonical);
  write_json(w);
  return type_name() + "(" + out + ")";
}

// Pointer kinds must never hold null, because the functions below dereference the stored pointer
// without testing it.
void NodeValue::refuse_null(const char* kind) {
  throw InvalidArgument(std::string("A node value cannot hold a null ") + kind +
                        " pointer; the absent value is the null value");
}

// Null means that the value is of another kind. The pointer is borrowed and lasts no longer than
// the list the value shares.
const NodeValue::List* NodeValue::as_list() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const NodeValue::Dict* NodeValue::as_dict() const {
  auto p = std::get_if<std::shared_ptr<const Dict>>(&v_);
  return p ? p->get() : nullptr;
}

const DataSet* NodeValue::as_dataset() const {
  auto p = std::get_if<std::shared_ptr<const DataSet>>(&v_);
  return p ? p->get() : nullptr;
}

// Hands out a share in the dataset, for callers that must keep it after the value is gone;
// as_dataset() merely lends it.
std::shared_ptr<const DataSet> NodeValue::dataset_ptr() const {
  auto p = std::get_if<std::shared_ptr<const DataSet>>(&v_);
  return p ? *p : nullptr;
}

// The result is two MD5 sums joined by "_": one of the matrix bytes, one of the canonical JSON
// [[ids...],name]. The inner array keeps the ids apart from the name. Hashing block by block
// avoids building a second copy of the matrix.
std::string dataset_fingerprint(const DataSet& dataset) {
  // A selection hashes the rows it stands for, as its copy would.
  Digest matrix(Digest::Algorithm::MD5);
  dataset.for_each_byte_block(
      [&](std::span<const std::byte> bytes) { matrix.update(bytes.data(), bytes.size()); });
  std::string ids_and_name;
  JsonWriter w(ids_and_name, JsonStyle::Canonical);
  w.begin_array();
  w.begin_array();
  for (auto id : dataset.column_ids()) w.integer(id);
  w.end_array();
  w.string(dataset.name());
  w.end_array();
  return matrix.hex() + "_" + md5_hex(ids_and_name);
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes the flat values as nested arrays, last dimension fastest. `index` is shared by the whole
// recursion and must start at 0: with shape {2,3} the first inner array takes values 0 to 2 and
// the second 3 to 5. A shape without dimensions gives an empty array.
void write_array(JsonWriter& w, const DataArray& a, std::size_t dim, std::size_t& index) {
  w.begin_array();
  if (dim < a.shape.size()) {
    for (std::size_t i = 0; i < a.shape[dim]; ++i) {
      if (dim + 1 == a.shape.size())
        w.number(a.values[index++]);
      else
        write_array(w, a, dim + 1, index);
    }
  }
  w.end_array();
}

std::string dataset_text_form(const DataSet& d) {
  // Everything that tells two datasets' contents apart, in one deterministic
  // text: never their dates, so that a dataset read again from the same file
  // after a restart gives the same downstream keys.
  std::string out = "DataSet(";
  JsonWriter w(out, JsonStyle::Canonical);
  w.begin_array();
  w.string(dataset_fingerprint(d));
  if (d.description())
    w.string(*d.description());
  else
    w.null();
  // The registry is dereferenced unchecked, so a dataset must have one before its text form is
  // taken.
  w.raw_value(record_to_json(*d.registry(), JsonStyle::Canonical));
  w.end_array();
  out += ")";
  return out;
}

std::string array_text_form(const DataArray& a) {
  std::string out = "ndarray(";
  // The writer appends to `out` behind the prefix, which is why the closing parenthesis can be
  // added to the string directly afterwards.
  JsonWriter w(out, JsonStyle::Canonical);
  std::size_t index = 0;
  write_array(w, a, 0, index);
  out += ")";
  return out;
}

}  // namespace

// These names must stay equal to the ones PortType gives its plain types, such as "int" or
// "ndarray", since value_fits() matches them as text. A custom value supplies its own name.
std::string kind_name(const NodeValue& value) {
  return std::visit(
      Overloaded{[](std::monostate) { return std::string(kNullTypeName); },
                 [](bool) { return std::string("bool"); },
                 [](std::int64_t) { return std::string("int"); },
                 [](double) { return std::string("float"); },
                 [](const std::string&) { return std::string("str"); },
                 [](const std::shared_ptr<const NodeValue::List>&) { return std::string("list"); },
                 [](const std::shared_ptr<const NodeValue::Dict>&) { return std::string("dict"); },
                 [](const std::shared_ptr<const DataSet>&) { return std::string("DataSet"); },
                 [](const std::shared_ptr<const Parameter>&) { return std::string("Parameter"); },
                 [](const std::shared_ptr<const DataArray>&) { return std::string("ndarray"); },
                 [](const std::shared_ptr<const CustomValue>& c) { return c->type_name(); }},
      value.storage());
}

// Composite types are taken apart recursively until a plain name is left to compare. Nothing is
// converted: an int does not fit a "float" port, as "int" has no built-in base, while a bool fits
// "int".
bool value_fits(const NodeValue& value, const PortType& type) {
  switch (type.kind()) {
    case PortType::Kind::Any:
      return true;
    case PortType::Kind::Null:
      return value.is_null();
    // The origin alone decides and the arguments are not looked at: a list of texts fits a List of
    // int.
    case PortType::Kind::Generic:
      return value_fits(value, type.origin());
    case PortType::Kind::Optional:
      return value.is_null() || value_fits(value, type.inner());
    case PortType::Kind::Union:
      for (const auto& m : type.members())
        if (value_fits(value, m)) return true;
      return false;
    case PortType::Kind::Plain:
      break;
  }
  const std::string kind = kind_name(value);
  if (kind == type.name()) return true;
  // A custom value's own bases replace this list. Each base is then followed one built-in step
  // further, so a custom type that names "bool" as a base also fits an "int" port.
  std::vector<std::string> bases = builtin_bases(kind);
  if (auto custom = value.get_if<std::shared_ptr<const CustomValue>>())
    bases = (*custom)->type_bases();
  for (const auto& b : bases) {
    if (b == type.name()) return true;
    for (const auto& further : builtin_bases(b))
      if (further == type.name()) return true;
  }
  return false;
}

void write_node_value(JsonWriter& w, const NodeValue& value) {
  std::visit(Overloaded{[&](std::monostate) { w.null(); }, [&](bool b) { w.boolean(b); },
                        [&](std::int64_t i) { w.integer(i); }, [&](double d) { w.number(d); },
                        [&](const std::string& s) { w.string(s); },
                        [&](const std::shared_ptr<const NodeValue::List>& l) {
                          w.begin_array();
                          for (const auto& item : *l) write_node_value(w, item);
                          w.end_array();
                        },
                        [&](const std::shared_ptr<const NodeValue::Dict>& d) {
                          w.begin_object();
                          // Entries keep the map's own order here; write_fingerprint_json() is the
                          // one that sorts them.
                          for (const auto& [k, item] : *d) {
                            w.key(k);
                            write_node_value(w, item);
                          }
                          w.end_object();
                        },
                        [&](const std::shared_ptr<const DataSet>& d) { d->to_json(w); },
                        [&](const std::shared_ptr<const Parameter>& p) { write_record(w, *p); },
                        [&](const std::shared_ptr<const DataArray>& a) {
                          std::size_t index = 0;
                          write_array(w, *a, 0, index);
                        },
                        [&](const std::shared_ptr<const CustomValue>& c) { c->write_json(w); }},
             value.storage());
}

// Containers must recurse into this function and not into write_node_value(), or a dataset or map
// nested in a list would lose its fingerprint form. Kinds without a handler of their own (null,
// bool, int, float, text) fall through to the generic one and are written as usual.
void write_fingerprint_json(JsonWriter& w, const NodeValue& value) {
  std::visit(
      Overloaded{[&](const std::shared_ptr<const NodeValue::List>& l) {
                   w.begin_array();
                   for (const auto& item : *l) write_fingerprint_json(w, item);
                   w.end_array();
                 },
                 [&](const std::shared_ptr<const NodeValue::Dict>& d) {
                   // Sorting pointers leaves the shared map untouched and copies no values.
                   // {"b":1,"a":2} and {"a":2,"b":1} therefore give the same text. The sort is
                   // stable, so entries with equal keys keep their relative order.
                   std::vector<const std::pair<std::string, NodeValue>*> sorted;
                   for (const auto& entry : *d) sorted.push_back(&entry);
                   std::stable_sort(sorted.begin(), sorted.end(),
                                    [](auto* a, auto* b) { return a->first < b->first; });
                   w.begin_object();
                   for (const auto* entry : sorted) {
                     w.key(entry->first);
                     write_fingerprint_json(w, entry->second);
                   }
                   w.end_object();
                 },
                 [&](const std::shared_ptr<const DataSet>& d) { w.string(dataset_text_form(*d)); },
                 [&](const std::shared_ptr<const DataArray>& a) { w.string(array_text_form(*a)); },
                 [&](const std::shared_ptr<const CustomValue>& c) { w.string(c->text_form()); },
                 [&](const std::shared_ptr<const Parameter>& p) {
                   // A record: its fields, keys sorted like every other map.
                   w.value(parse_json(record_to_json(*p)), true);
                 },
                 [&](const auto&) { write_node_value(w, value); }},
      value.storage());
}

// Arrays and objects are converted depth first, and object members keep their order. The result
// never holds a dataset, parameter, array or custom value, as JSON does not mark those.
NodeValue node_value_from_json(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return NodeValue();
    case boost::json::kind::bool_:
      return NodeValue(v.get_bool());
    case boost::json::kind::int64:
      return NodeValue(v.get_int64());
    case boost::json::kind::uint64:
      // The parser uses this kind for integers above the int64 range. A double keeps their size
      // but not every digit: 18446744073709551615 becomes 18446744073709551616.
      return NodeValue(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return NodeValue(v.get_double());
    case boost::json::kind::string:
      return NodeValue(std::string(v.get_string()));
    case boost::json::kind::array: {
      NodeValue::List items;
      for (const auto& item : v.get_array()) items.push_back(node_value_from_json(item));
      return NodeValue(std::move(items));
    }
    case boost::json::kind::object: {
      NodeValue::Dict entries;
      for (const auto& m : v.get_object())
        entries.emplace_back(std::string(m.key()), node_value_from_json(m.value()));
      return NodeValue(std::move(entries));
    }
  }
  return NodeValue();
}

}  // namespace vz
