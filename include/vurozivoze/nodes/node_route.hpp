#pragma once

// A node type's own routes, each declared once: the path and method, and
// the member function that serves it. The request, query and response
// records are read off the member's signature, and the operation the
// service calls is made from it, so declaration and handler cannot disagree:
//
//   class ScaleNode : public vz::Node<ScaleNode, ScaleConfig> {
//    public:
//     static std::vector<vz::NodeRoute> routes() {
//       return {vz::node_route<&ScaleNode::shift>({.path = "shift", .method = "post"})};
//     }
//     boost::asio::awaitable<ShiftAnswer> shift(ShiftRequest request);
//   };
//
// node_route serves a JSON operation (operation()) or, for a member that
// answers a FileDownload, a download (download_operation());
// node_file_route serves a body that is a file (file_operation()). The route's
// handler name is its path unless given; a response model given in the
// declaration wins over the member's result type.

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vurozivoze/nodes/node_types.hpp"

namespace vz {

struct NodeRoute {
  NodeEndpointDefinition definition;
  // Exactly one of the three is set.
  std::optional<NodeOperation> operation;
  std::optional<NodeFileOperation> file_operation;
  std::optional<NodeDownloadOperation> download_operation;
};

namespace detail {

template <class T>
std::optional<RecordModel> model_of() {
  if constexpr (Record<T>)
    return record_model<T>();
  else
    return std::nullopt;
}

inline NodeEndpointDefinition named(NodeEndpointDefinition definition) {
  if (definition.handler_name.empty()) definition.handler_name = definition.path;
  return definition;
}

}  // namespace detail

template <auto Fn>
NodeRoute node_route(NodeEndpointDefinition definition) {
  using Traits = detail::OperationTraits<decltype(Fn)>;
  using R = typename Traits::result_type;
  using Args = typename Traits::args;
  NodeRoute route{.definition = detail::named(std::move(definition))};
  if constexpr (std::is_same_v<R, FileDownload>) {
    route.definition.file_answer = true;
    if constexpr (std::tuple_size_v<Args> == 1)
      route.definition.query_model = record_model<std::tuple_element_t<0, Args>>();
    route.download_operation = download_operation<Fn>();
  } else {
    // A model given in the declaration wins (an answer whose JSON is
    // written by hand documents its shape with a record of its own).
    if (!route.definition.response_model) route.definition.response_model = detail::model_of<R>();
    if constexpr (std::tuple_size_v<Args> >= 1) {
      using First = std::tuple_element_t<0, Args>;
      if constexpr (!std::is_same_v<First, WorkflowGraph>)
        route.definition.request_model = record_model<First>();
    }
    route.operation = operation<Fn>();
  }
  return route;
}

template <auto Plan, auto Take>
NodeRoute node_file_route(NodeEndpointDefinition definition) {
  using Query = typename detail::PlanTraits<decltype(Plan)>::query_type;
  using R = typename detail::OperationTraits<decltype(Take)>::result_type;
  NodeRoute route{.definition = detail::named(std::move(definition))};
  route.definition.file_body = true;
  route.definition.query_model = record_model<Query>();
  if (!route.definition.response_model) route.definition.response_model = detail::model_of<R>();
  route.file_operation = file_operation<Plan, Take>();
  return route;
}

// The route of `routes` whose handler is `name`, or null.
inline const NodeRoute* find_route(const std::vector<NodeRoute>& routes, std::string_view name) {
  for (const NodeRoute& route : routes)
    if (route.definition.handler_name == name) return &route;
  return nullptr;
}

}  // namespace vz
