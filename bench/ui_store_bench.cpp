// The UI store's round trip on the real service: POST then GET of a 10 kB
// JSON text, in requests per CPU-second of the service's event loop, beside
// GET /health measured the same way in the same run (the cost of a request
// that does nothing).
//   "ui-store round trip": goal ratio at least 0.6.
// Then the cost of the three steps that grow with the text (reading the
// body, checking the text's syntax, quoting it into an answer), measured in
// this process.

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <string>

#include "bench_report.hpp"
#include "bench_service.hpp"
#include "core/json_syntax.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"

namespace {

constexpr int kRounds = 1'000;
namespace http = boost::beast::http;

// A front-end layout of about 10 kB: nested objects, numbers and strings.
std::string layout_text() {
  std::string text = "{\"panels\": [";
  for (int i = 0; text.size() < 10'000; ++i) {
    if (i) text += ", ";
    text += "{\"id\": \"panel-" + std::to_string(i) + "\", \"x\": " + std::to_string(i * 13.5) +
            ", \"open\": true, \"tags\": [\"a\", \"b\"]}";
  }
  return text + "]}";
}

// Microseconds per call of `work`: the best of five blocks of 200 calls.
template <class Work>
double micros(Work&& work) {
  return vz::bench::best_seconds(5,
                                 [&] {
                                   for (int i = 0; i < 200; ++i) work();
                                 }) *
         1e6 / 200;
}

volatile std::size_t g_sink;

}  // namespace

int main(int, char** argv) {
  vz::bench::BenchService service(argv[0]);
  vz::bench::Client client(service.port());

  std::string body;
  vz::JsonWriter w(body);
  w.begin_object();
  w.key("data");
  w.string(layout_text());
  w.end_object();

  // Requests per CPU-second of the loop thread. The two measurements take
  // turns, best of seven blocks each: on a machine shared with builds a
  // burst of load then hits both alike instead of one run of blocks.
  const auto rate = [&](auto&& round, int requests_per_round) {
    const double before = service.loop_cpu_seconds();
    for (int i = 0; i < kRounds; ++i) round(i);
    return kRounds * requests_per_round / (service.loop_cpu_seconds() - before);
  };
  const auto store_round = [&](int i) {
    const std::string target = "/ui-store/layout-" + std::to_string(i % 16);
    client.call(http::verb::post, target, body);
    client.call(http::verb::get, target);
  };
  const auto health_round = [&](int) { client.call(http::verb::get, "/health"); };
  double store = 0, health = 0;
  for (int t = 0; t < 7; ++t) {
    store = std::max(store, rate(store_round, 2));
    health = std::max(health, rate(health_round, 1));
  }

  vz::bench::report("ui-store round trip", store, "requests/CPU-s", health, 0.6);
  std::printf("  (%zu-byte request bodies)\n", body.size());

  // Where a stored text's time goes, beside what a whole request costs.
  const std::string text = layout_text();
  const double read = micros([&] { g_sink = g_sink + vz::parse_json(body).as_object().size(); });
  const double check =
      micros([&] { g_sink = g_sink + !vz::check_json_syntax(text, {.allow_non_finite = true}); });
  const double quote = micros([&] {
    std::string out;
    vz::JsonWriter(out).string(text);
    g_sink = g_sink + out.size();
  });
  std::printf(
      "  per text, in us: body read %.1f, syntax check %.1f, answer's quoting %.1f; a round "
      "trip %.1f, a /health request %.1f\n",
      read, check, quote, 2e6 / store, 1e6 / health);
}
