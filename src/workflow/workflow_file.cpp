/*
 * Converts workflow graphs to a portable document and back. Export first takes a snapshot of the
 * graph, then turns each node's configuration into JSON and attaches its layout position if one is
 * supplied. Import runs the other way: it checks the format, builds the nodes, connects them and
 * looks for a cycle, collecting the problems it finds with their locations in the document. The
 * graph is handed out only if that list stays empty; otherwise one ValidationError carries all of
 * them. Positions do not enter the graph and are extracted from the document separately.
 */
#include "workflow/workflow_file.hpp"

#include <unordered_map>
#include <unordered_set>

#include "nodes/registry.hpp"

namespace vz {

namespace {

// Builds an error location by appending steps to a copy of the caller's prefix, for example root
// followed by "nodes", 2, "id".
Location at(const Location& root, std::initializer_list<LocationStep> steps) {
  Location loc = root;
  loc.insert(loc.end(), steps.begin(), steps.end());
  return loc;
}

// One cycle among the connections (node ids in order, the first repeated at
// the end), or empty. Iterative depth-first search with three colours.
std::vector<std::string> find_cycle(const std::vector<std::string>& ids,
                                    const std::vector<NodeConnection>& connections) {
  std::unordered_map<std::string, std::vector<std::string>> next;
  for (const auto& c : connections) next[c.source_node_id].push_back(c.target_node_id);
  std::unordered_map<std::string, int> colour;  // 0 new, 1 on the path, 2 done
  for (const auto& start : ids) {
    if (colour[start] != 0) continue;
    // Each entry pairs a node with the index of its next edge to try. This explicit stack replaces
    // recursion, so a long chain of nodes does not deepen the call stack.
    std::vector<std::pair<std::string, std::size_t>> path{{start, 0}};
    colour[start] = 1;
    while (!path.empty()) {
      // These are references into the top entry. The colour must be set before pop_back destroys
      // it, and neither name may be used after emplace_back, which can move the entries.
      auto& [id, edge] = path.back();
      const auto& targets = next[id];
      if (edge == targets.size()) {
        colour[id] = 2;
        path.pop_back();
        continue;
      }
      // The edge index advances before any descent, so the search resumes at the following edge
      // when it returns to this node.
      const std::string target = targets[edge++];
      // Meeting a node that is still on the path closes a cycle. With a -> b -> c -> b, the path
      // is a, b, c and the target is b; copying starts at b, giving b, c, b and dropping the
      // lead-in a. A self-connection gives a, a.
      if (colour[target] == 1) {
        std::vector<std::string> cycle;
        bool in = false;
        for (const auto& [on_path, unused] : path) {
          in = in || on_path == target;
          if (in) cycle.push_back(on_path);
        }
        cycle.push_back(target);
        return cycle;
      }
      // Finished nodes are skipped, since all they lead to has been searched without finding a
      // cycle. Each node is thus entered at most once.
      if (colour[target] == 0) {
        colour[target] = 1;
        path.emplace_back(target, 0);
      }
    }
  }
  return {};
}

// An id the node routes can address as one path segment and that reads the
// same everywhere: the service's own "node_<number>" and hand-written names
// such as "load_csv" alike; no '/', no "..", nothing to escape.
bool is_addressable_node_id(std::string_view id) {
  // Refusing a leading dot rules out "." and ".." as ids, while inner dots as in "v1.2" pass. The
  // length is counted in bytes.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (const char c : id) {
    // Explicit ASCII ranges keep the result independent of the locale; bytes of non-ASCII
    // characters fail.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string positions_key(std::string_view workflow_id) {
  return "layout." + std::string(workflow_id);
}

// The registry supplies each node's type name here, so exporting from a snapshot needs neither the
// graph nor the registry.
WorkflowSnapshot snapshot_workflow(const WorkflowGraph& graph, const NodeRegistry& registry) {
  WorkflowSnapshot snapshot{
      .metadata = graph.metadata, .nodes = {}, .connections = graph.connections()};
  snapshot.nodes.reserve(graph.nodes().size());
  for (const auto& [id, node] : graph.nodes())
    snapshot.nodes.push_back({id, registry.detect_node_type(*node), node->config});
  return snapshot;
}

WorkflowFile export_workflow(const WorkflowSnapshot& snapshot,
                             const boost::json::object* positions) {
  WorkflowFile file;
  file.name = snapshot.metadata.name;
  file.description = snapshot.metadata.description;
  file.tags = snapshot.metadata.tags;
  file.nodes.reserve(snapshot.nodes.size());
  for (const auto& node : snapshot.nodes) {
    WorkflowFileNode entry{.id = node.id,
                           .type = node.type,
                           .config = node.config->to_json_object(),
                           .position = std::nullopt};
    // The positions object may be null. A node with no entry, or with a JSON null, is exported
    // without a position, and entries for ids outside the snapshot are ignored.
    if (positions)
      if (const auto* position = positions->if_contains(node.id); position && !position->is_null())
        entry.position = *position;
    file.nodes.push_back(std::move(entry));
  }
  file.connections = snapshot.connections;
  return file;
}

WorkflowFile export_workflow(const WorkflowGraph& graph, const NodeRegistry& registry,
                             const boost::json::object* positions) {
  return export_workflow(snapshot_workflow(graph, registry), positions);
}

// Gathers positions into the shape export_workflow accepts, keyed by node id. No positions at all
// gives nullopt rather than an empty object, so callers can tell that the document has no layout.
std::optional<boost::json::object> workflow_file_positions(const WorkflowFile& file) {
  boost::json::object positions;
  for (const auto& node : file.nodes)
    if (node.position) positions[node.id] = *node.position;
  if (positions.empty()) return std::nullopt;
  return positions;
}

WorkflowGraphPtr import_workflow(const WorkflowFile& file, std::string workflow_id,
                                 const NodeRegistry& registry, const Location& root) {
  FieldErrors problems;
  const auto problem = [&](Location loc, std::string message, std::string type) {
    problems.push_back(FieldError{std::move(loc), std::move(message), std::move(type)});
  };
  // Format mismatches are recorded, not thrown, so the nodes and connections are still checked and
  // reported in the same pass.
  if (file.format != kWorkflowFileFormat)
    problem(at(root, {"format"}),
            "Unknown document format '" + file.format + "'; expected '" +
                std::string(kWorkflowFileFormat) + "'",
            "unknown_format");
  if (file.format_version != kWorkflowFileVersion)
    problem(at(root, {"format_version"}),
            "Unsupported format version " + std::to_string(file.format_version) +
                "; this service reads version " + std::to_string(kWorkflowFileVersion),
            "unsupported_version");

  auto graph = std::make_shared<WorkflowGraph>(
      std::move(workflow_id),
      WorkflowMetadata{.name = file.name, .description = file.description, .tags = file.tags});

  // Nodes: every id once, every type registered, every configuration valid.
  std::unordered_set<std::string> declared;
  // Holds the same ids as the set above but in document order, which makes the starting points of
  // the cycle search, and so the reported cycle, repeatable.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < file.nodes.size(); ++i) {
    const WorkflowFileNode& node = file.nodes[i];
    const auto index = static_cast<std::int64_t>(i);
    if (node.id.empty()) {
      problem(at(root, {"nodes", index, "id"}), "Node id must not be empty", "value_error");
      continue;
    }
    if (!is_addressable_node_id(node.id)) {
      problem(at(root, {"nodes", index, "id"}),
              "Node id cannot be used in a route: use at most 128 letters, digits, '_', '-' "
              "and '.', not starting with '.'",
              "value_error");
      continue;
    }
    // The id is declared before its type and configuration are checked. A node that then fails to
    // build still counts as present, so its connections are not also reported as pointing to an
    // unknown node.
    if (!declared.insert(node.id).second) {
      problem(at(root, {"nodes", index, "id"}), "Node id '" + node.id + "' appears more than once",
              "duplicate_id");
      continue;
    }
    ids.push_back(node.id);
    if (!registry.contains(node.type)) {
      problem(at(root, {"nodes", index, "type"}), "Unknown node type '" + node.type + "'",
              "unknown_node_type");
      continue;
    }
    try {
      graph->add_node(registry.create_node(node.type, node.id, node.config));
    } catch (const ValidationError& e) {
      // Each configuration error keeps its own location behind the node's: an error at "path" in
      // the third node is reported at nodes, 2, config, path.
      for (const auto& error : e.errors()) {
        Location loc = at(root, {"nodes", index, "config"});
        loc.insert(loc.end(), error.loc.begin(), error.loc.end());
        problem(std::move(loc), error.msg, error.type);
      }
    } catch (const std::exception& e) {
      problem(at(root, {"nodes", index, "config"}), e.what(), "value_error");
    }
  }

