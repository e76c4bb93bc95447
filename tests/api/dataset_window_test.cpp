// Row orders of dataset windows: stable, missing values last, kept per
// dataset, column and direction while the dataset lives.
#include "api/dataset_window.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <limits>

#include "support/run_coroutine.hpp"

namespace vz::api {
namespace {

// Builds a two-column dataset with a design id counted from 1 in column 0 and the given values in
// column 1. The cells run row by row: {3, 1, 2} becomes 1, 3, 2, 1, 3, 2.
std::shared_ptr<const DataSet> column_of(std::vector<double> values) {
  auto registry = std::make_shared<ParameterRegistry>();
  const auto x = registry->add_parameter("x", ParameterType::DESIGN_VARIABLE);
  std::vector<double> cells;
  for (std::size_t r = 0; r < values.size(); ++r) {
    cells.push_back(static_cast<double>(r + 1));
    cells.push_back(values[r]);
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = "d",
                  .data = DataArray::matrix(values.size(), 2, std::move(cells)),
                  .column_ids = {0, x},
                  .registry = registry});
}

TEST(SortOrder, TiesKeepTheirOrderAndMissingValuesComeLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The orders are row indices from 0. Descending is not ascending reversed: that would put the
  // missing rows 1 and 4 first and swap the ties 0, 3 and 2, 5.
  const auto dataset = column_of({2, nan, 1, 2, nan, 1});
  EXPECT_EQ(sort_order(*dataset, 1, false), (std::vector<std::uint32_t>{2, 5, 0, 3, 1, 4}));
  EXPECT_EQ(sort_order(*dataset, 1, true), (std::vector<std::uint32_t>{0, 3, 2, 5, 1, 4}));
}

TEST(SortOrderCache, KeepsOneOrderPerDatasetColumnAndDirection) {
  boost::asio::io_context io;
  SortOrderCache cache;
  const auto order = [&](std::shared_ptr<const DataSet> d, bool descending) {
    return vz::testing::run(io, cache.order(std::move(d), 1, descending));
  };
  const auto a = column_of({3, 1, 2});
  const auto first = order(a, false);
  // Equal values sort alike, so the last check can only hold if the comparison is by identity. A
  // match here means the kept order itself came back.
  EXPECT_EQ(order(a, false), first);
  EXPECT_NE(order(a, true), first);
  // Another dataset with the same values has its own order.
  EXPECT_NE(order(column_of({3, 1, 2}), false), first);
}

}  // namespace
}  // namespace vz::api
