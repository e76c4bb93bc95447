// Design pool to dataset: a pool of 100,000 designs by 40 values (12 design
// variables, 28 evaluations of which 2 are constraints' own, and 2 constraint
// values per design) is parsed into the wire records in one pass and
// converted into a dataset. Baseline: a plain exact parse of the same text
// into a flat vector of doubles with the same parser, in the same run.
//
// Peak memory is the growth of the resident set over the path a proxy
// request takes: the body arrives in pieces (as the HTTP client hands them
// over, 64 KiB at a time) that are read straight into the records, and the
// records become a dataset. It is printed as text size over peak (more is
// better), so "ratio >= 0.5" reads "peak under 2x the JSON text". For the
// record, the same figure when the whole body is held as one text while it
// is parsed (no route of the service does that).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_report.hpp"
#include "integrations/viruvi_bridge.hpp"
#include "integrations/viruvi_models.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n, std::size_t align = 0) {
  void* p =
      align ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, std::size_t(a)); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

namespace json = boost::json;

constexpr int kDesigns = 100000;
constexpr int kVariables = 12;
constexpr int kEvaluations = 28;  // the last two are the constraints' own
constexpr int kConstraints = 2;

std::string make_pool_text() {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> value(-100.0, 100.0);
  std::string out;
  out.reserve(std::size_t{kDesigns} * 480);
  char buf[64];
  auto number = [&](double v) {
    out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%.6g", v)));
  };
  out += R"({"constraints":[)";
  for (int c = 0; c < kConstraints; ++c) {
    if (c) out += ',';
    out += R"({"comperator":"<=","considered":true,"dbid":)" + std::to_string(300 + c) +
           R"(,"name":"c)" + std::to_string(c) + R"("})";
  }
  out += R"(],"design_variables":[)";
  for (int v = 0; v < kVariables; ++v) {
    if (v) out += ',';
    out += R"({"active":true,"dbid":)" + std::to_string(100 + v) +
           R"(,"lower_bound":-100.0,"name":"x)" + std::to_string(v) + R"(","upper_bound":100.0})";
  }
  out += R"(],"evaluations":[)";
  for (int e = 0; e < kEvaluations; ++e) {
    if (e) out += ',';
    const bool own = e >= kEvaluations - kConstraints;
    const std::string name =
        own ? "c" + std::to_string(e - (kEvaluations - kConstraints)) : "f" + std::to_string(e);
    out += R"({"dbid":)" + std::to_string(200 + e) + R"(,"name":")" + name + R"(","objective":)" +
           (e == 0 ? "1" : "0") + "}";
  }
  out += R"(],"designs":[)";
  for (int d = 0; d < kDesigns; ++d) {
    if (d) out += ',';
    double monitors[kConstraints];
    for (auto& m : monitors) m = value(rng);
    out += R"({"constraints":[)";
    for (int c = 0; c < kConstraints; ++c) {
      if (c) out += ',';
      out += R"({"limit":0,"monitor":)";
      number(monitors[c]);
      out += monitors[c] <= 0 ? R"(,"state":"satisfied"})" : R"(,"state":"violated"})";
    }
    out += R"(],"dbid":)" + std::to_string(d) + R"(,"design_variables":[)";
    for (int v = 0; v < kVariables; ++v) {
      if (v) out += ',';
      number(value(rng));
    }
    out += R"(],"evaluations":[)";
    for (int e = 0; e < kEvaluations; ++e) {
      if (e) out += ',';
      number(e >= kEvaluations - kConstraints ? monitors[e - (kEvaluations - kConstraints)]
                                              : value(rng));
    }
    out += R"(],"name":"Design_)" + std::to_string(d) + R"(","runid":1,"state":"completed"})";
  }
  out += "]}";
  return out;
}

