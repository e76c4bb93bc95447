// /workflows/{workflow_id}/{node_type}/{node_id}/...: the routes node types
// declare for their nodes, built once from the registry at assembly and
// mounted after every other router, so that a fixed route always wins.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>

#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "http/file_body_sink.hpp"
#include "http/file_stream.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

struct NodeExtensionPath {
  std::string workflow_id;
  std::string node_id;
  static constexpr std::string_view record_name = "NodeExtensionPath";
  static auto record_fields() {
    return std::tuple{
        required_field(&NodeExtensionPath::workflow_id, "workflow_id", "The workflow"),
        required_field(&NodeExtensionPath::node_id, "node_id", "The node")};
  }
};

// Finds the node, checks its type and calls the operation. The answers of
// the lookups are fixed; every failure of the operation itself, an HTTP
// error it raises included, is a failure to execute it.
awaitable<http::Response> serve(const Services& services, const std::string& node_type,
                                const std::string& handler_name, const NodeExtensionPath& path,
                                const boost::json::value* body) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  if (!services.registry->get_node_class(node_type).is_instance(*node))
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

http::Route extension_route(const Services& services, const std::string& node_type,
                            const NodeEndpointDefinition& def) {
  http::Route route;
  route.method = to_upper(def.method);
  route.path = "/workflows/{workflow_id}/" + node_type + "/{node_id}/" + def.path;
  route.name = node_type + "_" + def.handler_name;
  route.summary =
      def.summary && !def.summary->empty() ? *def.summary : node_type + " - " + def.path;
  route.description = def.description.value_or("");
  route.tags = def.tags.empty() ? std::vector<std::string>{"Node: " + node_type} : def.tags;

  const std::vector<std::string> path_names = http::template_parameter_names(route.path);
  route.params_doc = [path_names](SchemaContext& ctx) {
    return http::params_doc<NodeExtensionPath>(path_names, ctx);
  };
  if (def.request_model) route.body_schema = def.request_model->schema;
  // Without a response model the answer is whatever JSON the operation gives.
  route.response_schema =
      def.response_model ? def.response_model->schema
                         : http::SchemaFn([](SchemaContext&) { return boost::json::object{}; });

  route.handler = [&services, node_type, handler_name = def.handler_name, model = def.request_model,
                   path_names](http::Request& request) -> awaitable<http::Response> {
    FieldErrors errors;
    NodeExtensionPath path;
    http::read_params(request, path_names, path, errors);
    boost::json::value body;
    if (model && http::parse_body(request, body, errors)) {
      Location loc{std::string("body")};
      model->check(body, loc, errors);
    }
    if (!errors.empty()) co_return http::Response::json(http::validation_error_body(errors), 422);
    auto served = serve(services, node_type, handler_name, path, model ? &body : nullptr);
    http::Response response = co_await std::move(served);
    co_return response;
  };
  return route;
}

// The query parameters as the object a query model checks: each value as
// its text (the model's fields read numbers and flags from text).
boost::json::object query_object(const http::Request& request) {
  boost::json::object query;
  for (const auto& [name, value] : request.query) query[name] = value;
  return query;
}

