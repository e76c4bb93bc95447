// /noderegistry: the registered node types, as the front end offers them.
// Every answer builds the public descriptions afresh from the registry.
#include <boost/asio/awaitable.hpp>

#include "api/routers.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

struct GroupedNodeRegistry {
  OrderedMap<std::string, std::vector<NodeRegistryInfo>> groups;
  static constexpr std::string_view record_name = "GroupedNodeRegistry";
  static auto record_fields() {
    return std::tuple{required_field(&GroupedNodeRegistry::groups, "groups",
                                     "Nodes organized by group (Input, Processing, Surrogate, etc.)")};
  }

  // Groups in the order of their first member; members keep their order.
  static GroupedNodeRegistry of(std::vector<NodeRegistryInfo> infos) {
    GroupedNodeRegistry grouped;
    for (auto& info : infos)
      grouped.groups[std::string(enum_to_string(info.group))].push_back(std::move(info));
    return grouped;
  }
};

struct ListNodesQuery {
  std::optional<NodeGroup> group;
  std::optional<std::string> query;
  std::optional<std::vector<std::string>> tags;
  static constexpr std::string_view record_name = "ListNodesQuery";
  static auto record_fields() {
    return std::tuple{field(&ListNodesQuery::group, "group", "Only node types of this group"),
                      field(&ListNodesQuery::query, "query",
                            "Text searched in node type, name and description"),
                      field(&ListNodesQuery::tags, "tags",
                            "Only node types with one of these tags (repeat the parameter)")};
  }
};

struct NodeTypePath {
  std::string node_type;
  static constexpr std::string_view record_name = "NodeTypePath";
  static auto record_fields() {
    return std::tuple{required_field(&NodeTypePath::node_type, "node_type", "The node type")};
  }
};

struct InputTypeQuery {
  std::string input_type;
  static constexpr std::string_view record_name = "InputTypeQuery";
  static auto record_fields() {
    return std::tuple{required_field(&InputTypeQuery::input_type, "input_type",
                                     "The input type to filter by (e.g., 'DataSet', 'list')")};
  }
};

const NodeRegistry& registry() { return get_node_registry(); }

void require_registered(const std::string& node_type) {
  if (!registry().contains(node_type))
    throw NotFound("Node type '" + node_type + "' not found in registry");
}

awaitable<GroupedNodeRegistry> list_nodes(const ListNodesQuery& q) {
  const bool searching = (q.query && !q.query->empty()) || (q.tags && !q.tags->empty());
  co_return GroupedNodeRegistry::of(searching ? registry().search_nodes(q.query, q.group, q.tags)
                                              : registry().list_public_nodes(q.group));
}

awaitable<NodeRegistryInfo> get_node_info(const NodeTypePath& path) {
  require_registered(path.node_type);
  co_return registry().get_public_node_info(path.node_type);
}

awaitable<boost::json::object> get_node_schema(const NodeTypePath& path) {
  require_registered(path.node_type);
  co_return registry().get_config_class(path.node_type).type->schema();
}

awaitable<OrderedMap<std::string, std::vector<std::string>>> list_node_groups() {
  OrderedMap<std::string, std::vector<std::string>> groups;
  for (const auto& [group, text] : EnumTraits<NodeGroup>::values)
    groups.insert_or_assign(std::string(text), registry().list_nodes(group));
  co_return groups;
}

awaitable<GroupedNodeRegistry> filter_nodes_by_input_type(const InputTypeQuery& q) {
  const std::string wanted = to_lower(q.input_type);
  std::vector<NodeRegistryInfo> kept;
  for (auto& info : registry().list_public_nodes()) {
    for (const auto& [key, type_name] : info.input_schema)
      if (to_lower(type_name).find(wanted) != std::string::npos) {
        kept.push_back(std::move(info));
        break;
      }
  }
  co_return GroupedNodeRegistry::of(std::move(kept));
}

}  // namespace

void mount_node_registry_routes(http::App& app) {
  auto group = app.group("/noderegistry", {"noderegistry"});
  group.add(http::endpoint<ListNodesQuery, http::NoBody, GroupedNodeRegistry>(
      {.method = "GET",
       .path = "",
       .name = "list_nodes",
       .summary = "List Nodes",
       .description = "Every node type, grouped by group; with `query` or `tags`, the node "
                      "types that match."},
      &list_nodes));
  group.add(http::endpoint<NodeTypePath, http::NoBody, NodeRegistryInfo>(
      {.method = "GET",
       .path = "/{node_type}",
       .name = "get_node_info",
       .summary = "Get Node Info",
       .description = "The public description of one node type."},
      &get_node_info));
  group.add(http::endpoint<NodeTypePath, http::NoBody, boost::json::object>(
      {.method = "GET",
       .path = "/{node_type}/schema",
       .name = "get_node_schema",
       .summary = "Get Node Schema",
       .description = "The full JSON schema of the node type's configuration.",
       .errors = {http::on_error(ErrorKind::NotFound, 404),
                  http::on_any_error(500, "Failed to generate schema: ")}},
      &get_node_schema));
  group.add(http::endpoint<http::NoParams, http::NoBody,
                           OrderedMap<std::string, std::vector<std::string>>>(
      {.method = "GET",
       .path = "/groups/list",
       .name = "list_node_groups",
       .summary = "List Node Groups",
       .description = "Each of the six groups with its node types, empty groups included."},
      &list_node_groups));
  group.add(http::endpoint<InputTypeQuery, http::NoBody, GroupedNodeRegistry>(
      {.method = "GET",
       .path = "/filter/by-input-type",
       .name = "filter_nodes_by_input_type",
       .summary = "Filter Nodes By Input Type",
       .description = "Node types with an input whose type name contains `input_type` "
                      "(case-insensitive), grouped by group."},
      &filter_nodes_by_input_type));
}

}  // namespace vz::api
