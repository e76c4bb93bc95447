// The Pareto filter: keeps the feasible designs that no other feasible design
// dominates in two or more objectives, or the first few non-dominated fronts,
// optionally with each design's rank as a new column.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/compute.hpp"
#include "common/dataset_columns.hpp"
#include "common/inputs.hpp"
#include "common/pareto.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::nodes {
namespace {

// One objective by name and its direction.
struct ObjectiveChoice {
  std::string parameter;
  // Naming an objective without a direction minimises it.
  bool minimize = true;

  static constexpr std::string_view record_name = "ObjectiveChoice";
  static constexpr std::string_view record_description = "One objective and its direction.";
  // Refuses unknown keys, so a misspelt "minimize" is an error instead of silently leaving the
  // default direction in force.
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{required_field(&ObjectiveChoice::parameter, "parameter",
                                     "Name of the objective (a column of the input dataset)"),
                      field(&ObjectiveChoice::minimize, "minimize",
                            "Whether smaller is better (else larger is)")};
  }
};

// One constraint by name and the interval it must lie in.
struct ConstraintBound {
  std::string parameter;
  // Leaving both bounds null does not mean unlimited: the value must then be at most 0, so -2
  // passes and 0.5 fails.
  std::optional<double> lower;
  std::optional<double> upper;

  static constexpr std::string_view record_name = "ConstraintBound";
  static constexpr std::string_view record_description =
      "One constraint by name; a design meets it when its value lies within the bounds, or, "
      "with neither bound, when its value is at most 0.";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{required_field(&ConstraintBound::parameter, "parameter",
                                     "Name of the constrained parameter (a column of the input)"),
                      field(&ConstraintBound::lower, "lower", "Lower bound; null for none"),
                      field(&ConstraintBound::upper, "upper", "Upper bound; null for none")};
  }
  // NaN is tested first because comparisons with it are false: a lower bound of NaN with an upper
  // bound of 1 would pass the order test below. At most one error is added, and when both bounds
  // are NaN it names the lower one. Equal bounds are allowed and pin the parameter to a single
  // value.
  static void record_check(ConstraintBound& b, FieldErrors& errors) {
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

// Works for item types with a `parameter` member, and reports the later occurrence: for f1, f2, f1
// the error path is field_name, 2, "parameter". `what` completes the sentence "Parameter 'f1' is
// ... twice". It compares names alone; two objective names that lead to one column are caught in
// ParetoFilterNode::resolve(), where the dataset is known.
template <class Item>
void refuse_repeats(const std::vector<Item>& items, const char* field_name, const char* what,
                    FieldErrors& errors) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!seen.insert(items[i].parameter).second)
      errors.push_back(
          {{std::string(field_name), static_cast<std::int64_t>(i), std::string("parameter")},
           "Parameter '" + items[i].parameter + "' is " + what + " twice",
           "value_error"});
}

struct ParetoFilterConfig : NodeConfigOf<ParetoFilterConfig> {
  // Once record_check has passed, this holds either no entry or at least two.
  std::vector<ObjectiveChoice> objectives;
  std::vector<ConstraintBound> constraints;
  // Takes precedence over `constraints`: when set, the named constraints are not even looked up,
  // so a name that the dataset lacks raises no error there.
  bool ignore_constraints = false;
  std::int64_t fronts = 1;
  // Null and the empty string differ: null asks for no column, while an empty name is refused by
  // record_check.
  std::optional<std::string> rank_column;

  static constexpr std::string_view record_name = "ParetoFilterConfig";
  static auto record_fields() {
    using C = ParetoFilterConfig;
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field_null_as_default(&C::objectives, "objectives",
                                  "The objectives (two or more), each minimised or maximised; "
                                  "empty: every objective of the dataset's parameters, minimised"),
            field_null_as_default(&C::constraints, "constraints",
                                  "Constraints a feasible design meets; empty: every constraint "
                                  "of the dataset's parameters, within its bounds (at most 0 "
                                  "when it has none). Infeasible designs are never kept"),
            field(&C::ignore_constraints, "ignore_constraints", "Treat every design as feasible"),
            field(&C::fronts, "fronts",
                  "How many non-dominated fronts to keep: 1 keeps the Pareto front, 2 also the "
                  "designs only the front dominates, and so on")
                .at_least(1)
                .at_most(1'000'000),
            field(&C::rank_column, "rank_column",
                  "Name of a new evaluation column holding each kept design's front (1: the "
                  "Pareto front); null: no such column")});
  }
  // Covers what can be judged without a dataset. Checks that need its columns, such as whether it
  // has enough objectives of its own, wait for ParetoFilterNode::resolve().
  static void record_check(ParetoFilterConfig& c, FieldErrors& errors) {
    refuse_repeats(c.objectives, "objectives", "an objective", errors);
    refuse_repeats(c.constraints, "constraints", "constrained", errors);
    // Zero is let through on purpose, since it selects the dataset's own objectives; exactly one
    // leaves nothing to trade off against.
    if (c.objectives.size() == 1)
      errors.push_back({{std::string("objectives")},
                        "Name at least two objectives, or none to take the dataset's own",
                        "value_error"});
    if (c.rank_column && c.rank_column->empty())
      errors.push_back({{std::string("rank_column")},
                        "The rank column needs a name, or null for none",
                        "value_error"});
  }
};

