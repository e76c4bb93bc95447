#pragma once

// A dataset as the text of an exported file.

#include <string>

#include "vurozivoze/models/dataset.hpp"

namespace vz::dataset_export {

// CSV (RFC 4180): a header of the parameter names, the design-id column
// first as "design_id", then one row per design; ids as whole numbers, other
// values in their shortest form that reads back to the same double, a
// missing value (NaN) as an empty cell. Names with a comma, quote or line
// break are quoted.
std::string dataset_csv(const DataSet& data);

// The dataset's dictionary form (what the file input reads back).
std::string dataset_json(const DataSet& data);

}  // namespace vz::dataset_export
