// The design-of-experiments node type: a dataset of designs to evaluate,
// built from design variables and their bounds by a sampling plan, the same
// for the same seed. Asked to, it takes the designs evaluated so far on an
// input and leaves them out.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/dataset_columns.hpp"
#include "common/designs.hpp"
#include "common/inputs.hpp"
#include "common/sobol.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::doe {

// Turns a node configuration into a dataset of designs in three stages. The configuration is first
// checked and flattened into a plain sampling plan, which refuses plans that would be too large or
// have too many dimensions. A worker off the event loop then draws points in the unit cube, scales
// them to the variables' bounds, drops those an existing dataset holds and numbers the rest. Back
// on the loop the dataset is returned with metadata about the run. The existing dataset and its
// column positions have to be added to the plan before the worker takes its copy.
enum class DoeMethod { LATIN_HYPERCUBE, MAXIMIN_LATIN_HYPERCUBE, SOBOL, FULL_FACTORIAL, RANDOM };

}  // namespace vz::doe

template <>
struct vz::EnumTraits<vz::doe::DoeMethod> {
  static constexpr std::string_view name = "DoeMethod";
  // These texts also appear in the result, since the metadata reports the method by its text, so
  // changing one alters both what is configured and what is reported.
  static constexpr std::array values{
      std::pair{vz::doe::DoeMethod::LATIN_HYPERCUBE, std::string_view("latin_hypercube")},
      std::pair{vz::doe::DoeMethod::MAXIMIN_LATIN_HYPERCUBE,
                std::string_view("maximin_latin_hypercube")},
      std::pair{vz::doe::DoeMethod::SOBOL, std::string_view("sobol")},
      std::pair{vz::doe::DoeMethod::FULL_FACTORIAL, std::string_view("full_factorial")},
      std::pair{vz::doe::DoeMethod::RANDOM, std::string_view("random")}};
};

namespace vz::doe {
namespace {

// The most designs one node makes (a full factorial grows fast).
constexpr std::size_t kMaxDesigns = 1'000'000;
// The most designs of a maximin plan (each candidate costs n^2 distances).
constexpr std::size_t kMaxMaximinDesigns = 10'000;
// The smallest distance between designs is reported up to this many.
constexpr std::size_t kMaxDistanceDesigns = 5'000;
// Designs equal to an earlier one to this part of each variable's range
// count as the same design.
constexpr double kSameDesign = 1e-9;

struct VariableRange {
  std::string name;
  double lower = 0;
  double upper = 1;
  // Null falls back to the node's own 'levels' when the plan is resolved, so 2 here and a node
  // value of 3 give this variable 2 values and the others 3.
  std::optional<std::int64_t> levels;

  static constexpr std::string_view record_name = "VariableRange";
  static constexpr std::string_view record_description =
      "A design variable and the interval it is sampled in.";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{
        required_field(&VariableRange::name, "name", "Name of the design variable"),
        required_field(&VariableRange::lower, "lower", "Lower bound"),
        required_field(&VariableRange::upper, "upper", "Upper bound, above the lower one"),
        field(&VariableRange::levels, "levels",
              "Values of this variable in a full factorial plan; null: the node's 'levels'")
            .at_least(1)
            .at_most(100'000)};
  }
  // Finiteness is tested first, so the order test and its message only ever see real numbers. At
  // most one error is added per variable, and when both bounds are infinite or NaN it is placed on
  // 'lower'. An upper bound strictly above the lower one also keeps the range nonzero, which the
  // key calculation divides by.
  static void record_check(VariableRange& v, FieldErrors& errors) {
    if (!std::isfinite(v.lower) || !std::isfinite(v.upper))
      errors.push_back({{std::string(std::isfinite(v.lower) ? "upper" : "lower")},
                        "Bounds must be finite numbers",
                        "value_error"});
    else if (!(v.lower < v.upper))
      errors.push_back({{std::string("upper")},
                        "Upper bound " + format_double(v.upper) + " of '" + v.name +
                            "' is not above its lower bound " + format_double(v.lower),
                        "value_error"});
  }
};

struct DoeSamplerConfig : NodeConfigOf<DoeSamplerConfig> {
  std::vector<VariableRange> variables;
  DoeMethod method = DoeMethod::LATIN_HYPERCUBE;
  std::int64_t n_samples = 10;
  std::int64_t seed = 1;
  std::int64_t maximin_candidates = 200;
  bool scramble = true;
  std::int64_t levels = 3;
  bool exclude_existing = false;
  std::optional<std::string> dataset_name;

