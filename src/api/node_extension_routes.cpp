// /workflows/{workflow_id}/{node_type}/{node_id}/...: the routes node types
// declare for their nodes, built once from the registry at assembly and
// mounted after every other router, so that a fixed route always wins.
#include <boost/asio/awaitable.hpp>
#include <exception>

#include "api/routers.hpp"
#include "api/workflow_models.hpp"
#include "core/text.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"

// g++ 12 misreads Asio's coroutine frames as mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz::api {
namespace {

using boost::asio::awaitable;

struct NodeExtensionPath {
  std::string workflow_id;
  std::string node_id;
  static constexpr std::string_view record_name = "NodeExtensionPath";
  static auto record_fields() {
    return std::tuple{required_field(&NodeExtensionPath::workflow_id, "workflow_id", "The workflow"),
                      required_field(&NodeExtensionPath::node_id, "node_id", "The node")};
  }
};

// Finds the node, checks its type and calls the operation. The answers of
// the lookups are fixed; every failure of the operation itself, an HTTP
// error it raises included, is a failure to execute it.
awaitable<http::Response> serve(const std::string& node_type, const std::string& handler_name,
                                const NodeExtensionPath& path, const boost::json::value* body) {
  auto lookup = require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  if (!get_node_registry().get_node_class(node_type).is_instance(*node))
    throw http::HTTPError(400, "Node '" + path.node_id + "' is not of type '" + node_type + "'");
  const NodeOperation* operation = node->find_operation(handler_name);
  if (operation == nullptr)
    throw http::HTTPError(500, "Node does not have handler method '" + handler_name + "'");

  std::string answer;
  std::exception_ptr failure;
  try {
    auto call = operation->call(*node, body, *graph);
    answer = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    throw http::HTTPError(500, "Failed to execute " + handler_name + ": " + message);
  }
  co_return http::Response::json(std::move(answer));
}

http::Route extension_route(const std::string& node_type, const NodeEndpointDefinition& def) {
  http::Route route;
  route.method = to_upper(def.method);
  route.path = "/workflows/{workflow_id}/" + node_type + "/{node_id}/" + def.path;
  route.name = node_type + "_" + def.handler_name;
  route.summary = def.summary && !def.summary->empty() ? *def.summary
                                                        : node_type + " - " + def.path;
  route.description = def.description.value_or("");
  route.tags = def.tags.empty() ? std::vector<std::string>{"Node: " + node_type} : def.tags;

  const std::vector<std::string> path_names = http::template_parameter_names(route.path);
  route.params_doc = [path_names](SchemaContext& ctx) {
    return http::detail::params_doc<NodeExtensionPath>(path_names, ctx);
  };
  if (def.request_model) route.body_schema = def.request_model->schema;
  // Without a response model the answer is whatever JSON the operation gives.
  route.response_schema = def.response_model
                              ? def.response_model->schema
                              : http::SchemaFn([](SchemaContext&) { return boost::json::object{}; });

  route.handler = [node_type, handler_name = def.handler_name, model = def.request_model,
                   path_names](http::Request& request) -> awaitable<http::Response> {
    FieldErrors errors;
    NodeExtensionPath path;
    http::detail::read_params(request, path_names, path, errors);
    boost::json::value body;
    if (model && http::detail::parse_body(request, body, errors)) {
      Location loc{std::string("body")};
      model->check(body, loc, errors);
    }
    if (!errors.empty()) co_return http::Response::json(http::validation_error_body(errors), 422);
    auto served = serve(node_type, handler_name, path, model ? &body : nullptr);
    http::Response response = co_await std::move(served);
    co_return response;
  };
  return route;
}

}  // namespace

void mount_node_extension_routes(http::App& app) {
  const NodeRegistry& registry = get_node_registry();
  for (const auto& node_type : registry.list_nodes_with_custom_endpoints())
    for (const auto& definition : registry.get_custom_endpoints(node_type))
      app.add(extension_route(node_type, definition));
}

}  // namespace vz::api
