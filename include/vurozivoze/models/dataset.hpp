#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/record.hpp"
#include "vurozivoze/core/timestamp.hpp"
#include "vurozivoze/models/parameter_registry.hpp"
#include "vurozivoze/models/value_buffer.hpp"

namespace vz {

// Dense row-major matrix of doubles, the shape of every dataset view.
using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The array a dataset is built from: any number of dimensions, values in
// row-major order. A dataset accepts only two dimensions; keeping the shape
// general lets construction report "not 2D" as the field error it is instead
// of making it impossible to express.
struct DataArray {
  std::vector<std::size_t> shape;
  std::vector<double> values;

  // Throws InvalidArgument when the number of values does not fill the shape.
  DataArray(std::vector<std::size_t> shape, std::vector<double> values);
  // A rows x cols matrix.
  static DataArray matrix(std::size_t rows, std::size_t cols, std::vector<double> values);
};

// One cell of a new design: the value of parameter `id`.
struct ParameterValue {
  ParameterId id = 0;
  double value = 0.0;
};

// Everything a dataset is built from, in field order, meant for designated
// initialisers: DataSet({.name = "d", .data = ..., .column_ids = {0, 1}, .registry = reg}).
struct DataSetInit {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<Timestamp> created_date{};  // absent: the moment of construction
  std::optional<Timestamp> updated_date{};  // absent: the moment of construction
  std::optional<DataArray> data{};          // required: absent is a "Field required" error
  std::vector<ParameterId> column_ids{};
  std::shared_ptr<ParameterRegistry> registry{};  // required: null is a "Field required" error
};

// Per-dataset counts (written in this order).
struct DataSetSummary {
  std::size_t n_designs = 0;
  std::size_t n_variables = 0;
  std::size_t n_evaluations = 0;  // objectives and constraints included
  std::size_t n_objectives = 0;
  std::size_t n_constraints = 0;
  std::size_t complete_designs = 0;                // rows without NaN in any column
  std::pair<std::size_t, std::size_t> data_shape;  // rows, columns

  void to_json(JsonWriter& w) const;

  static constexpr std::string_view record_name = "DataSetSummary";
  static auto record_fields() {
    return std::tuple{required_field(&DataSetSummary::n_designs, "n_designs"),
                      required_field(&DataSetSummary::n_variables, "n_variables"),
                      required_field(&DataSetSummary::n_evaluations, "n_evaluations"),
                      required_field(&DataSetSummary::n_objectives, "n_objectives"),
                      required_field(&DataSetSummary::n_constraints, "n_constraints"),
                      required_field(&DataSetSummary::complete_designs, "complete_designs"),
                      required_field(&DataSetSummary::data_shape, "data_shape")};
  }
};

// Lower and upper bounds, one entry per design-variable column in column order.
struct ParameterBounds {
  std::vector<double> lower;
  std::vector<double> upper;
};

// A dense table of design data: one row per design, one column per parameter,
// with the registry that describes the columns. Column 0 is the design-id
// column (column id 0) holding each design's id as an integral double. NaN
// marks a missing value.
//
// Storage: one contiguous row-major matrix, so the cache fingerprint hashes
// raw_bytes() in one pass, add_design appends in amortised O(columns) and the
// views are Eigen maps or copies of the selected columns.
//
// Selections: filter_designs does not copy rows. Its result shares the
// source's matrix, which nothing changes any more, and keeps the index of
// each of its rows in it; a selection of a selection indexes the same matrix.
// Everything that reads a dataset through row(), value() or the views, and
// everything that writes or hashes it, sees exactly the rows it stands for.
// A selection gets a matrix of its own only when it is changed (add_column,
// add_design) or when raw_data()/raw_bytes()/data() ask for contiguous
// values (made once, kept with the selection). A plain dataset whose matrix a
// selection or a copy shares copies it before its first change.
//
// Ownership: the dataset owns its column ids; the matrix is shared with its
// selections and copies and immutable while shared; the registry is shared
// with the datasets filtered from it and with nodes, and its changes show
// here. A dataset handed between nodes is shared as
// std::shared_ptr<const DataSet> and never changed by a consumer. Const
// members may be called from several threads at once; changes need the
// dataset to themselves. No locks otherwise: datasets live on the service's
// event loop.
class DataSet {
 public:
  // Validates the fields; on failure throws ValidationError naming each failed
  // check (the shape check on "data" and the column-id checks on "column_ids"
  // are reported together; the columns-match check runs only when both pass).
  // Non-zero column ids are not checked against the registry.
  explicit DataSet(DataSetInit init);
  // Takes over `values` (row-major, rows x cols) as the matrix instead of
  // copying a DataArray, for callers that build a large matrix in the
  // dataset's own storage. `init.data` is ignored; the other fields and the
  // width `cols` are checked as above. Throws InvalidArgument when `values`
  // does not hold rows x cols cells.
  DataSet(DataSetInit init, ValueBuffer values, std::size_t rows, std::size_t cols);