  static constexpr std::string_view record_name = "DoeSamplerConfig";
  static auto record_fields() {
    using C = DoeSamplerConfig;
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field_null_as_default(&C::variables, "variables",
                                  "The design variables, each with its bounds; they become the "
                                  "dataset's design variables, with those bounds"),
            field(&C::method, "method",
                  "latin_hypercube: one design in each of n equal slices of every variable; "
                  "maximin_latin_hypercube: of many Latin hypercubes, the one whose closest two "
                  "designs are farthest apart; sobol: the scrambled Sobol sequence (best for a "
                  "power of two designs, at most 21 variables); full_factorial: every "
                  "combination of evenly spaced levels; random: independent uniform values"),
            field(&C::n_samples, "n_samples",
                  "How many designs to make; a full factorial plan makes every combination "
                  "instead")
                .at_least(1)
                .at_most(static_cast<std::int64_t>(kMaxDesigns)),
            field(&C::seed, "seed", "Seed of the random choices: equal seeds give equal designs"),
            field(&C::maximin_candidates, "maximin_candidates",
                  "maximin_latin_hypercube: how many Latin hypercubes to draw and compare")
                .at_least(1)
                .at_most(100'000),
            field(&C::scramble, "scramble",
                  "sobol: whether to scramble the sequence (Owen), seeded by 'seed'; unscrambled "
                  "its first point is the lower corner"),
            field(&C::levels, "levels",
                  "full_factorial: values of each variable, evenly spaced from its lower to its "
                  "upper bound (one level: the middle), unless the variable sets its own")
                .at_least(1)
                .at_most(100'000),
            field(&C::exclude_existing, "exclude_existing",
                  "Take a dataset of designs already made on the input 'existing' and leave "
                  "those designs out; the Sobol and random plans then continue their sequence "
                  "until n_samples new designs are made, and design ids continue after the "
                  "largest one there"),
            field(&C::dataset_name, "dataset_name", "Name of the dataset; null: \"doe\"")});
  }
  // Names must be unique because a variable is matched to its column in the existing dataset by
  // name alone. The error points at the later occurrence: for x, y, x it lands on index 2. An
  // empty list passes here and is refused only when the node runs.
  static void record_check(DoeSamplerConfig& c, FieldErrors& errors) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < c.variables.size(); ++i)
      if (!seen.insert(c.variables[i].name).second)
        errors.push_back(
            {{std::string("variables"), static_cast<std::int64_t>(i), std::string("name")},
             "Variable '" + c.variables[i].name + "' is named twice",
             "value_error"});
  }
};

struct DoeSamplerMetadata : NodeMetadataOf<DoeSamplerMetadata> {
  std::string method;
  // Counts the designs in the finished dataset, after exclusion. For a Latin hypercube or
  // factorial plan, adding n_excluded gives the size of the whole plan; 10 samples with 3 already
  // known report 7 and 3.
  std::int64_t n_designs = 0;
  std::int64_t n_variables = 0;
  std::int64_t n_excluded = 0;
  std::int64_t seed = 0;
  std::optional<double> min_distance;

  static constexpr std::string_view record_name = "DoeSamplerMetadata";
  static auto record_fields() {
    using M = DoeSamplerMetadata;
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{field(&M::method, "method", "The sampling plan"),
                   field(&M::n_designs, "n_designs", "Designs made"),
                   field(&M::n_variables, "n_variables", "Design variables"),
                   field(&M::n_excluded, "n_excluded",
                         "Designs left out because the input 'existing' holds them"),
                   field(&M::seed, "seed", "The seed used"),
                   field(&M::min_distance, "min_distance",
                         "Smallest distance between two designs, each variable scaled to [0, 1] "
                         "(null for one design or more than 5000)")});
  }
};

// Quantised coordinates in the unit cube: equal keys are the same design.
using DesignKey = std::vector<std::int64_t>;
// Each coordinate is mixed into the running hash in turn, with the multiplication done before the
// exclusive or, so the order of the coordinates matters and swapping two variables' values
// normally gives another hash.
struct DesignKeyHash {
  std::size_t operator()(const DesignKey& key) const noexcept {
    std::size_t h = 0;
    for (std::int64_t v : key) h = h * 1000003u ^ std::hash<std::int64_t>{}(v);
    return h;
  }
};
using DesignSet = std::unordered_set<DesignKey, DesignKeyHash>;

