// A test node type with a value type of its own: a label and a few numbers,
// with its portable form registered beside the node type.
#include "vurozivoze/nodes/plugin.hpp"

namespace {

class TaggedValue : public vz::CustomValue {
 public:
  static constexpr std::string_view value_type_name = "TaggedValue";
  TaggedValue(std::string label, std::vector<double> numbers)
      : label(std::move(label)), numbers(std::move(numbers)) {}

  std::string type_name() const override { return std::string(value_type_name); }
  void write_json(vz::JsonWriter& w) const override {
    w.begin_object();
    w.key("label");
    w.string(label);
    w.key("numbers");
    w.begin_array();
    for (double x : numbers) w.number(x);
    w.end_array();
    w.end_object();
  }
  void encode(vz::PortableWriter& w) const {
    w.string(label);
    w.doubles(numbers);
  }
  static std::shared_ptr<const TaggedValue> decode(vz::PortableReader& r) {
    std::string label = r.string();
    return std::make_shared<const TaggedValue>(std::move(label), r.doubles());
  }

  std::string label;
  std::vector<double> numbers;
};

struct TaggedConfig : vz::NodeConfigOf<TaggedConfig> {
  std::string label = "tag";
  static constexpr std::string_view record_name = "TaggedConfig";
  static auto record_fields() {
    return std::tuple_cat(NodeConfig::record_fields(),
                          std::tuple{vz::field(&TaggedConfig::label, "label", "The label")});
  }
};

// Tags its input number: the value holds the label and the number, its
// third and its negative zero (bits a lossy form would change).
class TaggedNode : public vz::Node<TaggedNode, TaggedConfig> {
 public:
  static constexpr std::string_view class_name = "TaggedNode";
  using Node::Node;
  static vz::PortSchema input_ports() { return {{"value", vz::PortType::float_()}}; }
  static vz::PortSchema output_ports() { return {{"output", vz::PortType::plain("TaggedValue")}}; }
  boost::asio::awaitable<vz::NodeOutputs> _execute_impl(const vz::InputMap& inputs) override {
    const double x = *inputs.at("value").get_if<double>();
    auto value =
        std::make_shared<const TaggedValue>(cfg().label, std::vector<double>{x, x / 3.0, -0.0});
    co_return vz::NodeOutputs{
        {"output", vz::NodeOutput{vz::NodeValue(std::shared_ptr<const vz::CustomValue>(value))}}};
  }
};

}  // namespace

VZ_NODE_PLUGIN(registrar) {
  registrar.add_node<TaggedNode>();
  registrar.add_value_type<TaggedValue>();
}
