/*
 * Keeps a workflow's nodes and connections in step and derives reachability, the cycle check and
 * the execution order from them. A connection is held in three places: connections_ keeps its
 * order, connection_keys_ answers the duplicate check, and the target node's inputs are what a run
 * reads. Adding a connection writes all three, and removing it or its source node must clear all
 * three. Each structural change that succeeds ends in structure_changed(), which drops the cached
 * order. The graph walks build their adjacency afresh from connections_ on each call, so only the
 * order can go stale.
 */
#include "workflow/graph.hpp"

#include <deque>
#include <unordered_map>

#include "vurozivoze/core/errors.hpp"

namespace vz {

WorkflowGraph::WorkflowGraph(std::string workflow_id, WorkflowMetadata metadata)
    : workflow_id(std::move(workflow_id)), metadata(std::move(metadata)) {}

WorkflowGraph::~WorkflowGraph() {
  // Callbacks run in the order they were given, while the members still exist; a shared_ptr to the
  // graph can no longer be obtained here.
  for (auto& callback : on_release_) callback();
}

void WorkflowGraph::when_released(std::function<void()> callback) {
  on_release_.push_back(std::move(callback));
}

void WorkflowGraph::structure_changed() {
  // Without this, get_execution_order() would go on returning an order that lacks new nodes or
  // names removed ones.
  execution_order_.reset();
  metadata.updated_at = now_timestamp();
}

// With the default keys, a connection from "a" to "b" gives "1:a1:b6:output7:dataset". Plain
// joining would turn the ids "ab", "c" and "a", "bc" into the same text.
std::string WorkflowGraph::connection_key(const NodeConnection& c) {
  // Length-prefixed, so that no choice of ids can make two connections meet.
  std::string key;
  for (const std::string* part :
       {&c.source_node_id, &c.target_node_id, &c.source_output_key, &c.target_input_key}) {
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

void WorkflowGraph::attach(NodeEnvironmentPtr environment) {
  environment_ = std::move(environment);
  // Reaches only the nodes present now; add_node() hands the environment to later ones.
  for (const auto& [id, node] : nodes_) node->set_environment(environment_);
}

NodePtr WorkflowGraph::get_node(const std::string& node_id) const {
  auto it = nodes_.find(node_id);
  return it == nodes_.end() ? nullptr : it->second;
}

// The node must not be null. The duplicate id is refused before the node or the graph is touched.
void WorkflowGraph::add_node(NodePtr node) {
  if (nodes_.contains(node->node_id))
    throw InvalidArgument("Node with ID '" + node->node_id + "' already exists");
  // The workflow id routes the node's status events to this workflow's subscribers.
  node->workflow_id = workflow_id;
  node->set_environment(environment_);
  // Copied first, because the next statement moves the pointer through which the id is read.
  const std::string id = node->node_id;
  nodes_.insert_or_assign(id, std::move(node));
  structure_changed();
}

void WorkflowGraph::unhook_input(WorkflowNode& target, const std::string& input_key,
                                 const std::string& source_node_id, const std::string& output_key) {
  auto it = target.inputs.find(input_key);
  if (it == target.inputs.end()) return;
  auto& list = it->second;
  std::erase_if(list, [&](const NodeInput& in) {
    return in.source_node_id == source_node_id && in.output_key == output_key;
  });
  // Drops the emptied key, so that a run does not see it as an input gathered with no value. The
  // reference `list` is dead after this.
  if (list.empty()) target.inputs.erase(input_key);
}

bool WorkflowGraph::remove_node(const std::string& node_id) {
  if (!nodes_.contains(node_id)) return false;
  // Targets are unhooked while connections_ still lists the edges; once those are erased, nothing
  // here would tell which inputs to clean.
  for (const auto& c : connections_) {
    if (c.source_node_id != node_id) continue;
    if (NodePtr target = get_node(c.target_node_id))
      unhook_input(*target, c.target_input_key, node_id, c.source_output_key);
  }
  nodes_.erase(node_id);
  // The predicate also has a side effect: it runs once per connection, before that element can be
  // overwritten, so the key is built from intact fields. A key left behind would make
  // add_connection() refuse the same connection if the node came back.
  std::erase_if(connections_, [&](const NodeConnection& c) {
    const bool touches = c.source_node_id == node_id || c.target_node_id == node_id;
    if (touches) connection_keys_.erase(connection_key(c));
    return touches;
  });
  structure_changed();
  return true;
}

// Every check that can refuse comes before the first change to the graph. With `validate` false
// only the type check is skipped; missing ends and duplicates are still refused.
std::optional<ConnectionValidationResult> WorkflowGraph::add_connection(
    const NodeConnection& connection, bool validate) {
  NodePtr source = get_node(connection.source_node_id);
  if (!source) throw InvalidArgument("Source node '" + connection.source_node_id + "' not found");
  NodePtr target = get_node(connection.target_node_id);
  if (!target) throw InvalidArgument("Target node '" + connection.target_node_id + "' not found");
  std::string key = connection_key(connection);
  if (connection_keys_.contains(key)) throw InvalidArgument("Connection already exists");

  std::optional<ConnectionValidationResult> result;
  if (validate) {
    result = connection_validator.validate_connection(
        *source, *target, connection.source_output_key, connection.target_input_key);
    if (!result->is_valid) {
      std::string messages;
      for (const auto& issue : result->errors()) {
        if (!messages.empty()) messages += "; ";
        messages += issue.message;
      }
      throw InvalidArgument("Connection validation failed: " + messages);
    }
  }
  // May refuse (and then changes nothing); its failure passes through.
  target->add_input(connection.target_input_key, connection.source_node_id,
                    connection.source_output_key);
  // Reached only once the target has taken the input, so a refusal there leaves no connection
  // without its input.
  connections_.push_back(connection);
  connection_keys_.insert(std::move(key));
  structure_changed();
  return result;
}

// Does not consult connection_keys_, so a connection that passes here can still be refused by
// add_connection() as a duplicate.
ConnectionValidationResult WorkflowGraph::validate_connection_preview(
    const NodeConnection& connection) const {
  NodePtr source = get_node(connection.source_node_id);
  if (!source) throw InvalidArgument("Source node '" + connection.source_node_id + "' not found");
  NodePtr target = get_node(connection.target_node_id);
  if (!target) throw InvalidArgument("Target node '" + connection.target_node_id + "' not found");
  return connection_validator.validate_connection(*source, *target, connection.source_output_key,
                                                  connection.target_input_key);
}

std::vector<CompatibleConnection> WorkflowGraph::get_compatible_connections(
    const std::string& source_node_id) const {
  NodePtr source = get_node(source_node_id);
  if (!source) throw InvalidArgument("Source node '" + source_node_id + "' not found");
  std::vector<NodePtr> others;
  others.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_)
    if (id != source_node_id) others.push_back(node);
  return connection_validator.get_compatible_connections(*source, others);
}

bool WorkflowGraph::remove_connection(const std::string& source_node_id,
                                      const std::string& target_node_id,
                                      const std::string& source_output_key,
                                      const std::string& target_input_key) {
  const NodeConnection wanted{source_node_id, target_node_id, source_output_key, target_input_key};
  // add_connection() refuses duplicates, so at most one element matches.
  auto it = std::find(connections_.begin(), connections_.end(), wanted);
  if (it == connections_.end()) return false;
  connections_.erase(it);
  connection_keys_.erase(connection_key(wanted));
  if (NodePtr target = get_node(target_node_id))
    unhook_input(*target, target_input_key, source_node_id, source_output_key);
  structure_changed();
  return true;
}

std::unordered_set<std::string> WorkflowGraph::reachable(const std::string& node_id,
                                                         bool upstream) const {
  // Breadth first over an adjacency built once; the visited set makes it end
  // on cycles too.
  std::unordered_map<std::string_view, std::vector<std::string_view>> next;
  // The views point into connections_, which must not change while the walk runs.
  for (const auto& c : connections_) {
    if (upstream)
      next[c.target_node_id].push_back(c.source_node_id);
    else
      next[c.source_node_id].push_back(c.target_node_id);
  }
  // The start is queued but not put in the set; it gets in only when an edge leads back to it. For
  // a to b to c, walking downstream from a gives b and c.
  std::unordered_set<std::string> found;
  std::deque<std::string_view> queue{node_id};
  while (!queue.empty()) {
    const std::string_view current = queue.front();
    queue.pop_front();
    auto it = next.find(current);
    if (it == next.end()) continue;
    for (std::string_view other : it->second)
      if (found.emplace(other).second) queue.push_back(other);
  }
  return found;
}

std::unordered_set<std::string> WorkflowGraph::get_dependencies(const std::string& node_id) const {
  return reachable(node_id, /*upstream=*/true);
}

std::unordered_set<std::string> WorkflowGraph::get_dependents(const std::string& node_id) const {
  return reachable(node_id, /*upstream=*/false);
}

namespace {

// Nodes numbered in node order, and for each one the positions of the
// targets of its outgoing connections, in connection order (a target once
// per connection).
struct Adjacency {
  std::vector<std::vector<std::size_t>> targets;
  // Counts connections, not distinct sources: two connections from a to b give b a count of 2 and
  // list b twice under a, so the two stay balanced.
  std::vector<std::size_t> in_degree;
};

Adjacency build_adjacency(const NodeMap& nodes, const std::vector<NodeConnection>& connections) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(nodes.size());
  // The size is read before the insertion, so the ids get 0, 1, 2 and so on.
  for (const auto& [id, node] : nodes) position.emplace(id, position.size());
  Adjacency adj;
  adj.targets.resize(nodes.size());
  adj.in_degree.assign(nodes.size(), 0);
  for (const auto& c : connections) {
    auto s = position.find(c.source_node_id);
    auto t = position.find(c.target_node_id);
    if (s == position.end() || t == position.end()) continue;  // cannot happen: both ends are nodes
    adj.targets[s->second].push_back(t->second);
    ++adj.in_degree[t->second];
  }
  return adj;
}

}  // namespace

bool WorkflowGraph::validate_dag() const {
  // Depth first with an explicit stack: white (unseen), grey (on the current
  // path), black (done). Reaching a grey node closes a cycle.
  const Adjacency adj = build_adjacency(nodes_, connections_);
  enum class Mark : unsigned char { White, Grey, Black };
  std::vector<Mark> mark(adj.targets.size(), Mark::White);
  // Each frame: a node and the index of its next outgoing edge.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  for (std::size_t root = 0; root < adj.targets.size(); ++root) {
    // Starting from every unseen node also covers parts of the graph that are not joined to each
    // other.
    if (mark[root] != Mark::White) continue;
    mark[root] = Mark::Grey;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [node, edge] = stack.back();
      if (edge == adj.targets[node].size()) {
        mark[node] = Mark::Black;
        stack.pop_back();
        continue;
      }
      // The edge index advances before any push, so the node resumes at its next edge. The push
      // may reallocate the stack and invalidate `node` and `edge`, which are not used after it.
      const std::size_t next = adj.targets[node][edge++];
      // For a to b to a, a is still grey when b's edge reaches it. In a diamond (a to b and c,
      // both to d), d is already black on the second visit and is passed over.
      if (mark[next] == Mark::Grey) return false;
      if (mark[next] == Mark::White) {
        mark[next] = Mark::Grey;
        stack.emplace_back(next, 0);
      }
    }
  }
  return true;
}