// What the work needs, resolved on the loop: numbers only.
struct SamplingPlan {
  DoeMethod method = DoeMethod::LATIN_HYPERCUBE;
  std::size_t n = 0;
  std::vector<std::string> names;
  // Entry j of the bounds, the levels and the existing columns belongs to names[j]; all are filled
  // in the configuration's order and must stay aligned.
  std::vector<double> lower, upper;
  std::vector<std::size_t> levels;
  std::uint64_t seed = 0;
  std::size_t candidates = 0;
  bool scramble = true;
  // Null unless existing designs are to be excluded. Being shared, it lets the plan be copied to
  // the worker without copying the dataset.
  std::shared_ptr<const DataSet> existing;
  std::vector<std::size_t> existing_columns;  // per variable
  std::string dataset_name;
};

struct Sampled {
  std::shared_ptr<const DataSet> dataset;
  std::int64_t n_excluded = 0;
  std::optional<double> min_distance;
};

// Each value becomes its position in the variable's range, counted in steps of kSameDesign and
// rounded, so the tolerance scales with the range. With bounds 0 and 10, the value 5 is 0.5 of the
// range and gives 500000000; one step there is 1e-8. `values` must hold one number per variable in
// plan order, none of them NaN, as NaN has no meaningful integer.
DesignKey key_of(const SamplingPlan& plan, const double* values) {
  DesignKey key(plan.lower.size());
  for (std::size_t j = 0; j < key.size(); ++j)
    key[j] =
        std::llround((values[j] - plan.lower[j]) / (plan.upper[j] - plan.lower[j]) / kSameDesign);
  return key;
}

// The designs of the input 'existing', by key.
DesignSet existing_designs(const SamplingPlan& plan) {
  DesignSet designs;
  if (!plan.existing) return designs;
  const std::size_t d = plan.existing_columns.size();
  std::vector<double> values(d);
  for (std::size_t r = 0; r < plan.existing->n_designs(); ++r) {
    // A row lacking any of the variables cannot be compared with a full design, so it excludes
    // nothing.
    bool complete = true;
    for (std::size_t j = 0; j < d; ++j) {
      values[j] = plan.existing->value(r, plan.existing_columns[j]);
      complete = complete && !std::isnan(values[j]);
    }
    if (complete) designs.insert(key_of(plan, values.data()));
  }
  return designs;
}

// The next `n` unit-cube points of the plan's sequence, from point `first`.
std::vector<double> continue_sequence(const SamplingPlan& plan, std::uint64_t first, std::size_t n,
                                      Random& random) {
  // The two sequences continue differently: Sobol points are addressed by their index, so `first`
  // says where to go on, while the random plan ignores `first` and draws from `random`. The caller
  // must therefore pass the same generator in every round.
  if (plan.method == DoeMethod::SOBOL)
    return sobol(first, n, plan.names.size(), plan.scramble, plan.seed);
  return uniform_random(n, plan.names.size(), random);
}

