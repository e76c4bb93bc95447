#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

// Id of a parameter within its registry. Datasets reserve 0 for their
// design-id column, so registries hand out ids from 1.
using ParameterId = std::int64_t;

// The kind of a parameter: a varied input of the design, or a result computed
// for each design.
enum class ParameterType { DESIGN_VARIABLE, EVALUATION };

template <>
struct EnumTraits<ParameterType> {
  static constexpr std::string_view name = "ParameterType";
  static constexpr std::array values{
      std::pair{ParameterType::DESIGN_VARIABLE, std::string_view("design_variable")},
      std::pair{ParameterType::EVALUATION, std::string_view("evaluation")}};
};

// One quantity of a design study. Nothing ties the fields to the kind: an
// evaluation may carry bounds and a design variable may carry the objective
// or constraint flags (the registry's id lists ignore those on variables).
// Bounds are not checked against each other.
struct Parameter {
  std::optional<std::int64_t> viruvi_dbid;  // id in the external CAD tool's database
  std::string name;                         // display name, not unique
  ParameterType type = ParameterType::DESIGN_VARIABLE;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  std::optional<std::string> unit;
  std::optional<std::string> description;
  bool is_objective = false;
  bool is_constraint = false;
  boost::json::object metadata;

  // "length [0.5, 2.0] (design_variable)", "drag (evaluation)": the bracket
  // part only for a design variable with both bounds, numbers in shortest
  // round-trip form (1e-05, 1e+16, 2.0).
  std::string to_string() const;

  static constexpr std::string_view record_name = "Parameter";
  static auto record_fields() {
    return std::tuple{
        field(&Parameter::viruvi_dbid, "viruvi_dbid"),
        required_field(&Parameter::name, "name"),
        required_field(&Parameter::type, "type"),
        field(&Parameter::lower_bound, "lower_bound"),
        field(&Parameter::upper_bound, "upper_bound"),
        field(&Parameter::unit, "unit"),
        field(&Parameter::description, "description"),
        field(&Parameter::is_objective, "is_objective"),
        field(&Parameter::is_constraint, "is_constraint"),
        field(&Parameter::metadata, "metadata"),
    };
  }
};

}  // namespace vz