std::vector<std::string> WorkflowGraph::get_execution_order() {
  if (execution_order_) return *execution_order_;
  if (!validate_dag()) throw InvalidArgument(std::string(kCycleMessage));

  Adjacency adj = build_adjacency(nodes_, connections_);
  std::vector<const std::string*> ids;
  ids.reserve(nodes_.size());
  // Walks the same map as build_adjacency(), so position i here is the node numbered i there.
  for (const auto& [id, node] : nodes_) ids.push_back(&id);

  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (adj.in_degree[i] == 0) queue.push_back(i);
  std::vector<std::string> order;
  order.reserve(ids.size());
  // With nodes a, b, c, d and edges a-b, a-c, b-d, c-d, d starts at 2, drops to 1 after b and to 0
  // after c, giving a, b, c, d.
  while (!queue.empty()) {
    const std::size_t current = queue.front();
    queue.pop_front();
    order.push_back(*ids[current]);
    for (std::size_t target : adj.targets[current])
      if (--adj.in_degree[target] == 0) queue.push_back(target);
  }
  if (order.size() != ids.size()) throw InvalidArgument(std::string(kCycleMessage));
  // Stored only when complete; the caller gets a copy of its own, so changing it leaves the cache
  // alone.
  execution_order_ = order;
  return order;
}

}  // namespace vz