Sampled sample(const SamplingPlan& plan, const std::stop_token& stop) {
  const std::size_t d = plan.names.size();
  const DesignSet excluded = existing_designs(plan);
  Random random(plan.seed);
  std::vector<double> unit;
  // The one-shot plans produce all their points here. The Sobol and random plans leave `unit`
  // empty and fill it inside the loop, because how many points they need depends on how many get
  // excluded.
  switch (plan.method) {
    case DoeMethod::LATIN_HYPERCUBE:
      unit = latin_hypercube(plan.n, d, random);
      break;
    case DoeMethod::MAXIMIN_LATIN_HYPERCUBE:
      unit = maximin_latin_hypercube(plan.n, d, plan.candidates, random, stop);
      break;
    case DoeMethod::FULL_FACTORIAL:
      unit = full_factorial(plan.levels);
      break;
    case DoeMethod::SOBOL:
    case DoeMethod::RANDOM:
      break;
  }
  const bool sequence = plan.method == DoeMethod::SOBOL || plan.method == DoeMethod::RANDOM;

  // Scaled to the bounds; designs the input holds are left out (a sequence
  // draws on until it has n new ones: at most one per existing design).
  Sampled out;
  std::vector<double> kept;
  std::vector<double> unit_kept;
  std::size_t made = 0;
  // Counts points drawn, kept or not, so no round sees a Sobol point twice. With n = 10 and 3 of
  // the first 10 points excluded, the next round asks for 3 points starting at index 10.
  std::uint64_t next = 0;
  std::vector<double> design(d);
  while (true) {
    if (sequence) {
      const std::size_t wanted = plan.n - made;
      // Sobol coordinates use only the low 32 bits of the index, so from 2^32 on the points would
      // repeat. Stopping there also ends the loop for the random plan.
      if (wanted == 0 || next >= (std::uint64_t{1} << 32)) break;
      unit = continue_sequence(plan, next, wanted, random);
      next += wanted;
    }
    // `unit` is row-major with d values per point. The maximum only guards the division, as a plan
    // without variables is refused earlier.
    const std::size_t count = unit.size() / std::max<std::size_t>(d, 1);
    for (std::size_t i = 0; i < count; ++i) {
      // With bounds -3 and 7, a unit value of 0.25 becomes -0.5. Rounding in this sum can carry a
      // point at the edge just past its bound, hence the clamp.
      for (std::size_t j = 0; j < d; ++j)
        design[j] = std::clamp(plan.lower[j] + unit[i * d + j] * (plan.upper[j] - plan.lower[j]),
                               plan.lower[j], plan.upper[j]);
      // The key is taken from the scaled design, the same way as for the existing rows, so both
      // sides are rounded alike. The set holds only the input's designs; those made here are not
      // added to it.
      if (!excluded.empty() && excluded.contains(key_of(plan, design.data()))) {
        ++out.n_excluded;
        continue;
      }
      kept.insert(kept.end(), design.begin(), design.end());
      // Kept row for row beside the scaled designs, so that the smallest distance can be measured
      // with every variable on the same scale.
      unit_kept.insert(unit_kept.end(), unit.begin() + i * d, unit.begin() + (i + 1) * d);
      ++made;
    }
    throw_if_stopped(stop);
    // A one-shot plan is not topped up: a Latin hypercube or factorial plan that loses designs to
    // the exclusion returns fewer.
    if (!sequence) break;
  }

  // Ids continue after the existing designs', so the two can be joined.
  std::int64_t first_id = 1;
  // The whole list is searched because ids need not be sorted: 3, 8, 5 makes the new designs start
  // at 9. Without existing designs they start at 1.
  if (plan.existing)
    for (std::int64_t id : plan.existing->design_ids()) first_id = std::max(first_id, id + 1);

  auto registry = std::make_shared<ParameterRegistry>();
  // The design id takes the first column, under parameter id 0, and the variables follow in plan
  // order. The rows below must be written in the same order.
  std::vector<ParameterId> ids{0};
  for (std::size_t j = 0; j < d; ++j)
    ids.push_back(
        registry->add_parameter(plan.names[j], ParameterType::DESIGN_VARIABLE,
                                {.lower_bound = plan.lower[j], .upper_bound = plan.upper[j]}));
  ValueBuffer values;
  values.reserve(made * (d + 1));
  for (std::size_t i = 0; i < made; ++i) {
    values.append(1, static_cast<double>(first_id + static_cast<std::int64_t>(i)));
    values.append(kept.data() + i * d, d);
  }
  out.dataset = std::make_shared<const DataSet>(
      DataSetInit{.name = plan.dataset_name, .column_ids = std::move(ids), .registry = registry},
      std::move(values), made, d + 1);
  // A single design has no pair to measure, and the number of pairs grows with the square: 5000
  // designs already have about 12.5 million. Only designs made here are compared, not the existing
  // ones.
  if (made >= 2 && made <= kMaxDistanceDesigns) out.min_distance = min_distance(unit_kept, made, d);
  return out;
}

class DoeSamplerNode : public Node<DoeSamplerNode, DoeSamplerConfig> {
 public:
  static constexpr std::string_view class_name = "DoeSamplerNode";
  using Node::Node;

