// The bounds filter: keeps the designs whose chosen parameters lie within
// lower and upper bounds, and says per parameter how many passed.
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/compute.hpp"
#include "common/dataset_columns.hpp"
#include "common/inputs.hpp"
#include "data_processing/bounds_filter/metadata_types.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::nodes {
namespace {

// The bounds of one parameter; an absent bound is no limit on that side.
struct ParameterBound {
  // Filled from the configuration and checked by record_check before use as a filter limit; the
  // name is matched to a dataset column only when the node runs.
  std::string parameter;
  std::optional<double> lower;
  std::optional<double> upper;

  static constexpr std::string_view record_name = "ParameterBound";
  static constexpr std::string_view record_description = "Bounds of one parameter, by name.";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{required_field(&ParameterBound::parameter, "parameter",
                                     "Name of the parameter (a column of the input dataset)"),
                      field(&ParameterBound::lower, "lower", "Lower bound; null for none"),
                      field(&ParameterBound::upper, "upper", "Upper bound; null for none")};
  }
  // NaN is tested before the order of the two bounds, because every comparison with NaN is false
  // and `lower > upper` would let it through. When both bounds are NaN the error points at
  // "lower". Equal bounds are accepted: lower 2 and upper 2 keep exactly the value 2 when bounds
  // are inclusive, and no number at all when they are not.
  static void record_check(ParameterBound& b, FieldErrors& errors) {
    if ((b.lower && std::isnan(*b.lower)) || (b.upper && std::isnan(*b.upper)))
      errors.push_back({{std::string(b.lower && std::isnan(*b.lower) ? "lower" : "upper")},
                        "A bound must be a number, not NaN",
                        "value_error"});
    else if (b.lower && b.upper && *b.lower > *b.upper)
      errors.push_back({{std::string("upper")},
                        "Upper bound " + format_double(*b.upper) + " of '" + b.parameter +
                            "' is below its lower bound " + format_double(*b.lower),
                        "value_error"});
  }
};

struct BoundsFilterConfig : NodeConfigOf<BoundsFilterConfig> {
  std::vector<ParameterBound> bounds;
  bool inclusive = true;
  bool keep_nan = false;
  // A given bound has precedence; the registry fills in only a side left empty.
  bool use_parameter_bounds = false;

  static constexpr std::string_view record_name = "BoundsFilterConfig";
  static auto record_fields() {
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field_null_as_default(&BoundsFilterConfig::bounds, "bounds",
                                  "Bounds per parameter; a design is kept when it lies within "
                                  "every one of them. Empty: every design is kept"),
            field(&BoundsFilterConfig::inclusive, "inclusive",
                  "Whether a value equal to a bound is within it"),
            field(&BoundsFilterConfig::keep_nan, "keep_nan",
                  "Whether a design with no value (NaN) for a bounded parameter is kept"),
            field(&BoundsFilterConfig::use_parameter_bounds, "use_parameter_bounds",
                  "Where a bound is not given, use the parameter's own bound from the dataset's "
                  "parameter registry")});
  }
  // A failed insert into the set marks a name seen before, so the error sits on the later entry:
  // for bounds on x, y, x it is reported at index 2. A third x would add a second error.
  static void record_check(BoundsFilterConfig& c, FieldErrors& errors) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < c.bounds.size(); ++i)
      if (!seen.insert(c.bounds[i].parameter).second)
        errors.push_back(
            {{std::string("bounds"), static_cast<std::int64_t>(i), std::string("parameter")},
             "Parameter '" + c.bounds[i].parameter + "' is bounded twice",
             "value_error"});
  }
};

// One bound resolved against the dataset: its column and limits.
struct ColumnTest {
  // Position within a row of the dataset, not a parameter id.
  std::size_t column = 0;
  std::optional<double> lower;
  std::optional<double> upper;
};

// The three vectors run parallel to the tests. For each test kept + removed equals the number of
// designs, and missing is no third group: a NaN design is counted there and also in kept or
// removed, depending on keep_nan.
struct FilterResult {
  std::shared_ptr<const DataSet> output;
  std::vector<std::int64_t> kept, removed, missing;  // per test
  std::int64_t n_kept = 0;
};

