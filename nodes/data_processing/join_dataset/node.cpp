// Joining datasets: several datasets connected to one list input become one,
// either stacked (designs of all inputs, columns matched by parameter name)
// or joined on the design id (columns of all inputs side by side).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/compute.hpp"
#include "common/inputs.hpp"
#include "data_processing/join_dataset/join.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::nodes {
// Chooses between stack_rows and join_columns.
enum class JoinMode { STACK, COLUMNS };
}  // namespace vz::nodes

namespace vz {
// A specialisation must be declared in a namespace enclosing the template and before anything
// instantiates it, hence the step out to `vz` ahead of the configuration that uses both enums.
template <>
struct EnumTraits<nodes::JoinMode> {
  static constexpr std::string_view name = "JoinMode";
  static constexpr std::array values{
      std::pair{nodes::JoinMode::STACK, std::string_view("stack")},
      std::pair{nodes::JoinMode::COLUMNS, std::string_view("columns")}};
};
template <>
struct EnumTraits<nodes::JoinHow> {
  static constexpr std::string_view name = "JoinHow";
  static constexpr std::array values{std::pair{nodes::JoinHow::INNER, std::string_view("inner")},
                                     std::pair{nodes::JoinHow::LEFT, std::string_view("left")},
                                     std::pair{nodes::JoinHow::OUTER, std::string_view("outer")}};
};
}  // namespace vz

namespace vz::nodes {
namespace {

// Not every setting matters in each mode: `how` is handed only to join_columns and
// `renumber_designs` only to stack_rows, so the other mode ignores it without an error.
struct JoinDatasetConfig : NodeConfigOf<JoinDatasetConfig> {
  JoinMode mode = JoinMode::STACK;
  JoinHow how = JoinHow::INNER;
  bool renumber_designs = false;
  std::optional<std::string> dataset_name;

  static constexpr std::string_view record_name = "JoinDatasetConfig";
  static auto record_fields() {
    using C = JoinDatasetConfig;
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::mode, "mode",
                  "stack: the designs of every input one after another, columns matched by "
                  "parameter name and missing cells NaN; columns: one row per design id with the "
                  "columns of every input"),
            field(&C::how, "how",
                  "columns mode: which design ids are kept; inner: those in every input; left: "
                  "those of the first input; outer: those of any input"),
            field(&C::renumber_designs, "renumber_designs",
                  "stack mode: give the designs new ids 1..n in output order (inputs' ids may "
                  "collide)"),
            field(&C::dataset_name, "dataset_name",
                  "Name of the joined dataset; null: the inputs' names joined by ' + '")});
  }
};

class JoinDatasetNode : public Node<JoinDatasetNode, JoinDatasetConfig> {
 public:
  static constexpr std::string_view class_name = "JoinDatasetNode";
  using Node::Node;

  // One connection per dataset: the list collects them in connection order.
  static PortSchema input_ports() { return {{"datasets", PortType::list_of(PortType::dataset())}}; }
  static PortSchema output_ports() { return {{"output", PortType::dataset()}}; }

  // Collects the inputs, returns early where there is nothing to change, and otherwise builds the
  // layout before starting the matrix work that depends on it. A lone dataset in columns mode with
  // no new name is passed on whatever `how` says, since each of the three joins would keep all its
  // designs.
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const JoinDatasetConfig& config = cfg();
    std::vector<std::shared_ptr<const DataSet>> datasets = dataset_list_input(inputs, "datasets");
    // Has to come before the shortcut and the join, which both read the first dataset.
    if (datasets.empty())
      throw InvalidArgument(
          "Nothing to join: connect one or more datasets to the 'datasets' input");

    // A single input needing no change is passed on as it is.
    if (datasets.size() == 1 && !config.dataset_name &&
        !(config.mode == JoinMode::STACK && config.renumber_designs))
      co_return NodeOutputs{{"output", NodeOutput{datasets.front()}}};

    std::string name;
    // Names "a" and "b" give "a + b"; the separator is left out while the text is still empty.
    for (const auto& data : datasets) name += (name.empty() ? "" : " + ") + data->name();
    name = config.dataset_name.value_or(name);

    // Registries live on the loop: the layout is built here, the matrix
    // wherever the size says.
    auto layout = std::make_shared<const JoinLayout>(join_layout(datasets));
    // The size of the work is the cells read, not those written: 100 designs by 5 columns plus 50
    // by 4 make 700. The result can be larger, for instance when stacked inputs share few columns.
    std::size_t cells = 0;
    for (const auto& data : datasets) cells += data->n_designs() * data->n_columns();
    const JoinMode mode = config.mode;
    const JoinHow how = config.how;
    const bool renumber = config.renumber_designs;
    // Everything is captured by value. The copied shared pointers keep the datasets and the layout
    // alive until the work ends, and the stop token is fetched here and handed to whichever join
    // runs.
    auto work = compute(cells, [datasets, layout, mode, how, renumber, name, stop = stop_token()] {
      std::size_t rows = 0;
      // A statement of its own because the join sets `rows`, which the constructor below takes as
      // an argument; the order in which arguments are evaluated would otherwise decide what it
      // sees.
      ValueBuffer values = mode == JoinMode::STACK
                               ? stack_rows(datasets, *layout, renumber, rows, stop)
                               : join_columns(datasets, *layout, how, rows, stop);
      // Ids, registry and width all come from one layout, so each column id is known to the
      // registry and the width matches the matrix that was filled.
      return std::make_shared<const DataSet>(
          DataSetInit{.name = name, .column_ids = layout->column_ids, .registry = layout->registry},
          std::move(values), rows, layout->column_ids.size());
    });
    std::shared_ptr<const DataSet> joined = co_await std::move(work);
    co_return NodeOutputs{{"output", NodeOutput{std::move(joined)}}};
  }
};

}  // namespace
}  // namespace vz::nodes

VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::nodes::JoinDatasetNode>(); }
