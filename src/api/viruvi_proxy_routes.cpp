// GET /viruviproxy/designpool, /designpool/{runid} and /designpool/{runid}/info:
// the external tool's design pools, fetched fresh on every call through the
// shared client and served in the service's own forms. Nothing is cached.
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "api/routers.hpp"
#include "api/viruvi_proxy_models.hpp"
#include "core/number_format.hpp"
#include "http/app.hpp"
#include "integrations/viruvi_bridge.hpp"
#include "integrations/viruvi_client.hpp"

// g++ 12 misreads Asio's coroutine frames (allocated and freed by the frame's
// own operator new/delete) as a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz {

void JsonCodec<api::DataSetRows>::write(JsonWriter& w, const api::DataSetRows& rows) {
  w.begin_array();
  if (const DataSet* ds = rows.dataset; ds != nullptr && ds->n_designs() > 0) {
    // Cells go straight into the body, no writer call per cell: this loop is
    // nearly the whole cost of serving a large pool. The text grows ahead of
    // the write position by at least one whole row and is trimmed at the end.
    std::string& out = w.buffer();
    const std::size_t n_cols = ds->n_columns();
    const std::size_t row_max = n_cols * (kMaxDoubleChars + 1) + 3;
    std::size_t used = out.size();
    for (std::size_t r = 0; r < ds->n_designs(); ++r) {
      if (out.size() - used < row_max)
        out.resize(used + row_max + std::max<std::size_t>(used / 2, std::size_t{1} << 16));
      char* p = out.data() + used;
      if (r != 0) *p++ = ',';
      *p++ = '[';
      const double* row = ds->raw_data() + r * n_cols;
      for (std::size_t c = 0; c < n_cols; ++c) {
        if (c != 0) *p++ = ',';
        if (std::isfinite(row[c])) {
          p = format_double(row[c], p);
        } else {
          std::memcpy(p, "null", 4);
          p += 4;
        }
      }
      *p++ = ']';
      used = static_cast<std::size_t>(p - out.data());
    }
    out.resize(used);
  }
  w.end_array();
}

