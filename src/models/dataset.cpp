/*
 * Holds a table of designs, one row each with the design id in column 0, as a row-major buffer of
 * doubles that several datasets may share. A dataset sees either the buffer's rows directly or,
 * through a selection, a list of stored row numbers. Filtering and row selection usually share the
 * buffer under a new selection, while adding a row or a column first gives the dataset a buffer of
 * its own, so the others keep their values. Columns are found by id through column_index_, which
 * must follow every change of column_ids_. The last part writes the table as JSON.
 */
#include "vurozivoze/models/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/double_text.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/number_format.hpp"

namespace vz {
namespace {

// Marks a cell without a value; the bounds skip such cells and summary() counts their rows as
// incomplete.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ids at or above this go to the linear walk instead of the dense table, so a
// stray huge id given at construction cannot make the table huge.
constexpr ParameterId kDenseIdLimit = 1 << 16;

// The negated test also catches NaN, for which both comparisons are false. So 3.9 gives 3, while
// NaN and 1e300 give the smallest 64-bit integer.
std::int64_t truncate_to_int64(double v) {
  // Outside [-2^63, 2^63) and for NaN the conversion is undefined in C++; give
  // what the processor's own conversion gives instead.
  if (!(v >= -0x1p63 && v < 0x1p63)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Writes at p and returns the position after the text, without a terminating zero. The caller must
// have room for nine characters, the length of "-Infinity". Only the compact style stays within
// standard JSON, which has no word for these values.
char* write_nonfinite(double v, char* p, JsonStyle style) {
  const char* text = style == JsonStyle::Compact ? "null"
                     : std::isnan(v)             ? "NaN"
                     : v > 0                     ? "Infinity"
                                                 : "-Infinity";
  const std::size_t n = std::strlen(text);
  std::memcpy(p, text, n);
  return p + n;
}

}  // namespace

DataArray::DataArray(std::vector<std::size_t> shape_in, std::vector<double> values_in)
    : shape(std::move(shape_in)), values(std::move(values_in)) {
  // The product starts at one, so an empty shape asks for one value, and a zero dimension asks for
  // none: {0, 5} goes with an empty vector.
  const std::size_t size =
      std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<std::size_t>());
  if (size != values.size())
    throw InvalidArgument("Cannot shape " + std::to_string(values.size()) + " values into " +
                          std::to_string(size) + " cells");
}

DataArray DataArray::matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
  return DataArray({rows, cols}, std::move(values));
}

void DataSetSummary::to_json(JsonWriter& w) const { write_record(w, *this); }

// The table is indexed by id and filled with -1 for the ids between: adding id 5 to an empty one
// makes it six entries long. An id below 0 or from 65536 up only sets the flag, since the id
// itself stays in column_ids_, which callers hand to find().
void DataSet::ColumnIndex::add(ParameterId id, std::size_t column) {
  if (id < 0 || id >= kDenseIdLimit) {
    has_outliers_ = true;
    return;
  }
  const auto at = static_cast<std::size_t>(id);
  if (at >= dense_.size()) dense_.resize(at + 1, -1);
  // Column ids are unique, so the first column of an id is its only one.
  if (dense_[at] < 0) dense_[at] = static_cast<std::int32_t>(column);
}

// ---------------------------------------------------------------------------
// Construction.

DataSet::DataSet(DataSetInit init) {
  // Faults are gathered and thrown together, before any member is set from init.
  FieldErrors errors;
  // The two field checks are independent and both reported.
  if (!init.data)
    errors.push_back({{"data"}, "Field required", "missing"});
  else if (init.data->shape.size() != 2)
    errors.push_back({{"data"}, "Data must be a 2D array", "value_error"});

  const auto& ids = init.column_ids;
  // Each test relies on the one before: front() needs a non-empty list, and duplicates are looked
  // for only when id 0 leads. So [3, 3] reports only its first column.
  if (ids.empty()) {
    errors.push_back({{"column_ids"}, "Must have at least one column", "value_error"});
  } else if (ids.front() != 0) {
    errors.push_back({{"column_ids"}, "First column must be design_id (id=0)", "value_error"});
  } else {
    // Sorting brings equal ids together. It works on a copy because the order of column_ids is the
    // order of the matrix columns.
    std::vector<ParameterId> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
      errors.push_back({{"column_ids"}, "Column IDs must be unique", "value_error"});
  }
  if (!init.registry) errors.push_back({{"registry"}, "Field required", "missing"});

  // Comparing shapes means something only once both fields are valid.
  if (errors.empty() && init.data->shape[1] != ids.size())
    errors.push_back({{},
                      "Data columns (" + std::to_string(init.data->shape[1]) +
                          ") must match column_ids length (" + std::to_string(ids.size()) + ")",
                      "value_error"});
  if (!errors.empty()) throw ValidationError("DataSet", std::move(errors));

  // One reading of the clock serves both dates, so they are equal when neither is given.
  const Timestamp now = now_timestamp();
  name_ = std::move(init.name);
  description_ = std::move(init.description);
  created_date_ = init.created_date.value_or(now);
  updated_date_ = init.updated_date.value_or(now);
  n_rows_ = init.data->shape[0];
  n_cols_ = init.data->shape[1];
  matrix_ = std::make_shared<ValueBuffer>(init.data->values);
  column_ids_ = std::move(init.column_ids);
  registry_ = std::move(init.registry);
  rebuild_column_index();
}

// Takes over a buffer instead of a DataArray. The delegated constructor checks the ids, the width
// and the registry; the number of values is checked here, so 3 rows of 4 columns need exactly 12.
// Data already set in init is replaced.
DataSet::DataSet(DataSetInit init, ValueBuffer values, std::size_t rows, std::size_t cols)
    : DataSet([&] {
        // An empty matrix of the given width carries the shape through the
        // checks without a copy of the values.
        init.data = DataArray::matrix(0, cols, {});
        // init is captured by reference, so a plain return would copy it.
        return std::move(init);
      }()) {
  if (values.size() != rows * cols)
    throw InvalidArgument("Cannot shape " + std::to_string(values.size()) + " values into " +
                          std::to_string(rows * cols) + " cells");
  *matrix_ = std::move(values);
  // The delegated constructor took 0 rows from the empty matrix, so the real count has to be set
  // here.
  n_rows_ = rows;
}

// Serves results derived from a dataset that has passed the checks, and tests nothing itself: the
// ids must be unique, the matrix must hold whole rows of that width, and each selected row must
// exist in it. index_ is a plain pointer into selection_, so the two must always change together.
DataSet::DataSet(Unchecked, std::string name, std::optional<std::string> description,
                 Timestamp created, Timestamp updated, std::shared_ptr<ValueBuffer> matrix,
                 std::shared_ptr<const Selection> selection, std::size_t rows,
                 std::vector<ParameterId> column_ids, std::shared_ptr<ParameterRegistry> registry)
    : name_(std::move(name)),
      description_(std::move(description)),
      created_date_(created),
      updated_date_(updated),
      matrix_(std::move(matrix)),
      selection_(std::move(selection)),
      index_(selection_ ? selection_->rows.data() : nullptr),
      n_rows_(rows),
      n_cols_(column_ids.size()),
      column_ids_(std::move(column_ids)),
      registry_(std::move(registry)) {
  rebuild_column_index();
}

// Goes through the checking constructor, so a null registry throws ValidationError. The result has
// only the id column; add the others before the designs, because add_design drops values whose id
// has no column.
DataSet DataSet::create_empty(std::string name, std::shared_ptr<ParameterRegistry> registry,
                              std::optional<std::string> description) {
  return DataSet({.name = std::move(name),
                  .description = std::move(description),
                  .data = DataArray::matrix(0, 1, {}),
                  .column_ids = {0},
                  .registry = std::move(registry)});
}

// Starts from a blank index because add() never overwrites an entry already there.
void DataSet::rebuild_column_index() {
  column_index_ = ColumnIndex{};
  for (std::size_t i = 0; i < column_ids_.size(); ++i) column_index_.add(column_ids_[i], i);
}

// ---------------------------------------------------------------------------
// Views.

std::vector<std::int64_t> DataSet::design_ids() const {
  std::vector<std::int64_t> ids(n_rows_);
  for (std::size_t r = 0; r < n_rows_; ++r) ids[r] = truncate_to_int64(row(r)[0]);
  return ids;
}

// Returns column positions, not ids, in matrix order. The id column is ruled out before pred is
// asked. With column ids [0, 7, 9] and only 9 accepted, the result is [2].
std::vector<std::size_t> DataSet::columns_where(bool (*pred)(const ParameterRegistry&,
                                                             ParameterId)) const {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < n_cols_; ++c)
    if (column_ids_[c] > 0 && pred(*registry_, column_ids_[c])) columns.push_back(c);
  return columns;
}

