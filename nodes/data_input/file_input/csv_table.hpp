#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/value_buffer.hpp"

namespace vz::file_input {

// A numeric table read from CSV text: the header's column names and the
// values, row-major. Missing cells (empty, "nan", "NA", "null") are NaN.
struct CsvTable {
  std::vector<std::string> names;
  ValueBuffer values;  // n_rows x names.size()
  std::size_t n_rows = 0;
  char delimiter = ',';
  // The line each data row starts on (1 is the header), for messages
  // about rows.
  std::vector<std::size_t> row_lines;
};

// Reads RFC 4180 CSV (quoted fields, doubled quotes, line breaks inside
// quotes, CRLF or LF), UTF-8 with or without a byte-order mark. The first
// row names the columns; every other row must have as many cells, each a
// number or missing. `delimiter` is ',' or ';', or 0 to take the one the
// header row uses. Throws InvalidArgument naming the line and column of the
// first fault; nothing is returned half-read.
CsvTable read_csv(std::string_view text, char delimiter = 0);

}  // namespace vz::file_input
