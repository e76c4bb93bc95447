#pragma once

// Response records of the design-pool proxy routes. Optional fields are
// always written, as null when they have no value.

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vurozivoze/core/record.hpp"
#include "vurozivoze/core/timestamp.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/models/parameter.hpp"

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

// One parameter of a served dataset: its id in the dataset's registry, then
// the parameter's own fields.
struct ParameterResponse : Parameter {
  std::int64_t id = 0;

  static constexpr std::string_view record_name = "ParameterResponse";
  static auto record_fields() {
    return std::tuple_cat(std::tuple{required_field(&ParameterResponse::id, "id")},
                          Parameter::record_fields());
  }
};

// The matrix of a dataset as rows of numbers, written straight from the
// dataset's buffer: a pool of 100,000 designs must not be copied into nested
// vectors just to be written once. Every cell is written as a floating-point
// number (1.0, not 1), the design ids included; NaN is null.
struct DataSetRows {
  std::shared_ptr<const DataSet> dataset;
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
  DataSetSummary summary;

  // A pool's dataset runs to tens of megabytes of text.
  static constexpr bool write_off_loop = true;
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
// result shares the dataset's matrix instead of copying it.
DataSetResponse _convert_dataset_to_response(std::shared_ptr<const DataSet> dataset);

}  // namespace vz::api

namespace vz {

// Write-only: rows are answers, never read from a request. A cell that is
// not a finite number is null.
template <>
struct JsonCodec<api::DataSetRows> {
  static void write(JsonWriter& w, const api::DataSetRows& rows);
  static boost::json::object schema(SchemaContext&) {
    const boost::json::object cell{
        {"anyOf", boost::json::array{boost::json::object{{"type", "number"}},
                                     boost::json::object{{"type", "null"}}}}};
    return {{"items", boost::json::object{{"items", cell}, {"type", "array"}}}, {"type", "array"}};
  }
};

}  // namespace vz
