// GET /viruviproxy/designpool, /designpool/{runid} and /designpool/{runid}/info:
// the external tool's design pools, fetched fresh on every call through the
// shared client and served in the service's own forms. Nothing is cached.
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "api/routers.hpp"
#include "api/services.hpp"
#include "api/viruvi_proxy_models.hpp"
#include "http/app.hpp"
#include "http/endpoint.hpp"
#include "integrations/viruvi_bridge.hpp"
#include "integrations/viruvi_client.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/core/off_loop.hpp"

namespace vz {

void JsonCodec<api::DataSetRows>::write(JsonWriter& w, const api::DataSetRows& rows) {
  if (rows.dataset) {
    rows.dataset->write_rows(w);
  } else {
    w.begin_array();
    w.end_array();
  }
}

namespace api {

DataSetResponse _convert_dataset_to_response(std::shared_ptr<const DataSet> shared) {
  const DataSet& dataset = *shared;
  DataSetResponse response{.name = dataset.name(),
                           .description = dataset.description(),
                           .created_date = dataset.created_date(),
                           .updated_date = dataset.updated_date(),
                           .data = DataSetRows{shared},
                           .column_ids = dataset.column_ids(),
                           .parameters = {},
                           .summary = dataset.summary()};
  const ParameterRegistry& registry = *dataset.registry();
  const auto& ids = dataset.column_ids();
  for (std::size_t col = 1; col < ids.size(); ++col) {
    const Parameter* p = registry.get_parameter(ids[col]);
    if (p == nullptr) continue;
    ParameterResponse entry{*p};
    entry.id = ids[col];
    response.parameters.push_back(std::move(entry));
  }
  return response;
}

namespace {

using boost::asio::awaitable;

// Data the tool sent that the route cannot turn into its answer (a pool
// whose rows differ in length or whose names repeat, a run id beyond 64
// bits): a failure of the route's processing, so it takes the route's own
// 500 text rather than the tool's status.
InvalidArgument unusable(const std::string& message) { return InvalidArgument(message); }

// The run a design-pool route is about.
struct RunPath {
  std::int64_t runid = 0;
  static constexpr std::string_view record_name = "RunPath";
  static auto record_fields() {
    return std::tuple{required_field(&RunPath::runid, "runid", "The run's id")};
  }
};

// The integral part of every run id of the list, in list order. A run id
// without one in the 64-bit range makes the whole list unusable: a failure
// of the route's own processing, answered with its own text, like a pool
// that cannot become a dataset.
std::vector<std::int64_t> run_ids(const DesignRuns& runs) {
  std::vector<std::int64_t> ids;
  ids.reserve(runs.runs.size());
  for (std::size_t i = 0; i < runs.runs.size(); ++i) {
    try {
      ids.push_back(runs.runs[i].runid.integral_part());
    } catch (const Error& e) {
      throw unusable("runs." + std::to_string(i) + ".runid: " + e.message());
    }
  }
  return ids;
}

// The name of the first run, in list order, whose id is `runid`.
std::optional<std::string> run_name(const DesignRuns& runs, std::int64_t runid) {
  const std::vector<std::int64_t> ids = run_ids(runs);
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i] == runid) return std::string(runs.runs[i].name);
  return std::nullopt;
}

// One run's pool with the run's name from the run list (absent when the list
// does not hold the run). A 404 of either request means the run is not
// there; other failures of the tool reach the caller unchanged.
struct NamedPool {
  std::optional<std::string> name;
  DesignsOfRun pool;
};

awaitable<NamedPool> fetch_named_pool(const Services& services, std::int64_t runid) {
  std::shared_ptr<ViruviClient> client = services.viruvi->get();
  try {
    auto fetch_runs = client->get_design_pools();  // own statement: see viruvi_client.cpp
    const DesignRuns runs = co_await std::move(fetch_runs);
    NamedPool named{run_name(runs, runid), {}};
    auto fetch_pool = client->get_design_pool_data(runid);
    named.pool = co_await std::move(fetch_pool);
    // Moved by hand: g++ 12 copies a local named in co_return, here a whole
    // pool's records.
    co_return std::move(named);
  } catch (const ViruviAPIError& e) {
    if (e.status_code() != 404) throw;
  }
  throw NotFound("Design pool with run ID " + std::to_string(runid) + " not found");
}

awaitable<std::vector<DesignPoolListItem>> list_design_pools(const Services& services) {
  std::shared_ptr<ViruviClient> client = services.viruvi->get();
  auto fetch = client->get_design_pools();
  const DesignRuns runs = co_await std::move(fetch);
  const std::vector<std::int64_t> ids = run_ids(runs);
  std::vector<DesignPoolListItem> items;
  items.reserve(runs.runs.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    items.push_back(DesignPoolListItem{.runid = ids[i], .name = std::string(runs.runs[i].name)});
  co_return std::move(items);
}

// The conversion runs on the worker pool, and the records are released
// there too: a pool of many megabytes must not hold the loop. The served
// dataset keeps the dataset it refers to alive.
awaitable<DataSetResponse> get_design_pool_data(const Services& services, const RunPath& path) {
  auto fetch = fetch_named_pool(services, path.runid);
  NamedPool named = co_await std::move(fetch);
  auto convert = run_off_loop([named = std::move(named), runid = path.runid]() mutable {
    std::shared_ptr<const DataSet> dataset;
    try {
      dataset = std::make_shared<const DataSet>(viruvi_to_dataset(
          named.pool, named.name ? *named.name : "Viruvi_DesignPool_" + std::to_string(runid),
          "Design pool data from Viruvi run ID " + std::to_string(runid)));
    } catch (const Error& e) {
      throw unusable(e.message());
    }
    // The records go before the answer is written, and the memory of their
    // many small blocks goes back to the system: it would otherwise stay
    // with the process, beside the answer's text.
    named.pool = {};
    ::malloc_trim(0);
    return _convert_dataset_to_response(std::move(dataset));
  });
  co_return co_await std::move(convert);
}

awaitable<DesignPoolInfo> get_design_pool_info(const Services& services, const RunPath& path) {
  auto fetch = fetch_named_pool(services, path.runid);
  NamedPool named = co_await std::move(fetch);
  auto count = run_off_loop([named = std::move(named), runid = path.runid]() {
    const DesignsOfRun& pool = named.pool;
    // The counts describe a pool the data route could serve, or none.
    try {
      check_viruvi_to_dataset(pool);
    } catch (const Error& e) {
      throw unusable(e.message());
    }
    // Every evaluation with a non-zero objective counts, constraints' own
    // evaluations included (the dataset conversion never makes those
    // objectives; this count is the tool's view of the run).
    std::int64_t objectives = 0;
    for (const Evaluation& e : pool.evaluations) objectives += e.objective.is_nonzero() ? 1 : 0;
    return DesignPoolInfo{.runid = runid,
                          .name = named.name ? *named.name : "DesignPool_" + std::to_string(runid),
                          .design_count = static_cast<std::int64_t>(pool.designs.size()),
                          .variable_count = static_cast<std::int64_t>(pool.design_variables.size()),
                          .objective_count = objectives,
                          .constraint_count = static_cast<std::int64_t>(pool.constraints.size())};
  });
  co_return co_await std::move(count);
}

// The answers every proxy route gives to failures: the run is not there
// (404), the tool failed or answered what cannot be read (its own status,
// or 502 without one; the client's message of an error answer already
// starts with "Viruvi API error: ", so that detail carries the prefix twice,
// as the front end expects), or anything else, a pool that cannot become a
// dataset included (500 with the route's own prefix).
std::vector<http::OnError> proxy_failures(std::string other_prefix) {
  return {http::on_error(ErrorKind::Upstream, 0, "Viruvi API error: "),
          http::on_any_error(500, std::move(other_prefix))};
}

}  // namespace

void mount_viruvi_proxy_routes(http::App& app, const Services& services) {
  auto group = app.group("/viruviproxy", {"viruvi-proxy"});
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/designpool",
       .name = "get_design_pools",
       .summary = "Get Design Pools",
       .description = "Lists the runs of the external CAD tool whose design pools can be fetched.",
       .cancel_when_client_leaves = true,
       .errors = proxy_failures("Failed to retrieve design pools: ")},
      &list_design_pools));
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/designpool/{runid}",
       .name = "get_design_pool_data",
       .summary = "Get Design Pool Data",
       .description = "Fetches one run's design pool from the external CAD tool and converts it "
                      "into a dataset.",
       .cancel_when_client_leaves = true,
       .errors = proxy_failures("Failed to process design pool data: ")},
      &get_design_pool_data));
  group.add(endpoint(
      services,
      {.method = "GET",
       .path = "/designpool/{runid}/info",
       .name = "get_design_pool_info",
       .summary = "Get Design Pool Info",
       .description = "Counts the designs, variables, objectives and constraints of one run's "
                      "design pool.",
       .cancel_when_client_leaves = true,
       .errors = proxy_failures("Failed to get design pool info: ")},
      &get_design_pool_info));
}

}  // namespace api
}  // namespace vz
