#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vurozivoze/core/record.hpp"
#include "vurozivoze/models/parameter.hpp"

namespace vz {

// One parameter under the id its registry gave it.
struct ParameterEntry {
  ParameterId id = 0;
  Parameter parameter;
};

// The optional arguments of ParameterRegistry::add_parameter, meant to be
// passed by name: reg.add_parameter("x", ParameterType::DESIGN_VARIABLE,
// {.lower_bound = 0.0, .upper_bound = 1.0}).
struct ParameterOptions {
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  std::optional<std::string> unit{};
  std::optional<std::string> description{};
  bool is_objective = false;
  bool is_constraint = false;
  std::optional<boost::json::object> metadata{};
  std::optional<std::int64_t> viruvi_dbid{};
};

// The parameters that describe one dataset's columns, under small integer ids.
//
// Ids come from `next_id` and are never reused: there is no operation that
// removes, renames or replaces a parameter, so an id, once handed out, names
// the same parameter for the registry's whole life. Registry order is
// insertion order (ascending id for ids handed out here).
//
// A registry is shared, never copied, between a dataset, the datasets filtered
// from it and nodes: hold it as std::shared_ptr<ParameterRegistry>. It takes
// no lock; it lives on the service's event loop.
//
// Lookups and id lists are linear walks: registries hold tens of parameters
// and a walk keeps the first-match-in-registry-order rule obvious.
class ParameterRegistry {
 public:
  explicit ParameterRegistry(ParameterId next_id = 1) : next_id_(next_id) {}

  // Stores a new parameter under `next_id` (as the last entry) and returns
  // that id. No check for duplicate names or database ids, nor of the bounds.
  ParameterId add_parameter(std::string name, ParameterType param_type,
                            ParameterOptions options = {});

  // Absent results are nullptr. A returned pointer stays valid until the next
  // add_parameter.
  const Parameter* get_parameter(ParameterId param_id) const;
  // First match in registry order, case-sensitive.
  const Parameter* get_parameter_by_name(std::string_view name) const;
  // First match in registry order.
  const ParameterEntry* get_parameter_by_viruvi_dbid(std::int64_t viruvi_dbid) const;

  // False for unknown ids.
  bool is_variable(ParameterId param_id) const;
  bool is_evaluation(ParameterId param_id) const;

  // Ids in registry order. Objectives and constraints are counted among
  // evaluations only: the flags on a design variable do not count.
  std::vector<ParameterId> get_variable_ids() const;
  std::vector<ParameterId> get_evaluation_ids() const;
  std::vector<ParameterId> get_objective_ids() const;
  std::vector<ParameterId> get_constraint_ids() const;

  const std::vector<ParameterEntry>& parameters() const noexcept { return parameters_; }
  ParameterId next_id() const noexcept { return next_id_; }
  std::size_t size() const noexcept { return parameters_.size(); }

  // Record form: {"parameters": {"<id>": Parameter, ...}, "next_id": n}.
  static constexpr std::string_view record_name = "ParameterRegistry";
  static auto record_fields() {
    return std::tuple{field(&ParameterRegistry::parameters_, "parameters"),
                      field(&ParameterRegistry::next_id_, "next_id")};
  }

 private:
  std::vector<ParameterEntry> parameters_;
  ParameterId next_id_ = 1;
};

// The registry's `parameters` are a JSON object keyed by the decimal text of
// each id, in registry order.
template <>
struct JsonCodec<std::vector<ParameterEntry>> {
  static bool read(const boost::json::value& v, std::vector<ParameterEntry>& out, Location& loc,
                   FieldErrors& e);
  static void write(JsonWriter& w, const std::vector<ParameterEntry>& entries);
  static boost::json::object schema(SchemaContext& ctx);
};

}  // namespace vz
