// /noderegistry: the registered node types, as the front end offers them.
// Every answer builds the public descriptions afresh from the registry.

#include "api/routers.hpp"
#include "api/services.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz::api {
namespace {

// Answers questions about the registered node types straight from the registry, without keeping
// any state between requests. Handlers that return full descriptions collect them in a flat list
// and pass it through GroupedNodeRegistry::of, which sorts them into named groups; the others
// return a single description, a schema or plain lists of names. Handlers for one node type check
// that it is registered before they ask for its details. The handlers are ordinary functions, not
// coroutines, as nothing here has to be awaited.
struct GroupedNodeRegistry {
  OrderedMap<std::string, std::vector<NodeRegistryInfo>> groups;
  static constexpr std::string_view record_name = "GroupedNodeRegistry";
  static auto record_fields() {
    return std::tuple{
        required_field(&GroupedNodeRegistry::groups, "groups",
                       "Nodes organized by group (Input, Processing, Surrogate, etc.)")};
  }

  // Groups in the order of their first member; members keep their order.
  static GroupedNodeRegistry of(std::vector<NodeRegistryInfo> infos) {
    GroupedNodeRegistry grouped;
    // The group name is read before push_back moves the description away. Members of groups A, B,
    // A in that order become A with two entries and B with one; a group without members gets no
    // entry at all.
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
    return std::tuple{
        field(&ListNodesQuery::group, "group", "Only node types of this group"),
        field(&ListNodesQuery::query, "query", "Text searched in node type, name and description"),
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

// Gives the handlers for one node type the same NotFound message, raised before the registry is
// asked for details of a type it does not have.
void require_registered(const NodeRegistry& registry, const std::string& node_type) {
  if (!registry.contains(node_type))
    throw NotFound("Node type '" + node_type + "' not found in registry");
}

GroupedNodeRegistry list_nodes(const Services& services, const ListNodesQuery& q) {
  // An empty text or an empty tag list counts as not given. A group alone does not make it a
  // search either, since the plain listing takes the group as its filter too.
  const bool searching = (q.query && !q.query->empty()) || (q.tags && !q.tags->empty());
  return GroupedNodeRegistry::of(searching
                                     ? services.registry->search_nodes(q.query, q.group, q.tags)
                                     : services.registry->list_public_nodes(q.group));
}

NodeRegistryInfo get_node_info(const Services& services, const NodeTypePath& path) {
  require_registered(*services.registry, path.node_type);
  return services.registry->get_public_node_info(path.node_type);
}

boost::json::object get_node_schema(const Services& services, const NodeTypePath& path) {
  require_registered(*services.registry, path.node_type);
  // The schema comes from the type's configuration class, not from the public description that
  // get_node_info returns.
  return services.registry->get_config_class(path.node_type).type->schema();
}

OrderedMap<std::string, std::vector<std::string>> list_node_groups(const Services& services) {
  OrderedMap<std::string, std::vector<std::string>> groups;
  // Walking the enum's values instead of the registered types is what keeps empty groups in the
  // answer, and a new enum value shows up here by itself.
  for (const auto& [group, text] : EnumTraits<NodeGroup>::values)
    groups.insert_or_assign(std::string(text), services.registry->list_nodes(group));
  return groups;
}

// Keeps a node type if at least one input's type name contains the wanted text, with both sides in
// lower case: "DataSet" becomes "dataset" and matches "Optional[DataSet]". An empty text is found
// in every name, so it keeps the node types that have any input and drops those that have none.
GroupedNodeRegistry filter_nodes_by_input_type(const Services& services, const InputTypeQuery& q) {
  const std::string wanted = to_lower(q.input_type);
  std::vector<NodeRegistryInfo> kept;
  for (auto& info : services.registry->list_public_nodes()) {
    for (const auto& [key, type_name] : info.input_schema)
      if (to_lower(type_name).find(wanted) != std::string::npos) {
        // Moving the description out relies on list_public_nodes() handing over a list made for
        // this call.
        kept.push_back(std::move(info));
        // Needed for more than speed: info has just been moved from, and the inner loop is walking
        // its input_schema. Stopping here also keeps a type with two matching inputs from being
        // added twice.
        break;
      }
  }
  return GroupedNodeRegistry::of(std::move(kept));
}

}  // namespace

// The fixed two-part paths do not collide with the node type routes: "/{node_type}" has one part,
// and "/{node_type}/schema" ends in a different word than "list" or "by-input-type". A new route
// of two parts needs the same check.
void mount_node_registry_routes(http::App& app, const Services& services) {
  auto group = app.group("/noderegistry", {"noderegistry"});
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "",
       .name = "list_nodes",
       .summary = "List Nodes",
       .description = "Every node type, grouped by group; with `query` or `tags`, the node "
                      "types that match."},
      &list_nodes));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{node_type}",
                      .name = "get_node_info",
                      .summary = "Get Node Info",
                      .description = "The public description of one node type."},
                     &get_node_info));
  group.add(endpoint(services,
                     {.method = "GET",
                      .path = "/{node_type}/schema",
                      .name = "get_node_schema",
                      .summary = "Get Node Schema",
                      .description = "The full JSON schema of the node type's configuration.",
                      .errors = {http::on_any_error(500, "Failed to generate schema: ")}},
                     &get_node_schema));
  // The number of groups in this description is plain text, while the handler follows the enum, so
  // a change to NodeGroup has to be carried over here by hand.
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/groups/list",
       .name = "list_node_groups",
       .summary = "List Node Groups",
       .description = "Each of the six groups with its node types, empty groups included."},
      &list_node_groups));
  group.add(
      endpoint(services,
               {.method = "GET",
                .path = "/filter/by-input-type",
                .name = "filter_nodes_by_input_type",
                .summary = "Filter Nodes By Input Type",
                .description = "Node types with an input whose type name contains `input_type` "
                               "(case-insensitive), grouped by group."},
               &filter_nodes_by_input_type));
}

}  // namespace vz::api
