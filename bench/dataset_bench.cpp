// Builds a 100,000 x 50 dataset design by design and writes its dictionary
// form, each next to a baseline on the same data in the same run:
//  - add_design rows/s against filling a preallocated row-major buffer with
//    the same values (the floor any row-append path must pay);
//  - dictionary-form MB/s against a bare loop that formats the same doubles
//    with Dragonbox's own to_chars into a buffer (the physical limit of
//    shortest-digit formatting; its text is a little longer than ours).

#include <dragonbox/dragonbox_to_chars.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace {

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kColumns = 50;  // the design-id column and 49 parameters
constexpr std::size_t kParams = kColumns - 1;
constexpr int kRepeats = 5;

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile double g_sink;

}  // namespace

int main() {
  using namespace vz;

  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<ParameterId> ids;
  for (std::size_t k = 0; k < kParams; ++k) {
    const bool variable = k < kParams / 2;
    ids.push_back(registry->add_parameter(
        "p" + std::to_string(k),
        variable ? ParameterType::DESIGN_VARIABLE : ParameterType::EVALUATION,
        {.lower_bound = variable ? std::optional(0.0) : std::nullopt,
         .upper_bound = variable ? std::optional(100.0) : std::nullopt,
         .is_objective = !variable && k % 5 == 0}));
  }

  // Full-precision doubles, as design studies produce them.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> uniform(-1000.0, 1000.0);
  std::vector<double> cells(kRows * kParams);
  for (double& v : cells) v = uniform(rng);

  // --- add_design against a preallocated fill.
  std::unique_ptr<DataSet> built;
  const double add_s = bench::best_seconds(kRepeats, [&] {
    auto ds = std::make_unique<DataSet>(DataSet::create_empty("bench", registry));
    for (ParameterId id : ids) ds->add_column(id);
    ParameterValue row[kParams];
    for (std::size_t r = 0; r < kRows; ++r) {
      const double* src = cells.data() + r * kParams;
      for (std::size_t k = 0; k < kParams; ++k) row[k] = {ids[k], src[k]};
      ds->add_design(static_cast<std::int64_t>(r), row);
    }
    built = std::move(ds);
  });

  // The baseline's work: the same rows written straight into a matrix.
  const auto fill_rows = [&](double* matrix) {
    for (std::size_t r = 0; r < kRows; ++r) {
      double* dst = matrix + r * kColumns;
      const double* src = cells.data() + r * kParams;
      dst[0] = static_cast<double>(r);
      for (std::size_t k = 0; k < kParams; ++k) dst[k + 1] = src[k];
    }
  };

  double fill_s = 1e300;
  for (int i = 0; i < kRepeats; ++i) {
    // Allocated outside the timing, touched inside it, as the dataset's
    // buffer is.
    std::unique_ptr<double[]> buffer(new double[kRows * kColumns]);
    fill_s = std::min(fill_s, bench::best_seconds(1, [&] { fill_rows(buffer.get()); }));
    g_sink = buffer[kRows * kColumns - 1];
  }

  // --- dictionary form against the bare formatting loop, both into buffers
  // that already have their capacity.
  const DataSet& ds = *built;
  std::string json;
  const double json_s = bench::best_seconds(kRepeats, [&] {
    json.clear();
    JsonWriter w(json);
    ds.to_json(w);
  });

  const double* values = ds.raw_data();
  const std::size_t n_cells = ds.n_designs() * ds.n_columns();
  std::vector<char> bare(n_cells * (kMaxDoubleChars + 1));
  std::size_t bare_bytes = 0;
  const double bare_s = bench::best_seconds(kRepeats, [&] {
    char* p = bare.data();
    for (std::size_t i = 0; i < n_cells; ++i) {
      p = jkj::dragonbox::to_chars_n(values[i], p);
      *p++ = ',';
    }
    bare_bytes = static_cast<std::size_t>(p - bare.data());
  });
  g_sink = static_cast<double>(bare[bare_bytes / 2]);

  const double mb = 1024.0 * 1024.0;
  bench::report("dataset dictionary-form write", json.size() / mb / json_s, "MB/s",
                bare_bytes / mb / bare_s, 0.8);
  bench::report("dataset add_design", kRows / add_s, "rows/s", kRows / fill_s, 0.33);
  // For the record: the same fill into memory that is already faulted in.
  // Where page faults are dear the gap to this figure is mostly first touch,
  // which any growing matrix pays.
  std::unique_ptr<double[]> warm(new double[kRows * kColumns]);
  std::fill_n(warm.get(), kRows * kColumns, 0.0);
  const double warm_s = bench::best_seconds(kRepeats, [&] { fill_rows(warm.get()); });
  g_sink = warm[kRows * kColumns - 1];
  std::printf("  (fill into pre-faulted memory: %.1f rows/s)\n", kRows / warm_s);
  std::printf("  (%zu x %zu dataset; dictionary form %.1f MB, bare formatting %.1f MB)\n",
              ds.n_designs(), ds.n_columns(), json.size() / mb, bare_bytes / mb);
  return 0;
}