// The baseline: every number of the text, exactly, into one flat vector.
struct FlatHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  std::vector<double>* out;
  std::string part;
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view s, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    part.clear();
    out->push_back(static_cast<double>(i));
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    part.clear();
    out->push_back(static_cast<double>(u));
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    const char* first = s.data();
    const char* last = first + s.size();
    if (!part.empty()) {
      part.append(s.data(), s.size());
      first = part.data();
      last = first + part.size();
    }
    std::from_chars(first, last, d);
    part.clear();
    out->push_back(d);
    return true;
  }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Like the conversion, the baseline fills a fresh buffer each time (reserved
// to the exact size, so it never grows).
void plain_parse(const std::string& text, std::vector<double>& out, std::size_t expected = 0) {
  out = std::vector<double>();
  out.reserve(expected);
  json::basic_parser<FlatHandler> parser{json::parse_options{}, &out};
  json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::fprintf(stderr, "baseline parse failed: %s\n", ec.message().c_str());
    std::exit(1);
  }
}

// Peak resident set since the last reset (Linux), in bytes; 0 if unknown.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

int main() {
  const std::string text = make_pool_text();
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("design pool: %d designs x %d values, %.1f MB of JSON\n", kDesigns,
              kVariables + kEvaluations, mb);

  // Peak memory first, before the timing runs leave anything behind.
  std::size_t dataset_rows = 0;
  const auto peak_growth = [&](bool whole_body) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    reset_peak_rss();
    const std::size_t rss_before = peak_rss();
    std::optional<vz::DesignsOfRun> pool;
    if (whole_body) {
      std::string body = text;  // the answer's body as one text
      pool = vz::parse_designs_of_run(body);
    } else {
      vz::RecordReader<vz::DesignsOfRun> reader(text.size());
      constexpr std::size_t kPiece = 64 * 1024;
      for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::string piece = text.substr(at, kPiece);  // the receive buffer
        reader.write(piece);
      }
      pool = reader.finish();
    }
    const vz::DataSet dataset = vz::viruvi_to_dataset(*pool, "bench");
    dataset_rows = dataset.n_designs();
    // The dataset's buffer comes from malloc/realloc, which the heap count
    // does not see: the resident-set growth is the figure, the heap count a
    // cross-check of the records' share.
    return std::pair{static_cast<double>(peak_rss() - rss_before) / 1e6,
                     static_cast<double>(g_peak.load() - before) / 1e6};
  };
  {
    const auto [rss_mb, heap_mb] = peak_growth(false);
    vz::bench::report("design_pool_peak_memory (JSON MB over peak MB)", mb, "MB", rss_mb, 0.5);
    std::printf(
        "  peak resident growth %.2f x the JSON text (body pieces included); operator-new peak "
        "%.1f MB\n",
        rss_mb / mb, heap_mb);
  }
  {
    ::malloc_trim(0);
    const auto [rss_mb, heap_mb] = peak_growth(true);
    std::printf(
        "  (whole body held while parsed: peak resident growth %.2f x the JSON text; operator-new "
        "peak %.1f MB)\n",
        rss_mb / mb, heap_mb);
  }
  if (dataset_rows != static_cast<std::size_t>(kDesigns)) {
    std::fprintf(stderr, "conversion lost designs\n");
    return 1;
  }

  std::vector<double> flat;
  plain_parse(text, flat);
  const std::size_t n_numbers = flat.size();
  // The three measurements take turns, best of seven each: on a machine
  // shared with builds, a burst of load then hits all three alike instead of
  // one block of runs.
  double t_plain = 1e300, t_parse = 1e300, t_whole = 1e300;
  for (int round = 0; round < 7; ++round) {
    t_plain =
        std::min(t_plain, vz::bench::best_seconds(1, [&] { plain_parse(text, flat, n_numbers); }));
    t_parse = std::min(t_parse, vz::bench::best_seconds(1, [&] {
                         const vz::DesignsOfRun pool = vz::parse_designs_of_run(text);
                         if (pool.designs.size() != static_cast<std::size_t>(kDesigns))
                           std::exit(1);
                       }));
    t_whole = std::min(t_whole, vz::bench::best_seconds(1, [&] {
                         const vz::DataSet dataset =
                             vz::viruvi_to_dataset(vz::parse_designs_of_run(text), "bench");
                         if (dataset.n_designs() != static_cast<std::size_t>(kDesigns))
                           std::exit(1);
                       }));
  }
  vz::bench::report("design_pool_to_dataset", mb / t_whole, "MB/s", mb / t_plain, 0.67);
  vz::bench::report("design_pool_parse_to_records", mb / t_parse, "MB/s", mb / t_plain, 0.67);
  return 0;
}