namespace api {

DataSetResponse _convert_dataset_to_response(const DataSet& dataset) {
  DataSetResponse response{.name = dataset.name(),
                           .description = dataset.description(),
                           .created_date = dataset.created_date(),
                           .updated_date = dataset.updated_date(),
                           .data = DataSetRows{&dataset},
                           .column_ids = dataset.column_ids(),
                           .parameters = {},
                           .summary = DataSetSummaryObject{dataset.summary()}};
  const ParameterRegistry& registry = *dataset.registry();
  const auto& ids = dataset.column_ids();
  for (std::size_t col = 1; col < ids.size(); ++col) {
    const Parameter* p = registry.get_parameter(ids[col]);
    if (p == nullptr) continue;
    response.parameters.push_back(ParameterResponse{.id = ids[col],
                                                    .viruvi_dbid = p->viruvi_dbid,
                                                    .name = p->name,
                                                    .type = p->type,
                                                    .lower_bound = p->lower_bound,
                                                    .upper_bound = p->upper_bound,
                                                    .unit = p->unit,
                                                    .description = p->description,
                                                    .is_objective = p->is_objective,
                                                    .is_constraint = p->is_constraint,
                                                    .metadata = p->metadata});
  }
  return response;
}

namespace {

using boost::asio::awaitable;

// Whether a run's id, truncated toward zero, is `runid`. A fractional id
// beyond the 64-bit range cannot be any requested id, so it simply does not
// match (rather than failing the whole lookup).
bool runid_matches(const WireNumber& id, std::int64_t runid) {
  if (id.is_integer()) return id.integer() == runid;
  const double whole = std::trunc(id.to_double());
  if (!(whole >= -0x1p63 && whole < 0x1p63)) return false;
  return static_cast<std::int64_t>(whole) == runid;
}

// The name of the first run, in list order, whose id is `runid`.
std::optional<std::string> run_name(const DesignRuns& runs, std::int64_t runid) {
  for (const Run& run : runs.runs)
    if (runid_matches(run.runid, runid)) return std::string(run.name);
  return std::nullopt;
}

// A client error as the proxy's answer. The client's message of an error
// answer already starts with "Viruvi API error: ", so the detail carries that
// prefix twice; the front end shows the text as it comes. Errors without a
// status (time-outs, transport failures, unreadable answers) are the tool's
// fault, not the caller's: 502.
http::Response client_error(const ViruviAPIError& e) {
  return http::Response::error(e.status_code().value_or(502),
                               std::string("Viruvi API error: ") + e.what());
}

// The data and info routes: a 404 of either request (the run list included)
// means the run is not there.
http::Response pool_client_error(const ViruviAPIError& e, std::int64_t runid) {
  if (e.status_code() == 404)
    return http::Response::error(404,
                                 "Design pool with run ID " + std::to_string(runid) + " not found");
  return client_error(e);
}

// One run's pool with the run's name from the run list (absent when the list
// does not hold the run). Both requests' errors reach the caller.
struct NamedPool {
  std::optional<std::string> name;
  DesignsOfRun pool;
};

awaitable<NamedPool> fetch_named_pool(ViruviClient& client, std::int64_t runid) {
  auto fetch_runs = client.get_design_pools();
  const DesignRuns runs = co_await std::move(fetch_runs);
  NamedPool named{run_name(runs, runid), {}};
  auto fetch_pool = client.get_design_pool_data(runid);
  named.pool = co_await std::move(fetch_pool);
  co_return named;
}

awaitable<http::Response> list_design_pools(http::Request&) {
  // Outside the mapping below: a client that cannot be built from the
  // environment is the service's own fault and answers a plain 500.
  std::shared_ptr<ViruviClient> client = get_viruvi_client();
  std::optional<http::Response> failure;
  try {
    auto fetch = client->get_design_pools();  // own statement: see viruvi_client.cpp
    const DesignRuns runs = co_await std::move(fetch);
    std::vector<DesignPoolListItem> items;
    items.reserve(runs.runs.size());
    for (const Run& run : runs.runs)
      items.push_back(DesignPoolListItem{.runid = run.runid.integral_part(),
                                         .name = std::string(run.name)});
    std::string body;
    JsonWriter w(body);
    JsonCodec<std::vector<DesignPoolListItem>>::write(w, items);
    co_return http::Response::json(std::move(body));
  } catch (const ViruviAPIError& e) {
    failure = client_error(e);
  } catch (const std::exception& e) {
    failure = http::Response::error(500, std::string("Failed to retrieve design pools: ") + e.what());
  }
  co_return std::move(*failure);
}

awaitable<http::Response> get_design_pool_data(http::Request& request) {
  const std::int64_t runid = request.param<std::int64_t>("runid");
  std::shared_ptr<ViruviClient> client = get_viruvi_client();
  std::optional<http::Response> failure;
  try {
    auto fetch = fetch_named_pool(*client, runid);
    std::optional<DataSet> dataset;
    {
      // The records are released as soon as the dataset holds the values.
      const NamedPool named = co_await std::move(fetch);
      dataset.emplace(viruvi_to_dataset(
          named.pool, named.name ? *named.name : "Viruvi_DesignPool_" + std::to_string(runid),
          "Design pool data from Viruvi run ID " + std::to_string(runid)));
    }
    co_return http::Response::record(_convert_dataset_to_response(*dataset));
  } catch (const ViruviAPIError& e) {
    failure = pool_client_error(e, runid);
  } catch (const std::exception& e) {
    failure =
        http::Response::error(500, std::string("Failed to process design pool data: ") + e.what());
  }
  co_return std::move(*failure);
}

awaitable<http::Response> get_design_pool_info(http::Request& request) {
  const std::int64_t runid = request.param<std::int64_t>("runid");
  std::shared_ptr<ViruviClient> client = get_viruvi_client();
  std::optional<http::Response> failure;
  try {
    auto fetch = fetch_named_pool(*client, runid);
    const NamedPool named = co_await std::move(fetch);
    const DesignsOfRun& pool = named.pool;
    const std::optional<std::string>& name = named.name;
    // Every evaluation with a non-zero objective counts, constraints' own
    // evaluations included (the dataset conversion never makes those
    // objectives; this count is the tool's view of the run).
    std::int64_t objectives = 0;
    for (const Evaluation& e : pool.evaluations) objectives += e.objective.is_nonzero() ? 1 : 0;
    co_return http::Response::record(DesignPoolInfo{
        .runid = runid,
        .name = name ? *name : "DesignPool_" + std::to_string(runid),
        .design_count = static_cast<std::int64_t>(pool.designs.size()),
        .variable_count = static_cast<std::int64_t>(pool.design_variables.size()),
        .objective_count = objectives,
        .constraint_count = static_cast<std::int64_t>(pool.constraints.size())});
  } catch (const ViruviAPIError& e) {
    failure = pool_client_error(e, runid);
  } catch (const std::exception& e) {
    failure = http::Response::error(500, std::string("Failed to get design pool info: ") + e.what());
  }
  co_return std::move(*failure);
}

}  // namespace

void mount_viruvi_proxy_routes(http::App& app) {
  auto group = app.group("/viruviproxy", {"viruvi-proxy"});
  group.add({.method = "GET",
             .path = "/designpool",
             .name = "get_design_pools",
             .summary = "Get Design Pools",
             .description = "Lists the runs of the external CAD tool whose design pools can be "
                            "fetched.",
             .response = http::response_model<std::vector<DesignPoolListItem>>(),
             .handler = &list_design_pools});
  group.add({.method = "GET",
             .path = "/designpool/{runid}",
             .name = "get_design_pool_data",
             .summary = "Get Design Pool Data",
             .description = "Fetches one run's design pool from the external CAD tool and "
                            "converts it into a dataset.",
             .params = {http::path_param<std::int64_t>("runid", "The run's id")},
             .response = http::response_model<DataSetResponse>(),
             .handler = &get_design_pool_data});
  group.add({.method = "GET",
             .path = "/designpool/{runid}/info",
             .name = "get_design_pool_info",
             .summary = "Get Design Pool Info",
             .description = "Counts the designs, variables, objectives and constraints of one "
                            "run's design pool.",
             .params = {http::path_param<std::int64_t>("runid", "The run's id")},
             .response = http::response_model<DesignPoolInfo>(),
             .handler = &get_design_pool_info});
}

}  // namespace api
}  // namespace vz