// The order follows the matrix, not the given list: ids [9, 7] over columns [0, 7, 9] give [1, 2].
// Ids without a column are passed over.
std::vector<std::size_t> DataSet::columns_in(const std::vector<ParameterId>& ids) const {
  std::vector<std::size_t> columns;
  for (std::size_t c = 0; c < n_cols_; ++c)
    if (column_ids_[c] > 0 && std::find(ids.begin(), ids.end(), column_ids_[c]) != ids.end())
      columns.push_back(c);
  return columns;
}

std::vector<std::size_t> DataSet::get_variable_columns() const {
  return columns_where(
      [](const ParameterRegistry& r, ParameterId id) { return r.is_variable(id); });
}

std::vector<std::size_t> DataSet::get_evaluation_columns() const {
  return columns_where(
      [](const ParameterRegistry& r, ParameterId id) { return r.is_evaluation(id); });
}

std::vector<std::size_t> DataSet::get_objective_columns() const {
  return columns_in(registry_->get_objective_ids());
}

std::vector<std::size_t> DataSet::get_constraint_columns() const {
  return columns_in(registry_->get_constraint_ids());
}

// The result is a copy, so later changes to the dataset do not reach it. Positions are not checked
// here and must be below n_cols_; the column getters above return only such positions.
RowMatrix DataSet::select_columns(const std::vector<std::size_t>& columns) const {
  RowMatrix out(static_cast<Eigen::Index>(n_rows_), static_cast<Eigen::Index>(columns.size()));
  for (std::size_t r = 0; r < n_rows_; ++r) {
    const double* cells = row(r);
    for (std::size_t k = 0; k < columns.size(); ++k)
      out(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(k)) = cells[columns[k]];
  }
  return out;
}