  // 0 designs, the design-id column alone.
  static DataSet create_empty(std::string name, std::shared_ptr<ParameterRegistry> registry,
                              std::optional<std::string> description = std::nullopt);

  // --- fields
  const std::string& name() const noexcept { return name_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  Timestamp created_date() const noexcept { return created_date_; }
  Timestamp updated_date() const noexcept { return updated_date_; }
  const std::vector<ParameterId>& column_ids() const noexcept { return column_ids_; }
  const std::shared_ptr<ParameterRegistry>& registry() const noexcept { return registry_; }

  // --- the matrix
  std::size_t n_designs() const noexcept { return n_rows_; }
  std::size_t n_columns() const noexcept { return n_cols_; }
  // The n_columns values of row `r`, contiguous; valid until the next change.
  // The way to read a selection without a copy.
  const double* row(std::size_t r) const noexcept {
    return matrix_->data() + (index_ ? index_[r] : r) * n_cols_;
  }
  double value(std::size_t row_index, std::size_t col) const noexcept {
    return row(row_index)[col];
  }
  // The values, row-major and contiguous (n_designs * n_columns doubles);
  // valid until the next change. A selection makes its contiguous copy on the
  // first call (thread-safe) and keeps it: prefer row() over these for one.
  const double* raw_data() const;
  std::span<const std::byte> raw_bytes() const {
    return std::as_bytes(std::span<const double>(raw_data(), n_rows_ * n_cols_));
  }
  // A view of the whole matrix, valid until the next change.
  Eigen::Map<const RowMatrix> data() const {
    return {raw_data(), static_cast<Eigen::Index>(n_rows_), static_cast<Eigen::Index>(n_cols_)};
  }
  // Bytes of the values this dataset stands for (n_designs * n_columns doubles).
  std::size_t byte_size() const noexcept { return n_rows_ * n_cols_ * sizeof(double); }
  // Passes the bytes of raw_bytes() to `sink` in order, in one or more
  // pieces, without making a selection's contiguous copy (its rows go through
  // a small block). For hashing and writing out.
  void for_each_byte_block(const std::function<void(std::span<const std::byte>)>& sink) const;

  // --- storage, for memory accounting
  // True when the rows are a selection of a shared matrix.
  bool is_selection() const noexcept { return selection_ != nullptr; }
  // The matrix the rows are stored in: one identity for a dataset, its
  // copies and every selection made from them, so that it is counted once.
  const void* storage_id() const noexcept { return matrix_.get(); }
  std::size_t storage_bytes() const noexcept { return matrix_->size() * sizeof(double); }
  // What this dataset holds beside the shared matrix: a selection's row
  // index and, once made, its contiguous copy.
  std::size_t selection_bytes() const noexcept;

  // --- views, computed on demand
  // Column 0 truncated toward zero; a non-finite or out-of-range cell gives
  // INT64_MIN (what the processor's conversion yields).
  std::vector<std::int64_t> design_ids() const;
  // Ascending column indices with a positive id whose registry parameter is of
  // that kind; a column whose id the registry lacks is in none of them.
  std::vector<std::size_t> get_variable_columns() const;
  std::vector<std::size_t> get_evaluation_columns() const;
  std::vector<std::size_t> get_objective_columns() const;
  std::vector<std::size_t> get_constraint_columns() const;
  // New n_designs x k arrays of the selected columns, in column order.
  RowMatrix X() const;
  RowMatrix Y() const;
  RowMatrix Y_objectives() const;
  RowMatrix Y_constraints() const;
  // The column of `param_id` in row order; for 0 the design ids (truncated
  // toward zero) as doubles. Throws InvalidArgument when there is no such column.
  std::vector<double> get_parameter_values(ParameterId param_id) const;
  // Per design-variable column: the registry's bounds when both are set, else
  // the smallest and largest non-NaN value, else 0.0 and 1.0.
  ParameterBounds get_parameter_bounds() const;
  DataSetSummary summary() const;

  // --- changes in place (each sets updated_date; a failure changes nothing)
  // Appends a column of NaN (one per design) for a registry parameter.
  void add_column(ParameterId param_id);
  // Appends a column with one value per design.
  void add_column(ParameterId param_id, std::span<const double> values);
  // Appends a design row: NaN everywhere, the id in column 0, then each value
  // in the column of its id; ids without a column are ignored. Design ids are
  // not checked for uniqueness. Amortised O(columns + values), no allocation
  // beyond the buffer's geometric growth.
  void add_design(std::int64_t design_id, std::span<const ParameterValue> values);
  void add_design(std::int64_t design_id, std::initializer_list<ParameterValue> values) {
    add_design(design_id, std::span<const ParameterValue>(values.begin(), values.size()));
  }
  void add_design(std::int64_t design_id, const std::map<ParameterId, double>& values);

  // --- derivation
  // A new dataset with the rows whose mask entry is true, the same name,
  // description, column ids and registry object, and new dates. Throws
  // InvalidArgument when the mask's length is not n_designs.
  // The result is a selection sharing this dataset's matrix (see above).
  DataSet filter_designs(const std::vector<bool>& mask) const;
  // A selection (sharing the matrix, as filter_designs) of the rows at
  // `rows`, in that order, with new dates like filter_designs. Throws
  // InvalidArgument when a row is not below n_designs.
  DataSet select_rows(std::vector<std::uint32_t> rows) const;
  // A plain dataset with a matrix of its own holding the same rows and every
  // other field as they are (dates included): what a selection stands for.
  DataSet materialised() const;

  // --- output
  // The dictionary form, streamed into `w`: type, name, description, dates,
  // n_designs, n_columns, column_ids, data (rows of numbers; NaN is null in
  // the compact style) and the registry's compact parameter entries.
  void to_json(JsonWriter& w) const;
  std::string to_json(JsonStyle style = JsonStyle::Compact) const;
  // The matrix alone as an array of rows, in the writer's style.
  void write_rows(JsonWriter& w) const;

 private:
  // Column index of each id: a dense table for the small non-negative ids
  // registries hand out, a linear walk for any other id construction let in.
  class ColumnIndex {
   public:
    void add(ParameterId id, std::size_t column);
    std::ptrdiff_t find(ParameterId id, const std::vector<ParameterId>& column_ids) const noexcept {
      if (id >= 0 && static_cast<std::size_t>(id) < dense_.size()) return dense_[id];
      if (!has_outliers_) return -1;
      for (std::size_t i = 0; i < column_ids.size(); ++i)
        if (column_ids[i] == id) return static_cast<std::ptrdiff_t>(i);
      return -1;
    }

   private:
    std::vector<std::int32_t> dense_;
    bool has_outliers_ = false;
  };

  // A selection's rows: the index of each in the shared matrix, and the
  // contiguous copy raw_data() makes on demand.
  struct Selection {
    std::vector<std::uint32_t> rows;
    mutable std::once_flag made;
    mutable ValueBuffer contiguous;
  };

  struct Unchecked {};
  DataSet(Unchecked, std::string name, std::optional<std::string> description, Timestamp created,
          Timestamp updated, std::shared_ptr<ValueBuffer> matrix,
          std::shared_ptr<const Selection> selection, std::size_t rows,
          std::vector<ParameterId> column_ids, std::shared_ptr<ParameterRegistry> registry);

  // The rows made contiguous, in a new buffer.
  ValueBuffer copy_rows() const;
  // Makes the matrix this dataset's own (not shared, not a selection) before
  // a change; a failed allocation changes nothing.
  void own_matrix();
  std::vector<std::size_t> columns_where(bool (*pred)(const ParameterRegistry&, ParameterId)) const;
  std::vector<std::size_t> columns_in(const std::vector<ParameterId>& ids) const;
  RowMatrix select_columns(const std::vector<std::size_t>& columns) const;
  double* append_row(std::int64_t design_id);
  void rebuild_column_index();
  void write_rows(std::string& out, JsonStyle style) const;

  std::string name_;
  std::optional<std::string> description_;
  Timestamp created_date_;
  Timestamp updated_date_;
  // Row-major; n_rows_ * n_cols_ values of its own for a plain dataset, the
  // shared matrix for a selection. Never null.
  std::shared_ptr<ValueBuffer> matrix_;
  std::shared_ptr<const Selection> selection_;  // null for a plain dataset
  const std::uint32_t* index_ = nullptr;        // selection_->rows.data(), or null
  std::size_t n_rows_ = 0;
  std::size_t n_cols_ = 0;
  std::vector<ParameterId> column_ids_;
  ColumnIndex column_index_;
  std::shared_ptr<ParameterRegistry> registry_;
};

}  // namespace vz
