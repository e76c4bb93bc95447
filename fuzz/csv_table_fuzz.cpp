// The CSV reader of the file input node type. For any input:
//  - it gives a table or throws InvalidArgument, nothing else;
//  - a table is whole: as many values as rows times columns, rows on
//    increasing lines, the named delimiter;
//  - a table written back as CSV (every name quoted, numbers in shortest
//    form, missing values as "") reads back equal, bit for bit.
//
// The first byte picks the delimiter given (',', ';' or detected); the rest
// is the text.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "csv_table.hpp"
#include "vurozivoze/core/errors.hpp"

namespace {

[[noreturn]] void fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

std::string write_back(const vz::file_input::CsvTable& t) {
  std::string out;
  const char d = t.delimiter;
  for (std::size_t c = 0; c < t.names.size(); ++c) {
    if (c) out += d;
    out += '"';
    for (char ch : t.names[c]) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  for (std::size_t r = 0; r < t.n_rows; ++r) {
    for (std::size_t c = 0; c < t.names.size(); ++c) {
      if (c) out += d;
      const double v = t.values[r * t.names.size() + c];
      if (std::isnan(v)) {
        out += "\"\"";  // not an empty line, which would be no row at all
        continue;
      }
      char buf[32];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    }
    out += '\n';
  }
  return out;
}

bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = data[0] % 3 == 0 ? ',' : data[0] % 3 == 1 ? ';' : 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  vz::file_input::CsvTable table;
  try {
    table = vz::file_input::read_csv(text, delimiter);
  } catch (const vz::InvalidArgument&) {
    return 0;
  } catch (const std::exception& e) {
    fault(std::string("unexpected ") + typeid(e).name() + ": " + e.what(), text);
  }
  if (table.values.size() != table.n_rows * table.names.size()) fault("table not whole", text);
  if (table.row_lines.size() != table.n_rows) fault("row lines lost", text);
  for (std::size_t r = 1; r < table.n_rows; ++r)
    if (table.row_lines[r] <= table.row_lines[r - 1]) fault("row lines not increasing", text);
  if (delimiter && table.delimiter != delimiter) fault("delimiter not kept", text);
  const std::string written = write_back(table);
  vz::file_input::CsvTable again;
  try {
    again = vz::file_input::read_csv(written, table.delimiter);
  } catch (const std::exception& e) {
    fault(std::string("written table does not read back: ") + e.what() + "\n" + written, text);
  }
  if (again.names != table.names || again.n_rows != table.n_rows)
    fault("written table reads back with another shape\n" + written, text);
  for (std::size_t i = 0; i < table.values.size(); ++i)
    if (!same_bits(again.values[i], table.values[i]))
      fault("written table reads back with another value\n" + written, text);
  return 0;
}
