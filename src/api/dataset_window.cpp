/*
 * Cuts a page of rows out of a dataset, optionally in the order of one column. window_of clamps
 * the requested range, turns the sort column's name into an index, gets a row permutation from
 * SortOrderCache and copies just the page's rows into a new dataset. The cache calls sort_order on
 * a miss, on the event loop for small datasets and off it for large ones. Because the permutation
 * covers the whole dataset and not one page, later pages with the same column and direction can
 * reuse it.
 */
#include "api/dataset_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/off_loop.hpp"

namespace vz::api {
namespace {

// Rows above which a sort leaves the loop (about a millisecond of sorting).
constexpr std::size_t kInlineSortRows = 20'000;

constexpr std::string_view kDesignIdColumn = "design_id";

// Id 0 stands for the design id column and is not looked up. Another id gives its parameter's
// name, or its digits when the registry doesn't know it: an unregistered id 17 is named "17", and
// can be sorted by under that name.
std::string column_name(const DataSet& dataset, std::size_t column) {
  const ParameterId id = dataset.column_ids()[column];
  if (id == 0) return std::string(kDesignIdColumn);
  const Parameter* parameter = dataset.registry()->get_parameter(id);
  return parameter ? parameter->name : std::to_string(id);
}

// Compares against the same names that column_name produces; if two columns share a name, the
// first one wins.
std::size_t find_column(const DataSet& dataset, const std::string& name) {
  for (std::size_t c = 0; c < dataset.n_columns(); ++c)
    if (column_name(dataset, c) == name) return c;
  // Reached only when nothing matched, so the list of names is built just for the error, for
  // example "design_id, width".
  std::string known;
  for (std::size_t c = 0; c < dataset.n_columns(); ++c)
    known += (c ? ", " : "") + column_name(dataset, c);
  throw InvalidArgument("Unknown sort column '" + name + "' of dataset '" + dataset.name() +
                        "'; its columns are: " + known);
}

}  // namespace

// Column values 3, NaN, 1, 3 give rows 2, 0, 3, 1 ascending and 0, 3, 2, 1 descending: equal
// values keep their row order in both directions. Row numbers are stored in 32 bits, so the row
// count must fit in them, and column must be a valid index, as find_column returns.
std::vector<std::uint32_t> sort_order(const DataSet& dataset, std::size_t column, bool descending) {
  const std::size_t n = dataset.n_designs();
  // Keys gathered once: the comparisons then read one contiguous array
  // instead of a strided column.
  struct Key {
    double value;
    std::uint32_t row;
  };
  std::vector<Key> keys(n);
  for (std::size_t r = 0; r < n; ++r)
    keys[r] = Key{dataset.value(r, column), static_cast<std::uint32_t>(r)};
  // NaN last in either direction; ties by row, which makes the order stable.
  const auto before = [descending](const Key& a, const Key& b) {
    // NaN compares false with everything, which would break the strict weak ordering std::sort
    // requires, so it is settled before the values are compared. If only one key is NaN, a comes
    // first exactly when b is the NaN.
    const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
    if (a_nan || b_nan) return a_nan == b_nan ? a.row < b.row : b_nan;
    if (a.value != b.value) return descending ? a.value > b.value : a.value < b.value;
    return a.row < b.row;
  };
  std::sort(keys.begin(), keys.end(), before);
  std::vector<std::uint32_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = keys[i].row;
  return order;
}

// The dataset is taken as a shared pointer by value, which keeps it alive while a sort is awaited.
// The result is shared too, so a caller can go on using a permutation after its entry has been
// dropped.
boost::asio::awaitable<std::shared_ptr<const std::vector<std::uint32_t>>> SortOrderCache::order(
    std::shared_ptr<const DataSet> dataset, std::size_t column, bool descending) {
  // Entries of datasets gone are dropped; a live dataset at the same address
  // is a different one only if its entry's dataset is gone, so the weak
  // reference decides.
  std::erase_if(entries_, [](const Entry& e) { return e.dataset.expired(); });
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->address == dataset.get() && it->column == column && it->descending == descending) {
      // The entry is moved out before the erase, which invalidates the iterator. Putting it back
      // at the front marks it as the most recently used; push_front copies it, so found.order is
      // still valid for the return.
      Entry found = std::move(*it);
      entries_.erase(it);
      entries_.push_front(found);
      co_return found.order;
    }
  }
  std::shared_ptr<const std::vector<std::uint32_t>> order;
  // Exactly 20,000 rows are still sorted inline; 20,001 go to the worker pool.
  if (dataset->n_designs() <= kInlineSortRows) {
    order = std::make_shared<const std::vector<std::uint32_t>>(
        sort_order(*dataset, column, descending));
  } else {
    // The lambda owns its copy of the dataset pointer and does not touch entries_, which belongs
    // to the event loop.
    auto work = [dataset, column, descending] {
      return std::make_shared<const std::vector<std::uint32_t>>(
          sort_order(*dataset, column, descending));
    };
    auto sorting = run_off_loop(std::move(work));
    // Other requests may change entries_ while this one is suspended, so no iterator into it may
    // be kept across this line.
    order = co_await std::move(sorting);
  }
  entries_.push_front(Entry{dataset, dataset.get(), column, descending, order});
  // One entry was added, so removing one is enough. With the default capacity of 8, a ninth entry
  // pushes out the one unused for longest.
  if (entries_.size() > capacity_) entries_.pop_back();
  co_return order;
}

// The request and the cache are held by reference across the sort, so both must outlive the
// coroutine.
boost::asio::awaitable<DatasetWindowResult> window_of(std::shared_ptr<const DataSet> dataset,
                                                      const WindowRequest& request,
                                                      SortOrderCache& cache) {
  const std::size_t total = dataset->n_designs();
  const std::size_t cols = dataset->n_columns();
  // Clamping the offset first keeps total - first from wrapping around. With 10 rows, offset 8 and
  // limit 5 give first 8 and count 2; offset 20 gives first 10 and count 0, an empty window rather
  // than an error.
  const std::size_t first = std::min(request.offset, total);
  const std::size_t count = std::min(request.limit, total - first);

  std::shared_ptr<const std::vector<std::uint32_t>> order;
  if (request.sort) {
    const std::size_t column = find_column(*dataset, *request.sort);
    auto sorting = cache.order(dataset, column, request.direction == SortDirection::DESC);
    order = co_await std::move(sorting);
  }

  ValueBuffer values;
  values.reserve(count * cols);
  for (std::size_t i = first; i < first + count; ++i) {
    // A null order means no sort was asked for, and rows are taken in their stored order.
    // Otherwise i is a position in the permutation, in range because first + count never exceeds
    // total.
    const std::size_t row = order ? (*order)[i] : i;
    values.append(dataset->row(row), cols);
  }
  auto rows = std::make_shared<const DataSet>(DataSetInit{.name = dataset->name(),
                                                          .description = dataset->description(),
                                                          .created_date = dataset->created_date(),
                                                          .updated_date = dataset->updated_date(),
                                                          .column_ids = dataset->column_ids(),
                                                          .registry = dataset->registry()},
                                              std::move(values), count, cols);
  // Offset and limit are echoed as requested, not as clamped: offset 20 on 10 rows is reported as
  // 20 with total_rows 10 and no rows.
  co_return DatasetWindowResult{std::move(rows),
                                DatasetWindow{.offset = static_cast<std::int64_t>(request.offset),
                                              .limit = static_cast<std::int64_t>(request.limit),
                                              .total_rows = static_cast<std::int64_t>(total),
                                              .sort = request.sort,
                                              .direction = request.direction}};
}

}  // namespace vz::api
