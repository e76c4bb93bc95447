#include "csv_table.hpp"

#include <csv.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/excerpt.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/text.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::file_input {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The text is handed to the parser in blocks, so that a fault stops the
// reading within one block instead of at the end of a large file.
constexpr std::size_t kBlock = 1 << 20;

// ',' or ';', whichever the header row (outside quotes) holds more of;
// ',' when it holds neither.
char detect_delimiter(std::string_view text) {
  std::size_t commas = 0, semicolons = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    commas += c == ',';
    semicolons += c == ';';
  }
  return semicolons > commas ? ';' : ',';
}

bool is_missing(std::string_view cell) {
  if (cell.empty()) return true;
  if (cell.size() > 4) return false;
  const std::string lower = to_lower(cell);
  return lower == "nan" || lower == "na" || lower == "null" || lower == "n/a";
}

// What the parser's callbacks build. Faults are kept, not thrown through
// the C library, and end the reading at the next block.
class Builder {
 public:
  Builder(CsvTable& table, std::size_t max_columns) : table_(table), max_columns_(max_columns) {}

  static void on_field(void* data, std::size_t size, void* self) {
    static_cast<Builder*>(self)->field(std::string_view(static_cast<const char*>(data), size));
  }
  static void on_row_end(int, void* self) { static_cast<Builder*>(self)->row_end(); }

  const std::optional<std::string>& fault() const { return fault_; }
  bool too_wide() const { return too_wide_; }
  std::size_t line() const { return line_; }

  void finish() {
    if (fault_) return;
    if (table_.names.empty()) fail("The file is empty: a header row of column names is expected");
  }

 private:
  void field(std::string_view cell) {
    if (fault_) return;
    // Line breaks inside quoted cells count for the lines of later rows.
    if (std::memchr(cell.data(), '\n', cell.size()))
      breaks_ += static_cast<std::size_t>(std::count(cell.begin(), cell.end(), '\n'));
    ++column_;
    if (header_) {
      // Past the limit the cells are only counted, for the message.
      if (column_ <= max_columns_) header_cell(cell);
      return;
    }
    if (column_ > table_.names.size()) return;  // counted; refused at the row's end
    *table_.values.append(1, 0.0) = number(cell);
  }

  void header_cell(std::string_view cell) {
    const std::string name = trim(cell);
    if (name.empty()) {
      fail("Line 1, column " + std::to_string(column_) +
           ": the header names no column there; every column needs a name");
      return;
    }
    const auto [seen, added] = columns_.try_emplace(name, column_);
    if (!added) {
      fail("Line 1: the column name " + nodes::quoted_excerpt(name) + " appears twice (columns " +
           std::to_string(seen->second) + " and " + std::to_string(column_) + ")");
      return;
    }
    table_.names.push_back(name);
  }

  double number(std::string_view cell) {
    // Spaces around unquoted cells are dropped by the parser; quoted cells
    // keep theirs.
    while (!cell.empty() && (cell.front() == ' ' || cell.front() == '\t')) cell.remove_prefix(1);
    while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t')) cell.remove_suffix(1);
    if (!cell.empty() && cell.front() == '+') cell.remove_prefix(1);
    double value;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    if (ec == std::errc() && end == cell.data() + cell.size()) return value;
    if (ec == std::errc::result_out_of_range && end == cell.data() + cell.size()) {
      // Below the smallest double is 0; above the largest is refused.
      const auto e = cell.find_first_of("eE");
      if (e != std::string_view::npos && e + 1 < cell.size() && cell[e + 1] == '-')
        return cell.front() == '-' ? -0.0 : 0.0;
    }
    if (is_missing(cell)) return std::numeric_limits<double>::quiet_NaN();
    fail("Line " + std::to_string(line_) + ", column " + std::to_string(column_) + " (" +
         nodes::quoted_excerpt(table_.names[column_ - 1]) + "): " + nodes::quoted_excerpt(cell) +
         " is not a number");
    return 0.0;
  }

  void row_end() {
    if (fault_) return;
    const std::size_t cells = column_;
    column_ = 0;
    if (header_) {
      header_ = false;
      columns_ = {};  // only the header's names are checked against each other
      if (cells > max_columns_) {
        too_wide_ = true;
        fail("The header names " + std::to_string(cells) + " columns, more than the limit of " +
             std::to_string(max_columns_) + " columns a table may have");
        return;
      }
    } else if (cells != table_.names.size()) {
      fail("Line " + std::to_string(line_) + " has " + std::to_string(cells) + " cell" +
           (cells == 1 ? "" : "s") + " but the header names " +
           std::to_string(table_.names.size()) + " columns");
      return;
    } else {
      table_.row_lines.push_back(line_);
      ++table_.n_rows;
    }
    line_ += 1 + breaks_;
    breaks_ = 0;
  }

  void fail(std::string message) {
    if (!fault_) fault_ = std::move(message);
  }

  CsvTable& table_;
  const std::size_t max_columns_;
  std::unordered_map<std::string, std::size_t> columns_;  // header name -> its column (from 1)
  bool too_wide_ = false;
  bool header_ = true;
  std::size_t column_ = 0;  // cells of the current row so far
  std::size_t line_ = 1;    // the line the current row starts on
  std::size_t breaks_ = 0;  // line breaks inside the current row's cells
  std::optional<std::string> fault_;
};

struct ParserDeleter {
  void operator()(csv_parser* p) const {
    csv_free(p);
    delete p;
  }
};

}  // namespace

CsvTable read_csv(std::string_view text, const CsvOptions& options) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  CsvTable table;
  table.delimiter = options.delimiter ? options.delimiter : detect_delimiter(text);

  std::unique_ptr<csv_parser, ParserDeleter> parser(new csv_parser{});
  if (csv_init(parser.get(), CSV_STRICT | CSV_STRICT_FINI) != 0)
    throw Error(ErrorKind::Internal, "The CSV reader could not start");
  csv_set_delim(parser.get(), static_cast<unsigned char>(table.delimiter));

  Builder builder(table, options.max_columns);
  // The values are reserved once, from the cells per byte of the first block.
  bool reserved = false;
  for (std::size_t at = 0; at < text.size() && !builder.fault(); at += kBlock) {
    throw_if_stopped(options.stop);
    const std::string_view block = text.substr(at, kBlock);
    const std::size_t used = csv_parse(parser.get(), block.data(), block.size(), Builder::on_field,
                                       Builder::on_row_end, &builder);
    if (used != block.size())
      throw InvalidArgument("Line " + std::to_string(builder.line()) +
                            ": the quoting is malformed (" + csv_strerror(csv_error(parser.get())) +
                            "); a quoted cell must end with a quote before the next delimiter");
    if (!reserved && table.n_rows > 0) {
      reserved = true;
      const double per_byte = static_cast<double>(table.values.size()) /
                              static_cast<double>(std::min(text.size(), at + block.size()));
      table.values.reserve(
          static_cast<std::size_t>(per_byte * static_cast<double>(text.size()) * 1.02) +
          table.names.size());
    }
  }
  if (!builder.fault() &&
      csv_fini(parser.get(), Builder::on_field, Builder::on_row_end, &builder) != 0)
    throw InvalidArgument("Line " + std::to_string(builder.line()) +
                          ": the file ends inside a quoted cell");
  builder.finish();
  if (builder.too_wide()) throw TooManyColumns(*builder.fault());
  if (builder.fault()) throw InvalidArgument(*builder.fault());
  return table;
}

}  // namespace vz::file_input
