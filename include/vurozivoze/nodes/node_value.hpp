#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/models/parameter.hpp"
#include "vurozivoze/nodes/port_type.hpp"

namespace vz {

// A value of a node type's own kind (a fitted model, a specialised dataset).
// Its type name and the types it derives from take part in port checks.
class CustomValue {
 public:
  virtual ~CustomValue() = default;
  virtual std::string type_name() const = 0;
  // The types this one derives from, nearest first ("DataSet" for a
  // specialised dataset).
  virtual std::vector<std::string> type_bases() const { return {}; }
  // The JSON form written in node outputs.
  virtual void write_json(JsonWriter& w) const = 0;
  // A deterministic text standing for the value where it has no JSON form.
  virtual std::string text_form() const;
  // The bytes the value holds beyond the object itself (its matrices, its
  // text), as the node output cache budget counts them; 0 when negligible.
  virtual std::size_t byte_size() const { return 0; }
};

// A value that flows along a connection: null, bool, int, float, text, list,
// map, DataSet, Parameter, numeric array or a custom value. Large values are
// held by shared pointers to const: copying a value never copies its data, and
// no consumer can change what a producer made.
class NodeValue {
 public:
  using List = std::vector<NodeValue>;
  using Dict = std::vector<std::pair<std::string, NodeValue>>;  // insertion order
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string,
                   std::shared_ptr<const List>, std::shared_ptr<const Dict>,
                   std::shared_ptr<const DataSet>, std::shared_ptr<const Parameter>,
                   std::shared_ptr<const DataArray>, std::shared_ptr<const CustomValue>>;

  NodeValue() = default;
  NodeValue(std::nullptr_t) {}
  NodeValue(bool v) : v_(v) {}
  NodeValue(int v) : v_(static_cast<std::int64_t>(v)) {}
  NodeValue(std::int64_t v) : v_(v) {}
  NodeValue(double v) : v_(v) {}
  NodeValue(const char* v) : v_(std::string(v)) {}
  NodeValue(std::string v) : v_(std::move(v)) {}
  NodeValue(List v) : v_(std::make_shared<const List>(std::move(v))) {}
  NodeValue(Dict v) : v_(std::make_shared<const Dict>(std::move(v))) {}
  // A null pointer is refused (InvalidArgument): the null value is NodeValue().
  NodeValue(std::shared_ptr<const DataSet> v) : v_(non_null(std::move(v), "DataSet")) {}
  NodeValue(std::shared_ptr<const Parameter> v) : v_(non_null(std::move(v), "Parameter")) {}
  NodeValue(std::shared_ptr<const DataArray> v) : v_(non_null(std::move(v), "ndarray")) {}
  NodeValue(std::shared_ptr<const CustomValue> v) : v_(non_null(std::move(v), "custom value")) {}

  const Storage& storage() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool holds() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  const List* as_list() const;
  const Dict* as_dict() const;
  const DataSet* as_dataset() const;
  std::shared_ptr<const DataSet> dataset_ptr() const;

 private:
  [[noreturn]] static void refuse_null(const char* kind);
  template <class T>
  static std::shared_ptr<const T> non_null(std::shared_ptr<const T> p, const char* kind) {
    if (!p) refuse_null(kind);
    return p;
  }

  Storage v_;
};

// The kind name used in messages: "bool", "int", "float", "str", "list",
// "dict", "DataSet", "Parameter", "ndarray", the null type's name, or a custom
// value's own type name.
std::string kind_name(const NodeValue& value);

// True when the value fits the declared type: a plain type when the value's
// kind is that type or derives from it ("bool" fits "int"; "int" does not fit
// "float"); a generic by its origin; an optional when null or fitting the
// inner type; a union when fitting a member; Any always.
bool value_fits(const NodeValue& value, const PortType& type);

// The JSON form of a value in HTTP bodies: datasets in their dictionary form,
// arrays as nested lists, parameters as records.
void write_node_value(JsonWriter& w, const NodeValue& value);

// The JSON form used for fingerprints: map keys sorted, and values without a
// plain JSON form (datasets inside lists, arrays, custom values) written as the
// JSON string of a deterministic text form.
void write_fingerprint_json(JsonWriter& w, const NodeValue& value);

// "md5(matrix bytes)_md5([column_ids, name])": a dataset's content, without
// its dates.
std::string dataset_fingerprint(const DataSet& dataset);

// A value from JSON: objects become maps, arrays lists.
NodeValue node_value_from_json(const boost::json::value& v);

}  // namespace vz