  // The input exists only when the configuration asks for it: every
  // declared port must be connected.
  PortSchema get_input_schema() const override {
    if (cfg().exclude_existing) return {{"existing", PortType::dataset()}};
    return {};
  }
  PortSchema get_output_schema() const override { return {{"output", PortType::dataset()}}; }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const DoeSamplerConfig& config = cfg();
    // Resolving first means an impossible configuration throws before any input is read or work is
    // started.
    SamplingPlan plan = resolve(config);
    if (config.exclude_existing) {
      plan.existing = nodes::dataset_input(inputs, "existing");
      // Looked up in the order of the plan's names, so that existing values are scaled by the
      // bounds of their own variable.
      for (const std::string& name : plan.names)
        plan.existing_columns.push_back(nodes::find_column(*plan.existing, name, "variables"));
    }
    // The plan and the stop token are captured by value: the worker then owns what it reads, and
    // `plan` here stays usable once the work is done.
    auto work = [plan, stop = stop_token()] { return sample(plan, stop); };
    auto sampling = run_off_loop(std::move(work));
    Sampled sampled = co_await std::move(sampling);

    auto metadata = std::make_shared<DoeSamplerMetadata>();
    metadata->method = std::string(enum_to_string(config.method));
    metadata->n_designs = static_cast<std::int64_t>(sampled.dataset->n_designs());
    metadata->n_variables = static_cast<std::int64_t>(plan.names.size());
    metadata->n_excluded = sampled.n_excluded;
    metadata->seed = config.seed;
    metadata->min_distance = sampled.min_distance;
    co_return NodeOutputs{{"output", NodeOutput{sampled.dataset, std::move(metadata)}}};
  }

 private:
  // Throws on limits that depend on several settings at once, which the range of a single field
  // cannot express. It leaves the existing dataset and its columns unset for the caller to fill.
  static SamplingPlan resolve(const DoeSamplerConfig& config) {
    if (config.variables.empty())
      throw InvalidArgument(
          "No design variables: add at least one to 'variables', each with its name and bounds");
    SamplingPlan plan;
    plan.method = config.method;
    plan.n = static_cast<std::size_t>(config.n_samples);
    // A negative seed wraps round to a large unsigned one, -1 becoming 2^64 - 1, so different
    // seeds stay different. The metadata reports the seed as it was configured.
    plan.seed = static_cast<std::uint64_t>(config.seed);
    plan.candidates = static_cast<std::size_t>(config.maximin_candidates);
    plan.scramble = config.scramble;
    plan.dataset_name = config.dataset_name.value_or("doe");
    // A double, because the product can exceed 64 bits: four variables of 100000 levels make 1e20
    // combinations. An integer could wrap to a small number and slip under the limit.
    double grid = 1;
    for (const VariableRange& v : config.variables) {
      plan.names.push_back(v.name);
      plan.lower.push_back(v.lower);
      plan.upper.push_back(v.upper);
      plan.levels.push_back(static_cast<std::size_t>(v.levels.value_or(config.levels)));
      grid *= static_cast<double>(plan.levels.back());
    }
    // Checked before anything is allocated. At 3 levels each, 12 variables give 531441 designs and
    // pass, while 13 give 1594323 and are refused; exactly 1000000 is still allowed.
    if (plan.method == DoeMethod::FULL_FACTORIAL && grid > static_cast<double>(kMaxDesigns))
      throw InvalidArgument("A full factorial plan of these levels has " + format_double(grid) +
                            " designs, more than the " + std::to_string(kMaxDesigns) +
                            " one node makes; use fewer levels or another method");
    // At the limit of 10000 designs each candidate has about 50 million pairs, and that cost is
    // multiplied by the number of candidates.
    if (plan.method == DoeMethod::MAXIMIN_LATIN_HYPERCUBE && plan.n > kMaxMaximinDesigns)
      throw InvalidArgument(
          "The maximin plan compares every pair of designs of each candidate, "
          "which is too slow above " +
          std::to_string(kMaxMaximinDesigns) + " designs; use latin_hypercube for " +
          std::to_string(plan.n));
    // Direction numbers exist only for this many dimensions, and the coordinate lookup does not
    // check its index, so one variable more would read past the table.
    if (plan.method == DoeMethod::SOBOL && plan.names.size() > kSobolDimensions)
      throw InvalidArgument("The Sobol plan takes at most " + std::to_string(kSobolDimensions) +
                            " variables, not " + std::to_string(plan.names.size()) +
                            "; use latin_hypercube for more");
    return plan;
  }
};

}  // namespace
}  // namespace vz::doe

VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::doe::DoeSamplerNode>(); }
