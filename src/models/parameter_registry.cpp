/*
 * Keeps parameters in one vector, in the order they were added, and gives each an id from a
 * counter. Lookups scan that vector from the front, and the id lists are filtered from it through
 * one shared helper. The JSON codec carries the same entries as an object whose keys are the ids
 * in decimal. Reading goes through all members even after a failure, gathering their errors, and
 * replaces the caller's list only when none failed.
 */
#include "vurozivoze/models/parameter_registry.hpp"

#include <algorithm>
#include <charconv>

namespace vz {

ParameterId ParameterRegistry::add_parameter(std::string name, ParameterType param_type,
                                             ParameterOptions options) {
  Parameter p;
  p.viruvi_dbid = options.viruvi_dbid;
  p.name = std::move(name);
  p.type = param_type;
  p.lower_bound = options.lower_bound;
  p.upper_bound = options.upper_bound;
  p.unit = std::move(options.unit);
  p.description = std::move(options.description);
  p.is_objective = options.is_objective;
  p.is_constraint = options.is_constraint;
  if (options.metadata) p.metadata = std::move(*options.metadata);
  // Store first, then advance: a failed allocation leaves the registry as it was.
  const ParameterId id = next_id_;
  parameters_.push_back(ParameterEntry{id, std::move(p)});
  ++next_id_;
  return id;
}

// The pointer aims into parameters_, so a later add_parameter may reallocate the vector and leave
// it dangling. The other two getters that return pointers share this rule.
const Parameter* ParameterRegistry::get_parameter(ParameterId param_id) const {
  for (const auto& entry : parameters_)
    if (entry.id == param_id) return &entry.parameter;
  return nullptr;
}

// Adding doesn't check for duplicate names; of two equal names, the one added first is returned.
const Parameter* ParameterRegistry::get_parameter_by_name(std::string_view name) const {
  for (const auto& entry : parameters_)
    if (entry.parameter.name == name) return &entry.parameter;
  return nullptr;
}

const ParameterEntry* ParameterRegistry::get_parameter_by_viruvi_dbid(
    std::int64_t viruvi_dbid) const {
  for (const auto& entry : parameters_)
    if (entry.parameter.viruvi_dbid == viruvi_dbid) return &entry;
  return nullptr;
}

// An unknown id gives false here and in is_evaluation, so false from one doesn't imply true from
// the other.
bool ParameterRegistry::is_variable(ParameterId param_id) const {
  const Parameter* p = get_parameter(param_id);
  return p != nullptr && p->type == ParameterType::DESIGN_VARIABLE;
}

bool ParameterRegistry::is_evaluation(ParameterId param_id) const {
  const Parameter* p = get_parameter(param_id);
  return p != nullptr && p->type == ParameterType::EVALUATION;
}

namespace {

template <class Pred>
std::vector<ParameterId> ids_where(const std::vector<ParameterEntry>& entries, Pred pred) {
  std::vector<ParameterId> ids;
  for (const auto& entry : entries)
    if (pred(entry.parameter)) ids.push_back(entry.id);
  return ids;
}

}  // namespace

std::vector<ParameterId> ParameterRegistry::get_variable_ids() const {
  return ids_where(parameters_,
                   [](const Parameter& p) { return p.type == ParameterType::DESIGN_VARIABLE; });
}

std::vector<ParameterId> ParameterRegistry::get_evaluation_ids() const {
  return ids_where(parameters_,
                   [](const Parameter& p) { return p.type == ParameterType::EVALUATION; });
}

// The objective flag counts only on an evaluation: a design variable keeps the flag it was added
// with but isn't listed. Constraints follow the same rule, and an evaluation with both flags
// appears in both lists.
std::vector<ParameterId> ParameterRegistry::get_objective_ids() const {
  return ids_where(parameters_, [](const Parameter& p) {
    return p.type == ParameterType::EVALUATION && p.is_objective;
  });
}

std::vector<ParameterId> ParameterRegistry::get_constraint_ids() const {
  return ids_where(parameters_, [](const Parameter& p) {
    return p.type == ParameterType::EVALUATION && p.is_constraint;
  });
}

bool JsonCodec<std::vector<ParameterEntry>>::read(const boost::json::value& v,
                                                  std::vector<ParameterEntry>& out, Location& loc,
                                                  FieldErrors& e) {
  if (!v.is_object()) {
    detail::fail(e, loc, "Input should be a valid dictionary", "dict_type");
    return false;
  }
  std::vector<ParameterEntry> entries;
  bool ok = true;
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    // The key stays on the path while its member is read, so errors name it. Each branch below
    // must reach the pop_back, or later errors would carry a wrong path.
    loc.emplace_back(std::string(key));
    ParameterEntry entry;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), entry.id);
    // Both tests are needed: from_chars reads "12a" as 12 without an error, and only the end check
    // rejects it, while "abc", an empty key or a number out of range sets ec.
    if (ec != std::errc{} || end != key.data() + key.size()) {
      detail::fail(e, loc, "Input should be a valid integer, unable to parse string as an integer",
                   "int_parsing");
      ok = false;
    } else if (read_record(member.value(), entry.parameter, loc, e)) {
      // Two keys with one numeric value ("1", "01") name one parameter: the
      // later value replaces the earlier one in its place, as a map would.
      auto same = std::find_if(entries.begin(), entries.end(),
                               [&](const ParameterEntry& x) { return x.id == entry.id; });
      if (same != entries.end())
        same->parameter = std::move(entry.parameter);
      else
        entries.push_back(std::move(entry));
    } else {
      ok = false;
    }
    loc.pop_back();
  }
  if (ok) out = std::move(entries);
  return ok;
}

void JsonCodec<std::vector<ParameterEntry>>::write(JsonWriter& w,
                                                   const std::vector<ParameterEntry>& entries) {
  w.begin_object();
  char buf[24];
  for (const auto& entry : entries) {
    // to_chars writes no terminating null, so the key's length comes from r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, entry.id);
    w.key(std::string_view(buf, r.ptr - buf));
    write_record(w, entry.parameter);
  }
  w.end_object();
}

boost::json::object JsonCodec<std::vector<ParameterEntry>>::schema(SchemaContext& ctx) {
  return {{"additionalProperties", JsonCodec<Parameter>::schema(ctx)}, {"type", "object"}};
}

}  // namespace vz
