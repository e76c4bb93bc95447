#pragma once

// The plug-in interface. A node plug-in is a directory holding
// `metadata.json` ({"METADATA": {"node_type": ..., "name": ..., "description":
// ..., "group": ..., "version": ..., "tags": [...]}}) and `node.so`, a shared
// library that links the framework and defines one entry point:
//
//   #include <vurozivoze/nodes/plugin.hpp>
//   VZ_NODE_PLUGIN(registrar) {
//     registrar.add_node<ScaleNode>();    // and its configuration type
//   }
//
// This header brings in everything a node type uses, `run_off_loop` for
// CPU-heavy work and the interface of trained surrogates included.
//
// The entry point hands back the plug-in interface version it was built for
// (checked before anything else is used) and a function that lists the types
// the library itself defines.

#include <cstdint>
#include <vector>

#include "vurozivoze/core/off_loop.hpp"
#include "vurozivoze/nodes/node_class.hpp"
#include "vurozivoze/nodes/portable_value.hpp"
#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz {

// The plug-in interface version. It covers exactly the headers installed
// with the SDK (below vurozivoze/): this header and every header of the
// framework it includes, directly or through others, and nothing else.
// Raise it whenever one of them changes a layout or an inline function that
// a plug-in compiles in.
inline constexpr std::uint32_t kPluginAbiVersion = 8;

// Collects the node and configuration types a plug-in defines.
class PluginRegistrar {
 public:
  // A node type, paired with its own configuration type, which is listed too
  // unless it is the base configuration itself.
  template <class T>
  void add_node() {
    nodes_.push_back(node_class_of<T>());
    using Config = typename T::config_type;
    if constexpr (!std::is_same_v<Config, NodeConfig>) add_config<Config>();
  }
  template <class C>
  void add_config() {
    for (const auto& c : configs_)
      if (c.name == C::record_name) return;
    configs_.push_back(config_class_of<C>());
  }
  // A value type of the plug-in's own, with its portable form, so that its
  // values can go to and come back from a worker process:
  //
  //   class Model : public vz::CustomValue {
  //     static constexpr std::string_view value_type_name = "Model";
  //     void encode(vz::PortableWriter& w) const;           // its contents
  //     static std::shared_ptr<const Model> decode(vz::PortableReader& r);
  //   };
  template <class T>
  void add_value_type() {
    value_types_.push_back(ValueTypeCodec{
        std::string(T::value_type_name),
        [](const CustomValue& v, PortableWriter& w) { dynamic_cast<const T&>(v).encode(w); },
        [](PortableReader& r) -> std::shared_ptr<const CustomValue> { return T::decode(r); },
        {}});
  }
  void add_node_class(NodeClass c) { nodes_.push_back(std::move(c)); }
  void add_config_class(ConfigClass c) { configs_.push_back(std::move(c)); }

  const std::vector<NodeClass>& nodes() const { return nodes_; }
  const std::vector<ConfigClass>& configs() const { return configs_; }
  const std::vector<ValueTypeCodec>& value_types() const { return value_types_; }

 private:
  std::vector<NodeClass> nodes_;
  std::vector<ConfigClass> configs_;
  std::vector<ValueTypeCodec> value_types_;
};

struct PluginEntry {
  std::uint32_t abi_version;
  void (*register_types)(PluginRegistrar& registrar);
};

// The name of the one symbol every `node.so` exports.
inline constexpr const char* kPluginEntrySymbol = "vurozivoze_plugin_entry";

}  // namespace vz

// The argument names the registrar parameter, so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VZ_NODE_PLUGIN(registrar)                                                             \
  static void vz_plugin_register_types(::vz::PluginRegistrar& registrar);                     \
  extern "C" __attribute__((visibility("default"))) const ::vz::PluginEntry*                  \
  vurozivoze_plugin_entry() {                                                                 \
    static const ::vz::PluginEntry entry{::vz::kPluginAbiVersion, &vz_plugin_register_types}; \
    return &entry;                                                                            \
  }                                                                                           \
  static void vz_plugin_register_types(::vz::PluginRegistrar& registrar)
// NOLINTEND(bugprone-macro-parentheses)
