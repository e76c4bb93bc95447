// The design-pool node type: one run of the external CAD tool as a dataset,
// fetched through the service's shared client, and the run list for the
// front end's run picker.
#include <algorithm>

#include "integrations/viruvi_bridge.hpp"
#include "integrations/viruvi_client.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::viruvi_data {
namespace {

// run_id may stay empty while the node is being set up: _execute_impl is what insists on it, and
// runs() doesn't read this configuration, so the runs can be listed before one is chosen.
struct ViruviDataConfig : NodeConfigOf<ViruviDataConfig> {
  std::optional<std::int64_t> run_id;
  std::optional<std::string> dataset_name;
  // Compared with a design's state by exact equality, case included; an entry that no design's
  // state equals matches nothing.
  std::vector<std::string> design_states;

  static constexpr std::string_view record_name = "ViruviDataConfig";
  static auto record_fields() {
    // The base fields are joined in first, so the settings common to all nodes stay part of this
    // record.
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&ViruviDataConfig::run_id, "run_id",
                  "The run whose design pool is loaded (the runs endpoint lists them)"),
            field(&ViruviDataConfig::dataset_name, "dataset_name",
                  "Name of the dataset; unset: run_<run_id>"),
            field(&ViruviDataConfig::design_states, "design_states",
                  "Keep only designs in these states (e.g. completed); empty: every design")});
  }
};

struct ViruviDataMetadata : NodeMetadataOf<ViruviDataMetadata> {
  std::int64_t run_id = 0;
  std::int64_t n_designs = 0;
  // Counted on the fetched pool before conversion, while n_designs is read from the finished
  // dataset.
  std::int64_t designs_skipped = 0;
  std::int64_t n_design_variables = 0;
  std::int64_t n_evaluations = 0;
  std::int64_t n_constraints = 0;

  static constexpr std::string_view record_name = "ViruviDataMetadata";
  static auto record_fields() {
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{
            field(&ViruviDataMetadata::run_id, "run_id", "The run loaded"),
            field(&ViruviDataMetadata::n_designs, "n_designs", "Designs in the dataset"),
            field(&ViruviDataMetadata::designs_skipped, "designs_skipped",
                  "Designs left out for their state"),
            field(&ViruviDataMetadata::n_design_variables, "n_design_variables",
                  "Design variables of the run"),
            field(&ViruviDataMetadata::n_evaluations, "n_evaluations", "Evaluations of the run"),
            field(&ViruviDataMetadata::n_constraints, "n_constraints", "Constraints of the run")});
  }
};

// Takes no input port, since its data comes from the tool through the shared client. An execution
// checks run_id, fetches the pool, filters it by state, converts it off the event loop and returns
// the dataset together with its metadata. The runs route goes through the same client.
class ViruviDataNode : public Node<ViruviDataNode, ViruviDataConfig> {
 public:
  static constexpr std::string_view class_name = "ViruviDataNode";
  using Node::Node;

  static PortSchema input_ports() { return {}; }
  static PortSchema output_ports() { return {{"output", PortType::dataset()}}; }

  // The service's client, which it gives its nodes through their environment.
  std::shared_ptr<ViruviClient> shared_client() const {
    // A node with no environment and one whose environment holds no client both give null here, so
    // the one check below covers both.
    const auto shared = environment() ? environment()->find<SharedViruviClient>() : nullptr;
    if (!shared)
      throw InternalError("This node can reach the tool only inside the service's workflows");
    return shared->get();
  }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    // Copied into the coroutine frame, so the values read after each co_await are those the run
    // started with.
    const ViruviDataConfig config = cfg();
    if (!config.run_id)
      throw InvalidArgument("No run is chosen: set run_id (GET runs lists the tool's runs)");
    // The tool's failures pass on with the client's message.
    auto client = shared_client();
    DesignsOfRun pool = co_await client->get_design_pool_data(*config.run_id);

    auto metadata = std::make_shared<ViruviDataMetadata>();
    metadata->run_id = *config.run_id;
    // The pool is moved into the conversion callable further down, so its counts have to be taken
    // before that.
    metadata->n_design_variables = static_cast<std::int64_t>(pool.design_variables.size());
    metadata->n_evaluations = static_cast<std::int64_t>(pool.evaluations.size());
    metadata->n_constraints = static_cast<std::int64_t>(pool.constraints.size());
    // Taken before the filter so that the difference afterwards is what it dropped: 10 designs
    // with 7 left give 3 skipped, and with no filter the difference is 0.
    const std::size_t total = pool.designs.size();
    // Without this test an empty list would match no state and every design would be erased.
    if (!config.design_states.empty())
      std::erase_if(pool.designs, [&](const Design& d) {
        return std::find(config.design_states.begin(), config.design_states.end(), d.state) ==
               config.design_states.end();
      });
    metadata->designs_skipped = static_cast<std::int64_t>(total - pool.designs.size());

    // Run 42 with dataset_name unset gives run_42; a name that is set is used as it stands, even
    // an empty one.
    const std::string name = config.dataset_name.value_or("run_" + std::to_string(*config.run_id));
    // A large pool is converted on the worker pool. Each awaitable and its
    // callable in a statement of its own (g++ 12 destroys temporaries of a
    // co_await expression twice).
    auto convert = [pool = std::move(pool), name] {
      // The callable owns the pool and the name, so the worker thread reads nothing that belongs
      // to this coroutine's locals.
      return std::make_shared<const DataSet>(viruvi_to_dataset(pool, name));
    };
    auto converting = run_off_loop(std::move(convert));
    std::shared_ptr<const DataSet> dataset = co_await std::move(converting);
    // Read before the return statement moves the dataset into the outputs.
    metadata->n_designs = static_cast<std::int64_t>(dataset->n_designs());
    co_return NodeOutputs{{"output", NodeOutput{std::move(dataset), std::move(metadata)}}};
  }

  // GET /workflows/{workflow_id}/viruvi_data/{node_id}/runs
  static std::vector<NodeRoute> routes() {
    return {node_route<&ViruviDataNode::runs>(
        {.path = "runs",
         .method = "get",
         .summary = "List the tool's runs",
         .description = "The runs whose design pools this node can load, for choosing run_id."})};
  }
  // Needs the environment but no run_id, so it also answers for a node not yet configured; the
  // client's failures pass on to the caller.
  boost::asio::awaitable<DesignRuns> runs() {
    auto client = shared_client();
    co_return co_await client->get_design_pools();
  }
};

}  // namespace
}  // namespace vz::viruvi_data

VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::viruvi_data::ViruviDataNode>(); }
