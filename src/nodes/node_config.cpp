#include "vurozivoze/nodes/node_config.hpp"

namespace vz {

void NodeConfig::write_json(JsonWriter& w) const { write_record(w, *this); }

const ConfigType& NodeConfig::config_type() const { return config_type_of<NodeConfig>(); }

boost::json::object NodeConfig::to_json_object() const {
  // Built as a tree: NaN and infinities keep their values (text would make
  // them null), so they reach cache keys and merged configurations intact.
  return build_json_value([this](JsonWriter& w) { write_json(w); }).as_object();
}

}  // namespace vz
