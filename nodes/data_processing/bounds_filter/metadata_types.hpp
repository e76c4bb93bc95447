/*
 * Plain records that carry the filter's result as node metadata: one holds the totals and the
 * settings used, and nests a list of the other, one entry per bounded parameter. Each describes
 * its own fields through record_fields, giving the name and description of each. The code here
 * computes nothing; whoever fills the records must keep the counts consistent.
 */
#pragma once

// The output metadata of the bounds filter: what it kept and removed, in
// total and per bounded parameter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vurozivoze/nodes/node_types.hpp"

namespace vz::nodes {

// One bounded parameter: the bounds applied and how its test alone went.
struct ParameterFilterCounts {
  std::string parameter;
  // An absent bound means that side is open, which a number could not express, as 0.0 is a valid
  // bound.
  std::optional<double> lower;
  std::optional<double> upper;
  std::int64_t kept = 0;
  // Each parameter is judged alone, so these don't add up to n_removed: a design outside the
  // bounds of two parameters counts once in each entry but once in the total.
  std::int64_t removed = 0;
  std::int64_t missing = 0;

  static constexpr std::string_view record_name = "ParameterFilterCounts";
  static auto record_fields() {
    // The name is the one required field, as the counts mean nothing without it.
    return std::tuple{
        required_field(&ParameterFilterCounts::parameter, "parameter", "Parameter name"),
        field(&ParameterFilterCounts::lower, "lower", "Lower bound applied (null: none)"),
        field(&ParameterFilterCounts::upper, "upper", "Upper bound applied (null: none)"),
        field(&ParameterFilterCounts::kept, "kept", "Designs that pass this parameter's bounds"),
        field(&ParameterFilterCounts::removed, "removed",
              "Designs that fail this parameter's bounds (a design may fail several)"),
        field(&ParameterFilterCounts::missing, "missing",
              "Designs with no value (NaN) for this parameter")};
  }
};

struct BoundsFilterMetadata : NodeMetadataOf<BoundsFilterMetadata> {
  std::int64_t n_input = 0;
  std::int64_t n_kept = 0;
  std::int64_t n_removed = 0;
  bool inclusive = true;
  bool keep_nan = false;
  std::vector<ParameterFilterCounts> parameters;

  static constexpr std::string_view record_name = "BoundsFilterMetadata";
  static auto record_fields() {
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{
            field(&BoundsFilterMetadata::n_input, "n_input", "Designs in the input"),
            field(&BoundsFilterMetadata::n_kept, "n_kept", "Designs within every bound"),
            field(&BoundsFilterMetadata::n_removed, "n_removed", "Designs removed"),
            field(&BoundsFilterMetadata::inclusive, "inclusive", "Whether bounds were inclusive"),
            field(&BoundsFilterMetadata::keep_nan, "keep_nan", "Whether missing values were kept"),
            field(&BoundsFilterMetadata::parameters, "parameters",
                  "Per bounded parameter, in configuration order")});
  }
};

}  // namespace vz::nodes
