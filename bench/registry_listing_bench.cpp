// GET /noderegistry on the real service with every node type the build
// discovers, in milliseconds per request, beside the least any listing can
// cost: writing the same public descriptions once they are built.
//   "registry listing": goal under 5 ms per request.

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "api/process_services.hpp"
#include "bench_report.hpp"
#include "bench_service.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace {

constexpr int kRequests = 2'000;
volatile std::size_t g_sink;

}  // namespace

int main(int, char** argv) {
  vz::bench::BenchService service(argv[0]);
  vz::bench::Client client(service.port());

  std::size_t answer_size = 0;
  const double served_s = vz::bench::best_seconds(3, [&] {
    for (int i = 0; i < kRequests; ++i)
      answer_size = client.call(boost::beast::http::verb::get, "/noderegistry").size();
  });

  // Built once (the service builds them for every request), then written.
  const auto infos = vz::get_node_registry().list_public_nodes();
  const double written_s = vz::bench::best_seconds(3, [&] {
    for (int i = 0; i < kRequests; ++i) {
      std::string text;
      vz::JsonWriter w(text);
      vz::JsonCodec<std::vector<vz::NodeRegistryInfo>>::write(w, infos);
      g_sink = text.size();
    }
  });

  vz::bench::report_limit("registry listing", served_s * 1e3 / kRequests, "ms per request", 5.0,
                          written_s * 1e3 / kRequests);
  std::printf("  (%zu node types, %zu bytes per answer)\n", infos.size(), answer_size);
}
