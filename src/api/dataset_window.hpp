#pragma once

// Windows of a dataset's rows for the outputs route: a page of a large
// dataset, optionally in the order of one column, without copying or
// writing the rest. Sorting yields a row permutation only; the last few
// permutations are kept, so paging through a sorted million-row output
// sorts it once.
//
// All members run on the event loop; a sort of many rows runs on the worker
// pool and resumes there. The cache holds weak references: a dataset that
// its node lets go of takes its permutations with it at the next lookup.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/workflow_models.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace vz::api {

struct WindowRequest {
  std::size_t offset = 0;
  std::size_t limit = 0;
  std::optional<std::string> sort;  // a column's parameter name, or "design_id"
  SortDirection direction = SortDirection::ASC;
};

struct DatasetWindowResult {
  std::shared_ptr<const DataSet> rows;  // the window's rows, same columns and registry
  DatasetWindow window;
};

// The rows of `dataset` in ascending (or descending) order of one column:
// row indices, stable, NaN last in either direction.
std::vector<std::uint32_t> sort_order(const DataSet& dataset, std::size_t column, bool descending);

// Remembers the last few sort orders, by dataset, column and direction.
class SortOrderCache {
 public:
  explicit SortOrderCache(std::size_t capacity = 8) : capacity_(capacity) {}

  // The order of `dataset` by `column`, sorted now or found.
  boost::asio::awaitable<std::shared_ptr<const std::vector<std::uint32_t>>> order(
      std::shared_ptr<const DataSet> dataset, std::size_t column, bool descending);

 private:
  struct Entry {
    std::weak_ptr<const DataSet> dataset;
    const DataSet* address = nullptr;
    std::size_t column = 0;
    bool descending = false;
    std::shared_ptr<const std::vector<std::uint32_t>> order;
  };
  std::size_t capacity_;
  std::deque<Entry> entries_;  // most recently used first
};

// The window `request` asks for of `dataset`. Throws InvalidArgument naming
// the columns when the sort column is not one of the dataset's.
boost::asio::awaitable<DatasetWindowResult> window_of(std::shared_ptr<const DataSet> dataset,
                                                      const WindowRequest& request,
                                                      SortOrderCache& cache);

}  // namespace vz::api
