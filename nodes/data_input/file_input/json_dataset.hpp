#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vurozivoze/models/dataset.hpp"

namespace vz::file_input {

// A dataset from JSON text in the dictionary form datasets are written in
// (name, description, column_ids, data as rows with null for missing values,
// registry.parameters with id, name, type, bounds and the objective and
// constraint flags). The parameters get new ids in the order given; the
// columns follow. Throws JsonParseError for text that is not JSON,
// ValidationError for fields that do not fit, InvalidArgument for a column
// whose id the registry lacks or rows of the wrong length.
std::shared_ptr<const DataSet> read_json_dataset(std::string_view text,
                                                 const std::string& fallback_name);

}  // namespace vz::file_input
