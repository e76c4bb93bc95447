// /workflows/{workflow_id}/export and /workflows/import: a workflow as one
// JSON document, and a new workflow built from one.
#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/workflow_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "nodes/registry.hpp"
#include "storage/factory.hpp"
#include "storage/stored_workflow.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/log.hpp"
#include "vurozivoze/core/off_loop.hpp"
#include "workflow/workflow_file.hpp"

namespace vz::api {
namespace {

using boost::asio::awaitable;

// The front end's positions of a workflow's nodes, when the UI store keeps a
// readable layout with positions under the workflow's key.
awaitable<std::optional<boost::json::object>> stored_positions(const Services& services,
                                                               const std::string& workflow_id) {
  auto reading = services.ui_store()->get_ui_data(positions_key(workflow_id));
  const std::optional<std::string> text = co_await std::move(reading);
  if (!text) co_return std::nullopt;
  try {
    boost::json::value parsed = parse_json(*text);
    if (auto* positions =
            parsed.is_object() ? parsed.get_object().if_contains("positions") : nullptr)
      if (positions->is_object()) co_return std::move(positions->get_object());
  } catch (const std::exception&) {
    // The front end's own text: one that is not an object means no positions.
  }
  co_return std::nullopt;
}

awaitable<WorkflowFile> export_workflow_file(const Services& services, const WorkflowPath& path) {
  auto lookup = services.engine->require_workflow(path.workflow_id);
  const WorkflowGraphPtr graph = co_await std::move(lookup);
  auto reading = stored_positions(services, path.workflow_id);
  std::optional<boost::json::object> positions = co_await std::move(reading);
  // Only the snapshot is taken on the loop; the document of a large
  // workflow is built on the worker pool. A node whose plug-in is missing
  // exports under the type it was made with.
  auto building = run_off_loop([snapshot = stored_workflow_snapshot(*graph, *services.registry),
                                positions = std::move(positions)] {
    return export_workflow(snapshot, positions ? &*positions : nullptr);
  });
  co_return co_await std::move(building);
}

// The layout record the front end reads for the document's positions (no
// view yet), or nullopt when no node has one. A record larger than the UI
// store takes from the front end would be one the front end cannot save
// back: the document is refused instead, with the reason.
std::optional<std::string> layout_text(const WorkflowFile& file) {
  auto positions = workflow_file_positions(file);
  if (!positions) return std::nullopt;
  std::string text;
  JsonWriter writer(text);
  writer.value(boost::json::value(
      boost::json::object{{"positions", std::move(*positions)}, {"viewport", nullptr}}));
  if (text.size() > kMaxUiTextBytes)
    throw ValidationError(
        std::string(WorkflowFile::record_name),
        {FieldError{{"body", "nodes"},
                    "The node positions make a layout of " + std::to_string(text.size()) +
                        " bytes; the front end keeps at most " + std::to_string(kMaxUiTextBytes) +
                        " bytes per layout. Remove or shorten the positions and import again",
                    "layout_too_large"}});
  return text;
}

awaitable<WorkflowResponse> import_workflow_file(const Services& services, WorkflowFile file) {
  // Everything is checked and built aside; only a whole workflow is stored.
  // Built on the worker pool: the graph is nobody else's until it is stored,
  // and the registry only read.
  auto building =
      run_off_loop([&file, registry = services.registry, id = make_id("workflow_")]() mutable {
        WorkflowGraphPtr built = import_workflow(file, std::move(id), *registry, Location{"body"});
        return std::pair{std::move(built), layout_text(file)};
      });
  const auto [graph, layout] = co_await std::move(building);
  ExecutionEngine& engine = *services.engine;
  auto existing = engine.get_workflow(graph->workflow_id);
  if (co_await std::move(existing))
    throw Conflict("Workflow '" + graph->workflow_id + "' already exists");
  const auto ui_store = services.ui_store();
  const std::string layout_key = positions_key(graph->workflow_id);
  if (layout) {
    std::optional<std::string> full;
    try {
      auto storing = ui_store->store_ui_data(layout_key, *layout);
      co_await std::move(storing);
    } catch (const UIStoreFull& e) {
      full = e.message();
    }
    if (full) throw http::HTTPError(507, "The workflow's layout cannot be kept: " + *full);
  }
  std::exception_ptr failure;
  try {
    auto storing = engine.save(graph);
    co_await std::move(storing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The import changes nothing when the workflow cannot be stored.
    if (layout) {
      try {
        auto removing = ui_store->delete_ui_data(layout_key);
        co_await std::move(removing);
      } catch (const std::exception& e) {
        log_warning("vurozivoze.storage",
                    "The layout '" + layout_key + "' of an import that failed stays: " + e.what());
      }
    }
    std::rethrow_exception(failure);
  }
  co_return WorkflowResponse::of(*graph);
}

}  // namespace

void mount_workflow_file_routes(http::App& app, const Services& services) {
  auto group = app.group("/workflows", {"Workflows"});
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/{workflow_id}/export",
       .name = "export_workflow",
       .summary = "Export Workflow",
       .description =
           "The workflow as one document: format and version, name, description and tags, its "
           "nodes (id, registered type, configuration, position) in node order and its "
           "connections in the order they were made. A node's position comes from the UI store "
           "entry \"layout.{workflow_id}\" that the front end keeps (its \"positions\" member, "
           "node id to position); null when there is none. Importing the document and exporting "
           "the new workflow gives the same document (node ids are kept)."},
      &export_workflow_file));
  group.add(endpoint(
      services,
      {.method = "POST",
       .path = "/import",
       .name = "import_workflow",
       .summary = "Import Workflow",
       .description =
           "Builds a new workflow from an exported document, keeping its node ids. Every node "
           "type, configuration and connection (ends, port types, duplicates) and the absence "
           "of cycles is checked first; a document with any problem is refused whole with 422 "
           "listing every problem, and nothing is created. Node positions are stored under the "
           "UI store key \"layout.{workflow_id}\" of the new workflow, where the front end "
           "finds them; a document whose positions would make a layout larger than the front "
           "end may store (1 MiB) is refused with 422, and one the UI store has no room for "
           "with 507.",
       .status_code = 201,
       .errors = {http::on_validation_problems(), http::on_error(ErrorKind::Conflict, 409)}},
      &import_workflow_file));
}

}  // namespace vz::api
