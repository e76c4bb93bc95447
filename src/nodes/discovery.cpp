// Plug-in discovery: scanning node directories, loading their two units and
// registering what they define.
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/paths.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/log.hpp"
#include "vurozivoze/core/text.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogger = "vurozivoze.nodes.registry";

enum class Mode { BuiltIn, Custom };

// A failure to load one unit (the library, or its entry point), as opposed
// to a unit that simply does not define what a plug-in needs.
class UnitLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the metadata unit; absent when it defines no METADATA. A file that
// is not JSON, or whose METADATA is not a valid NodeMetadata, is a unit that
// fails to load, with a message that names the file and what is wrong.
std::optional<NodeMetadata> load_metadata(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  boost::json::value doc;
  try {
    doc = parse_json(text.str());
  } catch (const JsonParseError& e) {
    throw std::runtime_error("invalid JSON in " + file.string() + ": " + e.what());
  }
  const auto* obj = doc.if_object();
  if (!obj) return std::nullopt;
  const auto* metadata = obj->if_contains("METADATA");
  if (!metadata) return std::nullopt;
  try {
    return record_from_json<NodeMetadata>(*metadata);
  } catch (const ValidationError& e) {
    std::string problems;
    for (const auto& error : e.errors()) {
      if (!problems.empty()) problems += "; ";
      problems += (error.loc.empty() ? std::string("METADATA") : location_text(error.loc)) + ": " +
                  error.msg;
    }
    throw std::runtime_error("invalid METADATA in " + file.string() + ": " + problems);
  }
}

// Loads a node library and lists the types it defines. The library stays
// loaded for the life of the process once one of its types is registered.
// The type lists hold code of the library, so they go before the library does.
struct LoadedUnit {
  LoadedUnit() = default;
  LoadedUnit(const LoadedUnit&) = delete;
  LoadedUnit& operator=(const LoadedUnit&) = delete;
  ~LoadedUnit() {
    types = PluginRegistrar{};
    if (handle && !keep) dlclose(handle);
  }
  void* handle = nullptr;
  PluginRegistrar types;
  bool keep = false;
};

void load_node_unit(const fs::path& file, LoadedUnit& unit) {
  dlerror();
  unit.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!unit.handle) {
    const char* why = dlerror();
    throw UnitLoadError(why ? why : ("cannot load " + file.string()));
  }
  using EntryFn = const PluginEntry* (*)();
  auto entry = reinterpret_cast<EntryFn>(dlsym(unit.handle, kPluginEntrySymbol));
  if (!entry) return;  // defines no plug-in types
  const PluginEntry* info = entry();
  if (!info || info->abi_version != kPluginAbiVersion)
    throw UnitLoadError(
        file.string() + ": symbol " + kPluginEntrySymbol + " reports plug-in interface version " +
        std::to_string(info ? info->abi_version : 0) + ", the service expects " +
        std::to_string(kPluginAbiVersion) + "; rebuild the plug-in against this service");
  info->register_types(unit.types);
}

// The node type whose name sorts last (a later one wins a tie).
const NodeClass* pick_last_by_name(const std::vector<NodeClass>& candidates) {
  const NodeClass* chosen = nullptr;
  for (const auto& c : candidates)
    if (!chosen || c.name >= chosen->name) chosen = &c;
  return chosen;
}

void try_load_node(NodeRegistry& registry, const fs::path& node_dir, Mode mode) {
  const std::string dir_text = node_dir.string();
  const fs::path metadata_file = node_dir / "metadata.json";
  const fs::path node_file = node_dir / "node.so";
  std::error_code ec;
  if (!fs::exists(metadata_file, ec) || !fs::exists(node_file, ec)) return;

  LoadedUnit unit;
  try {
    const auto metadata = load_metadata(metadata_file);
    if (!metadata) return;
    load_node_unit(node_file, unit);
    // The node type is chosen by name; its configuration type is always its
    // own, never chosen apart from it. A node type on the base configuration
    // brings no configuration type of the unit's own and is passed over.
    const NodeClass* node_class = pick_last_by_name(unit.types.nodes());
    if (!node_class) return;
    const ConfigClass* config_class = &node_class->config_class;
    if (!config_class->is_node_config || config_class->name == NodeConfig::record_name) return;
    const std::string& node_type = metadata->node_type;
    if (registry.contains(node_type)) {
      if (mode == Mode::Custom) {
        log_warning(kLogger, "Skipping custom node '" + node_type + "' from " + dir_text +
                                 ": conflicts with built-in node (built-in takes precedence)");
        return;
      }
      log_error(kLogger, "Duplicate built-in node '" + node_type + "' found in " + dir_text);
    }
    try {
      registry.register_node(node_type, *node_class, *config_class, *metadata, node_dir);
      unit.keep = true;
      // Only a unit that stays loaded may lend its codecs.
      for (ValueTypeCodec codec : unit.types.value_types()) {
        codec.plugin_dir = dir_text;
        registry.add_value_codec(std::move(codec));
      }
    } catch (const InvalidArgument& e) {
      if (mode == Mode::Custom)
        log_warning(kLogger, "Failed to register custom node from " + dir_text + ": " + e.what());
      else
        log_error(kLogger, "Failed to register built-in node from " + dir_text + ": " + e.what());
      return;
    }
    if (mode == Mode::Custom)
      log_info(kLogger, "Registered custom node: " + node_type + " from " + dir_text);
    else
      log_debug(kLogger, "Registered built-in node: " + node_type);
  } catch (const std::exception& e) {
    if (mode == Mode::Custom) {
      log_warning(kLogger, "Failed to load custom node from " + dir_text + ": " + e.what());
    } else if (!dynamic_cast<const UnitLoadError*>(&e)) {
      // A built-in library that cannot be loaded at all (a missing
      // dependency) is passed over silently.
      log_debug(kLogger, "Failed to load node from " + dir_text + ": " + e.what());
    }
  }
}