// Column k of each of these matrices is entry k of the matching column getter, which is how a
// caller gets back to the parameter id.
RowMatrix DataSet::X() const { return select_columns(get_variable_columns()); }
RowMatrix DataSet::Y() const { return select_columns(get_evaluation_columns()); }
RowMatrix DataSet::Y_objectives() const { return select_columns(get_objective_columns()); }
RowMatrix DataSet::Y_constraints() const { return select_columns(get_constraint_columns()); }

std::vector<double> DataSet::get_parameter_values(ParameterId param_id) const {
  const std::ptrdiff_t col = column_index_.find(param_id, column_ids_);
  if (col < 0)
    throw InvalidArgument("Parameter id " + std::to_string(param_id) + " not found in dataset");
  std::vector<double> out(n_rows_);
  for (std::size_t r = 0; r < n_rows_; ++r) out[r] = row(r)[col];
  // Parameter 0 is the design id, cut to a whole number as in design_ids(), though still a double:
  // 12.7 reads as 12.0, and NaN stays NaN.
  if (param_id == 0)
    for (double& v : out) v = std::trunc(v);
  return out;
}

// Gives one pair per variable column, in the order of the columns of X(). With cells 2, NaN and 5
// and only a lower bound registered, the pair is 2 and 5.
ParameterBounds DataSet::get_parameter_bounds() const {
  ParameterBounds bounds;
  for (std::size_t c : get_variable_columns()) {
    const Parameter* p = registry_->get_parameter(column_ids_[c]);
    if (p != nullptr && p->lower_bound && p->upper_bound) {
      bounds.lower.push_back(*p->lower_bound);
      bounds.upper.push_back(*p->upper_bound);
      continue;
    }
    // One bound alone counts as none: both come from the data.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t r = 0; r < n_rows_; ++r) {
      const double v = row(r)[c];
      // A missing value must not reach std::min and std::max, whose comparisons mean nothing with
      // NaN. Infinite cells do count.
      if (std::isnan(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      any = true;
    }
    // Without the flag, a column with no values would give infinity as its lower bound and minus
    // infinity as its upper.
    bounds.lower.push_back(any ? lo : 0.0);
    bounds.upper.push_back(any ? hi : 1.0);
  }
  return bounds;
}

DataSetSummary DataSet::summary() const {
  DataSetSummary s;
  s.n_designs = n_rows_;
  s.n_variables = get_variable_columns().size();
  s.n_evaluations = get_evaluation_columns().size();
  s.n_objectives = get_objective_columns().size();
  s.n_constraints = get_constraint_columns().size();
  for (std::size_t r = 0; r < n_rows_; ++r) {
    const double* cells = row(r);
    // Every column counts here, also those that are neither variable nor evaluation.
    if (std::none_of(cells, cells + n_cols_, [](double v) { return std::isnan(v); }))
      ++s.complete_designs;
  }
  s.data_shape = {n_rows_, n_cols_};
  return s;
}

// ---------------------------------------------------------------------------
// Changes.

void DataSet::add_column(ParameterId param_id) {
  // The new cells are NaN, so no design counts as complete until they are filled.
  const std::vector<double> missing(n_rows_, kNaN);
  add_column(param_id, missing);
}

void DataSet::add_column(ParameterId param_id, std::span<const double> values) {
  if (column_index_.find(param_id, column_ids_) >= 0)
    throw InvalidArgument("Parameter id " + std::to_string(param_id) +
                          " already exists in dataset");
  if (registry_->get_parameter(param_id) == nullptr)
    throw InvalidArgument("Parameter id " + std::to_string(param_id) + " not found in registry");
  if (values.size() != n_rows_)
    throw InvalidArgument("Values length (" + std::to_string(values.size()) +
                          ") must match number of designs (" + std::to_string(n_rows_) + ")");

  // Build the widened matrix and the new id list aside, then swap them in,
  // so that a failed allocation leaves the dataset as it was.
  const std::size_t cols = n_cols_ + 1;
  auto next = std::make_shared<ValueBuffer>();
  next->reserve(n_rows_ * cols);
  // In row-major storage a new column moves nearly every cell, so the whole matrix is rewritten.
  // Reading through row() applies a selection on the way, so the new buffer holds just this
  // dataset's rows, in its order.
  for (std::size_t r = 0; r < n_rows_; ++r) {
    next->append(row(r), n_cols_);
    next->append(1, values[r]);
  }
  std::vector<ParameterId> ids = column_ids_;
  ids.push_back(param_id);
  ColumnIndex index = column_index_;
  // n_cols_ is still the old width, which is the position of the new column: with columns 0 to 2
  // present it is 3.
  index.add(param_id, n_cols_);

  // The widened matrix is this dataset's own: a shared one stays as it was.
  matrix_.swap(next);
  // The old row numbers refer to the former buffer and would pick wrong rows from the new one.
  // index_ points into the selection and has to go with it.
  selection_.reset();
  index_ = nullptr;
  column_ids_.swap(ids);
  std::swap(column_index_, index);
  n_cols_ = cols;
  updated_date_ = now_timestamp();
}

// Appends a row of missing values and returns its cells to be filled. The caller must raise
// n_rows_ afterwards, and must not keep the pointer past the next append, which may move the
// buffer.
double* DataSet::append_row(std::int64_t design_id) {
  if (column_ids_.empty() || column_ids_.front() != 0)
    throw InvalidArgument("Dataset must have design_id as first column");
  // Must come before the append: the new row lands at the buffer's end, which is this dataset's
  // next row only when the buffer holds its rows alone, and other datasets must not see the
  // change.
  own_matrix();
  // The buffer grows geometrically: appending is amortised O(columns),
  // never a copy of the whole matrix per row.
  double* cells = matrix_->append(n_cols_, kNaN);
  // Stored as a double, so ids are exact up to 2^53.
  cells[0] = static_cast<double>(design_id);
  return cells;
}

void DataSet::add_design(std::int64_t design_id, std::span<const ParameterValue> values) {
  double* cells = append_row(design_id);
  for (const ParameterValue& v : values) {
    const std::ptrdiff_t col = column_index_.find(v.id, column_ids_);
    if (col >= 0) cells[col] = v.value;
  }
  // Until this step the new row lies in the buffer but outside the range that the readers walk.
  ++n_rows_;
  updated_date_ = now_timestamp();
}

// Works as the overload above, except that a map holds each id once, so there are no repeats to
// settle.
void DataSet::add_design(std::int64_t design_id, const std::map<ParameterId, double>& values) {
  double* cells = append_row(design_id);
  for (const auto& [id, value] : values) {
    const std::ptrdiff_t col = column_index_.find(id, column_ids_);
    if (col >= 0) cells[col] = value;
  }
  ++n_rows_;
  updated_date_ = now_timestamp();
}

// ---------------------------------------------------------------------------
// Derivation.

DataSet DataSet::filter_designs(const std::vector<bool>& mask) const {
  if (mask.size() != n_rows_)
    throw InvalidArgument("Mask length (" + std::to_string(mask.size()) +
                          ") must match number of designs (" + std::to_string(n_rows_) + ")");
  const std::size_t kept = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  const Timestamp now = now_timestamp();
  if (kept == n_rows_)  // every row: the same storage, selection or not
    return DataSet(Unchecked{}, name_, description_, now, now, matrix_, selection_, n_rows_,
                   column_ids_, registry_);
  // Counts the rows of the buffer, not of this dataset, because a selection stores buffer row
  // numbers in 32 bits. Ten designs picked from a buffer of five billion rows are therefore
  // copied.
  const std::size_t stored_rows = n_cols_ == 0 ? 0 : matrix_->size() / n_cols_;
  if (kept == 0 || stored_rows > std::numeric_limits<std::uint32_t>::max()) {
    // Nothing to share, or rows beyond what the index holds: a copy.
    auto values = std::make_shared<ValueBuffer>();
    values->reserve(kept * n_cols_);
    for (std::size_t r = 0; r < n_rows_; ++r)
      if (mask[r]) values->append(row(r), n_cols_);
    return DataSet(Unchecked{}, name_, description_, now, now, std::move(values), nullptr, kept,
                   column_ids_, registry_);
  }
  auto selection = std::make_shared<Selection>();
  selection->rows.reserve(kept);
  // Row numbers are translated to those of the buffer, so a filter of a filter needs only one
  // lookup per row. With index [4, 7, 9] and mask [false, true, true] the new list is [7, 9].
  for (std::size_t r = 0; r < n_rows_; ++r)
    if (mask[r]) selection->rows.push_back(index_ ? index_[r] : static_cast<std::uint32_t>(r));
  return DataSet(Unchecked{}, name_, description_, now, now, matrix_, std::move(selection), kept,
                 column_ids_, registry_);
}

// Rows may come in any order and repeat, and the result follows the list: [2, 0, 2] gives three
// designs, the first and last alike. An empty list gives a dataset with an empty buffer of its
// own.
DataSet DataSet::select_rows(std::vector<std::uint32_t> rows) const {
  for (std::uint32_t r : rows)
    if (r >= n_rows_)
      throw InvalidArgument("Row " + std::to_string(r) + " is not below the number of designs (" +
                            std::to_string(n_rows_) + ")");
  const Timestamp now = now_timestamp();
  const std::size_t kept = rows.size();
  if (kept == 0)
    return DataSet(Unchecked{}, name_, description_, now, now, std::make_shared<ValueBuffer>(),
                   nullptr, 0, column_ids_, registry_);
  // Up to here the entries are positions in this dataset. They had to be checked first, as index_
  // has only n_rows_ entries. With index [4, 7], position 1 becomes 7.
  if (index_)
    for (std::uint32_t& r : rows) r = index_[r];
  auto selection = std::make_shared<Selection>();
  selection->rows = std::move(rows);
  return DataSet(Unchecked{}, name_, description_, now, now, matrix_, std::move(selection), kept,
                 column_ids_, registry_);
}

// Copies the values even without a selection, so the result shares no buffer; the registry stays
// shared. The dates are kept, unlike in filter_designs and select_rows.
DataSet DataSet::materialised() const {
  return DataSet(Unchecked{}, name_, description_, created_date_, updated_date_,
                 std::make_shared<ValueBuffer>(copy_rows()), nullptr, n_rows_, column_ids_,
                 registry_);
}

// Without a selection the rows lie in one run and are copied at once. With one they are gathered
// in the dataset's order, and a row selected twice is written twice.
ValueBuffer DataSet::copy_rows() const {
  if (!index_) return ValueBuffer(std::span<const double>(matrix_->data(), n_rows_ * n_cols_));
  ValueBuffer values;
  values.reserve(n_rows_ * n_cols_);
  for (std::size_t r = 0; r < n_rows_; ++r) values.append(row(r), n_cols_);
  return values;
}

// Called before a change in place. A selection forces the copy even when nobody shares the buffer,
// since its rows may be a part of the buffer or in another order.
void DataSet::own_matrix() {
  // A count of one means no other dataset shares the matrix: sharing it takes
  // a reference to this dataset, which a change may not race with.
  if (!selection_ && matrix_.use_count() == 1) return;
  // copy_rows() reads through index_, so the selection may be dropped only after it. A failed
  // allocation here leaves the dataset as it was.
  auto own = std::make_shared<ValueBuffer>(copy_rows());
  matrix_.swap(own);
  selection_.reset();
  index_ = nullptr;
}

// Gives the rows as one row-major block. Rows under a selection are gathered at the first call and
// kept with the selection, so datasets sharing it share the copy too; call_once lets several
// threads ask at the same time. Do not use the pointer after a change to the dataset.
const double* DataSet::raw_data() const {
  if (!selection_) return matrix_->data();
  std::call_once(selection_->made, [this] { selection_->contiguous = copy_rows(); });
  return selection_->contiguous.data();
}

// Leaves out the shared matrix. 1000 selected rows of 10 columns count 4000 bytes, and 84000 once
// raw_data() has gathered them.
std::size_t DataSet::selection_bytes() const noexcept {
  if (!selection_) return 0;
  return selection_->rows.size() * sizeof(std::uint32_t) +
         selection_->contiguous.size() * sizeof(double);
}

// The sink gets the cells in row order, as the bytes of doubles in memory. It must not depend on
// where the blocks are cut, because the same values come in one call without a selection and in
// several with one. Under a selection the block is reused, so the span is good only during the
// call.
void DataSet::for_each_byte_block(
    const std::function<void(std::span<const std::byte>)>& sink) const {
  if (!index_) {
    sink(std::as_bytes(std::span<const double>(matrix_->data(), n_rows_ * n_cols_)));
    return;
  }
  // Rows gathered into blocks of about 64 KiB: few calls, no full copy.
  const std::size_t block_rows = std::max<std::size_t>(1, (std::size_t{1} << 13) / n_cols_);
  // The block size is counted in doubles, 8192 of them making 64 KiB: 10 columns give 819 rows. A
  // row wider than that still gets a block to itself.
  std::vector<double> block(block_rows * n_cols_);
  for (std::size_t first = 0; first < n_rows_; first += block_rows) {
    // The last block may be short: 2000 rows in blocks of 819 go out as 819, 819 and 362.
    const std::size_t count = std::min(block_rows, n_rows_ - first);
    for (std::size_t i = 0; i < count; ++i)
      std::memcpy(block.data() + i * n_cols_, row(first + i), n_cols_ * sizeof(double));
    sink(std::as_bytes(std::span<const double>(block.data(), count * n_cols_)));
  }
}

// ---------------------------------------------------------------------------
// Output.

void DataSet::write_rows(std::string& out, JsonStyle style) const {
  // Cells are formatted straight into the output, no writer call per cell:
  // this loop is the bulk of every large dataset response. The string is
  // grown in chunks ahead of the write position and trimmed at the end.
  const bool canonical = style == JsonStyle::Canonical;
  const std::size_t sep = canonical ? 2 : 1;
  // An upper bound for the text of one row: each cell at its longest with a separator, two
  // brackets, and the separator before the row. The writes below do not check for room, so text
  // added to them must be added here, and kMaxDoubleChars has to cover the non-finite words too.
  const std::size_t row_max = n_cols_ * (kMaxDoubleChars + sep) + 2 + sep;
  std::size_t used = out.size();
  for (std::size_t r = 0; r < n_rows_; ++r) {
    // out.size() is the room made so far, used the text really written. Growing by half the text,
    // and by at least 64 KiB, keeps the number of reallocations low.
    if (out.size() - used < row_max)
      out.resize(used + row_max + std::max<std::size_t>(used / 2, std::size_t{1} << 16));
    // Taken anew for each row, since the resize may have moved the string.
    char* p = out.data() + used;
    if (r != 0) {
      *p++ = ',';
      if (canonical) *p++ = ' ';
    }
    *p++ = '[';
    const double* cells = row(r);
    for (std::size_t c = 0; c < n_cols_; ++c) {
      if (c != 0) {
        *p++ = ',';
        if (canonical) *p++ = ' ';
      }
      const double v = cells[c];
      p = std::isfinite(v) ? format_finite_double(v, p) : write_nonfinite(v, p, style);
    }
    *p++ = ']';
    used = static_cast<std::size_t>(p - out.data());
  }
  // Cuts off the unused room. With no rows, used is still the starting size and the text is
  // unchanged.
  out.resize(used);
}

// The writer sets the outer brackets, and the rows go between them straight into its buffer, with
// separators chosen here from the writer's style.
void DataSet::write_rows(JsonWriter& w) const {
  w.begin_array();
  write_rows(w.buffer(), w.style());
  w.end_array();
}

// A missing description is written as null, so the key is there either way. Each row under "data"
// lists its cells in the order of "column_ids".
void DataSet::to_json(JsonWriter& w) const {
  w.begin_object();
  w.key("type");
  w.string("DataSet");
  w.key("name");
  w.string(name_);
  w.key("description");
  if (description_)
    w.string(*description_);
  else
    w.null();
  w.key("created_date");
  w.string(format_timestamp(created_date_));
  w.key("updated_date");
  w.string(format_timestamp(updated_date_));
  w.key("n_designs");
  w.unsigned_integer(n_rows_);
  w.key("n_columns");
  w.unsigned_integer(n_cols_);
  w.key("column_ids");
  w.begin_array();
  for (ParameterId id : column_ids_) w.integer(id);
  w.end_array();
  w.key("data");
  write_rows(w);
  // Every parameter of the (possibly shared) registry, also those without a
  // column here, in the compact entry form.
  w.key("registry");
  w.begin_object();
  w.key("parameters");
  w.begin_array();
  for (const ParameterEntry& entry : registry_->parameters()) {
    const Parameter& p = entry.parameter;
    w.begin_object();
    w.key("id");
    w.integer(entry.id);
    w.key("name");
    w.string(p.name);
    w.key("type");
    w.string(enum_to_string(p.type));
    w.key("lower_bound");
    JsonCodec<std::optional<double>>::write(w, p.lower_bound);
    w.key("upper_bound");
    JsonCodec<std::optional<double>>::write(w, p.upper_bound);
    w.key("is_objective");
    w.boolean(p.is_objective);
    w.key("is_constraint");
    w.boolean(p.is_constraint);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
}

std::string DataSet::to_json(JsonStyle style) const {
  std::string out;
  JsonWriter w(out, style);
  to_json(w);
  return out;
}

}  // namespace vz