  // Connections: both ends declared, port types fitting (checked only
  // between nodes that could be built), no duplicates, no cycle.
  std::vector<NodeConnection> usable;
  for (std::size_t i = 0; i < file.connections.size(); ++i) {
    const NodeConnection& c = file.connections[i];
    const auto index = static_cast<std::int64_t>(i);
    bool ends_known = true;
    // Both ends are tested before moving on, so a connection with two unknown ends yields two
    // problems.
    for (const auto& [end, id] : {std::pair{"source_node_id", &c.source_node_id},
                                  std::pair{"target_node_id", &c.target_node_id}}) {
      if (!declared.contains(*id)) {
        problem(at(root, {"connections", index, end}), "Node '" + *id + "' is not in the document",
                "unknown_node");
        ends_known = false;
      }
    }
    if (!ends_known) continue;
    // Recorded before the check for built nodes, so the cycle search also covers connections of
    // nodes whose type or configuration was rejected.
    usable.push_back(c);
    if (!graph->get_node(c.source_node_id) || !graph->get_node(c.target_node_id)) continue;
    try {
      graph->add_connection(c);
    } catch (const std::exception& e) {
      problem(at(root, {"connections", index}), e.what(), "invalid_connection");
    }
  }
  // At most one cycle is reported, for example 'a' -> 'b' -> 'a'. It is located at the whole
  // connection list because no single connection is the cause.
  if (const auto cycle = find_cycle(ids, usable); !cycle.empty()) {
    std::string path;
    for (const auto& id : cycle) path += (path.empty() ? "'" : " -> '") + id + "'";
    problem(at(root, {"connections"}), "The connections form a cycle: " + path, "cycle");
  }

  // The only deliberate throw for document problems; the partly built graph is released with it.
  if (!problems.empty()) throw ValidationError(std::string(WorkflowFile::record_name), problems);
  return graph;
}

}  // namespace vz