// The query parameters a query model declares, for the documentation.
std::vector<http::ParamDoc> query_docs(const RecordModel& model, SchemaContext& ctx) {
  model.schema(ctx);
  std::vector<http::ParamDoc> docs;
  const auto* record = ctx.defs().if_contains(model.name);
  if (record == nullptr || !record->is_object()) return docs;
  const auto* properties = record->as_object().if_contains("properties");
  const auto* required = record->as_object().if_contains("required");
  if (properties == nullptr) return docs;
  for (const auto& property : properties->as_object()) {
    boost::json::object schema = property.value().as_object();
    http::ParamDoc doc{.name = std::string(property.key()), .in = http::ParamIn::Query};
    doc.required = required != nullptr &&
                   std::find(required->as_array().begin(), required->as_array().end(),
                             boost::json::value(property.key())) != required->as_array().end();
    if (const auto* d = schema.if_contains("description"); d && d->is_string())
      doc.description = std::string(d->as_string());
    if (const auto* d = schema.if_contains("default")) doc.default_json = *d;
    schema.erase("description");
    schema.erase("default");
    schema.erase("title");
    doc.schema = std::move(schema);
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Hands the complete file to the node's file operation; the workflow is
// held until then.
awaitable<http::Response> take_file([[maybe_unused]] WorkflowGraphPtr graph, NodePtr node,
                                    const NodeFileOperation* operation, boost::json::value query,
                                    ReceivedFile file) {
  auto taking = operation->take(*node, query, std::move(file));
  std::string answer = co_await std::move(taking);
  co_return http::Response::json(std::move(answer));
}

// Decides, before the body is read, where it goes: the node's file
// operation names the folder and the limit, or refuses the request.
awaitable<http::BodyIntake> open_file_body(const Services& services, std::string node_type,
                                           std::string handler_name,
                                           std::optional<RecordModel> model,
                                           std::vector<std::string> path_names,
                                           http::Request& request) {
  FieldErrors errors;
  NodeExtensionPath path;
  http::read_params(request, path_names, path, errors);
  boost::json::value query = query_object(request);
  if (model) {
    Location loc{std::string("query")};
    model->check(query, loc, errors);
  }
  if (!errors.empty())
    co_return http::BodyIntake{.answer =
                                   http::Response::json(http::validation_error_body(errors), 422)};

  auto lookup = services.engine->require_workflow(path.workflow_id);
  WorkflowGraphPtr graph = co_await std::move(lookup);
  NodePtr node = require_node(*graph, path.node_id);
  if (!services.registry->get_node_class(node_type).is_instance(*node))
    throw http::HTTPError(400, "Node '" + path.node_id + "' is not of type '" + node_type + "'");
  const NodeFileOperation* operation = node->find_file_operation(handler_name);
  if (operation == nullptr)
    throw http::HTTPError(500, "Node does not have handler method '" + handler_name + "'");

  FileBodyPlan plan = operation->plan(*node, query);
  auto sink = std::make_shared<http::FileBodySink>(
      plan.folder,
      [graph, node, operation, query](const std::filesystem::path& file, std::uint64_t bytes) {
        return take_file(graph, node, operation, query, ReceivedFile{file, bytes});
      });
  co_return http::BodyIntake{.answer = std::nullopt,
                             .sink = std::move(sink),
                             .limit = plan.max_bytes,
                             .too_large = std::move(plan.too_large)};
}

// The parameters of a route whose query the operation's record model checks.
std::function<std::vector<http::ParamDoc>(SchemaContext&)> params_with_query_doc(
    std::vector<std::string> path_names, std::optional<RecordModel> model) {
  return [path_names = std::move(path_names), model = std::move(model)](SchemaContext& ctx) {
    auto docs = http::params_doc<NodeExtensionPath>(path_names, ctx);
    if (model)
      for (auto& doc : query_docs(*model, ctx)) docs.push_back(std::move(doc));
    return docs;
  };
}

// A body or an answer that is a file's bytes.
boost::json::object binary_schema(SchemaContext&) {
  return boost::json::object{{"type", "string"}, {"format", "binary"}};
}

// A route whose body is a file: streamed to a temporary file, then taken by
// the node type's file operation. Its refusals answer by kind: a bad value
// 400, a conflict (a file there already) 409, a missing workflow or node 404.
http::Route file_body_route(const Services& services, const std::string& node_type,
                            const NodeEndpointDefinition& def) {
  http::Route route = extension_route(services, node_type, def);
  route.handler = nullptr;
  route.body_content_type = "application/octet-stream";
  route.body_schema = binary_schema;
  const std::vector<std::string> path_names = http::template_parameter_names(route.path);
  route.params_doc = params_with_query_doc(path_names, def.query_model);
  route.errors = {http::on_error(ErrorKind::Conflict, 409),
                  http::on_error(ErrorKind::InvalidArgument, 400)};
  route.open_body = [&services, node_type, handler_name = def.handler_name, model = def.query_model,
                     path_names](http::Request& request) {
    return open_file_body(services, node_type, handler_name, model, path_names, request);
  };
  return route;
}

// Answers with the file the node's download operation opened: streamed from
// its descriptor, with its content type and a Content-Disposition that names
// it for the browser's save dialog.
awaitable<http::Response> serve_download(const Services& services, std::string node_type,
                                         std::string handler_name, std::optional<RecordModel> model,
                                         std::vector<std::string> path_names,
                                         http::Request& request) {
  FieldErrors errors;
  NodeExtensionPath path;
  http::read_params(request, path_names, path, errors);
  boost::json::value query = query_object(request);
  if (model) {
    Location loc{std::string("query")};
    model->check(query, loc, errors);
  }
  if (!errors.empty()) co_return http::Response::json(http::validation_error_body(errors), 422);

  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  const NodePtr node = require_node(*graph, path.node_id);
  if (!services.registry->get_node_class(node_type).is_instance(*node))
    throw http::HTTPError(400, "Node '" + path.node_id + "' is not of type '" + node_type + "'");
  const NodeDownloadOperation* operation = node->find_download_operation(handler_name);
  if (operation == nullptr)
    throw http::HTTPError(500, "Node does not have handler method '" + handler_name + "'");

  auto call = operation->call(*node, query);
  FileDownload download = co_await std::move(call);
  const std::uint64_t size = download.size;
  http::Response response = http::Response::streaming(
      http::file_stream(download.file.release(), 0, size), download.content_type, size);
  response.headers["Content-Disposition"] = http::attachment_disposition(download.file_name);
  response.headers["X-Content-Type-Options"] = "nosniff";
  response.headers["Cache-Control"] = "no-store";
  co_return response;
}

// A route whose answer is a file. Its refusals answer by kind: a bad value
// 400, a missing workflow, node or file 404.
http::Route download_route(const Services& services, const std::string& node_type,
                           const NodeEndpointDefinition& def) {
  http::Route route = extension_route(services, node_type, def);
  route.response_content_type = "application/octet-stream";
  route.response_schema = binary_schema;
  const std::vector<std::string> path_names = http::template_parameter_names(route.path);
  route.params_doc = params_with_query_doc(path_names, def.query_model);
  route.errors = {http::on_error(ErrorKind::InvalidArgument, 400)};
  route.handler = [&services, node_type, handler_name = def.handler_name, model = def.query_model,
                   path_names](http::Request& request) {
    return serve_download(services, node_type, handler_name, model, path_names, request);
  };
  return route;
}

}  // namespace

void mount_node_extension_routes(http::App& app, const Services& services) {
  const NodeRegistry& registry = *services.registry;
  for (const auto& node_type : registry.list_nodes_with_custom_endpoints())
    for (const auto& definition : registry.get_custom_endpoints(node_type))
      app.add(definition.file_body     ? file_body_route(services, node_type, definition)
              : definition.file_answer ? download_route(services, node_type, definition)
                                       : extension_route(services, node_type, definition));
}

}  // namespace vz::api
