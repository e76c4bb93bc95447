#include "nodes/node_config.hpp"

#include "core/json_reader.hpp"

namespace vz {

void NodeConfig::write_json(JsonWriter& w) const { write_record(w, *this); }

const ConfigType& NodeConfig::config_type() const { return config_type_of<NodeConfig>(); }

boost::json::object NodeConfig::to_json_object() const {
  std::string text;
  JsonWriter w(text);
  write_json(w);
  return parse_json(text).as_object();
}

}  // namespace vz
