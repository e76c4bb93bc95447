#pragma once

// Response records of the design-pool proxy routes. Optional fields are
// always written, as null when they have no value.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.hpp"
#include "core/timestamp.hpp"
#include "models/dataset.hpp"
#include "models/parameter.hpp"

namespace vz::api {

// One run of the external tool in the run list.
struct DesignPoolListItem {
  std::int64_t runid = 0;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> design_count;

  static constexpr std::string_view record_name = "DesignPoolListItem";
  static auto record_fields() {
    return std::tuple{required_field(&DesignPoolListItem::runid, "runid"),
                      field(&DesignPoolListItem::name, "name"),
                      field(&DesignPoolListItem::description, "description"),
                      field(&DesignPoolListItem::design_count, "design_count")};
  }
};

// Counts of one run's design pool.
struct DesignPoolInfo {
  std::int64_t runid = 0;
  std::string name;
  std::int64_t design_count = 0;
  std::int64_t variable_count = 0;
  std::int64_t objective_count = 0;
  std::int64_t constraint_count = 0;

  static constexpr std::string_view record_name = "DesignPoolInfo";
  static auto record_fields() {
    return std::tuple{required_field(&DesignPoolInfo::runid, "runid"),
                      required_field(&DesignPoolInfo::name, "name"),
                      required_field(&DesignPoolInfo::design_count, "design_count"),
                      required_field(&DesignPoolInfo::variable_count, "variable_count"),
                      required_field(&DesignPoolInfo::objective_count, "objective_count"),
                      required_field(&DesignPoolInfo::constraint_count, "constraint_count")};
  }
};

// One parameter of a served dataset, under its id in the dataset's registry.
struct ParameterResponse {
  std::int64_t id = 0;
  std::optional<std::int64_t> viruvi_dbid;
  std::string name;
  ParameterType type = ParameterType::DESIGN_VARIABLE;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  std::optional<std::string> unit;
  std::optional<std::string> description;
  bool is_objective = false;
  bool is_constraint = false;
  boost::json::object metadata;

  static constexpr std::string_view record_name = "ParameterResponse";
  static auto record_fields() {
    return std::tuple{required_field(&ParameterResponse::id, "id"),
                      field(&ParameterResponse::viruvi_dbid, "viruvi_dbid"),
                      required_field(&ParameterResponse::name, "name"),
                      required_field(&ParameterResponse::type, "type"),
                      field(&ParameterResponse::lower_bound, "lower_bound"),
                      field(&ParameterResponse::upper_bound, "upper_bound"),
                      field(&ParameterResponse::unit, "unit"),
                      field(&ParameterResponse::description, "description"),
                      field(&ParameterResponse::is_objective, "is_objective"),
                      field(&ParameterResponse::is_constraint, "is_constraint"),
                      field(&ParameterResponse::metadata, "metadata")};
  }
};

// The matrix of a dataset as rows of numbers, written straight from the
// dataset's buffer: a pool of 100,000 designs must not be copied into nested
// vectors just to be written once. Every cell is written as a floating-point
// number (1.0, not 1), the design ids included; NaN is null. The dataset
// must outlive the value.
struct DataSetRows {
  const DataSet* dataset = nullptr;
};

// A dataset's summary as a JSON object.
struct DataSetSummaryObject {
  DataSetSummary summary;
};

// A dataset as served to the front end.
struct DataSetResponse {
  std::string name;
  std::optional<std::string> description;
  Timestamp created_date{};
  Timestamp updated_date{};
  DataSetRows data;
  std::vector<std::int64_t> column_ids;
  std::vector<ParameterResponse> parameters;
  DataSetSummaryObject summary;

  static constexpr std::string_view record_name = "DataSetResponse";
  static auto record_fields() {
    return std::tuple{required_field(&DataSetResponse::name, "name"),
                      required_field(&DataSetResponse::description, "description"),
                      required_field(&DataSetResponse::created_date, "created_date"),
                      required_field(&DataSetResponse::updated_date, "updated_date"),
                      required_field(&DataSetResponse::data, "data"),
                      required_field(&DataSetResponse::column_ids, "column_ids"),
                      required_field(&DataSetResponse::parameters, "parameters"),
                      required_field(&DataSetResponse::summary, "summary")};
  }
};

// The served form of `dataset`: its parameters are those of the column ids
// after the first, in column order, skipping ids the registry lacks. The
// result refers to `dataset`'s matrix, which must outlive it.
DataSetResponse _convert_dataset_to_response(const DataSet& dataset);

}  // namespace vz::api

namespace vz {

// Write-only: these records are answers, never read from a request.
template <>
struct JsonCodec<api::DataSetRows> {
  static void write(JsonWriter& w, const api::DataSetRows& rows);
  static boost::json::object schema(SchemaContext&) {
    return {{"items", boost::json::object{{"items", boost::json::object{{"type", "number"}}},
                                          {"type", "array"}}},
            {"type", "array"}};
  }
};

template <>
struct JsonCodec<api::DataSetSummaryObject> {
  static void write(JsonWriter& w, const api::DataSetSummaryObject& s) { s.summary.to_json(w); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "object"}}; }
};

}  // namespace vz