// Runs every test over all rows, even rows an earlier test has rejected, so each parameter's
// counts stand alone. With 10 designs, one test rejecting rows 1 to 3 and another rejecting rows 3
// and 4, removed reads 3 and 2 while n_kept is 6.
FilterResult apply_bounds(const std::shared_ptr<const DataSet>& input,
                          const std::vector<ColumnTest>& tests, bool inclusive, bool keep_nan) {
  const DataSet& data = *input;
  const std::size_t rows = data.n_designs();
  FilterResult result;
  result.kept.assign(tests.size(), 0);
  result.removed.assign(tests.size(), 0);
  result.missing.assign(tests.size(), 0);
  // Starts all true and is only ever cleared, which makes the tests combine as a logical "and".
  // Without tests it stays true and the input is returned.
  std::vector<bool> mask(rows, true);
  for (std::size_t t = 0; t < tests.size(); ++t) {
    const ColumnTest& test = tests[t];
    // An absent limit becomes an infinity, so one pair of comparisons serves bounds with one side,
    // both sides or neither.
    const double lo = test.lower.value_or(-INFINITY);
    const double hi = test.upper.value_or(INFINITY);
    std::int64_t kept = 0, missing = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const double v = data.row(r)[test.column];
      bool pass;
      // NaN needs its own branch: it would fail both comparisons below and be dropped whatever
      // keep_nan says, and never be counted as missing.
      if (std::isnan(v)) {
        ++missing;
        pass = keep_nan;
      } else {
        // With limits 1 and 5, the value 5 passes only when inclusive is set.
        pass = inclusive ? (v >= lo && v <= hi) : (v > lo && v < hi);
      }
      kept += pass;
      if (!pass) mask[r] = false;
    }
    result.kept[t] = kept;
    result.removed[t] = static_cast<std::int64_t>(rows) - kept;
    result.missing[t] = missing;
  }
  // Counted from the mask, since the counts per test overlap and can't be added up.
  for (bool keep : mask) result.n_kept += keep;
  // Nothing removed: the input itself is the output, shared, not copied.
  if (static_cast<std::size_t>(result.n_kept) == rows)
    result.output = input;
  else
    result.output = std::make_shared<const DataSet>(data.filter_designs(mask));
  return result;
}

class BoundsFilterNode : public Node<BoundsFilterNode, BoundsFilterConfig> {
 public:
  static constexpr std::string_view class_name = "BoundsFilterNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"dataset", PortType::dataset()}}; }
  static PortSchema output_ports() { return {{"output", PortType::dataset()}}; }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const BoundsFilterConfig& config = cfg();
    std::shared_ptr<const DataSet> input = dataset_input(inputs, "dataset");

    // Names and registry bounds are resolved here, on the loop; the worker
    // only sees columns and numbers.
    std::vector<ColumnTest> tests;
    // One test is pushed per bound and in the same order; the metadata loop at the end relies on
    // this to pair names with counts.
    for (const ParameterBound& bound : config.bounds) {
      ColumnTest test{find_column(*input, bound.parameter, "bounds"), bound.lower, bound.upper};
      // With a given lower bound of 0, no upper bound and registry bounds 2 and 8, the test
      // becomes 0 to 8.
      if (config.use_parameter_bounds) {
        const Parameter* p = input->registry()->get_parameter(input->column_ids()[test.column]);
        if (!test.lower) test.lower = p->lower_bound;
        if (!test.upper) test.upper = p->upper_bound;
      }
      tests.push_back(test);
    }

    // Plain copies for the lambda, so that the work holds no reference to the configuration.
    const bool inclusive = config.inclusive;
    const bool keep_nan = config.keep_nan;
    // The size of the work is the number of cells looked at, 1000 designs under 3 tests being
    // 3000. With no tests the factor is held at 1, because the mask is still built and counted for
    // each design. Capturing the shared pointer keeps the dataset alive until the work is done.
    auto work = compute(input->n_designs() * std::max<std::size_t>(tests.size(), 1),
                        [input, tests, inclusive, keep_nan] {
                          return apply_bounds(input, tests, inclusive, keep_nan);
                        });
    FilterResult result = co_await std::move(work);

    auto metadata = std::make_shared<BoundsFilterMetadata>();
    metadata->n_input = static_cast<std::int64_t>(input->n_designs());
    metadata->n_kept = result.n_kept;
    // Designs removed by the tests together, which can be fewer than the sum of the removals per
    // parameter.
    metadata->n_removed = metadata->n_input - result.n_kept;
    metadata->inclusive = inclusive;
    metadata->keep_nan = keep_nan;
    // The limits reported are those applied, including any taken from the registry, rather than
    // those in the configuration.
    for (std::size_t t = 0; t < tests.size(); ++t)
      metadata->parameters.push_back({config.bounds[t].parameter, tests[t].lower, tests[t].upper,
                                      result.kept[t], result.removed[t], result.missing[t]});
    co_return NodeOutputs{{"output", NodeOutput{result.output, std::move(metadata)}}};
  }
};

}  // namespace
}  // namespace vz::nodes

// The node class is in an unnamed namespace and can't be named from another source file, so its
// registration has to stand in this one.
VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::nodes::BoundsFilterNode>(); }