// The counts narrow step by step. Of 10 designs, 7 may be feasible; if 1 of those lacks an
// objective value, 6 are compared, and if 4 are kept, the remaining 2 lie beyond the fronts asked
// for.
struct ParetoFilterMetadata : NodeMetadataOf<ParetoFilterMetadata> {
  std::int64_t n_input = 0;
  std::int64_t n_feasible = 0;
  std::int64_t n_missing = 0;
  std::int64_t n_kept = 0;
  // Can be lower than the configured number of fronts: asking for 5 when the designs form 2 gives
  // 2, and with no design kept it is 0.
  std::int64_t n_fronts = 0;
  std::vector<std::string> objectives;

  static constexpr std::string_view record_name = "ParetoFilterMetadata";
  static auto record_fields() {
    using M = ParetoFilterMetadata;
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{field(&M::n_input, "n_input", "Designs in the input"),
                   field(&M::n_feasible, "n_feasible", "Designs that meet every constraint"),
                   field(&M::n_missing, "n_missing",
                         "Feasible designs left out for a missing (NaN) objective value"),
                   field(&M::n_kept, "n_kept", "Designs kept"),
                   field(&M::n_fronts, "n_fronts", "Fronts among the kept designs"),
                   field(&M::objectives, "objectives",
                         "The objectives compared, each with its direction")});
  }
};

// The resolved configuration: columns and numbers only, for the worker.
struct ParetoPlan {
  // Parallel to `minimize`: entry j of both describes objective j, so they must grow together.
  std::vector<std::size_t> columns;
  std::vector<bool> minimize;
  // Empty when constraints are ignored, or when none are named and the registry yields none.
  std::vector<ConstraintLimit> limits;
  std::uint32_t fronts = 1;
  std::optional<std::string> rank_column;
};

// Filled in two places: row_ranks() counts the feasible and the missing designs, filter_fronts()
// sets the rest.
struct ParetoResult {
  std::shared_ptr<const DataSet> output;
  std::int64_t n_feasible = 0, n_missing = 0, n_kept = 0, n_fronts = 0;
};

// The rank of every row: 0 for rows not kept.
std::vector<std::uint32_t> row_ranks(const DataSet& data, const ParetoPlan& plan,
                                     ParetoResult& result) {
  const std::size_t rows = data.n_designs();
  // Feasibility is settled before any comparison, so an infeasible design can neither be kept nor
  // push a feasible one off the front.
  const std::vector<bool> feasible = feasible_rows(data, plan.limits);
  std::vector<std::size_t> candidates;
  for (std::size_t r = 0; r < rows; ++r) {
    if (!feasible[r]) continue;
    ++result.n_feasible;
    bool complete = true;
    // Comparisons with NaN are false, so dominance has no sound meaning for a row that lacks an
    // objective value. Such rows are counted and set aside. As infeasible rows were skipped above,
    // n_missing covers feasible designs alone.
    for (std::size_t col : plan.columns) complete = complete && !std::isnan(data.value(r, col));
    if (complete)
      candidates.push_back(r);
    else
      ++result.n_missing;
  }
  // Indexed by dataset row, not by candidate, so rows that never became candidates keep the 0 that
  // means "not kept".
  std::vector<std::uint32_t> ranks(rows, 0);
  // Shortcut for the plain two-objective front: pareto_front() takes the dataset, the directions
  // and the candidate rows directly, so no value matrix has to be built. The rows it returns are
  // dataset rows and can index `ranks` as they are.
  if (plan.columns.size() == 2 && plan.fronts == 1) {
    for (std::size_t r : pareto_front(data, candidates, plan.columns[0], plan.minimize[0],
                                      plan.columns[1], plan.minimize[1]))
      ranks[r] = 1;
    return ranks;
  }
  const std::size_t m = plan.columns.size();
  // Row-major and dense: objective j of candidate i lands at values[i * m + j].
  std::vector<double> values;
  values.reserve(candidates.size() * m);
  for (std::size_t r : candidates)
    for (std::size_t j = 0; j < m; ++j) {
      const double v = data.value(r, plan.columns[j]);
      // nondominated_ranks() is given no directions, so a maximised objective is negated to make
      // smaller better: 5 beats 3 when maximised, and -5 is below -3.
      values.push_back(plan.minimize[j] ? v : -v);
    }
  // Position i refers to candidates[i], so the ranks are scattered back to dataset rows:
  // candidates 2 and 5 with ranks 1 and 2 set ranks[2] = 1 and ranks[5] = 2. filter_fronts() keeps
  // whatever is above 0, so candidates beyond plan.fronts have to come back as 0.
  const std::vector<std::uint32_t> candidate_ranks = nondominated_ranks(values, m, plan.fronts);
  for (std::size_t i = 0; i < candidates.size(); ++i) ranks[candidates[i]] = candidate_ranks[i];
  return ranks;
}

