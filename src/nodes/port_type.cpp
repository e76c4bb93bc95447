/*
 * Describes what a port accepts as an immutable value: a PortType is a handle to a shared Rep, so
 * copies are cheap and no copy can change another. The factories set the rules that the accessors
 * rely on, such as flat unions and plain origins for generics. Equality compares structure, and
 * derives_from() compares names, with builtin_bases() adding the derivations the service itself
 * defines.
 */
#include "vurozivoze/nodes/port_type.hpp"

#include <algorithm>
#include <stdexcept>

namespace vz {

// One layout serves every kind; members that a kind does not use stay empty, and the accessors
// check the kind before they hand one out.
struct PortType::Rep {
  Kind kind = Kind::Any;
  std::string name;                // plain name; generic display name
  std::vector<std::string> bases;  // plain
  std::vector<PortType> types;     // generic: arguments; optional: inner; union: members
  // A vector can stay empty for the other kinds, where a plain PortType member would have to hold
  // some type.
  std::vector<PortType> origin;    // generic: its origin, alone
};

namespace {

const std::vector<std::string> kNoBases;
const std::vector<PortType> kNoTypes;

}  // namespace

PortType::PortType() : PortType(any()) {}

PortType::PortType(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

PortType PortType::any() {
  // One Rep is shared by all callers, so comparing two such types ends at the pointer test in
  // operator==.
  static const auto rep = std::make_shared<const Rep>(Rep{Kind::Any, {}, {}, {}, {}});
  return PortType(rep);
}

PortType PortType::null() {
  static const auto rep = std::make_shared<const Rep>(Rep{Kind::Null, {}, {}, {}, {}});
  return PortType(rep);
}

PortType PortType::plain(std::string name, std::vector<std::string> bases) {
  // The service's own derivations hold whoever names the type ("bool" is an
  // "int" even when made as plain("bool")).
  for (auto& builtin : builtin_bases(name))
    if (std::find(bases.begin(), bases.end(), builtin) == bases.end())
      bases.push_back(std::move(builtin));
  return PortType(
      std::make_shared<const Rep>(Rep{Kind::Plain, std::move(name), std::move(bases), {}, {}}));
}

// The origin must be plain because name() and value_fits() fall back on it: a generic is matched
// at run time by its origin's name.
PortType PortType::generic(std::string display_name, PortType origin, std::vector<PortType> args) {
  if (!origin.is_plain())
    throw std::invalid_argument("the origin of a generic must be a plain type");
  return PortType(std::make_shared<const Rep>(
      Rep{Kind::Generic, std::move(display_name), {}, std::move(args), {std::move(origin)}}));
}

PortType PortType::list_of(PortType element) {
  return generic("List", list(), {std::move(element)});
}

PortType PortType::dict_of(PortType key, PortType value) {
  return generic("Dict", dict(), {std::move(key), std::move(value)});
}

// Going through union_of() normalizes the result: an optional of an optional int is again an
// optional int, and an optional null is just null.
PortType PortType::optional(PortType inner) { return union_of({std::move(inner), null()}); }

// Flattens, removes duplicates and picks the simplest kind. One member comes back as itself, one
// member plus null becomes Optional, and the rest is a Union: {int, Optional str} turns into the
// union of int, str and null. One level of unpacking is enough, since the members of an existing
// union went through here already.
PortType PortType::union_of(std::vector<PortType> members) {
  std::vector<PortType> flat;
  auto add = [&flat](const PortType& t) {
    // The first occurrence wins, so members keep the order in which they were given.
    if (std::find(flat.begin(), flat.end(), t) == flat.end()) flat.push_back(t);
  };
  for (const auto& m : members) {
    if (m.is_union()) {
      for (const auto& inner : m.members()) add(inner);
    } else if (m.is_optional()) {
      add(m.inner());
      add(null());
    } else {
      add(m);
    }
  }
  if (flat.empty()) throw std::invalid_argument("a union needs at least one member");
  if (flat.size() == 1) return flat.front();
  if (flat.size() == 2) {
    // Members are distinct by now, so at most one of the two is null.
    const bool first_null = flat[0].is_null(), second_null = flat[1].is_null();
    if (first_null != second_null) {
      PortType inner = first_null ? flat[1] : flat[0];
      return PortType(
          std::make_shared<const Rep>(Rep{Kind::Optional, {}, {}, {std::move(inner)}, {}}));
    }
  }
  return PortType(std::make_shared<const Rep>(Rep{Kind::Union, {}, {}, std::move(flat), {}}));
}

PortType PortType::dataset() {
  static const PortType t = plain("DataSet");
  return t;
}
PortType PortType::parameter() {
  static const PortType t = plain("Parameter");
  return t;
}
PortType PortType::int_() {
  static const PortType t = plain("int");
  return t;
}
PortType PortType::float_() {
  static const PortType t = plain("float");
  return t;
}
PortType PortType::str() {
  static const PortType t = plain("str");
  return t;
}
PortType PortType::bool_() {
  static const PortType t = plain("bool");
  return t;
}
PortType PortType::list() {
  static const PortType t = plain("list");
  return t;
}
PortType PortType::dict() {
  static const PortType t = plain("dict");
  return t;
}

PortType::Kind PortType::kind() const { return rep_->kind; }

std::string PortType::display_name() const {
  switch (rep_->kind) {
    case Kind::Any:
      return "Any";
    case Kind::Plain:
    case Kind::Generic:
      return rep_->name;
    case Kind::Optional:
      return "Optional";
    case Kind::Union:
      return "Union";
    case Kind::Null:
      return std::string(kNullTypeName);
  }
  return {};
}

// For a generic this is the origin's name, which is what values are matched by: a List of int has
// the name "list" but the display name "List".
const std::string& PortType::name() const {
  if (rep_->kind == Kind::Generic) return rep_->origin.front().name();
  return rep_->name;
}

const std::vector<std::string>& PortType::bases() const {
  // The shared empty vector gives the other kinds something lasting to refer to, as the function
  // returns a reference.
  return rep_->kind == Kind::Plain ? rep_->bases : kNoBases;
}

// Just plain types derive from anything here; callers must take the other kinds apart first. A
// type also counts as deriving from itself.
bool PortType::derives_from(std::string_view other) const {
  if (rep_->kind != Kind::Plain) return false;
  if (rep_->name == other) return true;
  for (const auto& b : rep_->bases) {
    if (b == other) return true;
    // The service's own derivations apply to names given as bases, too.
    for (const auto& further : builtin_bases(b))
      if (further == other) return true;
  }
  return false;
}

const PortType& PortType::origin() const {
  if (rep_->kind != Kind::Generic) throw std::logic_error("not a generic type");
  return rep_->origin.front();
}

const std::vector<PortType>& PortType::args() const {
  return rep_->kind == Kind::Generic ? rep_->types : kNoTypes;
}

const PortType& PortType::inner() const {
  if (rep_->kind != Kind::Optional) throw std::logic_error("not an optional type");
  return rep_->types.front();
}

const std::vector<PortType>& PortType::members() const {
  return rep_->kind == Kind::Union ? rep_->types : kNoTypes;
}

bool operator==(const PortType& a, const PortType& b) {
  if (a.rep_ == b.rep_) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PortType::Kind::Any:
    case PortType::Kind::Null:
      return true;
    case PortType::Kind::Plain:
      // The name alone identifies a plain type; differing base lists do not make two types
      // unequal.
      return a.rep_->name == b.rep_->name;
    case PortType::Kind::Generic:
      return a.rep_->name == b.rep_->name && a.rep_->origin == b.rep_->origin &&
             a.rep_->types == b.rep_->types;
    case PortType::Kind::Optional:
      return a.inner() == b.inner();
    // Order does not matter: {int, str, null} equals {null, str, int}. Checking one direction
    // suffices because both sides have the same size and hold no duplicates.
    case PortType::Kind::Union: {
      const auto& ma = a.members();
      const auto& mb = b.members();
      if (ma.size() != mb.size()) return false;
      for (const auto& m : ma)
        if (std::find(mb.begin(), mb.end(), m) == mb.end()) return false;
      return true;
    }
  }
  return false;
}

// The one place that defines built-in derivations; value_fits() and the PortType functions all ask
// it, so an entry added here affects both checks.
std::vector<std::string> builtin_bases(std::string_view kind_name) {
  if (kind_name == "bool") return {"int"};
  return {};
}

}  // namespace vz