void scan_root(NodeRegistry& registry, const fs::path& root, Mode mode) {
  std::error_code ec;
  for (const auto& category : fs::directory_iterator(root, ec)) {
    const std::string category_name = category.path().filename().string();
    if (!category.is_directory(ec) || category_name.starts_with("_") || category_name == "registry")
      continue;
    std::error_code inner;
    for (const auto& node_dir : fs::directory_iterator(category.path(), inner)) {
      if (!node_dir.is_directory(inner) || node_dir.path().filename().string().starts_with("_"))
        continue;
      try_load_node(registry, node_dir.path(), mode);
    }
  }
}

}  // namespace

void discover_nodes(NodeRegistry& registry, const fs::path& builtin_dir,
                    const std::string& nodes_dir_setting) {
  log_info(kLogger, "Discovering built-in nodes from: " + builtin_dir.string());
  scan_root(registry, builtin_dir, Mode::BuiltIn);
  log_info(kLogger,
           "Registered " + std::to_string(registry.list_nodes().size()) + " built-in nodes");

  // Only an empty setting says so; one of blanks and colons names no
  // directory and is passed over without a word.
  if (nodes_dir_setting.empty()) {
    log_debug(kLogger, "No custom node directories specified in VUROZIVOZE_NODES_DIR");
    return;
  }
  std::size_t start = 0;
  while (start <= nodes_dir_setting.size()) {
    const std::size_t colon = nodes_dir_setting.find(':', start);
    const std::string piece =
        trim(std::string_view(nodes_dir_setting)
                 .substr(start, colon == std::string::npos ? colon : colon - start));
    start = colon == std::string::npos ? nodes_dir_setting.size() + 1 : colon + 1;
    if (piece.empty()) continue;
    std::error_code ec;
    if (!fs::exists(piece, ec)) {
      log_warning(kLogger, "Custom nodes directory does not exist: " + piece);
      continue;
    }
    if (!fs::is_directory(piece, ec)) {
      log_warning(kLogger, "Custom nodes path is not a directory: " + piece);
      continue;
    }
    log_info(kLogger, "Discovering custom nodes from: " + piece);
    const std::size_t before = registry.list_nodes().size();
    scan_root(registry, piece, Mode::Custom);
    log_info(kLogger, "Registered " + std::to_string(registry.list_nodes().size() - before) +
                          " custom nodes from " + piece);
  }
}

fs::path builtin_nodes_directory() {
  if (auto resources = resource_directory()) return *resources / "nodes";
  return framework_directory() / "nodes";
}

void load_plugin_directory(NodeRegistry& registry, const fs::path& node_dir) {
  const std::string dir_text = node_dir.string();
  LoadedUnit unit;
  try {
    const auto metadata = load_metadata(node_dir / "metadata.json");
    if (!metadata) throw std::runtime_error("its metadata.json defines no METADATA");
    if (registry.contains(metadata->node_type)) return;
    load_node_unit(node_dir / "node.so", unit);
    const NodeClass* node_class = pick_last_by_name(unit.types.nodes());
    if (!node_class) throw std::runtime_error("its node.so defines no node type");
    registry.register_node(metadata->node_type, *node_class, node_class->config_class, *metadata,
                           node_dir);
    unit.keep = true;
    for (ValueTypeCodec codec : unit.types.value_types()) {
      codec.plugin_dir = dir_text;
      registry.add_value_codec(std::move(codec));
    }
  } catch (const std::exception& e) {
    throw InvalidArgument("Cannot load the plug-in in " + dir_text + ": " + e.what());
  }
}

void discover_and_register_nodes(NodeRegistry& registry, const std::string& nodes_dir_setting) {
  discover_nodes(registry, builtin_nodes_directory(), nodes_dir_setting);
}

}  // namespace vz
