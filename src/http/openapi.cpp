// The OpenAPI 3.1 description and the two documentation pages.
#include <algorithm>

#include "http/app.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/text.hpp"

namespace vz::http {
namespace {

// Both documentation pages build their script and style URLs from this prefix, and enable_docs
// mounts the asset directory on it, so changing the constant moves both together.
constexpr std::string_view kAssetsPrefix = "/_docs";

// Joins name, path and method so that routes sharing one of them still get distinct ids. GET
// "/workflows/{workflow_id}" named get_workflow becomes get_workflow__workflows__workflow_id__get:
// each slash, brace or underscore yields one underscore, and runs are not collapsed.
std::string operation_id(const Route& route) {
  std::string id = route.name.empty() ? std::string("route") : route.name;
  id += '_';
  // std::isalnum is undefined for negative values, which a plain char holding a non-ASCII byte may
  // have, hence the cast.
  for (char c : route.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  id += '_' + to_lower(route.method);
  return id;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "A&B <x>"
// gives "A&amp;B &lt;x&gt;". Both quote characters are covered too, which makes the result usable
// inside attribute values as well as in element text.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A null example means none, so the "example" key is left out; a literal JSON null therefore
// cannot be documented as an example.
boost::json::object json_content(boost::json::object schema,
                                 const boost::json::value& example = nullptr) {
  boost::json::object media{{"schema", std::move(schema)}};
  if (!example.is_null()) media["example"] = example;
  return {{"application/json", std::move(media)}};
}

// The 422 body shape, documented once.
void define_validation_error(SchemaContext& ctx) {
  // openapi() calls this for each documented route that takes input, and the early return keeps
  // the definitions to one per document. Testing one name is enough because both schemas are
  // defined together here.
  if (ctx.defined("HTTPValidationError")) return;
  ctx.define(
      "ValidationError",
      boost::json::object{
          {"properties",
           boost::json::object{
               {"loc",
                boost::json::object{
                    {"items",
                     boost::json::object{
                         {"anyOf", boost::json::array{boost::json::object{{"type", "string"}},
                                                      boost::json::object{{"type", "integer"}}}}}},
                    {"title", "Location"},
                    {"type", "array"}}},
               {"msg", boost::json::object{{"title", "Message"}, {"type", "string"}}},
               {"type", boost::json::object{{"title", "Error Type"}, {"type", "string"}}}}},
          {"required", boost::json::array{"loc", "msg", "type"}},
          {"title", "ValidationError"},
          {"type", "object"}});
  ctx.define(
      "HTTPValidationError",
      boost::json::object{
          {"properties",
           boost::json::object{{"detail", boost::json::object{{"items", ctx.ref("ValidationError")},
                                                              {"title", "Detail"},
                                                              {"type", "array"}}}}},
          {"title", "HTTPValidationError"},
          {"type", "object"}});
}

}  // namespace

// Builds the document afresh from the registered routes. The schema callbacks of the routes
// receive the shared ctx, and whatever they define there is collected under "components", which is
// why that section is written after the loop. The references and the components section have to
// agree on the "#/components/schemas/" prefix.
boost::json::object App::openapi() const {
  SchemaContext ctx("#/components/schemas/");
  boost::json::object paths;
  for (const Route& route : router_.routes()) {
    if (!route.include_in_schema) continue;
    boost::json::object op;
    if (!route.tags.empty()) {
      boost::json::array tags;
      for (const auto& t : route.tags) tags.emplace_back(t);
      op["tags"] = std::move(tags);
    }
    op["summary"] = route.summary.empty() ? field_title(route.name) : route.summary;
    if (!route.description.empty()) op["description"] = route.description;
    op["operationId"] = operation_id(route);

    // The callback is empty for a route that was not given parameter documentation, and calling an
    // empty std::function throws, so it is tested first. The result is kept because it also
    // decides below whether a 422 answer is documented.
    const std::vector<ParamDoc> param_docs =
        route.params_doc ? route.params_doc(ctx) : std::vector<ParamDoc>{};
    if (!param_docs.empty()) {
      boost::json::array params;
      for (const auto& p : param_docs) {
        boost::json::object schema = p.schema;
        schema["title"] = field_title(p.name);
        // An optional parameter gets a default even when none was set; default_json is then null
        // and appears as "default": null.
        if (!p.required) schema["default"] = p.default_json;
        // Runs after the title and default have been added, so that they are sorted along with the
        // parameter's own schema keys.
        sort_schema_keys(schema);
        boost::json::object param{{"name", p.name},
                                  {"in", p.in == ParamIn::Path     ? "path"
                                         : p.in == ParamIn::Header ? "header"
                                                                   : "query"},
                                  {"required", p.required},
                                  {"schema", std::move(schema)}};
        if (!p.description.empty()) param["description"] = p.description;
        params.push_back(std::move(param));
      }
      op["parameters"] = std::move(params);
    }
    // body_example is used for JSON bodies alone; another media type gets just its schema. A
    // documented body is marked as required in either case.
    if (route.body_schema) {
      boost::json::object content =
          route.body_content_type == "application/json"
              ? json_content(route.body_schema(ctx), route.body_example)
              : boost::json::object{{route.body_content_type,
                                     boost::json::object{{"schema", route.body_schema(ctx)}}}};
      op["requestBody"] = boost::json::object{{"content", std::move(content)}, {"required", true}};
    }

    boost::json::object responses;
    boost::json::object ok{{"description", route.response_description}};
    if (route.response_schema) {
      boost::json::object media{{"schema", route.response_schema(ctx)}};
      if (!route.response_example.is_null()) media["example"] = route.response_example;
      ok["content"] = boost::json::object{{route.response_content_type, std::move(media)}};
    }
    responses[std::to_string(route.status_code)] = std::move(ok);
    // Routes with documented parameters or a body can fail request validation, so they list a 422
    // answer. A route with neither omits it, and the shared error schemas stay out of the document
    // if no route needs them.
    if (!param_docs.empty() || route.body_schema) {
      define_validation_error(ctx);
      responses["422"] =
          boost::json::object{{"description", "Validation Error"},
                              {"content", json_content(ctx.ref("HTTPValidationError"))}};
    }
    op["responses"] = std::move(responses);

    // Methods on the same path share one path item. The first route finds a null here and turns it
    // into an object; later ones add their method beside it, so GET and POST on "/workflows"
    // become "get" and "post" under one key.
    auto& path_item = paths[route.path];
    if (!path_item.is_object()) path_item = boost::json::object{};
    path_item.as_object()[to_lower(route.method)] = std::move(op);
  }

  boost::json::object doc;
  doc["openapi"] = "3.1.0";
  boost::json::object info{{"title", info_.title}, {"version", info_.version}};
  if (!info_.description.empty()) info["description"] = info_.description;
  doc["info"] = std::move(info);
  doc["paths"] = std::move(paths);
  if (!ctx.defs().empty()) {
    // A Boost.JSON object keeps insertion order, so the definitions are copied over in name order.
    // The output then does not depend on which route happened to define a schema first.
    std::vector<std::string> names;
    for (const auto& d : ctx.defs()) names.emplace_back(d.key());
    std::sort(names.begin(), names.end());
    boost::json::object schemas;
    for (const auto& n : names) schemas[n] = ctx.defs()[n];
    doc["components"] = boost::json::object{{"schemas", std::move(schemas)}};
  }
  return doc;
}

// Registers the assets, the JSON description and two HTML pages. Title and URLs are read from
// info_ and baked into the pages now, so they must be set before this call. The description's
// handler captures this, so the App must stay at its address while the route can be called.
void App::enable_docs(const std::filesystem::path& assets_dir) {
  mount_static(std::string(kAssetsPrefix), assets_dir, "docs-assets", false);

  add(Route{.method = "GET",
            .path = info_.openapi_url,
            .name = "openapi",
            .include_in_schema = false,
            .handler = [this](Request&) -> boost::asio::awaitable<Response> {
              // The text is built on the first request and reused afterwards. Routes added after
              // that request do not show up in it, because nothing here resets the cached text.
              if (!openapi_text_)
                openapi_text_ = std::make_shared<const std::string>(to_json_text(openapi()));
              co_return Response::json(*openapi_text_);
            }});

  // The title is free text placed inside the title element of both pages, where a bare "<" or "&"
  // would be read as markup.
  const std::string title = html_escape(info_.title);
  const std::string prefix(kAssetsPrefix);
  std::string swagger =
      "<!DOCTYPE html>\n<html>\n<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<link type=\"text/css\" rel=\"stylesheet\" href=\"" +
      prefix +
      "/swagger-ui/swagger-ui.css\">\n"
      "<link rel=\"shortcut icon\" href=\"" +
      prefix +
      "/swagger-ui/favicon-32x32.png\">\n"
      "<title>" +
      title +
      " - Swagger UI</title>\n</head>\n<body>\n"
      "<div id=\"swagger-ui\"></div>\n"
      "<script src=\"" +
      prefix +
      "/swagger-ui/swagger-ui-bundle.js\"></script>\n"
      "<script>\nconst ui = SwaggerUIBundle({url: '" +
      info_.openapi_url +
      "', "
      "dom_id: '#swagger-ui', layout: 'BaseLayout', deepLinking: true, "
      "showExtensions: true, showCommonExtensions: true, "
      "presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset]})\n"
      "</script>\n</body>\n</html>\n";
  std::string redoc =
      "<!DOCTYPE html>\n<html>\n<head>\n<title>" + title +
      " - ReDoc</title>\n"
      "<meta charset=\"utf-8\"/>\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<style>body { margin: 0; padding: 0; }</style>\n</head>\n<body>\n"
      "<noscript>ReDoc requires Javascript to function. Please enable it to browse the "
      "documentation.</noscript>\n"
      "<redoc spec-url=\"" +
      info_.openapi_url +
      "\"></redoc>\n"
      "<script src=\"" +
      prefix + "/redoc/redoc.standalone.js\"></script>\n</body>\n</html>\n";

  // Returns a handler that owns its page. The coroutine reads html through the lambda's closure,
  // not from a copy in its own frame, so the stored handler must outlive a running call. The text
  // is not moved out, since later requests need it again.
  auto page = [](std::string html) {
    return [html = std::move(html)](Request&) -> boost::asio::awaitable<Response> {
      co_return Response::text(html, "text/html; charset=utf-8");
    };
  };
  add(Route{.method = "GET",
            .path = info_.docs_url,
            .name = "swagger_ui_html",
            .include_in_schema = false,
            .handler = page(std::move(swagger))});
  add(Route{.method = "GET",
            .path = info_.redoc_url,
            .name = "redoc_html",
            .include_in_schema = false,
            .handler = page(std::move(redoc))});
}

}  // namespace vz::http