// Runs inside the compute task. It ranks the rows, turns the ranks into a mask and counts, then
// builds the output in one of two ways, depending on whether a rank column is wanted.
ParetoResult filter_fronts(const std::shared_ptr<const DataSet>& input, const ParetoPlan& plan) {
  const DataSet& data = *input;
  ParetoResult result;
  const std::vector<std::uint32_t> ranks = row_ranks(data, plan, result);
  std::vector<bool> mask(ranks.size());
  std::uint32_t deepest = 0;
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    mask[r] = ranks[r] > 0;
    // A true mask entry adds 1.
    result.n_kept += mask[r];
    deepest = std::max(deepest, ranks[r]);
  }
  // Ranks start at 1 and leave no gaps, since a design in front 3 has one in front 2 above it; the
  // deepest rank is therefore the number of fronts.
  result.n_fronts = deepest;
  if (!plan.rank_column) {
    // Nothing removed: the input itself is the output, shared, not copied.
    result.output = static_cast<std::size_t>(result.n_kept) == data.n_designs()
                        ? input
                        : std::make_shared<const DataSet>(data.filter_designs(mask));
    return result;
  }
  // The rank joins a copy of the registry: the input's is shared upstream.
  auto registry = std::make_shared<ParameterRegistry>(*data.registry());
  // The order of the ids is the order of the cells in a row. The new id goes last, so the rank
  // must also be the last value appended to each row below.
  std::vector<ParameterId> ids = data.column_ids();
  ids.push_back(registry->add_parameter(
      *plan.rank_column, ParameterType::EVALUATION,
      {.description = "Non-dominated front of the design (1: the Pareto front)"}));
  const std::size_t cols = data.n_columns();
  ValueBuffer values;
  // Room for the exact final size: 4 kept designs of 6 columns take 4 * 7 = 28 values.
  values.reserve(static_cast<std::size_t>(result.n_kept) * (cols + 1));
  // Walks the rows in input order, so kept designs stay in their original order and are not sorted
  // by front.
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    if (!mask[r]) continue;
    // Copies the whole input row; the line after adds one cell holding its rank. Together they
    // make the cols + 1 values per design that the constructor below is told to expect.
    values.append(data.row(r), cols);
    values.append(1, static_cast<double>(ranks[r]));
  }
  // With a rank column a new dataset is built even if every design was kept, because its width
  // differs from the input's. Name and description carry over.
  result.output = std::make_shared<const DataSet>(
      DataSetInit{.name = data.name(),
                  .description = data.description(),
                  .column_ids = std::move(ids),
                  .registry = std::move(registry)},
      std::move(values), static_cast<std::size_t>(result.n_kept), cols + 1);
  return result;
}

// Starts with a space because it is appended straight to a column name, as in "cost (minimised)".
std::string direction_text(bool minimize) { return minimize ? " (minimised)" : " (maximised)"; }

