#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/models/value_buffer.hpp"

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

// Columns a table may have unless configured otherwise. Far more than design
// data has; a header past it is refused before its names are kept.
inline constexpr std::size_t kDefaultMaxColumns = 10'000;

struct CsvOptions {
  char delimiter = 0;  // ',' or ';', or 0 to take the one the header row uses
  std::size_t max_columns = kDefaultMaxColumns;
  std::stop_token stop;  // asked to stop: the reading ends at its next block
};

// The header names more columns than CsvOptions::max_columns.
class TooManyColumns : public InvalidArgument {
 public:
  using InvalidArgument::InvalidArgument;
};

// Reads RFC 4180 CSV (quoted fields, doubled quotes, line breaks inside
// quotes, CRLF or LF), UTF-8 with or without a byte-order mark. The first
// row names the columns; every other row must have as many cells, each a
// number or missing. The delimiter is ',' or ';', or the one the
// header row uses. Throws InvalidArgument naming the line and column of the
// first fault (TooManyColumns for a header past the limit, with its count),
// OperationCancelled when asked to stop; nothing is returned half-read. Time
// grows linearly with the text, however wide the header.
CsvTable read_csv(std::string_view text, const CsvOptions& options = {});

}  // namespace vz::file_input
