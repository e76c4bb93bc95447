#pragma once

// Conversions between the external tool's design pool (DesignsOfRun) and our
// DataSet. Stateless: each builds new objects and leaves its input alone.
//
// Terms: an evaluation whose name equals the name of one of the pool's
// constraints is that constraint's own evaluation (a "constraint
// evaluation"); every other evaluation is a "plain evaluation". The integral
// part of a number is its truncation toward zero.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integrations/viruvi_models.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace vz {

// A new dataset: column 0 the design ids, then one column per design
// variable, per plain evaluation and per constraint (its monitors), each group
// in the pool's order, over a new registry. Parameters carry the tool's
// database id (integral part) in viruvi_dbid. Column ids come from a
// name-to-id map in which a repeated name takes the id of its last parameter;
// such a repetition makes the column ids repeat and the dataset's validation
// refuse them ("Column IDs must be unique").
//
// Throws (and returns no partial dataset) when the designs give rows of
// different lengths, a design has fewer evaluation values than the pool has
// evaluations (InvalidArgument), a database id has no integral part in the
// 64-bit range (InvalidArgument), or the dataset's validation fails
// (ValidationError).
DataSet viruvi_to_dataset(const DesignsOfRun& pool_response, std::string dataset_name,
                          std::optional<std::string> description = std::nullopt);

// Throws what viruvi_to_dataset would throw for `pool_response`, without
// building its matrix: whether the pool can become a dataset at all.
void check_viruvi_to_dataset(const DesignsOfRun& pool_response);

// The kind of a parameter in the pool and its position within that kind.
struct ParameterMapping {
  std::string kind;  // "design_variable", "objective", "evaluation" or "equality_constraint"
  std::size_t index = 0;
  friend bool operator==(const ParameterMapping&, const ParameterMapping&) = default;
};

// Name to (kind, position), in the order names first appear; a later entry of
// the same name overwrites the earlier one's value. Walks the design
// variables, then the plain evaluations (objectives and other evaluations
// counted apart), then the constraints.
std::vector<std::pair<std::string, ParameterMapping>> get_parameter_mapping(
    const DesignsOfRun& pool_response);

// True when every design has as many design-variable, evaluation and
// constraint values as the pool has definitions. Never throws.
bool validate_viruvi_response(const DesignsOfRun& pool_response) noexcept;

// The dataset as a design pool: definitions from the registry parameters of
// its columns (a constraint is listed both among the evaluations and among the
// constraints), one design per row. Throws InvalidArgument when a design id
// cell has no integral part (NaN, infinite or beyond 64 bits).
DesignsOfRun dataset_to_viruvi_response(const DataSet& dataset);

}  // namespace vz