// Turns names into a ParetoPlan first, hands the plan to filter_fronts() as a task, and copies the
// counts into the metadata once the result is back.
class ParetoFilterNode : public Node<ParetoFilterNode, ParetoFilterConfig> {
 public:
  static constexpr std::string_view class_name = "ParetoFilterNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"dataset", PortType::dataset()}}; }
  static PortSchema output_ports() { return {{"output", PortType::dataset()}}; }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const ParetoFilterConfig& config = cfg();
    std::shared_ptr<const DataSet> input = dataset_input(inputs, "dataset");
    // Created before resolve(), which writes the compared objectives into it; the counts follow
    // after the task has finished.
    auto metadata = std::make_shared<ParetoFilterMetadata>();
    // Throws InvalidArgument for an unusable choice of objectives, before the task is created.
    ParetoPlan plan = resolve(config, *input, *metadata);

    // One cell per design for each objective and each limit: 1000 designs with 2 objectives and 3
    // limits make 5000.
    const std::size_t cells = input->n_designs() * (plan.columns.size() + plan.limits.size());
    // The task owns a copy of the plan and a share of the dataset. The metadata is left out of the
    // capture, so the coroutine alone writes to it.
    auto work = compute(cells, [input, plan] { return filter_fronts(input, plan); });
    ParetoResult result = co_await std::move(work);

    metadata->n_input = static_cast<std::int64_t>(input->n_designs());
    metadata->n_feasible = result.n_feasible;
    metadata->n_missing = result.n_missing;
    metadata->n_kept = result.n_kept;
    metadata->n_fronts = result.n_fronts;
    co_return NodeOutputs{{"output", NodeOutput{result.output, std::move(metadata)}}};
  }

 private:
  // Names and registry flags are resolved here, on the loop; the worker
  // only sees columns and numbers.
  static ParetoPlan resolve(const ParetoFilterConfig& config, const DataSet& data,
                            ParetoFilterMetadata& metadata) {
    ParetoPlan plan;
    if (config.objectives.empty()) {
      plan.columns = data.get_objective_columns();
      plan.minimize.assign(plan.columns.size(), true);
      // record_check accepts an empty list without knowing the dataset, so the minimum of two is
      // enforced here for the dataset's own objectives.
      if (plan.columns.size() < 2)
        throw InvalidArgument(
            "The Pareto filter needs two or more objectives: name them in 'objectives', or "
            "mark evaluations of dataset '" +
            data.name() + "' as objectives (its columns are: " + column_list(data) + ")");
    } else {
      for (const ObjectiveChoice& o : config.objectives) {
        const std::size_t col = find_column(data, o.parameter, "objectives");
        // Different names may lead to the same column, which the name check in the configuration
        // does not see. If one column were both minimised and maximised, two designs with
        // different values there could never dominate each other, and the filter would keep far
        // too many.
        for (std::size_t seen : plan.columns)
          if (seen == col)
            throw InvalidArgument("Objectives '" + column_name(data, seen) + "' and '" +
                                  o.parameter + "' are one column of dataset '" + data.name() +
                                  "'");
        plan.columns.push_back(col);
        plan.minimize.push_back(o.minimize);
      }
    }
    // Takes the name from the dataset rather than from the configuration, so the metadata reads
    // the same whichever name was used to pick the column.
    for (std::size_t j = 0; j < plan.columns.size(); ++j)
      metadata.objectives.push_back(column_name(data, plan.columns[j]) +
                                    direction_text(plan.minimize[j]));
    if (!config.ignore_constraints) {
      // Named constraints replace the registry's own limits and are not added to them: naming one
      // constraint drops the others.
      if (config.constraints.empty())
        plan.limits = registry_constraint_limits(data);
      else
        for (const ConstraintBound& c : config.constraints)
          plan.limits.push_back({find_column(data, c.parameter, "constraints"), c.lower, c.upper});
    }
    // The conversion loses nothing, as the configuration limits `fronts` to between 1 and
    // 1,000,000.
    plan.fronts = static_cast<std::uint32_t>(config.fronts);
    if (config.rank_column) {
      for (std::size_t col = 1; col < data.n_columns(); ++col)
        if (column_name(data, col) == *config.rank_column)
          throw InvalidArgument("The rank column '" + *config.rank_column +
                                "' is already a column of dataset '" + data.name() +
                                "'; choose another name in 'rank_column'");
      plan.rank_column = config.rank_column;
    }
    return plan;
  }
};

}  // namespace
}  // namespace vz::nodes

// Makes the node available under its class; the unnamed namespace hides it from other files
// otherwise.
VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::nodes::ParetoFilterNode>(); }
