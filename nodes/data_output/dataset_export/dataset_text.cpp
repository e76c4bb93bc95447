/*
 * Turns a dataset into the complete text of a file, held in memory as one string. The CSV form is
 * built cell by cell, header first, with column 0 treated as the design ids; the JSON form is left
 * to the dataset's own serializer.
 */
#include "data_output/dataset_export/dataset_text.hpp"

#include <cmath>
#include <cstdio>

#include "common/dataset_columns.hpp"
#include "vurozivoze/core/number_format.hpp"

namespace vz::dataset_export {
namespace {

void append_cell_text(std::string& out, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    // An inner quote is doubled: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string dataset_csv(const DataSet& data) {
  const std::size_t cols = data.n_columns();
  std::string out;
  // A guess of 12 characters a cell to limit reallocation; longer text still fits, as the string
  // grows.
  out.reserve(data.n_designs() * cols * 12 + 64);
  for (std::size_t c = 0; c < cols; ++c) {
    if (c) out += ',';
    append_cell_text(out, nodes::column_name(data, c));
  }
  out += "\r\n";
  char number[40];
  for (std::size_t r = 0; r < data.n_designs(); ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = data.value(r, c);
      if (c) out += ',';
      // The comma is already out, so the row keeps its number of cells.
      if (std::isnan(v)) continue;
      // The limit keeps the cast inside the range of long long, which ends near 9.22e18; larger
      // values and infinities take the other branch.
      if (c == 0 && std::abs(v) < 9.2e18) {
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(v));
        out += number;
      } else {
        out.append(number, format_double(v, number));
      }
    }
    out += "\r\n";
  }
  return out;
}

std::string dataset_json(const DataSet& data) { return data.to_json(JsonStyle::Compact); }

}  // namespace vz::dataset_export
