#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vz {

// The two fixed words for a port that takes the absent value, and for a port
// key that a schema does not declare at all.
inline constexpr std::string_view kNullTypeName = "null";
inline constexpr std::string_view kMissingTypeName = "missing";

// The declared type of a node port: what values it takes or gives. A small
// immutable value; copies share their structure.
//
//   PortType::dataset()                               DataSet
//   PortType::list_of(PortType::dataset())            a list of datasets ("List")
//   PortType::optional(PortType::float_())            float or null ("Optional")
//   PortType::union_of({PortType::int_(), PortType::str()})
//   PortType::plain("SurfaceData", {"DataSet"})       a node type's own type deriving from DataSet
class PortType {
 public:
  enum class Kind { Any, Plain, Generic, Optional, Union, Null };

  // The any type.
  PortType();

  static PortType any();
  static PortType null();
  // A plain named type; `bases` are the types it derives from, nearest first
  // (the derivation is followed transitively through the names given here).
  // The service's own derivations are added: plain("bool") derives from "int".
  static PortType plain(std::string name, std::vector<std::string> bases = {});
  // A generic over `origin` (a plain type) with type arguments.
  static PortType generic(std::string display_name, PortType origin, std::vector<PortType> args);
  static PortType list_of(PortType element);
  static PortType dict_of(PortType key, PortType value);
  // The union of `inner` and null, normalised.
  static PortType optional(PortType inner);
  // Flattens nested unions, drops repeated members; one member is that member;
  // one non-null member and null make an optional.
  static PortType union_of(std::vector<PortType> members);

  // The plain types the service itself names.
  static PortType dataset();
  static PortType parameter();
  static PortType int_();
  static PortType float_();
  static PortType str();
  static PortType bool_();  // derives from int
  static PortType list();
  static PortType dict();

  Kind kind() const;
  bool is_any() const { return kind() == Kind::Any; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_plain() const { return kind() == Kind::Plain; }
  bool is_generic() const { return kind() == Kind::Generic; }
  bool is_optional() const { return kind() == Kind::Optional; }
  bool is_union() const { return kind() == Kind::Union; }

  // "Any", the plain name, the generic's own display name, "Optional",
  // "Union" or the null type's name.
  std::string display_name() const;
  // Plain: its name. Generic: its origin's name.
  const std::string& name() const;
  // Plain: the types it derives from, nearest first.
  const std::vector<std::string>& bases() const;
  // Plain: true when the type is `other` or derives from it.
  bool derives_from(std::string_view other) const;
  // Generic: its origin and arguments.
  const PortType& origin() const;
  const std::vector<PortType>& args() const;
  // Optional: its inner type.
  const PortType& inner() const;
  // Union: its members, in declared order.
  const std::vector<PortType>& members() const;

  friend bool operator==(const PortType& a, const PortType& b);

 private:
  struct Rep;
  explicit PortType(std::shared_ptr<const Rep> rep);
  std::shared_ptr<const Rep> rep_;
};

// The plain types a value kind derives from ("bool" derives from "int").
std::vector<std::string> builtin_bases(std::string_view kind_name);

}  // namespace vz
